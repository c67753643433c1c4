// Whole engines built by the builder from settings files, driven through full
// turns the way the ACP agent server drives them: a keyless provider on the
// loopback server replaying recorded streams, the real registry with file
// tools and the tools of @modelcontextprotocol/server-everything, delegate_task
// to a configured sub-agent, and the conversation saved and loaded back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_test_support.h"
#include "support/loopback_server.h"
#include "support/openai_sse.h"
#include "support/process_inspection.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/client/engine_client.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/core/agent_loop.h"
#include "velmoran/core/permission.h"
#include "velmoran/runtime/turn_preparation.h"
#include "velmoran/store/conversation.h"
#include "velmoran/tools/executors.h"
#include "velmoran/tools/registry.h"

namespace velmoran::client {
namespace {

namespace fs = std::filesystem;
using testing::local_settings;
using testing::TempRoot;
using testing::write_text;
using ::velmoran::testing::LoopbackServer;
using ::velmoran::testing::openai_text_stream;
using ::velmoran::testing::openai_tool_call_stream;
using ::velmoran::testing::ScriptedResponse;

// Passed as the piece size to every scripted reply of this file, so all recorded and generated
// streams go out the same way.
constexpr std::size_t kPieceSize = 97;
const fs::path kTestsDir = VELMORAN_TESTS_DIR;
const fs::path kFixturesDir = VELMORAN_LLM_FIXTURES_DIR;
// The stdio MCP server script, looked up under the tests folder's node_modules;
// everything_server_settings starts it with node.
const std::string kEverything =
    (kTestsDir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();

// Reads the fixture whole and in binary mode, so the recorded bytes reach the loopback server
// unchanged; an unreadable fixture gives an empty string, not an error.
std::string read_fixture(const fs::path& relative) {
  std::ifstream in(kFixturesDir / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The user's side of permission questions: allows everything, remembers what
// was asked.
class AllowingUser final : public tools::PermissionHandler {
 public:
  // One permission question: the tool's name and, when a sub-agent asked, that sub-agent's name.
  struct Asked {
    std::string name;
    std::optional<std::string> subagent;
  };
  // The lock guards asked_ against questions that may come from more than one thread and against
  // asked() reading at the same time. The request's fields are copied into owned strings so the
  // record outlives the request.
  tools::PermissionDecision request_permission(const tools::PermissionRequest& request,
                                               const CancellationToken&) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({std::string(request.name), request.subagent
                                                     ? std::optional<std::string>(*request.subagent)
                                                     : std::nullopt});
    // Every question is allowed once only, so each tool call of a turn asks again and shows up in
    // asked_.
    return tools::PermissionDecision::AllowOnce;
  }
  // Returns a copy taken under the lock, so callers can iterate it while a turn may still be
  // asking.
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // Mutable so the const asked() can still take the lock.
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
};

// One prompt turn as the ACP agent server runs it in the code mode: the
// turn's own delegate_task over the registry, the permission policy over the
// user, every appended message written to the log, then the whole session
// saved.
struct TurnRun {
  // A fresh random id per run; it names both the append-only log entries and the saved
  // conversation, so load_conversation finds the turn by it.
  Uuid id = Uuid::new_v4();
  // Starts as an error so that an early return after a failed preparation leaves no value, which
  // the tests' ASSERT_TRUE on result reports.
  Result<core::TurnResult> result = EngineError::internal("not run");
  // Failures of the per-message log writes are collected rather than stopping the turn; the tests
  // expect this to stay empty.
  std::vector<std::string> log_errors;
};

TurnRun run_prompt_turn(const EngineClient& engine, const std::string& prompt,
                        const std::shared_ptr<AllowingUser>& user) {
  TurnRun run;
  // Prepares the conversation and system prompt for this id from the engine's turn paths and the
  // resolved model and provider name.
  auto prepared = runtime::prepare_turn(engine.turn_paths(), {}, engine.provider_settings().model,
                                        engine.provider_settings().name, run.id);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().to_string();
  // Returns with result still at "not run", so the caller's assertion fails with a clear message.
  if (!prepared) return run;
  store::Conversation conversation = std::move(prepared->conversation);
  // The prompt is appended and logged by hand because the sink below only sees messages that the
  // agent loop itself appends.
  conversation.messages.push_back(llm::Message::user_text(prompt));
  const fs::path history = engine.paths().history_dir;
  const auto appended =
      store::append_conversation_message(history, run.id, conversation.messages.back());
  EXPECT_TRUE(appended.has_value());

  // A delegate tool made for this turn from the engine's delegate setup; the overlay executor puts
  // it above engine.tools(), so the model's delegate_task calls reach this tool.
  auto delegate = subagents::make_delegate_tool(engine.delegate_setup(), engine.provider(),
                                                engine.provider_settings());
  auto executor = std::make_shared<tools::OverlayExecutor>(engine.tools(), delegate);
  // A new RememberedDecisions per turn, so nothing the user allowed earlier carries over; the
  // engine's always-allowed list is still applied.
  auto policy = std::make_shared<core::PermissionPolicy>(
      user, std::make_shared<core::RememberedDecisions>(), engine.always_allowed(), executor);
  // A token that nobody cancels, and the work folder for both folder fields of the context.
  const tools::ToolContext ctx{CancellationToken(), policy, engine.paths().work_dir,
                               engine.paths().work_dir, std::make_shared<tools::NoClientFs>()};
  // Captures run by reference, so log failures land in the TurnRun returned below; every event
  // other than MessageAppended is ignored.
  const core::AgentEventSink sink = [&](const core::AgentEvent& event) {
    if (const auto* message = std::get_if<core::MessageAppended>(&event)) {
      const auto written = store::append_conversation_message(history, run.id, message->message);
      if (!written) run.log_errors.push_back(written.error().to_string());
    }
  };
  // The loop takes the provider's context window and iteration limit, the executor and
  // policy-bearing context, and the prepared system prompt.
  run.result = core::run_agent_loop(sink, *engine.provider(), executor,
                                    engine.provider_settings().context_window,
                                    engine.provider_settings().max_iterations,
                                    conversation.messages, ctx, prepared->system_prompt);
  // Saved whatever the loop's result was, so even a failed turn leaves a conversation on disk to
  // inspect.
  const auto saved = store::save_conversation(history, conversation);
  EXPECT_TRUE(saved.has_value()) << saved.error().to_string();
  return run;
}

// The tool results of a conversation, by call id.
std::map<std::string, llm::ToolResultBlock> tool_results(
    const std::vector<llm::Message>& messages) {
  // Keyed by tool_call_id; emplace keeps the first result if an id repeats.
  std::map<std::string, llm::ToolResultBlock> results;
  for (const llm::Message& message : messages) {
    for (const llm::ContentBlock& block : message.content) {
      if (const auto* result = std::get_if<llm::ToolResultBlock>(&block)) {
        results.emplace(result->tool_call_id, *result);
      }
    }
  }
  return results;
}

// Starts with a newline so it can follow other settings text and open its own table; "stdio" is
// passed as the script's argument.
std::string everything_server_settings() {
  return "\n[mcp_servers.everything]\ncommand = \"node\"\nargs = [\"" + kEverything +
         "\", \"stdio\"]\n";
}

class EngineClientE2eTest : public ::testing::Test {
 protected:
  // The settings file sits in "profile", which is also the data folder when no other is set, so
  // history and agents live beside it.
  fs::path settings_file() const { return root_.path() / "profile" / "config.toml"; }
  fs::path work_dir() const { return root_.path() / "work"; }

  // top_level goes into local_settings' extra text, ahead of the provider table, so its keys stay
  // top-level; tables are appended after it. The provider's api_base is the loopback server's /v1
  // path.
  void write_settings(const std::string& top_level, const std::string& tables) {
    write_text(settings_file(), local_settings(provider_.url("/v1"), top_level) + tables);
  }

  TempRoot root_;
  LoopbackServer provider_;
};

TEST_F(EngineClientE2eTest, FullTurnWithAFileToolAndAnMcpToolIsSavedAndLoadsBack) {
  // Its contents are what the read_file result must hold below.
  write_text(work_dir() / "src" / "main.rs", "fn main() {}\n");
  write_settings("", everything_server_settings());

  // The recorded reply asks for read_file, list_directory and get_time; the
  // next asks for the MCP server's echo; the last is the recorded text answer.
  provider_.push(ScriptedResponse::event_stream(read_fixture("openai/tool_calls.sse"), kPieceSize));
  provider_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_echo", "everything__echo", R"({"message":"hi there"})"}}),
      kPieceSize));
  provider_.push(ScriptedResponse::event_stream(read_fixture("openai/text.sse"), kPieceSize));

  // The build connects the configured MCP server before it returns, so its status can be checked
  // at once.
  auto engine = EngineClientBuilder().config_path(settings_file()).work_dir(work_dir()).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  ASSERT_EQ((*engine)->mcp_statuses().size(), 1u);
  const McpServerStatus& status = (*engine)->mcp_statuses()[0];
  EXPECT_TRUE(status.connected) << status.error.value_or("");
  EXPECT_GT(status.tool_count, 0u);
  EXPECT_EQ(status.transport, "stdio");
  EXPECT_EQ(status.command, "node");

  auto user = std::make_shared<AllowingUser>();
  const TurnRun run = run_prompt_turn(**engine, "What does main.rs do?", user);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_EQ(run.result->outcome, core::TurnOutcome::Completed);
  // The expected answer has multi-byte characters, so it checks that they come through the
  // streamed reply intact.
  EXPECT_EQ(run.result->final_text, "Le caf\u00e9 co\u00fbte 3\u00a0\u20ac \u2615\U0001F600.");
  // Three iterations, one per scripted reply pushed above.
  EXPECT_EQ(run.result->iterations, 3u);
  EXPECT_TRUE(run.log_errors.empty());

  // Every model call offered the registry's tools, the server's among them.
  ASSERT_TRUE(provider_.wait_for_requests(3, std::chrono::seconds(5)));
  const json::Json first = json::parse(provider_.requests()[0].body).value();
  std::vector<std::string> offered;
  for (const json::Json& tool : first["tools"])
    offered.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "everything__echo"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "delegate_task"), offered.end());
  // These settings never set allow_shell, so the shell tool is not registered.
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "execute_command"), offered.end());
  EXPECT_EQ(first["model"], "m1");

  // Saved, then loaded back whole from disk.
  const auto loaded = store::load_conversation((*engine)->paths().history_dir, run.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->meta.title, "What does main.rs do?");
  EXPECT_EQ(loaded->meta.model, "m1");
  EXPECT_EQ(loaded->meta.provider, "local");
  ASSERT_EQ(loaded->messages.size(), 8u);  // prompt, 3 replies, 4 tool results
  const auto results = tool_results(loaded->messages);
  ASSERT_EQ(results.size(), 4u);
  // The call ids come from the recorded fixture.
  const llm::ToolResultBlock& read = results.at("call_DdmO9pD3xa9XTPNJ32zg2hcA");
  EXPECT_EQ(read.tool_name, "read_file");
  EXPECT_EQ(read.content, "fn main() {}\n");
  EXPECT_FALSE(read.is_error);
  const llm::ToolResultBlock& unknown = results.at("call_u4T8zWqPpe1Lh0R6VxKmN2sB");
  // list_directory is not a registered tool (the registry has list_dir), so its call ends as an
  // error result that the turn carries on past.
  EXPECT_EQ(unknown.content, "Error: Tool execution error: Unknown tool: list_directory");
  EXPECT_TRUE(unknown.is_error);
  const llm::ToolResultBlock& echo = results.at("call_echo");
  EXPECT_EQ(echo.tool_name, "everything__echo");
  EXPECT_EQ(echo.content, "Echo: hi there");
  EXPECT_FALSE(echo.is_error);

  // The user was asked once per valid call, never for a sub-agent.
  std::vector<std::string> asked;
  for (const auto& question : user->asked()) {
    asked.push_back(question.name);
    EXPECT_FALSE(question.subagent.has_value());
  }
  // Four questions for four tool calls, with none of them from a sub-agent.
  EXPECT_EQ(asked.size(), 4u);
}

TEST_F(EngineClientE2eTest, DelegateTaskRunsAConfiguredSubagentEndToEnd) {
  write_text(work_dir() / "notes.txt", "the answer is 42\n");
  write_settings("", "");
  // The sub-agent definition: its own model m2, a tool list naming read_file and delegate_task, at
  // most 4 iterations, and its prompt after the front matter.
  write_text(root_.path() / "profile" / "agents" / "reader.md",
             "+++\ndescription = \"Reads files\"\nmodel = \"m2\"\ntools = [\"read_file\", "
             "\"delegate_task\"]\nmax_iterations = 4\n+++\nYou read files and report.\n");

  // Main model delegates; the sub-agent (on m2) reads the file, tries to
  // delegate further, answers; then the main model answers.
  provider_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream(
          {{"call_main", "delegate_task", R"({"agent":"reader","task":"Read notes.txt"})"}}),
      kPieceSize));
  // The sub-agent's first reply; its calls run in the sub-agent's turn, and their results go into
  // its second request.
  provider_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream(
          {{"call_sub_read", "read_file", R"({"path":"notes.txt"})"},
           {"call_sub_again", "delegate_task", R"({"agent":"reader","task":"again"})"}}),
      kPieceSize));
  provider_.push(
      ScriptedResponse::event_stream(openai_text_stream("The notes say 42."), kPieceSize));
  // Four replies in the order the calls are made: main, sub-agent, sub-agent, main.
  provider_.push(
      ScriptedResponse::event_stream(openai_text_stream("Your notes say 42."), kPieceSize));

  auto engine = EngineClientBuilder().config_path(settings_file()).work_dir(work_dir()).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  // The one definition in profile/agents was loaded.
  ASSERT_EQ((*engine)->subagents().size(), 1u);

  auto user = std::make_shared<AllowingUser>();
  const TurnRun run = run_prompt_turn(**engine, "What do my notes say?", user);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_EQ(run.result->final_text, "Your notes say 42.");

  ASSERT_TRUE(provider_.wait_for_requests(4, std::chrono::seconds(5)));
  const auto requests = provider_.requests();
  // The sub-agent ran on its own model with its own prompt and the task alone,
  // offered only read_file: delegate_task is not in the registry copy.
  const json::Json sub = json::parse(requests[1].body).value();
  EXPECT_EQ(sub["model"], "m2");
  // Only read_file is offered even though the definition names delegate_task as well.
  ASSERT_EQ(sub["tools"].size(), 1u);
  EXPECT_EQ(sub["tools"][0]["function"]["name"], "read_file");
  EXPECT_NE(sub["messages"][0]["content"].get<std::string>().find("You read files and report."),
            std::string::npos);
  EXPECT_EQ(sub["messages"][1]["content"], "Read notes.txt");
  // The sub-agent's second call carries both tool results in call order.
  const json::Json sub_second = json::parse(requests[2].body).value();
  std::vector<std::string> sub_outputs;
  for (const json::Json& message : sub_second["messages"]) {
    if (message["role"] == "tool") sub_outputs.push_back(message["content"]);
  }
  EXPECT_EQ(sub_outputs,
            (std::vector<std::string>{"the answer is 42\n",
                                      "Error: Tool execution error: Unknown tool: delegate_task"}));

  // The sub-agent's questions reached the user under its name.
  const auto asked = user->asked();
  // Three questions: the main turn's delegate_task, then the sub-agent's read_file and its
  // delegate_task, which is asked about even though it then fails as unknown.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].name, "delegate_task");
  EXPECT_FALSE(asked[0].subagent.has_value());
  for (std::size_t asked_idx = 1; asked_idx < asked.size(); ++asked_idx) {
    EXPECT_EQ(asked[asked_idx].subagent, "reader");
  }

  // Only the calling turn's messages are stored; the sub-agent's answer is the
  // delegate_task result.
  const auto loaded = store::load_conversation((*engine)->paths().history_dir, run.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // Prompt, the delegate call, its result and the final answer.
  ASSERT_EQ(loaded->messages.size(), 4u);
  const auto results = tool_results(loaded->messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("call_main").content, "The notes say 42.");
}

TEST_F(EngineClientE2eTest, McpServersStartTogetherAndAFailedOneOnlyHasAStatus) {
  // A port with nothing listening, so both HTTP servers below fail to connect.
  const std::uint16_t closed = ::velmoran::testing::closed_port();
  write_settings("", everything_server_settings() +
                         "\n[mcp_servers.absent]\ncommand = \"/nonexistent/velmoran-mcp\"\n" +
                         "\n[mcp_servers.web]\nurl = \"http://127.0.0.1:" + std::to_string(closed) +
                         "/mcp\"\n");
  // An HTTP-only entry added by the builder.
  config::McpServerConfig extra;
  extra.url = "http://127.0.0.1:" + std::to_string(closed) + "/other";
  // An entry with neither command nor url; under the name "web" it takes the place of the
  // configured HTTP entry.
  config::McpServerConfig neither;
  auto engine = EngineClientBuilder()
                    .config_path(settings_file())
                    .mcp_servers({{"added", extra}, {"web", neither}})
                    .build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();

  const std::vector<McpServerStatus>& statuses = (*engine)->mcp_statuses();
  // One status per server name, listed in name order, failed ones included.
  ASSERT_EQ(statuses.size(), 4u);
  std::vector<std::string> names;
  for (const McpServerStatus& status : statuses)
    names.push_back(status.name);
  EXPECT_EQ(names, (std::vector<std::string>{"absent", "added", "everything", "web"}));

  EXPECT_EQ(statuses[0].transport, "stdio");
  EXPECT_FALSE(statuses[0].connected);
  EXPECT_EQ(statuses[0].tool_count, 0u);
  ASSERT_TRUE(statuses[0].error.has_value());
  // Only the prefix is fixed; the rest of the message is the spawn failure's own text.
  EXPECT_TRUE(statuses[0].error->starts_with("MCP spawn 'absent' failed: ")) << *statuses[0].error;

  EXPECT_EQ(statuses[1].transport, "http");
  EXPECT_EQ(statuses[1].url, extra.url);
  EXPECT_FALSE(statuses[1].command.has_value());
  EXPECT_FALSE(statuses[1].connected);
  EXPECT_TRUE(statuses[1].error.has_value());

  EXPECT_TRUE(statuses[2].connected);
  EXPECT_FALSE(statuses[2].error.has_value());

  // The builder's entry replaced the configured one of the same name.
  EXPECT_EQ(statuses[3].transport, "unknown");
  // The configured "web" had a url, so this error can only come from the builder's empty entry
  // having taken its place.
  EXPECT_EQ(statuses[3].error,
            "Config error: MCP server 'web' must have either 'command' "
            "(stdio) or 'url' (HTTP)");

  // Counts the registry's tools with the "everything__" prefix; the connected server's tools all
  // land there under that prefix.
  std::size_t server_tools = 0;
  for (const tools::ToolDefinition& definition : (*engine)->tools()->definitions()) {
    if (definition.name.starts_with("everything__")) ++server_tools;
  }
  EXPECT_EQ(server_tools, statuses[2].tool_count);
}

// The children of this process that were not there in `before` and still run.
std::vector<pid_t> new_running_children(const std::vector<pid_t>& before) {
  // Pids already present before are dropped, as are children that no longer run, so only servers
  // this test started and still alive remain.
  std::vector<pid_t> running;
  for (const pid_t pid : ::velmoran::testing::child_pids()) {
    const bool old = std::find(before.begin(), before.end(), pid) != before.end();
    if (!old && ::velmoran::testing::is_running(pid)) running.push_back(pid);
  }
  return running;
}

TEST_F(EngineClientE2eTest, DroppingTheLastHolderStopsTheMcpServers) {
  write_settings("", everything_server_settings());
  // Taken before the build, so the node server started by it is the only new child.
  const auto before = ::velmoran::testing::child_pids();
  auto engine = EngineClientBuilder().config_path(settings_file()).build();
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  ASSERT_TRUE((*engine)->mcp_statuses().at(0).connected);
  EXPECT_EQ(new_running_children(before).size(), 1u);

  // A registry copy handed out (as to delegate_task) keeps the server alive.
  std::shared_ptr<const tools::ToolExecutor> held = (*engine)->delegate_setup().executor;
  // Assigning an error destroys the engine the Result held.
  engine = EngineError::other("dropped");
  EXPECT_EQ(new_running_children(before).size(), 1u);
  held.reset();
  // The child's exit is polled for up to ten seconds after the last holder is gone.
  EXPECT_TRUE(::velmoran::testing::eventually([&] { return new_running_children(before).empty(); },
                                              std::chrono::seconds(10)));
}

TEST_F(EngineClientE2eTest, AFailedBuildStopsTheMcpServersItStarted) {
  // A memory embedding model with no provider, which fails the build after the MCP server has been
  // set up.
  write_settings("", everything_server_settings() + "\n[memory]\nembedding_model = \"e\"\n");
  const auto before = ::velmoran::testing::child_pids();

  const auto engine = EngineClientBuilder().config_path(settings_file()).build();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), config::kMemoryModelWithoutProvider);

  // No new child may be left running once the failed build has returned.
  EXPECT_TRUE(::velmoran::testing::eventually([&] { return new_running_children(before).empty(); },
                                              std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmoran::client
