/*
 * Checks an MCP server's settings before use. It chooses the transport, validating header names
 * and values for HTTP, resolves the tool timeout, and formats the timeout message. Every failure
 * is a config error built by filling a fixed message template with the server's details.
 */
#include "velmoran/config/mcp_checks.h"

#include <algorithm>
#include <vector>

#include "velmoran/base/fixed_text.h"
#include "velmoran/config/toml/read.h"

namespace velmoran::config {

namespace {

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  // Letters, digits and the listed symbols only; spaces, colons and other separators are rejected.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible ASCII, blanks and bytes above 0x7F (obs-text); no other control
// characters, so no CR, LF or NUL that could split a request.
bool is_valid_header_value(std::string_view value) {
  // An empty value passes, since all_of holds on an empty range.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

bool has_plain_http_scheme(std::string_view url) {
  constexpr std::string_view kPlainScheme = "http://";
  if (url.size() < kPlainScheme.size()) return false;
  for (std::size_t index = 0; index < kPlainScheme.size(); ++index) {
    char c = url[index];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPlainScheme[index]) return false;
  }
  return true;
}

}  // namespace

Result<std::uint64_t> mcp_tool_timeout_secs(std::string_view server_name,
                                            const McpServerConfig& server) {
  // An absent timeout takes the default, and an explicit 0 is an error instead of meaning "no
  // timeout".
  if (!server.tool_timeout_secs) return kDefaultMcpToolTimeoutSecs;
  if (*server.tool_timeout_secs == 0) {
    return EngineError::config(fill_placeholders(kMcpZeroTimeout, {server_name}));
  }
  return *server.tool_timeout_secs;
}

Result<McpTransport> check_mcp_connection(std::string_view server_name,
                                          const McpServerConfig& server) {
  // A url takes precedence: a server with both url and command is treated as HTTP.
  if (server.url) {
    // Headers carry tokens, so they are refused over an unencrypted http URL before the headers
    // themselves are checked.
    if (!server.headers.empty() && has_plain_http_scheme(*server.url)) {
      return EngineError::config(
          fill_placeholders(kMcpHeadersOverHttp, {server_name, *server.url}));
    }
    std::vector<const std::pair<const std::string, std::string>*> headers;
    for (const auto& header : server.headers)
      headers.push_back(&header);
    // Sorting pointers by header name makes the reported header independent of the container's
    // iteration order. The first invalid header by name is the one named.
    std::sort(headers.begin(), headers.end(),
              [](const auto* left, const auto* right) { return left->first < right->first; });
    for (const auto* header : headers) {
      if (!is_valid_header_name(header->first)) {
        return EngineError::config(fill_placeholders(
            kMcpInvalidHeaderName, {server_name, header->first, kInvalidHeaderNameReason}));
      }
      if (!is_valid_header_value(header->second)) {
        return EngineError::config(fill_placeholders(
            kMcpInvalidHeaderValue, {server_name, header->first, kInvalidHeaderValueReason}));
      }
    }
    return McpTransport::Http;
  }
  // Without a url, a command means stdio; with neither, the server is rejected.
  if (server.command) return McpTransport::Stdio;
  return EngineError::config(fill_placeholders(kMcpNoTransport, {server_name}));
}

std::string mcp_tool_timed_out(std::string_view tool_name, std::string_view server_name,
                               std::uint64_t timeout_secs) {
  // The timeout is written as decimal seconds into the message.
  return fill_placeholders(kMcpToolTimedOut,
                           {tool_name, server_name, std::to_string(timeout_secs)});
}

}  // namespace velmoran::config
