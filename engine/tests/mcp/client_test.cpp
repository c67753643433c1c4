/*
 * Tests connect_mcp_client and list_mcp_tools end to end, against real node MCP servers and a
 * loopback listener. Malformed entries must fail with a Config error before any request is sent or
 * any child is started. Spawn, early-exit and unreachable-URL failures come back as Internal
 * errors that name the server. A successful connect exposes the tool timeout, name and config, and
 * keeps one live session across listing and calls. The helpers give each connect and list call its
 * own deadline and reduce tool lists to ordered names.
 */
#include "velmoran/mcp/client.h"

#include <gtest/gtest.h>

#include "mcp/mcp_test_support.h"
#include "support/loopback_server.h"
#include "velmoran/config/mcp_checks.h"

namespace velmoran::mcp {
namespace {

using namespace testing;

// Each call builds a new deadline kPatience from now, so a slow earlier step does not shorten the
// time a later step gets.
SteadyTime patience() {
  return deadline_after(kPatience);
}

// Keeps the server's order, so comparing against an expected vector also checks the paging order.
std::vector<std::string> names_of(const std::vector<McpTool>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools)
    names.push_back(tool.name);
  return names;
}

TEST(ConnectMcpClient, ChecksTheEntryInOrderBeforeAnythingIsSent) {
  velmoran::testing::LoopbackServer listener;
  struct Case {
    const char* name;
    config::McpServerConfig config;
    std::string display;
  };
  // Some rows carry several faults at once, which shows which check runs first. "zero-and-nothing"
  // has both a zero timeout and neither command nor url, and the expected text reports the
  // timeout. "plain" points at the live listener, so only the header rule can stop it from
  // sending.
  const Case cases[] = {
      {"zero", with_timeout(tools_stdio(), 0),
       "Config error: MCP server 'zero' has tool_timeout_secs = 0; it must be at least 1"},
      {"zero-and-nothing", with_timeout(config::McpServerConfig{}, 0),
       "Config error: MCP server 'zero-and-nothing' has tool_timeout_secs = 0; it must be at "
       "least 1"},
      {"nothing", config::McpServerConfig{},
       "Config error: MCP server 'nothing' must have either 'command' (stdio) or 'url' (HTTP)"},
      {"plain", http_server(listener.url("/mcp"), {{"X-Key", "k"}}),
       "Config error: MCP server 'plain' url '" + listener.url("/mcp") +
           "' uses http:// but has headers configured; credentials must not be sent over an "
           "unencrypted connection. Use https:// or drop the headers for keyless local servers"},
      {"name", http_server("https://127.0.0.1:9/mcp", {{"Bad Name", "v"}}),
       "Config error: MCP server 'name' has an invalid header name 'Bad Name': invalid HTTP header "
       "name"},
      {"line-feed", http_server("https://127.0.0.1:9/mcp", {{"X-Key", "a\nb"}}),
       "Config error: MCP server 'line-feed' has an invalid value for header 'X-Key': failed to "
       "parse header value"},
      {"carriage-return", http_server("https://127.0.0.1:9/mcp", {{"X-Key", "a\rb"}}),
       "Config error: MCP server 'carriage-return' has an invalid value for header 'X-Key': failed "
       "to parse header value"},
  };
  // One token serves every row, because none of these rows is expected to get as far as waiting on
  // anything.
  CancellationToken token;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The row name is passed as the server name because each expected message quotes it.
    auto client = connect_mcp_client(row.name, row.config, patience(), token);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(client.error().to_string(), row.display);
  }
  // The "plain" row targeted this listener, so an empty request log shows its refusal happened
  // before any connection was made.
  EXPECT_TRUE(listener.requests().empty());
  // No process group is registered, so none of the rows started a child.
  EXPECT_TRUE(mcp_process_groups().groups().empty());
}

TEST(ConnectMcpClient, NamesTheServerInConnectFailures) {
  struct Case {
    const char* name;
    config::McpServerConfig config;
    std::string display;
  };
  // A missing program fails at spawn. A node child that exits at once closes the session before
  // initialize is answered, and that is reported as a stdio connect failure.
  const Case cases[] = {
      {"gone", command_server("velmoran-no-such-program"),
       "MCP spawn 'gone' failed: No such file or directory (os error 2)"},
      {"quits", stdio_server({"-e", "process.exit(0)"}),
       "MCP stdio connect to 'quits' failed: the session closed before `initialize` was answered"},
  };
  CancellationToken token;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto client = connect_mcp_client(row.name, row.config, patience(), token);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind(), EngineError::Kind::Internal);
    EXPECT_EQ(client.error().to_string(), row.display);
  }
  // Nothing listens on port 9 of the loopback interface. The rest of the message comes from the
  // OS-level failure, so only the prefix is compared.
  auto down = connect_mcp_client("down", http_server("http://127.0.0.1:9/mcp"), patience(), token);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind(), EngineError::Kind::Internal);
  EXPECT_TRUE(down.error().to_string().starts_with(
      "MCP HTTP connect to 'down' failed: request `initialize` failed: "))
      << down.error().to_string();
}

TEST(ConnectMcpClient, TakesTheToolTimeOutFromTheEntryOr600Seconds) {
  CancellationToken token;
  // The entry leaves tool_timeout_secs unset, so the 600-second fallback applies.
  auto absent = connect_mcp_client("s", tools_stdio(), patience(), token);
  ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
  EXPECT_EQ((*absent)->tool_timeout_secs(), 600u);
  auto config = tools_stdio();
  config.tool_timeout_secs = 7;
  auto given = connect_mcp_client("s", config, patience(), token);
  ASSERT_TRUE(given.has_value()) << given.error().to_string();
  EXPECT_EQ((*given)->tool_timeout_secs(), 7u);
  EXPECT_EQ((*given)->name(), "s");
  // The client keeps the entry as given, so it compares equal to the modified copy, including the
  // 7-second timeout.
  EXPECT_EQ((*given)->config(), config);
}

TEST(ConnectMcpClient, AUrlWinsOverACommand) {
  auto server = everything_http();
  auto config = http_server(server.url());
  // The command names a program that does not exist, so connecting only succeeds if the url is the
  // one used.
  config.command = "velmoran-no-such-program";
  CancellationToken token;
  auto client = connect_mcp_client("both", config, patience(), token);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // An HTTP session has no child process, so an empty child_pid confirms the url was chosen.
  EXPECT_FALSE((*client)->session()->child_pid().has_value());
  auto tools = list_mcp_tools(**client, patience(), token);
  ASSERT_TRUE(tools.has_value()) << tools.error().description;
  EXPECT_FALSE(tools->empty());
}

TEST(ConnectMcpClient, APlainHttpUrlWithoutHeadersConnects) {
  HttpServerProcess server(kToolsServer, {"http"});
  CancellationToken token;
  auto client = connect_mcp_client("local", http_server(server.url()), patience(), token);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
}

TEST(ListMcpTools, ReadsEveryPageFirstPageFirst) {
  CancellationToken token;
  // The page-size variable makes the tools server split its six tools into pages of two, one and
  // three, so three tools/list rounds are needed.
  auto client = connect_mcp_client("paged", tools_stdio({{"MCP_TEST_PAGE_SIZES", "2,1,3"}}),
                                   patience(), token);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto tools = list_mcp_tools(**client, patience(), token);
  ASSERT_TRUE(tools.has_value()) << tools.error().description;
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"get.data", "get_data", "arguments",
                                                        "mixed", "resources", "empty_error"}));
}

// Everything written to this process's stdout and stderr is captured while a client connects,
// lists, calls and is destroyed.
TEST(ConnectMcpClient, ServerDiagnosticsShowNothingAndAListChangeChangesNothing) {
  CancellationToken token;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  {
    auto client = connect_mcp_client("chatty", tools_stdio(), patience(), token);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    auto before = list_mcp_tools(**client, patience(), token);
    ASSERT_TRUE(before.has_value());
    // Judging by the test's name, "announce" makes the server announce a list change. The later
    // list must still equal the earlier one.
    auto announced = (*client)->call_mcp_tool("announce", std::nullopt, token);
    ASSERT_TRUE(announced.has_value()) << announced.error().to_string();
    EXPECT_EQ(announced->content.at(0).text, "announced");
    auto after = list_mcp_tools(**client, patience(), token);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, *before);
    // The count of 1 reflects the single earlier call on this server, so the same session survived
    // the announcement.
    auto still = (*client)->call_mcp_tool("count", std::nullopt, token);
    ASSERT_TRUE(still.has_value()) << still.error().to_string();
    EXPECT_EQ(still->content.at(0).text, "1");
  }
  // The captures are read only after the inner scope has destroyed the client, so teardown output
  // would also have shown up here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace velmoran::mcp
