/*
 * Exercises the MCP server checks: the tool time-out with its default of 600 seconds, the choice
 * of transport from url or command, and the screening of headers by URL scheme, name syntax and
 * value bytes. Each test builds McpServerConfig values directly, through http_server for the
 * URL-based ones. Refusals are read through config_error, which turns an accepted result into the
 * text "(accepted)" so that one string comparison covers both outcomes. Refused messages are also
 * searched for the header value to show it is not echoed back.
 */
#include "velmoran/config/mcp_checks.h"

#include <gtest/gtest.h>

namespace velmoran::config {
namespace {

// Builds a server with only url and headers set, so check_mcp_connection picks the HTTP transport
// for it.
McpServerConfig http_server(std::string url,
                            std::unordered_map<std::string, std::string> headers = {}) {
  McpServerConfig server;
  server.url = std::move(url);
  server.headers = std::move(headers);
  return server;
}

// Returns the message without the "Config error: " prefix that to_string adds, and fails the test
// if a refusal is of any kind other than Config.
std::string config_error(const Result<McpTransport>& result) {
  if (result) return "(accepted)";
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Config);
  return result.error().message();
}

TEST(McpChecksTest, ToolTimeOutDefaultsTo600AndRefusesZero) {
  McpServerConfig server;
  EXPECT_EQ(*mcp_tool_timeout_secs("files", server), 600u);
  server.tool_timeout_secs = 1;
  EXPECT_EQ(*mcp_tool_timeout_secs("files", server), 1u);
  // The u64 maximum passes unchanged: zero is the only value refused, and there is no upper bound.
  server.tool_timeout_secs = 18446744073709551615u;
  EXPECT_EQ(*mcp_tool_timeout_secs("files", server), 18446744073709551615u);
  server.tool_timeout_secs = 0;
  const auto zero = mcp_tool_timeout_secs("files", server);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), EngineError::Kind::Config);
  EXPECT_EQ(zero.error().to_string(),
            "Config error: MCP server 'files' has tool_timeout_secs = 0; it must be at least 1");
}

TEST(McpChecksTest, TransportFollowsUrlThenCommand) {
  McpServerConfig stdio;
  stdio.command = "npx";
  EXPECT_EQ(*check_mcp_connection("s", stdio), McpTransport::Stdio);
  // With both url and command set, url wins and the transport is Http.
  McpServerConfig both = http_server("https://h/mcp");
  both.command = "npx";
  EXPECT_EQ(*check_mcp_connection("s", both), McpTransport::Http);
  // A server with neither key is refused with the message below.
  EXPECT_EQ(config_error(check_mcp_connection("s", McpServerConfig{})),
            "MCP server 's' must have either 'command' (stdio) or 'url' (HTTP)");
}

TEST(McpChecksTest, HeadersAreRefusedOverPlainHttpInAnyLetterCase) {
  const std::string refused_text =
      "MCP server 'remote' url '{}' uses http:// but has headers configured; credentials must "
      "not be sent over an unencrypted connection. Use https:// or drop the headers for keyless "
      "local servers";
  struct Case {
    const char* url;
    bool with_headers;
    bool refused;
  };
  const Case cases[] = {
      {"http://localhost:8080/mcp", false, false},
      {"http://localhost:8080/mcp", true, true},
      {"HTTP://example.com/mcp", true, true},
      {"Http://example.com/mcp", true, true},
      {"https://example.com/mcp", true, false},
      {"HTTPS://example.com/mcp", true, false},
      {"http:/", true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    std::unordered_map<std::string, std::string> headers;
    if (test.with_headers) headers.emplace("Authorization", "Bearer secret");
    const auto result = check_mcp_connection("remote", http_server(test.url, headers));
    if (!test.refused) {
      EXPECT_EQ(config_error(result), "(accepted)");
      continue;
    }
    std::string expected = refused_text;
    expected.replace(expected.find("{}"), 2, test.url);
    EXPECT_EQ(config_error(result), expected);
    EXPECT_EQ(config_error(result).find("Bearer secret"), std::string::npos);
  }
}

TEST(McpChecksTest, HeaderNamesMustBeTokensAndValuesFreeOfControlCharacters) {
  struct Case {
    const char* name;
    std::string header;
    std::string value;
    const char* message;  // null: accepted
  };
  // Names must be HTTP tokens: letters, digits and the listed symbols pass, while blanks,
  // parentheses, colons and the empty name fail. Values may hold tabs, blanks and obs-text, and
  // may be empty, but CR/LF, NUL and DEL are refused.
  const Case cases[] = {
      {"ordinary", "Authorization", "Bearer abc", nullptr},
      {"token symbols", "X-Api_Key.v1!#$%&'*+^`|~", "v", nullptr},
      {"tab, blanks and obs-text in value", "X-Note", "a\tb c \xC3\xA9", nullptr},
      {"empty value", "X-Empty", "", nullptr},
      {"blank in name", "Bad Header", "v",
       "MCP server 's' has an invalid header name 'Bad Header': invalid HTTP header name"},
      {"empty name", "", "v",
       "MCP server 's' has an invalid header name '': invalid HTTP header name"},
      {"separator in name", "X(y)", "v",
       "MCP server 's' has an invalid header name 'X(y)': invalid HTTP header name"},
      {"colon in name", "X:y", "v",
       "MCP server 's' has an invalid header name 'X:y': invalid HTTP header name"},
      {"line break in value", "X-Key", "secret\r\nInjected: 1",
       "MCP server 's' has an invalid value for header 'X-Key': failed to parse header value"},
      {"NUL in value", "X-Key", std::string("sec\0ret", 7),
       "MCP server 's' has an invalid value for header 'X-Key': failed to parse header value"},
      {"DEL in value", "X-Key", "secret\x7F",
       "MCP server 's' has an invalid value for header 'X-Key': failed to parse header value"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result =
        check_mcp_connection("s", http_server("https://h/mcp", {{test.header, test.value}}));
    if (test.message == nullptr) {
      EXPECT_EQ(config_error(result), "(accepted)");
    } else {
      EXPECT_EQ(config_error(result), test.message);
      EXPECT_EQ(config_error(result).find("secret"), std::string::npos);
    }
  }
}

TEST(McpChecksTest, FirstInvalidHeaderInNameOrderIsReported) {
  // headers is an unordered_map, so reporting 'a c' rather than 'b c' shows that names are checked
  // in sorted order, not in the map's iteration order, and that checking stops at the first
  // failure.
  const auto result = check_mcp_connection(
      "s", http_server("https://h/mcp", {{"b c", "v"}, {"a c", "v"}, {"ok", "v"}}));
  EXPECT_EQ(config_error(result),
            "MCP server 's' has an invalid header name 'a c': invalid HTTP header name");
}

TEST(McpChecksTest, ToolTimedOutText) {
  EXPECT_EQ(mcp_tool_timed_out("read", "files", 600),
            "MCP tool 'read' on 'files' did not finish within 600s");
}

}  // namespace
}  // namespace velmoran::config
