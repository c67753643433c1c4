// The velmoran executable driven the plainest way a client can: its whole
// input written through a pipe that is then closed, its output read to the
// end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "velmoran/base/json.h"
#include "velmoran/base/process.h"
#include "velmoran/base/uuid.h"
#include "velmoran/jsonrpc/message.h"

namespace velmoran {
namespace {

using json::Json;
using testing::TempDir;

constexpr auto kPatience = std::chrono::seconds(60);

// A provider nothing here reaches: no request of these tests runs a turn.
constexpr std::string_view kSettings = R"(default_provider = "local"

[providers.local]
api_base = "http://127.0.0.1:9/v1"
default_model = "m1"
models = ["m1"]
)";

struct Outcome {
  std::optional<ExitStatus> exit;
  std::vector<std::string> lines;
  std::string diagnostics;
};

// Runs velmoran on `input` in a fresh folder of its own and collects what it
// printed until it exited.
Outcome run_velmoran(const TempDir& root, std::string_view input) {
  std::ofstream(root / "config.toml") << kSettings;
  SpawnOptions options;
  options.program = VELMORAN_EXECUTABLE;
  options.args = {"--config",   root.file("config.toml"), "--work-dir", root.path().string(),
                  "--data-dir", root.file("data")};
  options.env = {{"HOME", root.path().string()}};
  options.stdin_mode = StdioMode::Pipe;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  auto child = spawn_process(std::move(options));
  Outcome outcome;
  if (!child.has_value()) {
    ADD_FAILURE() << child.error().to_string();
    return outcome;
  }
  // Far less than a pipe holds, so one write takes all of it.
  EXPECT_EQ(::write(child->stdin_fd(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  child->close_stdin();

  CancellationToken token;
  CapturedStream out;
  CapturedStream err;
  auto read = capture_output(*child, out, err, {}, token, deadline_after(kPatience));
  EXPECT_TRUE(read.has_value() && *read == WaitStatus::Ready);
  auto exited = child->wait(token, deadline_after(kPatience));
  if (exited.has_value() && exited->has_value()) outcome.exit = exited->value();
  outcome.diagnostics = err.bytes;
  std::string_view rest = out.bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    outcome.lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return outcome;
}

std::string request_line(std::int64_t id, std::string method, std::optional<Json> params) {
  return jsonrpc::serialize(
             jsonrpc::Request{jsonrpc::RequestId(id), std::move(method), std::move(params)}) +
         "\n";
}

Json new_session_params(const TempDir& root) {
  return Json{{"cwd", root.path().string()}, {"mcpServers", Json::array()}};
}

// Regression: the end of the input closed the output queue before anything
// in it was written, so a one-shot pipe got no answer at all.
TEST(VelmoranStdio, AOneShotInputGetsItsAnswerBeforeVelmoranExits) {
  struct Case {
    std::string name;
    std::string method;
    std::function<std::optional<Json>(const TempDir&)> params;
    // Checks the one line printed.
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"a request no handler takes, answered at once", "bogus",
       [](const TempDir&) { return std::nullopt; },
       [](const std::string& line) {
         EXPECT_EQ(line, jsonrpc::serialize(jsonrpc::ErrorResponse{
                             jsonrpc::RequestId(1), jsonrpc::RpcError::method_not_found()}));
       }},
      {"initialize, answered at once", "initialize",
       [](const TempDir&) {
         return Json{{"protocolVersion", 1}};
       },
       [](const std::string& line) {
         const Json answer = json::parse(line).value();
         EXPECT_EQ(answer["id"], 1);
         EXPECT_EQ(answer["result"]["protocolVersion"], 1);
       }},
      {"session/new, answered by a task after the input ended", "session/new",
       [](const TempDir& root) { return new_session_params(root); },
       [](const std::string& line) {
         const Json answer = json::parse(line).value();
         EXPECT_EQ(answer["id"], 1);
         EXPECT_TRUE(Uuid::parse(answer["result"].value("sessionId", "")).has_value()) << line;
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir root;
    const Outcome outcome = run_velmoran(root, request_line(1, row.method, row.params(root)));
    EXPECT_EQ(outcome.exit, ExitStatus::exited(0)) << outcome.diagnostics;
    ASSERT_EQ(outcome.lines.size(), 1u) << outcome.diagnostics;
    row.check(outcome.lines[0]);
  }
}

TEST(VelmoranStdio, EveryRequestOfOneInputIsAnsweredOnce) {
  TempDir root;
  const std::string input = request_line(1, "session/new", new_session_params(root)) +
                            request_line(2, "initialize", Json{{"protocolVersion", 1}}) +
                            request_line(3, "bogus", std::nullopt) +
                            request_line(4, "session/new", new_session_params(root));
  const Outcome outcome = run_velmoran(root, input);
  EXPECT_EQ(outcome.exit, ExitStatus::exited(0)) << outcome.diagnostics;
  std::vector<std::int64_t> ids;
  for (const auto& line : outcome.lines)
    ids.push_back(json::parse(line).value().at("id").get<std::int64_t>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4})) << outcome.diagnostics;
}

}  // namespace
}  // namespace velmoran
