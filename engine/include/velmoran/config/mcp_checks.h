// The checks an MCP server entry passes when it is started and connected; they
// are pure functions of the entry so that the MCP client and the settings views
// agree on them.
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/config/config.h"

namespace velmoran::config {

// Server name.
inline constexpr std::string_view kMcpZeroTimeout =
    "MCP server '{}' has tool_timeout_secs = 0; it must be at least 1";
// Server name, url.
inline constexpr std::string_view kMcpHeadersOverHttp =
    "MCP server '{}' url '{}' uses http:// but has headers configured; credentials must not be "
    "sent over an unencrypted connection. Use https:// or drop the headers for keyless local "
    "servers";
// Server name, header name, reason.
inline constexpr std::string_view kMcpInvalidHeaderName =
    "MCP server '{}' has an invalid header name '{}': {}";
// Server name, header name, reason; the value itself is never shown.
inline constexpr std::string_view kMcpInvalidHeaderValue =
    "MCP server '{}' has an invalid value for header '{}': {}";
// Server name.
inline constexpr std::string_view kMcpNoTransport =
    "MCP server '{}' must have either 'command' (stdio) or 'url' (HTTP)";
// Tool name, server name, seconds.
inline constexpr std::string_view kMcpToolTimedOut =
    "MCP tool '{}' on '{}' did not finish within {}s";
// Reasons.
inline constexpr std::string_view kInvalidHeaderNameReason = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValueReason = "failed to parse header value";

inline constexpr std::uint64_t kDefaultMcpToolTimeoutSecs = 600;

// The per-call tool time-out of a server, in seconds: tool_timeout_secs, or 600
// when absent. A present 0 fails with `Config` kMcpZeroTimeout.
Result<std::uint64_t> mcp_tool_timeout_secs(std::string_view server_name,
                                            const McpServerConfig& server);

enum class McpTransport : std::uint8_t {
  Http,   // streamable HTTP at url, with headers; command, args and env unused
  Stdio,  // child process: command with args and env
};

// How a server entry is reached, after the checks made before connecting. With
// a url: a url whose scheme is "http://" (in any letter case) together with any
// header fails with kMcpHeadersOverHttp; a header name that is not an HTTP token
// fails with kMcpInvalidHeaderName; a value with a control character (other than
// tab) fails with kMcpInvalidHeaderValue. Headers are checked in byte order of
// their names. Without a url, command gives Stdio; with neither, kMcpNoTransport.
// All failures are `Config` errors.
Result<McpTransport> check_mcp_connection(std::string_view server_name,
                                          const McpServerConfig& server);

// The text of an MCP tool call that outlived its server's time-out.
std::string mcp_tool_timed_out(std::string_view tool_name, std::string_view server_name,
                               std::uint64_t timeout_secs);

}  // namespace velmoran::config
