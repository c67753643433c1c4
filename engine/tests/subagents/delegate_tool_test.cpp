/*
 * Tests for delegate_task, a tool that runs a subagent turn for a calling agent and returns its
 * final text as the tool result. DelegateToolTest writes a config with two providers served by
 * LoopbackServer instances and a registry holding the read and write file tools. make_tool
 * combines these with the caller's resolved provider settings through make_delegate_tool. Each
 * test scripts the servers' streamed replies, calls execute with JSON arguments, and then checks
 * three things: the returned text, the request bodies the servers received, and the permission
 * questions RecordingHandler kept. Covered are argument checks, iteration and effort limits, model
 * and provider routing, tool filtering and the notes added for early stops.
 */
#include "velmoran/subagents/delegate_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/openai_sse.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/config/memory_settings.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/tools/executors.h"
#include "velmoran/tools/read_file_tool.h"
#include "velmoran/tools/registry.h"
#include "velmoran/tools/tool_arguments.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::subagents {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::openai_text_stream;
using testing::openai_tool_call_stream;
using testing::ScriptedResponse;

// Piece size passed to every ScriptedResponse::event_stream in these tests.
constexpr std::size_t kPieceSize = 64;

// Answers every question with AllowOnce and keeps what was asked.
class RecordingHandler final : public tools::PermissionHandler {
 public:
  // One recorded question: the tool's name and the subagent it was asked for, empty when the
  // request named none.
  struct Asked {
    std::string name;
    std::optional<std::string> subagent;
  };

  tools::PermissionDecision request_permission(const tools::PermissionRequest& request,
                                               const CancellationToken&) override {
    // mutex_ guards asked_, so questions recorded during execute and reads through asked() can
    // happen on different threads.
    std::lock_guard lock(mutex_);
    // Copies the name and the optional subagent into owned strings so that the record outlives the
    // request.
    asked_.push_back(
        Asked{std::string(request.name),
              request.subagent ? std::optional<std::string>(*request.subagent) : std::nullopt});
    return tools::PermissionDecision::AllowOnce;
  }

  // Returns a copy made under the lock, so callers never read the vector while another question is
  // being added.
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
};

// A configured subagent with a fixed prompt and no model, provider, tools, limit or effort of its
// own. Tests set those fields when a case needs them.
SubagentDefinition configured(std::string name, std::string description) {
  SubagentDefinition definition;
  definition.name = std::move(name);
  definition.description = std::move(description);
  definition.system_prompt = "You review code.";
  return definition;
}

// Two keyless providers on two loopback servers: "alpha" (models m1, m1b) is
// the calling agent's, "beta" (model m2) another one.
class DelegateToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id and the test name, so concurrent runs and successive
    // tests never share a folder. Any leftover from an earlier run is removed before it is created
    // again.
    root_ = fs::temp_directory_path() /
            ("velmoran-delegate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Gives read_file a known content, "forty-two\n", which the tool-filter test expects back as
    // the tool output.
    std::ofstream(root_ / "notes.txt") << "forty-two\n";

    // alpha is the default provider, so resolve_provider in make_tool picks it and its default
    // model m1 for the calling agent. Tests that expect no request check alpha_server_ for that
    // reason.
    config_.default_provider = "alpha";
    config_.max_iterations = 10;
    config::ProviderConfig alpha;
    alpha.api_base = alpha_server_.url("/v1");
    alpha.default_model = "m1";
    alpha.models = {"m1", "m1b"};
    config::ProviderConfig beta;
    beta.api_base = beta_server_.url("/v1");
    beta.default_model = "m2";
    beta.models = {"m2"};
    config_.providers.emplace("alpha", alpha);
    config_.providers.emplace("beta", beta);

    // The executor offers only read_file and write_file. An inline subagent inherits this set
    // unless its tools argument narrows it.
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::ReadFileTool>());
    registry->register_tool(std::make_shared<tools::WriteFileTool>());
    executor_ = registry;
    clients_ = std::make_shared<llm::HttpClientRegistry>();
  }

  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<const DelegateTool> make_tool(
      std::vector<SubagentDefinition> subagents, std::uint64_t max_iterations = 10,
      std::optional<config::Effort> effort = std::nullopt) {
    // Models the calling agent's settings: the default provider resolved from config_, with
    // max_iterations and, when given, effort overridden. The HTTP client comes from the shared
    // registry for the provider's timeout. The config and registry are passed along as well, so a
    // subagent routed to beta can still be served.
    llm::ResolvedProvider settings = llm::resolve_provider(config_, std::nullopt).value();
    settings.max_iterations = max_iterations;
    if (effort) settings.effort = *effort;
    auto client = llm::shared_http_client(*clients_, settings.timeout_secs).value();
    DelegateSetup setup{std::move(subagents), config_, executor_, clients_};
    return make_delegate_tool(setup, llm::make_provider(settings, client), settings);
  }

  tools::ToolContext context() {
    // Uses the fixture's token_ and handler_, so cancelling token_ before a call affects the
    // subagent. Both path fields are root_, so a relative path like notes.txt resolves inside the
    // test folder.
    return tools::ToolContext{token_, handler_, root_, root_,
                              std::make_shared<tools::NoClientFs>()};
  }

  // The JSON body of the `index`th request `server` received.
  static json::Json request_body(const LoopbackServer& server, std::size_t index) {
    // at() throws if fewer requests arrived, and value() requires a body that parses as JSON.
    return json::parse(server.requests().at(index).body).value();
  }

  fs::path root_;
  LoopbackServer alpha_server_;
  LoopbackServer beta_server_;
  config::Config config_;
  std::shared_ptr<const tools::ToolExecutor> executor_;
  std::shared_ptr<llm::HttpClientRegistry> clients_;
  CancellationToken token_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(DelegateToolTest, DefinitionListsConfiguredSubagentsAndTheirEnum) {
  // scout has an empty description, so the listing shows "(no description provided)" for it.
  const auto tool = make_tool({configured("reviewer", "Reviews diffs"), configured("scout", "")});
  const tools::ToolDefinition definition = tool->definition();

  EXPECT_EQ(definition.name, "delegate_task");
  EXPECT_EQ(definition.description,
            std::string(kDelegateIntroText) + "\n\n" + std::string(kDelegateChoiceText) +
                "\n\nAvailable subagents:\n- `reviewer`: Reviews diffs\n- `scout`: (no description "
                "provided)");
  // The agent enum lists the configured names in the order given. Only task is required, so the
  // rule that exactly one of agent and system_prompt is present is enforced in execute, not by the
  // schema.
  const std::string expected_parameters =
      R"({"type":"object","properties":{)"
      R"("agent":{"type":"string","description":"Name of a pre-configured subagent to delegate to. Mutually exclusive with `system_prompt`.","enum":["reviewer","scout"]},)"
      R"("system_prompt":{"type":"string","description":"System prompt for an ephemeral inline subagent — its persona and instructions. Mutually exclusive with `agent`."},)"
      R"("tools":{"type":"array","items":{"type":"string"},"description":"Inline subagent only: restrict it to this set of tool names. Omitted = it inherits your full tool set."},)"
      R"("model":{"type":"string","description":"Inline subagent only: run it on this model instead of yours."},)"
      R"("provider":{"type":"string","description":"Inline subagent only: provider for `model`. Only used when `model` is also set."},)"
      R"("max_iterations":{"type":"integer","description":"Inline subagent only: cap its agent-loop iterations."},)"
      R"("task":{"type":"string","description":"A complete, self-contained description of the task. Include all context the subagent needs — it cannot see your conversation history."}},)"
      R"("required":["task"]})";
  EXPECT_EQ(json::to_compact(definition.parameters), expected_parameters);
  EXPECT_EQ(tool->traits(), (tools::ToolTraits{false, false, tools::ToolKind::Other}));
}

TEST_F(DelegateToolTest, DefinitionWithoutSubagentsSaysNoneAndHasNoEnum) {
  const tools::ToolDefinition definition = make_tool({})->definition();
  EXPECT_TRUE(definition.description.ends_with(
      "Available subagents:\n(none configured \u2014 define one inline via `system_prompt`)"))
      << definition.description;
  // With no configured subagents the enum key is left out entirely rather than sent as an empty
  // list.
  EXPECT_FALSE(definition.parameters["properties"]["agent"].contains("enum"));
}

TEST_F(DelegateToolTest, RefusesCallsThatNameNoSingleSubagent) {
  struct Row {
    const char* name;
    bool with_subagents;
    const char* arguments;
    EngineError::Kind kind;
    std::string text;
  };
  // Malformed arguments fail as Parse errors before any subagent checks. An explicit null agent
  // counts as absent. Lookup is case-sensitive: "Reviewer" is unknown although "reviewer" is
  // configured. The available names are joined with ", " and the list is empty when none are
  // configured. The last row passes its arguments as a JSON array, which execute still reads as
  // naming 'Reviewer'.
  const std::vector<Row> rows = {
      {"task missing", false, R"({"agent":"x"})", EngineError::Kind::Parse,
       "failed to parse arguments: missing field `task`"},
      {"negative limit", false, R"({"task":"t","system_prompt":"p","max_iterations":-1})",
       EngineError::Kind::Parse,
       "failed to parse arguments: invalid value: integer `-1`, expected u64"},
      {"neither", true, R"({"task":"t","agent":null})", EngineError::Kind::ToolExecution,
       std::string(kMissingSubagentText)},
      {"both", true, R"({"task":"t","agent":"reviewer","system_prompt":"p"})",
       EngineError::Kind::ToolExecution, std::string(kBothSubagentKindsText)},
      {"unknown, none configured", false, R"({"task":"t","agent":"reviewer"})",
       EngineError::Kind::ToolExecution,
       "Unknown subagent 'reviewer'. Available subagents: . Alternatively, define an inline "
       "subagent via 'system_prompt'."},
      {"unknown, two configured", true, R"(["t","Reviewer"])", EngineError::Kind::ToolExecution,
       "Unknown subagent 'Reviewer'. Available subagents: reviewer, scout. Alternatively, define "
       "an inline subagent via 'system_prompt'."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<SubagentDefinition> subagents;
    if (row.with_subagents) subagents = {configured("reviewer", "r"), configured("scout", "s")};
    const Result<std::string> result = make_tool(subagents)->execute(row.arguments, context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().message(), row.text);
  }
  // Every refusal happens before the subagent loop, so no request reaches the model server.
  EXPECT_TRUE(alpha_server_.requests().empty());
}

TEST_F(DelegateToolTest, ResultTextCarriesANoteForEveryEarlyStop) {
  struct Row {
    core::TurnOutcome outcome;
    std::string text;
  };
  // Completed returns the text unchanged. IterationLimit appends the limit note, and each other
  // outcome appends a "did not finish normally" note with its own reason. In every case the note
  // follows the text after a blank line.
  const std::vector<Row> rows = {
      {core::TurnOutcome::Completed, "done"},
      {core::TurnOutcome::IterationLimit,
       "done\n\n[Note: subagent 'scout' reached its iteration limit (7) before finishing \u2014 "
       "this answer may be incomplete.]"},
      {core::TurnOutcome::OutputTokenLimit,
       "done\n\n[Note: subagent 'scout' did not finish normally: the response was cut off at the "
       "output token limit (max_tokens).]"},
      {core::TurnOutcome::ContentFiltered,
       "done\n\n[Note: subagent 'scout' did not finish normally: the model declined to "
       "respond.]"},
      {core::TurnOutcome::EmptyReply,
       "done\n\n[Note: subagent 'scout' did not finish normally: the model returned an empty "
       "response.]"},
      {core::TurnOutcome::Cancelled,
       "done\n\n[Note: subagent 'scout' did not finish normally: its turn was cancelled before it "
       "finished.]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(core::turn_outcome_name(row.outcome));
    // The limit printed in the note is delegate_result_text's third argument, 7, not the 3 stored
    // in this result.
    const core::TurnResult result{std::nullopt, "done", 3, row.outcome};
    EXPECT_EQ(delegate_result_text(result, "scout", 7), row.text);
  }
}

// A sub-agent cut short by a cancellation used to hand back its partial text
// as if it were a finished answer.
TEST_F(DelegateToolTest, CancelledSubagentIsNotAPlainSuccess) {
  token_.cancel();
  // The token is already cancelled, yet the call still succeeds. It returns empty text plus the
  // cancelled note, and no request is sent.
  const Result<std::string> result =
      make_tool({})->execute(R"({"task":"t","system_prompt":"p"})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, fill_placeholders(kDidNotFinishNote, {"", "inline", kCancelledReason}));
  EXPECT_TRUE(alpha_server_.requests().empty());
}

TEST_F(DelegateToolTest, InlineLimitOfZeroRunsNoIteration) {
  const Result<std::string> result =
      make_tool({})->execute(R"({"task":"t","system_prompt":"p","max_iterations":0})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result,
            "\n\n[Note: subagent 'inline' reached its iteration limit (0) before finishing \u2014 "
            "this answer may be incomplete.]");
  EXPECT_TRUE(alpha_server_.requests().empty());
}

TEST_F(DelegateToolTest, InlineLimitIsCappedByTheCallingAgentsButAConfiguredOneIsNot) {
  const std::string read_call =
      openai_tool_call_stream({{"call_1", "read_file", R"({"path":"notes.txt"})"}});
  // Calling limit 2, inline asks for 50: two iterations, then the note says 2.
  for (int round = 0; round < 2; ++round) {
    // Every reply asks for another read_file, so the turn never finishes by itself and only the
    // limit ends it. The inline 50 is held to the caller's 2, so exactly two replies are queued.
    alpha_server_.push(ScriptedResponse::event_stream(read_call, kPieceSize));
  }
  Result<std::string> result = make_tool({}, 2)->execute(
      R"({"task":"t","system_prompt":"p","max_iterations":50})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, fill_placeholders(kIterationLimitNote, {"", "inline", "2"}));
  EXPECT_EQ(alpha_server_.requests().size(), 2u);

  // A configured sub-agent's own limit of 3 wins over the calling limit of 1.
  for (int round = 0; round < 3; ++round) {
    alpha_server_.push(ScriptedResponse::event_stream(read_call, kPieceSize));
  }
  SubagentDefinition scout = configured("scout", "");
  scout.max_iterations = 3;
  // The configured scout's own limit of 3 is used even though the caller's is 1. Its three
  // requests bring alpha's total from 2 to 5.
  result = make_tool({scout}, 1)->execute(R"({"task":"t","agent":"scout"})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, fill_placeholders(kIterationLimitNote, {"", "scout", "3"}));
  EXPECT_EQ(alpha_server_.requests().size(), 5u);
}

TEST_F(DelegateToolTest, ModelAndProviderChooseWhereTheSubagentRuns) {
  // Model without provider: the first provider listing it.
  beta_server_.push(ScriptedResponse::event_stream(openai_text_stream("from beta"), kPieceSize));
  Result<std::string> result =
      make_tool({})->execute(R"({"task":"t","system_prompt":"p","model":"m2"})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "from beta");
  ASSERT_EQ(beta_server_.requests().size(), 1u);
  EXPECT_EQ(request_body(beta_server_, 0)["model"], "m2");

  // Provider without model: the calling agent's settings, the provider ignored.
  alpha_server_.push(ScriptedResponse::event_stream(openai_text_stream("from alpha"), kPieceSize));
  result =
      make_tool({})->execute(R"({"task":"t","system_prompt":"p","provider":"beta"})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "from alpha");
  // Index 0 is right here because the earlier request in this test went to beta_server_, so this
  // is alpha's first request.
  EXPECT_EQ(request_body(alpha_server_, 0)["model"], "m1");

  // Both: the provider's own models list decides.
  alpha_server_.push(ScriptedResponse::event_stream(openai_text_stream("m1b here"), kPieceSize));
  result = make_tool({})->execute(
      R"({"task":"t","system_prompt":"p","provider":"alpha","model":"m1b"})", context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Index 1: alpha already answered the provider-only call above.
  EXPECT_EQ(request_body(alpha_server_, 1)["model"], "m1b");
}

TEST_F(DelegateToolTest, EffortComesFromTheSubagentTheCallerOrTheProvider) {
  // The provider's own effort is low; the calling agent runs with high.
  config_.providers["alpha"].effort = config::Effort::Low;
  // The provider's effort is set to low, and make_tool gives the caller high. A subagent with no
  // model or with the caller's model m1 inherits high; one on another model, m1b, gets the
  // provider's low. An effort set on the subagent wins over both.
  struct Row {
    const char* name;
    std::optional<std::string> model;
    std::optional<config::Effort> effort;
    const char* sent_model;
    const char* sent_effort;
  };
  const std::vector<Row> rows = {
      {"no model: the caller's", std::nullopt, std::nullopt, "m1", "high"},
      {"the caller's model: the caller's", "m1", std::nullopt, "m1", "high"},
      {"another model: the provider's", "m1b", std::nullopt, "m1b", "low"},
      {"its own", "m1", config::Effort::Medium, "m1", "medium"},
  };
  // All rows go to alpha_server_, so request_idx follows its growing request list from row to row.
  std::size_t request_idx = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SubagentDefinition scout = configured("scout", "");
    scout.model = row.model;
    scout.effort = row.effort;
    alpha_server_.push(ScriptedResponse::event_stream(openai_text_stream("ok"), kPieceSize));
    const Result<std::string> result = make_tool({scout}, 10, config::Effort::High)
                                           ->execute(R"({"task":"t","agent":"scout"})", context());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const json::Json body = request_body(alpha_server_, request_idx++);
    EXPECT_EQ(body["model"], row.sent_model);
    EXPECT_EQ(body["reasoning_effort"], row.sent_effort);
  }
}

TEST_F(DelegateToolTest, ModelChoicesThatNoProviderServesFailUnchanged) {
  struct Row {
    const char* arguments;
    std::string text;
  };
  // Each failure is a Config error passed through unchanged. The three cases are a model that no
  // provider lists, a model outside the named provider's list (which is shown), and an unknown
  // provider (with the configured names shown).
  const std::vector<Row> rows = {
      {R"({"task":"t","system_prompt":"p","model":"zzz"})",
       fill_placeholders(llm::kModelNotFound, {"zzz"})},
      {R"({"task":"t","system_prompt":"p","model":"m2","provider":"alpha"})",
       "Model 'm2' is not allowed for provider 'alpha'. Allowed models: [m1, m1b]"},
      {R"({"task":"t","system_prompt":"p","model":"m2","provider":"gamma"})",
       "Provider 'gamma' not found in config. Available providers: alpha, beta"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    const Result<std::string> result = make_tool({})->execute(row.arguments, context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(result.error().message(), row.text);
  }
}

TEST_F(DelegateToolTest, AnEmptyModelsListAllowsAnyModel) {
  config_.providers["beta"].models.clear();
  // An empty models list accepts any model name. The returned settings carry the provider name,
  // the requested model and config_'s max_iterations of 10.
  const llm::ResolvedProvider settings = check_model_allowed(config_, "beta", "anything").value();
  EXPECT_EQ(settings.name, "beta");
  EXPECT_EQ(settings.model, "anything");
  EXPECT_EQ(settings.max_iterations, 10u);
}

TEST_F(DelegateToolTest, ToolListFiltersAndPermissionQuestionsNameTheSubagent) {
  // The first reply asks for both tools in one turn. The second reply ends the turn with plain
  // text.
  alpha_server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_r", "read_file", R"({"path":"notes.txt"})"},
                               {"call_w", "write_file", R"({"path":"x","content":"y"})"}}),
      kPieceSize));
  alpha_server_.push(
      ScriptedResponse::event_stream(openai_text_stream("It says forty-two."), kPieceSize));

  const Result<std::string> result = make_tool({})->execute(
      R"({"task":"Read notes.txt","system_prompt":"You read files.","tools":["read_file"]})",
      context());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "It says forty-two.");

  // Only read_file was offered, with the system prompt as the identity.
  const json::Json first = request_body(alpha_server_, 0);
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "read_file");
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find(
                "The user has given you the following identity:\n\nYou read files."),
            std::string::npos);
  // The task is sent as the first message after the system message.
  EXPECT_EQ(first["messages"][1]["content"], "Read notes.txt");

  // Both calls were asked about under the sub-agent's name; write_file got the
  // filter's refusal and read_file ran.
  const auto asked = handler_->asked();
  // Both calls were put to the permission handler, each tagged with subagent "inline". The
  // write_file call was only refused afterwards, by the tool filter.
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& question : asked)
    EXPECT_EQ(question.subagent, "inline");
  const json::Json second = request_body(alpha_server_, 1);
  std::vector<std::string> tool_outputs;
  // Tool results appear in call order: read_file's file content, then the refusal text naming
  // write_file and the allowed list.
  for (const json::Json& message : second["messages"]) {
    if (message["role"] == "tool") tool_outputs.push_back(message["content"].get<std::string>());
  }
  ASSERT_EQ(tool_outputs.size(), 2u);
  EXPECT_EQ(tool_outputs[0], "forty-two\n");
  EXPECT_EQ(tool_outputs[1],
            fill_placeholders(tools::kToolNotAvailableText, {"write_file", "read_file"}));
  // The refused write_file never ran, so its target file does not exist.
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(DelegateToolTest, EarlyStopsOfTheSubagentReachTheCallerAsNotes) {
  struct Row {
    const char* finish_reason;
    const char* text;
    std::string expected;
  };
  // The finish reason of the single reply decides the note. "length" keeps the partial text with
  // the output-token-limit reason. "content_filter" gives the declined reason. "stop" with no text
  // counts as an empty reply.
  const std::vector<Row> rows = {
      {"length", "Half an ans",
       fill_placeholders(kDidNotFinishNote, {"Half an ans", "scout", kOutputTokenLimitReason})},
      {"content_filter", "",
       fill_placeholders(kDidNotFinishNote, {"", "scout", kContentFilteredReason})},
      {"stop", "", fill_placeholders(kDidNotFinishNote, {"", "scout", kEmptyReplyReason})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.finish_reason);
    alpha_server_.push(ScriptedResponse::event_stream(
        openai_text_stream(row.text, row.finish_reason), kPieceSize));
    const Result<std::string> result =
        make_tool({configured("scout", "")})->execute(R"({"task":"t","agent":"scout"})", context());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, row.expected);
  }
}

TEST_F(DelegateToolTest, TheSubagentLoopsErrorIsTheCallsError) {
  // An HTTP 400 from the provider ends the subagent loop. Unlike an early stop, it comes back as
  // the call's Http error with its status, not as a note.
  alpha_server_.push(ScriptedResponse::text(400, R"({"error":{"message":"bad request"}})"));
  const Result<std::string> result =
      make_tool({})->execute(R"({"task":"t","system_prompt":"p"})", context());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Http);
  EXPECT_EQ(result.error().http_status()->status, 400);
}

}  // namespace
}  // namespace velmoran::subagents
