/*
 * Tests McpSession directly, over stdio children and streamable HTTP, against real node servers
 * and small inline node scripts. connect_stdio and connect_http run the initialize exchange within
 * the given deadline. They return either a session or an McpError whose kind separates spawn,
 * closed, transport, timeout and protocol failures. Later tests list tools, call them, and watch
 * is_closed and child_pid. Several tests inspect mcp_process_groups to show that a child does not
 * outlive its session.
 */
#include "velmoran/mcp/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mcp/mcp_test_support.h"

namespace velmoran::mcp {
namespace {

using namespace testing;
using velmoran::testing::eventually;
using velmoran::testing::group_has_running_member;

// A new deadline kPatience from now for each step.
SteadyTime patience() {
  return deadline_after(kPatience);
}

// Tool names in the server's order, so comparisons also check order.
std::vector<std::string> names_of(const std::vector<McpTool>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools)
    names.push_back(tool.name);
  return names;
}

// Runs node with the given arguments and extra environment.
StdioServerParams node_params(std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  return StdioServerParams{"node", std::move(args), std::move(env)};
}

// What the everything server must offer over either transport.
void expect_everything_works(const McpSession& session) {
  // Shared by the stdio and HTTP tests, so both transports must produce the same tools and
  // results.
  CancellationToken token;
  EXPECT_EQ(session.protocol_version(), "2025-11-25");
  auto tools = session.list_all_tools(patience(), token);
  ASSERT_TRUE(tools.has_value()) << tools.error().description;
  const auto names = names_of(*tools);
  // Only a few known tools are required, so the check does not depend on the full list.
  for (const char* expected : {"echo", "get-tiny-image", "trigger-long-running-operation"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  const auto echo = std::find_if(tools->begin(), tools->end(),
                                 [](const McpTool& tool) { return tool.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  EXPECT_EQ(echo->description, "Echoes back the input string");
  EXPECT_EQ(echo->input_schema.at("type"), "object");

  auto echoed = session.call_tool("echo", json::Json({{"message", "hi"}}), patience(), token);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().description;
  ASSERT_EQ(echoed->content.size(), 1u);
  EXPECT_EQ(echoed->content[0].text, "Echo: hi");
  EXPECT_FALSE(echoed->is_error.value_or(false));

  auto image = session.call_tool("get-tiny-image", std::nullopt, patience(), token);
  ASSERT_TRUE(image.has_value()) << image.error().description;
  // The tiny-image result has three content items, and the middle one is the PNG image.
  ASSERT_EQ(image->content.size(), 3u);
  EXPECT_EQ(image->content[1].type, McpContent::Type::Image);
  EXPECT_EQ(image->content[1].mime_type, "image/png");

  // Arguments that do not fit the schema come back as a tool error.
  auto refused = session.call_tool("echo", json::Json::object(), patience(), token);
  // A schema violation comes back as a successful call whose result has the error flag set, not as
  // an McpError.
  ASSERT_TRUE(refused.has_value()) << refused.error().description;
  EXPECT_EQ(refused->is_error, true);
  ASSERT_FALSE(refused->content.empty());
  EXPECT_NE(refused->content[0].text.find("Input validation error"), std::string::npos)
      << refused->content[0].text;
}

TEST(McpSession, SpeaksWithServerEverythingOverStdio) {
  CancellationToken token;
  auto session = McpSession::connect_stdio(node_params({kEverything, "stdio"}), patience(), token);
  ASSERT_TRUE(session.has_value()) << session.error().description;
  expect_everything_works(**session);
  // The session stays open after every call above.
  EXPECT_FALSE((*session)->is_closed());
}

TEST(McpSession, SpeaksWithServerEverythingOverStreamableHttp) {
  auto server = everything_http();
  CancellationToken token;
  auto session = McpSession::connect_http({server.url(), {}}, patience(), token);
  ASSERT_TRUE(session.has_value()) << session.error().description;
  expect_everything_works(**session);
}

TEST(McpSession, ReadsJsonAnswersOverStreamableHttp) {
  // The environment entry makes the tools server answer with plain JSON bodies instead of event
  // streams.
  HttpServerProcess server(kToolsServer, {"http"}, {{"MCP_TEST_JSON_ANSWERS", "1"}});
  CancellationToken token;
  auto session = McpSession::connect_http({server.url(), {}}, patience(), token);
  ASSERT_TRUE(session.has_value()) << session.error().description;
  auto pid = session.value()->call_tool("count", std::nullopt, patience(), token);
  ASSERT_TRUE(pid.has_value()) << pid.error().description;
  // "0" is the first answer of the count tool on a fresh server.
  EXPECT_EQ(pid->content.at(0).text, "0");
}

TEST(McpSession, SendsTheSessionIdRevisionAndExtraHeadersOnEveryRequestAndReleasesWithDelete) {
  // The file name includes this process id, so test processes running at the same time use
  // different log files. It is removed before and after the test.
  const auto log = std::filesystem::temp_directory_path() /
                   ("mcp-http-log-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(log);
  HttpServerProcess server(kToolsServer, {"http"}, {{"MCP_TEST_LOG", log.string()}});
  CancellationToken token;
  {
    auto session = McpSession::connect_http(
        {server.url(), {{"X-Api-Key", "k-123"}, {"X-Team", "t\u00e9am"}}}, patience(), token);
    ASSERT_TRUE(session.has_value()) << session.error().description;
    // Two calls show the headers are sent on every request, not just on the first.
    for (int call = 0; call < 2; ++call) {
      auto seen = session.value()->call_tool("headers", std::nullopt, patience(), token);
      ASSERT_TRUE(seen.has_value()) << seen.error().description;
      auto headers = json::parse(seen->content.at(0).text);
      ASSERT_TRUE(headers.has_value());
      EXPECT_EQ(headers->value("x-api-key", ""), "k-123");
      // Node reads header bytes as Latin-1: the two UTF-8 bytes of the "é"
      // sent arrive as "Ã" and "©", which shows they went out unchanged.
      EXPECT_EQ(headers->value("x-team", ""), "t\u00c3\u00a9am");
      EXPECT_EQ(headers->value("mcp-protocol-version", ""), "2025-11-25");
      // The session id is assigned by the server, so only its presence is checked.
      EXPECT_FALSE(headers->value("mcp-session-id", "").empty());
      EXPECT_EQ(headers->value("accept", ""), "application/json, text/event-stream");
    }
  }
  // Releasing the session ended it on the server.
  std::ifstream file(log);
  std::stringstream lines;
  lines << file.rdbuf();
  EXPECT_NE(lines.str().find("DELETE "), std::string::npos) << lines.str();
  EXPECT_EQ(lines.str().find("DELETE -"), std::string::npos) << lines.str();
  std::filesystem::remove(log);
}

TEST(McpSession, RefusesHeadersTheTransportSetsItself) {
  CancellationToken token;
  // The names vary in case, so the check must ignore case. Port 9 would give a Transport error, so
  // a Protocol error shows the refusal happens before any connection attempt.
  for (const char* name : {"accept", "Content-Type", "MCP-SESSION-ID", "mcp-protocol-version"}) {
    SCOPED_TRACE(name);
    auto session =
        McpSession::connect_http({"http://127.0.0.1:9/mcp", {{name, "x"}}}, patience(), token);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(),
              (McpError{McpError::Kind::Protocol,
                        std::string("the header '") + name + "' is set by the transport itself"}));
  }
}

TEST(McpSession, ReadsToolsOverSeveralPagesInOrder) {
  CancellationToken token;
  auto session = McpSession::connect_stdio(
      node_params({kToolsServer}, {{"MCP_TEST_PAGE_SIZES", "2,1,3"}}), patience(), token);
  ASSERT_TRUE(session.has_value()) << session.error().description;
  auto tools = session.value()->list_all_tools(patience(), token);
  ASSERT_TRUE(tools.has_value()) << tools.error().description;
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"get.data", "get_data", "arguments",
                                                        "mixed", "resources", "empty_error"}));
  // The second tool in the paged list comes without a description.
  EXPECT_FALSE((*tools)[1].description.has_value());
}

TEST(McpSession, FailsToStartWithTheSystemsOrTheProtocolsReason) {
  CancellationToken token;
  // The spawn error carries the system's own text.
  auto missing = McpSession::connect_stdio({"velmoran-no-such-program", {}, {}}, patience(), token);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (McpError{McpError::Kind::Spawn, "No such file or directory (os error 2)"}));

  auto quits = McpSession::connect_stdio(node_params({"-e", "process.exit(0)"}), patience(), token);
  ASSERT_FALSE(quits.has_value());
  EXPECT_EQ(quits.error(), (McpError{McpError::Kind::Closed,
                                     "the session closed before `initialize` was answered"}));

  // Port 9 on loopback has no listener, and the failure is kind Transport, with a text that names
  // the initialize request.
  auto refused = McpSession::connect_http({"http://127.0.0.1:9/mcp", {}}, patience(), token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, McpError::Kind::Transport);
  EXPECT_TRUE(refused.error().description.starts_with("request `initialize` failed: "))
      << refused.error().description;
}

TEST(McpSession, AServerThatNeverAnswersRunsIntoTheDeadline) {
  CancellationToken token;
  // The script keeps node running but never answers, so the 300 ms deadline expires during
  // initialize.
  auto silent = McpSession::connect_stdio(node_params({"-e", "setInterval(() => {}, 1000)"}),
                                          deadline_after(300ms), token);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(),
            (McpError{McpError::Kind::TimedOut, "no answer to `initialize` in time"}));
  // Nothing was left running.
  EXPECT_TRUE(mcp_process_groups().groups().empty());
}

TEST(McpSession, ReleasingTheSessionKillsTheChildAndItsGroup) {
  CancellationToken token;
  pid_t pid = 0;
  {
    auto session = McpSession::connect_stdio(node_params({kToolsServer}), patience(), token);
    ASSERT_TRUE(session.has_value()) << session.error().description;
    // The child's pid doubles as the process group registered for it.
    pid = *session.value()->child_pid();
    EXPECT_EQ(mcp_process_groups().groups(), std::vector<pid_t>{pid});
  }
  // The group is killed when the session is released, but the children may take a moment to exit,
  // hence the polling.
  EXPECT_TRUE(eventually([&] { return !group_has_running_member(pid); }));
  EXPECT_TRUE(mcp_process_groups().groups().empty());
}

TEST(McpSession, KnowsWhenTheServerHasExited) {
  CancellationToken token;
  auto session = McpSession::connect_stdio(node_params({kToolsServer}), patience(), token);
  ASSERT_TRUE(session.has_value()) << session.error().description;
  EXPECT_FALSE(session.value()->is_closed());
  ::kill(*session.value()->child_pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return session.value()->is_closed(); }));
  auto late = session.value()->call_tool("count", std::nullopt, patience(), token);
  ASSERT_FALSE(late.has_value());
  // A call after the exit fails at once with kind Closed instead of waiting out the deadline.
  EXPECT_EQ(late.error().kind, McpError::Kind::Closed);
}

TEST(McpSession, AnswersTheServersPingAndRefusesWhatItDidNotOffer) {
  // A hand-written peer that asks the client two things before it answers
  // initialize, and chooses a revision the client speaks only when both
  // answers were right.
  CancellationToken token;
  // The script answers initialize only after both of its own requests are answered. The ping must
  // get an empty object, and the sampling request must get -32601 "Method not found", since the
  // client offered no capabilities. Any wrong answer makes the script choose a revision the client
  // refuses.
  const std::string script = R"(
    const rl = require('readline').createInterface({ input: process.stdin });
    const answers = {};
    let init;
    rl.on('line', (line) => {
      const m = JSON.parse(line);
      if (m.method === 'initialize') {
        init = m.id;
        console.log(JSON.stringify({ jsonrpc: '2.0', id: 'srv', method: 'ping' }));
        console.log(JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'sampling/createMessage', params: {} }));
      } else if (m.id === 'srv' || m.id === 7) {
        answers[m.id] = m;
        if (!answers.srv || !answers[7]) return;
        const right = JSON.stringify(answers.srv.result) === '{}' &&
                      answers[7].error.code === -32601 && answers[7].error.message === 'Method not found';
        console.log(JSON.stringify({ jsonrpc: '2.0', id: init, result: {
          protocolVersion: right ? '2025-06-18' : 'wrong answers',
          capabilities: {}, serverInfo: { name: 'p', version: '1' } } }));
      }
    });)";
  auto session = McpSession::connect_stdio(node_params({"-e", script}), patience(), token);
  ASSERT_TRUE(session.has_value()) << session.error().description;
  // Getting the revision the script picks only on right answers proves both server requests were
  // answered correctly.
  EXPECT_EQ(session.value()->protocol_version(), "2025-06-18");
}

TEST(McpSession, RefusesARevisionItDoesNotSpeak) {
  CancellationToken token;
  const std::string script = R"(
    require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
      const m = JSON.parse(line);
      if (m.method === 'initialize') console.log(JSON.stringify({ jsonrpc: '2.0', id: m.id, result: {
        protocolVersion: '2023-01-01', capabilities: {}, serverInfo: { name: 'p', version: '1' } } }));
    });)";
  // The script picks an old revision the client does not list, so the connect fails after a
  // complete exchange, with a Protocol error that quotes the revision.
  auto session = McpSession::connect_stdio(node_params({"-e", script}), patience(), token);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(),
            (McpError{McpError::Kind::Protocol,
                      "the server chose protocol version '2023-01-01', which this client does not "
                      "speak"}));
}

}  // namespace
}  // namespace velmoran::mcp
