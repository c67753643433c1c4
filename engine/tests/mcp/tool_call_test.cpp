/*
 * Tests McpToolHandler calls against a connected McpClient, using a scripted stdio test server and
 * the everything server over both stdio and HTTP. The helpers connect a client within kPatience,
 * wrap a raw tool name in a handler offered as s__ plus that name, and build a ToolContext with a
 * cancellation token and a NoClientFs. The cases cover how argument text becomes request
 * arguments, and how result content is rendered to text. They also cover tool timeouts,
 * cancellation, a session ending mid-call, and reconnection after the server goes away. That
 * includes the thirty-second memory of a failed reconnect and an HTTP session the server has
 * forgotten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "mcp/mcp_test_support.h"
#include "velmoran/base/task.h"
#include "velmoran/mcp/client.h"
#include "velmoran/mcp/tool_handler.h"

namespace velmoran::mcp {
namespace {

using namespace testing;

SteadyTime patience() {
  return deadline_after(kPatience);
}

// On a failed connect this records a non-fatal failure and returns nullptr, so each caller asserts
// on the client before using it.
std::shared_ptr<McpClient> connected(std::string_view name, const config::McpServerConfig& config,
                                     McpClientOptions options = {}) {
  CancellationToken token;
  auto client = connect_mcp_client(name, config, patience(), token, options);
  EXPECT_TRUE(client.has_value()) << client.error().to_string();
  return client ? *client : nullptr;
}

// The handler calls tool by its raw name on client; its offered name is s__ plus tool, with an
// empty description and an empty object schema.
McpToolHandler handler(std::shared_ptr<McpClient> client, std::string tool) {
  return McpToolHandler(tool, "s__" + tool, "", json::Json::object(), std::move(client));
}

// The default token is never cancelled; only the cancellation test passes a token it cancels.
tools::ToolContext context(CancellationToken token = {}) {
  tools::ToolContext ctx;
  ctx.cancel_token = std::move(token);
  ctx.client_fs = std::make_shared<tools::NoClientFs>();
  return ctx;
}

// A file that exists only while the test wants it to.
class Flag {
 public:
  // Including the pid keeps flags from parallel runs apart, and lowering the flag at construction
  // clears a file an earlier run may have left.
  explicit Flag(std::string name)
      : path_(std::filesystem::temp_directory_path() /
              (name + "-" + std::to_string(::getpid()) + ".flag")) {
    lower();
  }
  // Removing the file on destruction keeps a failing test from leaving the flag raised for later
  // runs.
  ~Flag() { lower(); }
  // Only the file's existence at path() matters to the server configured with this path.
  void raise() { std::ofstream(path_) << "1"; }
  void lower() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Parses the pid tool's text answer as the server's process id, giving 0 when the call failed.
pid_t server_pid(const McpToolHandler& pid_tool) {
  auto pid = pid_tool.execute("", context());
  EXPECT_TRUE(pid.has_value()) << pid.error().to_string();
  return pid ? static_cast<pid_t>(std::stol(*pid)) : 0;
}

TEST(McpToolCall, SendsArgumentsOnlyWhenTheTextHoldsSome) {
  auto client = connected("s", tools_stdio());
  ASSERT_TRUE(client);
  const auto tool = handler(client, "arguments");
  struct Case {
    const char* name;
    const char* text;
    const char* seen;
  };
  // Text that is empty, blank, or {} once trimmed sends no arguments. The case { } counts as
  // present, which shows the trimmed text is compared with {} rather than parsed as an empty
  // object. Key order b, a is sent as written.
  const Case cases[] = {
      {"empty", "", R"({"present":false,"value":null})"},
      {"blanks", " \t\n", R"({"present":false,"value":null})"},
      {"braces", "{}", R"({"present":false,"value":null})"},
      {"braces with blanks around", "  {}\n", R"({"present":false,"value":null})"},
      {"a blank between the braces", "{ }", R"({"present":true,"value":{}})"},
      {"an object", R"( {"b":1,"a":[true]} )", R"({"present":true,"value":{"b":1,"a":[true]}})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto seen = tool.execute(row.text, context());
    ASSERT_TRUE(seen.has_value()) << seen.error().to_string();
    EXPECT_EQ(*seen, row.seen);
  }
}

TEST(McpToolCall, RefusesArgumentTextThatIsNotOneObjectAndSendsNothing) {
  auto client = connected("s", tools_stdio());
  ASSERT_TRUE(client);
  const auto tool = handler(client, "arguments");
  struct Case {
    const char* name;
    const char* text;
    const char* display;
  };
  // Each case fails with a Json error before any request is sent. In the trailing case, {"a":1}
  // fills columns 1 to 7 and the space column 8, so the x sits at column 9.
  const Case cases[] = {
      {"array", "[1, 2]", "JSON error: invalid type: sequence, expected a map"},
      {"number", "5", "JSON error: invalid type: integer `5`, expected a map"},
      {"text", "\"x\"", "JSON error: invalid type: string \"x\", expected a map"},
      {"more after the object", "{\"a\":1} x",
       "JSON error: trailing characters at line 1 column 9"},
      {"malformed", "{\"a\":", "JSON error: EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = tool.execute(row.text, context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Json);
    EXPECT_EQ(result.error().to_string(), row.display);
  }
  // count answering 0 shows that none of the refused texts produced a request to the server.
  auto count = handler(client, "count").execute("", context());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, "0");
}

TEST(McpToolCall, RendersEveryKindOfContent) {
  auto client = connected("s", tools_stdio());
  ASSERT_TRUE(client);
  auto mixed = handler(client, "mixed").execute("", context());
  ASSERT_TRUE(mixed.has_value()) << mixed.error().to_string();
  // Content items are joined with newlines, and non-text items become bracketed markers showing
  // their MIME type or URI.
  EXPECT_EQ(*mixed, "first\n[image: image/png]\n[resource: file:///tmp/notes.txt]");

  auto resources = handler(client, "resources").execute("", context());
  ASSERT_TRUE(resources.has_value()) << resources.error().to_string();
  // A blob without a MIME type is shown as (unknown).
  EXPECT_EQ(*resources, "embedded text\n[blob: mem://blob (unknown)]\n[audio: audio/wav]");

  // An error result with no text still fails as a ToolExecution error, with an empty message.
  auto empty_error = handler(client, "empty_error").execute("", context());
  ASSERT_FALSE(empty_error.has_value());
  EXPECT_EQ(empty_error.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(empty_error.error().message(), "");
}

TEST(McpToolCall, CallsTheEverythingServersTools) {
  auto client = connected("everything", everything_stdio());
  ASSERT_TRUE(client);
  auto echo = handler(client, "echo").execute(R"({"message": "hello"})", context());
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_EQ(*echo, "Echo: hello");

  // Text, image and text items keep the server's order, joined with newlines.
  auto image = handler(client, "get-tiny-image").execute("{}", context());
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  EXPECT_EQ(
      *image,
      "Here's the image you requested:\n[image: image/png]\nThe image above is the MCP logo.");

  // The server reports bad arguments as a tool error, which the model sees.
  auto refused = handler(client, "echo").execute("{}", context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_NE(refused.error().message().find("Input validation error"), std::string::npos)
      << refused.error().message();
}

// A 20-second operation meets a 1s tool timeout; the 15-second bound shows the call returned near
// the timeout instead of waiting for the operation to finish.
TEST(McpToolCall, ALongRunningToolRunsIntoTheToolTimeOut) {
  auto config = everything_stdio();
  config.tool_timeout_secs = 1;
  auto client = connected("everything", config);
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  auto result = handler(client, "trigger-long-running-operation")
                    .execute(R"({"duration": 20, "steps": 2})", context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Tool execution error: MCP tool 'trigger-long-running-operation' on 'everything' did "
            "not finish within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The session stays usable for the next call.
  auto echo = handler(client, "echo").execute(R"({"message": "still here"})", context());
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_EQ(*echo, "Echo: still here");
}

TEST(McpToolCall, ACancelledTurnAbandonsTheCall) {
  auto client = connected("s", tools_stdio());
  ASSERT_TRUE(client);
  CancellationToken turn;
  const auto tool = handler(client, "sleep");
  // spawn runs the call on another thread, and the 100 ms pause gives the request time to be in
  // flight before the turn is cancelled.
  auto call = spawn([&] { return tool.execute(R"({"ms": 60000})", context(turn)); });
  std::this_thread::sleep_for(100ms);
  turn.cancel();
  auto result = call.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "MCP tool 'sleep' on 's' was cancelled");
}

// SIGKILL on the server closes the stdio session while sleep is still pending. The pending call
// must fail with the closed-session error instead of being resent.
TEST(McpToolCall, ASessionThatEndsDuringTheCallFailsItWithoutASecondSend) {
  auto client = connected("s", tools_stdio());
  ASSERT_TRUE(client);
  const pid_t pid = server_pid(handler(client, "pid"));
  const auto tool = handler(client, "sleep");
  auto call = spawn([&] { return tool.execute(R"({"ms": 60000})", context()); });
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGKILL);
  auto result = call.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Tool execution error: MCP tool 'sleep' on 's' failed: the session closed before "
            "`tools/call` was answered");
}

// Waiting for is_closed ensures both concurrent calls find the session already closed. They share
// one reconnect, so both get the same new pid, which differs from the killed one, and one process
// group remains.
TEST(McpToolCall, ReconnectsOnceAfterTheServerExitedAndQueuedCallsUseTheNewSession) {
  auto client = connected("s", tools_stdio());
  ASSERT_TRUE(client);
  const auto pid_tool = handler(client, "pid");
  const pid_t first = server_pid(pid_tool);
  ::kill(first, SIGKILL);
  // The kill is asynchronous, so the test polls until the client has seen the session close.
  ASSERT_TRUE(velmoran::testing::eventually([&] { return client->session()->is_closed(); }));

  auto one = spawn([&] { return pid_tool.execute("", context()); });
  auto two = spawn([&] { return pid_tool.execute("", context()); });
  auto first_answer = one.join();
  auto second_answer = two.join();
  ASSERT_TRUE(first_answer.has_value()) << first_answer.error().to_string();
  ASSERT_TRUE(second_answer.has_value()) << second_answer.error().to_string();
  EXPECT_NE(*first_answer, std::to_string(first));
  EXPECT_EQ(*first_answer, *second_answer);
  EXPECT_EQ(mcp_process_groups().groups().size(), 1u);
}

// ManualClock makes the window deterministic: the failure is remembered at 0s, refused again at
// 10s and 29s, and retried at 30s.
TEST(McpToolCall, AFailedReconnectIsRememberedForThirtySeconds) {
  Flag refuse("mcp-refuse");
  ManualClock clock;
  McpClientOptions options;
  options.clock = &clock;
  auto client = connected("s", tools_stdio({{"MCP_TEST_REFUSE_IF", refuse.path()}}), options);
  ASSERT_TRUE(client);
  const auto pid_tool = handler(client, "pid");
  // With the flag raised, the respawned server's session closes before answering initialize, which
  // produces the message below.
  refuse.raise();
  ::kill(server_pid(pid_tool), SIGKILL);
  ASSERT_TRUE(velmoran::testing::eventually([&] { return client->session()->is_closed(); }));

  const std::string message =
      "MCP server 's' closed its connection and reconnecting failed: MCP stdio connect to 's' "
      "failed: the session closed before `initialize` was answered";
  auto failed = pid_tool.execute("", context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(failed.error().message(), message);

  // The server would come back now, but within the 30 seconds nobody tries.
  refuse.lower();
  clock.advance(10s);
  auto early = pid_tool.execute("", context());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), message);
  // 10s + 19s = 29s, still inside the thirty-second window, so the cached failure is returned
  // without a new attempt.
  clock.advance(19s);
  auto still_early = pid_tool.execute("", context());
  ASSERT_FALSE(still_early.has_value());
  EXPECT_EQ(still_early.error().message(), message);

  // The total now reaches 30s, so a reconnect is tried and the lowered flag lets it succeed.
  clock.advance(1s);
  auto again = pid_tool.execute("", context());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
}

// reconnect_timeout bounds the reconnect attempt, and the raised flag keeps the respawned server
// from answering within 1s.
TEST(McpToolCall, AReconnectThatTakesTooLongFailsWithDidNotComeBack) {
  Flag slow("mcp-slow");
  McpClientOptions options;
  options.reconnect_timeout = 1s;
  auto client = connected("s", tools_stdio({{"MCP_TEST_SLOW_IF", slow.path()}}), options);
  ASSERT_TRUE(client);
  const auto pid_tool = handler(client, "pid");
  slow.raise();
  ::kill(server_pid(pid_tool), SIGKILL);
  ASSERT_TRUE(velmoran::testing::eventually([&] { return client->session()->is_closed(); }));
  auto failed = pid_tool.execute("", context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "MCP server 's' closed its connection and reconnecting failed: Tool execution error: "
            "did not come back within 1s");
  // The slow child of the failed attempt was ended with it; the old session's
  // dead child stays registered until the session is released.
  EXPECT_TRUE(velmoran::testing::eventually([] {
    const auto groups = mcp_process_groups().groups();
    return std::none_of(groups.begin(), groups.end(), velmoran::testing::group_has_running_member);
  }));
}

// Over HTTP, the call made while the server is down fails and leaves the session closed, and the
// first call after the restart reconnects.
TEST(McpToolCall, ReconnectsOverHttpAfterTheServerWasRestarted) {
  auto server = everything_http();
  auto client = connected("everything", http_server(server.url()));
  ASSERT_TRUE(client);
  const auto echo = handler(client, "echo");
  ASSERT_TRUE(echo.execute(R"({"message": "one"})", context()).has_value());

  server.stop();
  auto lost = echo.execute(R"({"message": "two"})", context());
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().message().starts_with(
      "MCP tool 'echo' on 'everything' failed: request `tools/call` failed: "))
      << lost.error().message();
  // The failed request itself marks the session closed, which is what lets the next call
  // reconnect.
  EXPECT_TRUE(client->session()->is_closed());

  ASSERT_TRUE(server.start());
  auto back = echo.execute(R"({"message": "three"})", context());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, "Echo: three");
}

// A restarted HttpServerProcess keeps no session state, so the old session id gets a 404 and fails
// that one call. The next call opens a fresh session whose count starts again at 0.
TEST(McpToolCall, AnHttpSessionTheServerForgotEndsWith404AndIsReplaced) {
  HttpServerProcess server(kToolsServer, {"http"});
  auto client = connected("s", http_server(server.url()));
  ASSERT_TRUE(client);
  const auto count = handler(client, "count");
  ASSERT_TRUE(count.execute("", context()).has_value());
  server.stop();
  ASSERT_TRUE(server.start());

  auto forgotten = count.execute("", context());
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_EQ(forgotten.error().message(),
            "MCP tool 'count' on 's' failed: request `tools/call` failed: the server no longer "
            "knows the session (HTTP status 404)");
  auto fresh = count.execute("", context());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_EQ(*fresh, "0");
}

}  // namespace
}  // namespace velmoran::mcp
