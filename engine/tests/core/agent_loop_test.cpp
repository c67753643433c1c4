/*
 * Tests run_agent_loop, which drives one turn. It sends the conversation to a provider, streams
 * the reply to an event sink and appends the assistant message. It runs the requested tool calls
 * through a tool executor under a permission handler, appends one tool message per call, and
 * repeats until a reply needs no tools, a limit is reached, the turn is cancelled, or the provider
 * fails. The AgentLoopTest fixture holds the state each test adjusts before calling run: registry,
 * optional executor, scripted permissions, tool context with its cancellation token, event log,
 * and the conversation, which the loop extends in place. Tests compare the requests the
 * ScriptedProvider recorded and the logged events with the expected ones. Free-function tests
 * cover output truncation, the argument check and the bytes-per-token estimate.
 */
#include "velmoran/core/agent_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/test_support.h"
#include "core/loop_support.h"
#include "tools/fake_tool.h"
#include "velmoran/core/agent_mode.h"
#include "velmoran/tools/registry.h"

namespace velmoran::core {
namespace {

using llm::Message;
using llm::Role;
using llm::StopReason;
using llm::TextBlock;
using llm::TextDelta;
using llm::ThinkingBlock;
using llm::ThinkingDelta;
using llm::ToolResultBlock;
using llm::Usage;
using testing::EventLog;
using testing::failing_step;
using testing::reply;
using testing::ScriptedPermissions;
using testing::ScriptedProvider;
using testing::step;
using testing::text_reply;
using testing::tool_use;
using tools::PermissionDecision;
using tools::ToolRegistry;
using tools::testing::echo_tool;
using tools::testing::FakeTool;

// Builds the tool message expected for one call: role Tool with a single result block carrying the
// call's id, tool name, output and error flag.
Message tool_message(std::string id, std::string name, std::string output, bool is_error) {
  return Message{Role::Tool,
                 {ToolResultBlock{std::move(id), std::move(name), std::move(output), is_error}}};
}

// The tool message texts of a conversation, "id=output", in order.
std::vector<std::string> tool_results(const std::vector<Message>& conversation) {
  std::vector<std::string> results;
  for (const Message& message : conversation) {
    for (const auto& block : message.content) {
      if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
        results.push_back(result->tool_call_id + "=" + result->content);
      }
    }
  }
  return results;
}

// The ids of the finished-call events, in emission order.
std::vector<std::string> finished_ids(const EventLog& log) {
  std::vector<std::string> ids;
  for (const ToolCallFinished& finished : log.of<ToolCallFinished>())
    ids.push_back(finished.id);
  return ids;
}

// Counts arrivals and lets everyone through once `expected` have arrived, so
// a test can prove that work ran at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}
  // notify_all on each arrival wakes those already waiting so they recheck the count. Returns
  // false if the count did not reach expected_ within kWaitLimit, so a test records that the work
  // did not overlap instead of hanging.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, testing::kWaitLimit, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Only grows. Once it reaches expected_, every later call returns true at once.
  std::size_t arrived_ = 0;
  const std::size_t expected_;
};

class AgentLoopTest : public ::testing::Test {
 protected:
  // Both directories name the same place and the client filesystem is a stub. The handler is
  // copied from permissions, which is already initialized when the body runs, so every call is
  // allowed once unless a test replaces it.
  AgentLoopTest() {
    ctx.work_dir = "/work/root";
    ctx.cwd = "/work/root";
    ctx.client_fs = std::make_shared<tools::NoClientFs>();
    ctx.permission_handler = permissions;
  }

  // ctx holds its own copy of the handler pointer, so both must change together or the loop would
  // keep asking the old handler.
  void use_permissions(std::shared_ptr<ScriptedPermissions> handler) {
    permissions = std::move(handler);
    ctx.permission_handler = permissions;
  }

  // Runs one turn over the fixture's state with events going to log. context_window is counted in
  // tokens, and max_iterations bounds the number of provider requests in the turn.
  Result<TurnResult> run(const ScriptedProvider& provider, std::uint64_t max_iterations = 10,
                         std::optional<std::uint64_t> context_window = std::nullopt,
                         const std::optional<SystemPrompt>& system_prompt = std::nullopt) {
    return run_agent_loop(log.sink(), provider, executor ? executor : registry, context_window,
                          max_iterations, conversation, ctx, system_prompt);
  }

  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<const tools::ToolExecutor> executor;  // the registry when null
  std::shared_ptr<ScriptedPermissions> permissions =
      ScriptedPermissions::always(PermissionDecision::AllowOnce);
  tools::ToolContext ctx;
  EventLog log;
  std::vector<Message> conversation{Message::user_text("do it")};
};

// Deltas become chunk events in stream order, with thinking and text interleaved as sent, before
// the appended message. Usage follows the message and TurnFinished comes last. The result holds
// the usage, the text, one iteration and Completed.
TEST_F(AgentLoopTest, ATextReplyCompletesTheTurnWithItsEventsInOrder) {
  const Usage usage{10, 2, 3, 4};
  const ScriptedProvider provider(
      {step(reply({TextBlock{"Hello"}}, StopReason::Kind::EndTurn, usage),
            {TextDelta{"Hel"}, ThinkingDelta{"hmm"}, TextDelta{"lo"}})});
  const auto result = run(provider);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (TurnResult{usage, "Hello", 1, TurnOutcome::Completed}));

  // The conversation now ends with the assistant reply.
  const Message answer = Message::assistant({TextBlock{"Hello"}});
  EXPECT_EQ(log.events(),
            (std::vector<AgentEvent>{IterationStarted{1}, TextChunk{"Hel"}, ThinkingChunk{"hmm"},
                                     TextChunk{"lo"}, MessageAppended{answer}, UsageReported{usage},
                                     TurnFinished{"Hello", 1}}));
  EXPECT_EQ(conversation, (std::vector<Message>{Message::user_text("do it"), answer}));
  // The only request held just the user message, since the reply is appended after the request was
  // sent.
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages, (std::vector<Message>{Message::user_text("do it")}));
}

// before_return runs inside the provider call before it returns the reply. Waiting there for a
// TextChunk at index 1, after IterationStarted, shows that chunks reach the sink while the call is
// still open.
TEST_F(AgentLoopTest, ChunksReachTheSinkWhileTheReplyIsStillStreaming) {
  std::atomic<bool> seen_before_return{false};
  testing::Step streaming = step(text_reply("done"), {TextDelta{"early"}});
  streaming.before_return = [&](const CancellationToken&) {
    seen_before_return = log.wait_until([](const std::vector<AgentEvent>& events) {
      return events.size() >= 2 && std::holds_alternative<TextChunk>(events[1]);
    });
  };
  std::vector<testing::Step> steps;
  steps.push_back(std::move(streaming));
  const ScriptedProvider provider(std::move(steps));
  ASSERT_TRUE(run(provider));
  EXPECT_TRUE(seen_before_return);
}

// Whether there is non-empty text decides Completed against EmptyReply, and only MaxTokens and
// ContentFilter override that. A ToolUse reason without any tool call counts as an ordinary end.
// final_text joins the text blocks and skips thinking, and the assistant message is appended with
// its blocks unchanged in every case.
TEST_F(AgentLoopTest, ARepliesStopReasonAndTextDecideTheOutcome) {
  struct Case {
    const char* name;
    std::vector<llm::ContentBlock> content;
    std::optional<StopReason> stop;
    TurnOutcome outcome;
    std::string final_text;
  };
  const Case cases[] = {
      {"end of turn with text",
       {TextBlock{"a"}},
       StopReason::Kind::EndTurn,
       TurnOutcome::Completed,
       "a"},
      {"no stop reason", {TextBlock{"a"}}, std::nullopt, TurnOutcome::Completed, "a"},
      {"another reason", {TextBlock{"a"}}, StopReason::other("weird"), TurnOutcome::Completed, "a"},
      {"tool use but no call",
       {TextBlock{"a"}},
       StopReason::Kind::ToolUse,
       TurnOutcome::Completed,
       "a"},
      {"no blocks at all", {}, StopReason::Kind::EndTurn, TurnOutcome::EmptyReply, ""},
      {"only thinking",
       {ThinkingBlock{"hm", std::nullopt}},
       StopReason::Kind::EndTurn,
       TurnOutcome::EmptyReply,
       ""},
      {"empty text", {TextBlock{""}}, StopReason::Kind::EndTurn, TurnOutcome::EmptyReply, ""},
      {"output token limit",
       {TextBlock{"a"}},
       StopReason::Kind::MaxTokens,
       TurnOutcome::OutputTokenLimit,
       "a"},
      {"output token limit without text",
       {},
       StopReason::Kind::MaxTokens,
       TurnOutcome::OutputTokenLimit,
       ""},
      {"content filter", {}, StopReason::Kind::ContentFilter, TurnOutcome::ContentFiltered, ""},
      {"texts joined without thinking",
       {TextBlock{"A"}, ThinkingBlock{"secret", "sig"}, TextBlock{"B"}},
       StopReason::Kind::EndTurn,
       TurnOutcome::Completed,
       "AB"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Reset for each case, since the fixture's conversation grows with every run.
    conversation = {Message::user_text("do it")};
    const ScriptedProvider provider({step(reply(row.content, row.stop))});
    const auto result = run(provider);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->outcome, row.outcome);
    EXPECT_EQ(result->final_text, row.final_text);
    EXPECT_EQ(result->iterations, 1u);
    ASSERT_EQ(conversation.size(), 2u);
    EXPECT_EQ(conversation[1], Message::assistant(row.content));
  }
}

// A PauseTurn reply starts another iteration without any tool call. The final text comes from the
// first reply, as the second has none, while the outcome EmptyReply comes from the last reply. No
// usage was reported, so the result has none.
TEST_F(AgentLoopTest, APausedReplyStartsTheNextIterationAndKeepsItsText) {
  const ScriptedProvider provider(
      {step(reply({TextBlock{"part one"}}, StopReason::Kind::PauseTurn)),
       step(reply({}, StopReason::Kind::EndTurn))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "part one", 2, TurnOutcome::EmptyReply}));
  EXPECT_EQ(log.of<IterationStarted>(),
            (std::vector<IterationStarted>{IterationStarted{1}, IterationStarted{2}}));
  EXPECT_EQ(provider.requests().size(), 2u);
}

// With a limit of 0 no request is sent. The outcome is IterationLimit, and the only event is
// TurnFinished with an empty text and 0 iterations.
TEST_F(AgentLoopTest, ZeroIterationsSendsNothing) {
  const ScriptedProvider provider({});
  const auto result = run(provider, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 0, TurnOutcome::IterationLimit}));
  EXPECT_EQ(log.events(), (std::vector<AgentEvent>{TurnFinished{"", 0}}));
  EXPECT_TRUE(provider.requests().empty());
}

// The token is checked before the first iteration, so not even IterationStarted is sent.
TEST_F(AgentLoopTest, ATokenCancelledBeforeTheTurnSendsNothing) {
  ctx.cancel_token.cancel();
  const ScriptedProvider provider({step(text_reply("never"))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 0, TurnOutcome::Cancelled}));
  EXPECT_EQ(log.events(), (std::vector<AgentEvent>{TurnFinished{"", 0}}));
  EXPECT_TRUE(provider.requests().empty());
}

// With a limit of 2 and tool calls in both replies, both rounds of tools run and no third request
// is made. The conversation holds the prompt, two replies and two tool messages. The final text is
// empty although the second reply said "still", because that reply asked for tools.
TEST_F(AgentLoopTest, TheIterationLimitEndsATurnThatKeepsCallingTools) {
  registry->register_tool(echo_tool("probe"));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "probe", "{}")}, StopReason::Kind::ToolUse)),
       step(reply({TextBlock{"still"}, tool_use("c2", "probe", "{}")}, StopReason::Kind::ToolUse)),
       step(text_reply("unreached"))});
  const auto result = run(provider, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 2, TurnOutcome::IterationLimit}));
  EXPECT_EQ(provider.requests().size(), 2u);
  ASSERT_EQ(conversation.size(), 5u);
  // echo_tool's output is its name with the arguments in parentheses, so each result shows which
  // call produced it.
  EXPECT_EQ(tool_results(conversation), (std::vector<std::string>{"c1=probe({})", "c2=probe({})"}));
  EXPECT_EQ(log.of<TurnFinished>(), (std::vector<TurnFinished>{TurnFinished{"", 2}}));
}

// Three calls in one reply are all announced with ToolCallStarted before any permission question.
// They are asked about together and run together, and each Rendezvous times out unless all three
// reach it at the same time.
TEST_F(AgentLoopTest, CallsAreAnnouncedAskedAndRunConcurrentlyAndReportedAsTheyFinish) {
  // c3 finishes first, then c1, then c2: each waits for the previous one's
  // ToolCallFinished, so the completion order is forced.
  Rendezvous all_running(3);
  std::atomic<bool> ran_together{true};
  registry->register_tool(std::make_shared<FakeTool>(
      "work", tools::ToolTraits{},
      [&](std::string_view arguments, const tools::ToolContext&) -> Result<std::string> {
        // A timed-out rendezvous clears the flag rather than failing inside the tool, and the test
        // checks the flag after the turn.
        if (!all_running.arrive_and_wait()) ran_together = false;
        if (arguments == "{\"n\":1}") {
          EXPECT_TRUE(log.wait_for_finished("c3"));
        } else if (arguments == "{\"n\":2}") {
          EXPECT_TRUE(log.wait_for_finished("c1"));
        }
        return "out" + std::string(arguments);
      }));
  Rendezvous all_asked(3);
  std::atomic<bool> asked_together{true};
  // Starts above any possible count so the first question lowers it. Ending at 3 means every
  // question came after all three announcements.
  std::atomic<std::size_t> fewest_announced_at_a_question{99};
  use_permissions(std::make_shared<ScriptedPermissions>(
      [&](const tools::PermissionRequest&, const CancellationToken&) {
        const std::size_t announced = log.count<ToolCallStarted>();
        if (announced < fewest_announced_at_a_question) fewest_announced_at_a_question = announced;
        if (!all_asked.arrive_and_wait()) asked_together = false;
        return PermissionDecision::AllowOnce;
      }));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "work", "{\"n\":1}"), tool_use("c2", "work", "{\"n\":2}"),
                   tool_use("c3", "work", "{\"n\":3}")},
                  StopReason::Kind::ToolUse)),
       step(text_reply("all done"))});
  const auto result = run(provider);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "all done", 2, TurnOutcome::Completed}));
  EXPECT_TRUE(asked_together);
  EXPECT_TRUE(ran_together);
  EXPECT_EQ(fewest_announced_at_a_question, 3u);

  // One turn of two iterations. After the reply come three announcements, then three finishes in
  // completion order, then the three tool messages, appended only after every call finished.
  EXPECT_EQ(log.names(),
            (std::vector<std::string>{"IterationStarted", "MessageAppended", "ToolCallStarted",
                                      "ToolCallStarted", "ToolCallStarted", "ToolCallFinished",
                                      "ToolCallFinished", "ToolCallFinished", "MessageAppended",
                                      "MessageAppended", "MessageAppended", "IterationStarted",
                                      "MessageAppended", "TurnFinished"}));
  EXPECT_EQ(log.of<ToolCallStarted>(), (std::vector<ToolCallStarted>{{"c1", "work", "{\"n\":1}"},
                                                                     {"c2", "work", "{\"n\":2}"},
                                                                     {"c3", "work", "{\"n\":3}"}}));
  EXPECT_EQ(log.of<ToolCallFinished>(),
            (std::vector<ToolCallFinished>{{"c3", "work", "out{\"n\":3}", false},
                                           {"c1", "work", "out{\"n\":1}", false},
                                           {"c2", "work", "out{\"n\":2}", false}}));
  // One tool message per call, in call order, right after the reply.
  ASSERT_EQ(conversation.size(), 6u);
  EXPECT_EQ(conversation[2], tool_message("c1", "work", "out{\"n\":1}", false));
  EXPECT_EQ(conversation[3], tool_message("c2", "work", "out{\"n\":2}", false));
  EXPECT_EQ(conversation[4], tool_message("c3", "work", "out{\"n\":3}", false));
  // The second request holds the first five messages: prompt, reply and the three tool messages.
  // The sixth is the final reply.
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages,
            std::vector<Message>(conversation.begin(), conversation.begin() + 5));
  // Every question carried the call's own texts and no sub-agent.
  for (const testing::AskedQuestion& question : permissions->asked()) {
    EXPECT_EQ(question.name, "work");
    // Each id is c followed by n, so the expected arguments are rebuilt from the id.
    EXPECT_EQ(question.arguments, "{\"n\":" + question.id.substr(1) + "}");
    EXPECT_FALSE(question.subagent.has_value());
  }
}

// Calls refused by the handler get the permission-denied text, including a decision value outside
// the named ones such as 7. A call whose arguments are a JSON array is refused before anyone is
// asked. Empty or blank arguments pass and reach the tool as they are, so echo runs four times:
// allow, empty, blank and allow_always.
TEST_F(AgentLoopTest, CallsThatDoNotRunGetTheirResultsAtOnce) {
  auto echo = echo_tool("echo");
  registry->register_tool(echo);
  use_permissions(std::make_shared<ScriptedPermissions>(
      [](const tools::PermissionRequest& request, const CancellationToken&) {
        if (request.id == "reject_once") return PermissionDecision::RejectOnce;
        if (request.id == "reject_always") return PermissionDecision::RejectAlways;
        // A value cast from a number outside the named decisions is treated as a refusal.
        if (request.id == "odd_byte") return static_cast<PermissionDecision>(7);
        if (request.id == "allow_always") return PermissionDecision::AllowAlways;
        return PermissionDecision::AllowOnce;
      }));
  const ScriptedProvider provider(
      {step(reply({tool_use("allow", "echo", "{}"), tool_use("reject_once", "echo", "{}"),
                   tool_use("reject_always", "echo", "{}"), tool_use("odd_byte", "echo", "{}"),
                   tool_use("array", "echo", "[1]"), tool_use("empty", "echo", ""),
                   tool_use("blank", "echo", " \n\t"), tool_use("allow_always", "echo", "{}")},
                  StopReason::Kind::ToolUse)),
       step(text_reply("ok"))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  const std::string denied(kPermissionDeniedResult);
  EXPECT_EQ(tool_results(conversation),
            (std::vector<std::string>{
                "allow=echo({})", "reject_once=" + denied, "reject_always=" + denied,
                "odd_byte=" + denied, "array=" + std::string(kInvalidArgumentsResult),
                "empty=echo()", "blank=echo( \n\t)", "allow_always=echo({})"}));
  // The four runs are allow, empty, blank and allow_always; the three refused calls and the array
  // call never reach the tool.
  EXPECT_EQ(echo->calls(), 4);
  // Nobody was asked about the array; everyone else was.
  std::vector<std::string> asked;
  for (const auto& question : permissions->asked())
    asked.push_back(question.id);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"allow", "allow_always", "blank", "empty", "odd_byte",
                                             "reject_always", "reject_once"}));
  // Refusals are errors; results come first for the calls that never ran.
  const auto finished = log.of<ToolCallFinished>();
  // The four calls that never ran finish first, in call order, so the three refusals take the
  // first three places and the array call the fourth.
  ASSERT_EQ(finished.size(), 8u);
  EXPECT_EQ(finished[0], (ToolCallFinished{"reject_once", "echo", denied, true}));
  EXPECT_EQ(finished[3],
            (ToolCallFinished{"array", "echo", std::string(kInvalidArgumentsResult), true}));
}

// A call whose arguments are not a complete JSON object is neither asked about nor run, while the
// whole call in the same reply is. Its error text adds the hint about the output token limit only
// when the reply stopped at MaxTokens.
TEST_F(AgentLoopTest, ACallCutOffByTheOutputLimitIsNotRunAndSaysWhy) {
  struct Case {
    const char* name;
    StopReason stop;
    std::string cut_result;
  };
  const Case cases[] = {
      {"output token limit", StopReason::Kind::MaxTokens,
       "Error: the arguments of this call are not a valid JSON object, so it was not run. The "
       "reply reached the output token limit before the call was complete. Make the call again "
       "with smaller arguments, splitting the work across several calls."},
      {"tool use", StopReason::Kind::ToolUse,
       "Error: the arguments of this call are not a valid JSON object, so it was not run."},
  };
  // Registry and permissions are rebuilt for each case, so the call and question counts start from
  // zero.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    conversation = {Message::user_text("write both")};
    registry = std::make_shared<ToolRegistry>();
    auto write = echo_tool("write_file");
    registry->register_tool(write);
    use_permissions(ScriptedPermissions::always(PermissionDecision::AllowOnce));
    const ScriptedProvider provider(
        {step(reply({tool_use("whole", "write_file", "{\"path\":\"a\"}"),
                     tool_use("cut", "write_file", "{\"path\":\"b\",\"content\":\"ab")},
                    row.stop)),
         step(text_reply("ok"))});
    const auto result = run(provider);
    ASSERT_TRUE(result);
    EXPECT_EQ(
        tool_results(conversation),
        (std::vector<std::string>{"whole=write_file({\"path\":\"a\"})", "cut=" + row.cut_result}));
    // Only the whole call ran, and it was the only one asked about.
    EXPECT_EQ(write->calls(), 1);
    ASSERT_EQ(permissions->asked().size(), 1u);
    EXPECT_EQ(permissions->asked()[0].id, "whole");
  }
}

// All three failures become error results and the loop sends the next request. An unknown tool
// gets the executor's error and a returned error keeps its display text. A thrown exception is
// reported as a panicked task, and each text is prefixed with Error:.
TEST_F(AgentLoopTest, ToolFailuresBecomeErrorResultsAndTheTurnGoesOn) {
  registry->register_tool(std::make_shared<FakeTool>(
      "broken", tools::ToolTraits{},
      [](std::string_view, const tools::ToolContext&) -> Result<std::string> {
        return EngineError::parse("failed to parse arguments: missing field `path`");
      }));
  registry->register_tool(std::make_shared<FakeTool>(
      "thrower", tools::ToolTraits{},
      [](std::string_view, const tools::ToolContext&) -> Result<std::string> {
        throw std::runtime_error("bug");
      }));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "nope", "{}"), tool_use("c2", "broken", "{}"),
                   tool_use("c3", "thrower", "{}")},
                  StopReason::Kind::ToolUse)),
       step(text_reply("recovered"))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, TurnOutcome::Completed);
  ASSERT_EQ(conversation.size(), 6u);
  EXPECT_EQ(conversation[2],
            tool_message("c1", "nope", "Error: Tool execution error: Unknown tool: nope", true));
  EXPECT_EQ(
      conversation[3],
      tool_message("c2", "broken",
                   "Error: Parse error: failed to parse arguments: missing field `path`", true));
  EXPECT_EQ(conversation[4],
            tool_message("c3", "thrower", "Error: Task join error: task panicked", true));
}

// The tool's context compares equal to the turn's context in every field checked: token, handler,
// both directories and client filesystem.
TEST_F(AgentLoopTest, ToolsGetACopyOfTheTurnsContext) {
  std::optional<tools::ToolContext> seen;
  registry->register_tool(std::make_shared<FakeTool>(
      "probe", tools::ToolTraits{},
      [&](std::string_view, const tools::ToolContext& tool_ctx) -> Result<std::string> {
        seen = tool_ctx;
        return std::string("ok");
      }));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "probe", "{}")}, StopReason::Kind::ToolUse)),
       step(text_reply("ok"))});
  ASSERT_TRUE(run(provider));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->cancel_token, ctx.cancel_token);
  EXPECT_EQ(seen->permission_handler, ctx.permission_handler);
  EXPECT_EQ(seen->work_dir, ctx.work_dir);
  EXPECT_EQ(seen->cwd, ctx.cwd);
  EXPECT_EQ(seen->client_fs, ctx.client_fs);
}

// Output over kMaxToolOutputBytes is cut before it enters the conversation, and the
// ToolCallFinished event carries the same cut text.
TEST_F(AgentLoopTest, LongOutputIsCutBeforeItEntersTheConversation) {
  registry->register_tool(std::make_shared<FakeTool>(
      "big", tools::ToolTraits{}, [](std::string_view, const tools::ToolContext&) {
        return Result<std::string>(std::string(200000, 'x'));
      }));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "big", "{}")}, StopReason::Kind::ToolUse)),
       step(text_reply("ok"))});
  ASSERT_TRUE(run(provider));
  // Of 200000 bytes the first 131072 are kept, followed by a note with both counts.
  const std::string expected =
      std::string(131072, 'x') +
      "\n[tool output truncated: showing the first 131072 of 200000 bytes]";
  EXPECT_EQ(conversation[2], tool_message("c1", "big", expected, false));
  EXPECT_EQ(log.of<ToolCallFinished>()[0].output, expected);
}

// At most 131072 bytes are kept, backing off to the start of a character that would not fit whole.
// A four-byte character at 131070 would end at 131074, so 131070 bytes are kept. One at 131068
// ends exactly at the limit and is kept. A three-byte character at 131069 ends at 131072 and
// stays.
TEST(TruncateToolOutputTest, CutsAtACharacterBoundaryAndSaysSo) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string input;
    std::size_t kept;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"exactly the limit", std::string(131072, 'a'), 131072},
      {"one byte over", std::string(131073, 'a'), 131072},
      {"four-byte character at 131070", std::string(131070, 'a') + four_byte + "b", 131070},
      {"four-byte character ending at the limit", std::string(131068, 'a') + four_byte + "b",
       131072},
      {"two-byte character at 131071", std::string(131071, 'a') + "\xC3\xA9", 131071},
      {"three-byte character at 131069", std::string(131069, 'a') + "\xE2\x82\xAC" + "z", 131072},
      {"three-byte character at 131070", std::string(131070, 'a') + "\xE2\x82\xAC", 131070},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string output = truncate_tool_output(row.input);
    // Input at or under the limit comes back unchanged with no note; the empty and
    // exactly-at-limit cases take this path.
    if (row.input.size() <= kMaxToolOutputBytes) {
      EXPECT_EQ(output, row.input);
      continue;
    }
    EXPECT_EQ(output,
              row.input.substr(0, row.kept) + "\n[tool output truncated: showing the first " +
                  std::to_string(row.kept) + " of " + std::to_string(row.input.size()) + " bytes]");
  }
}

// Arguments pass when they are empty, only white space, or one JSON object with JSON white space
// around it. Unicode white space alone counts as empty. Before an object it is not JSON white
// space and makes the text invalid, as does any text or second object after the object.
TEST(ArgumentsAreValidJsonTest, OnlyAnObjectOrNothingPasses) {
  struct Case {
    const char* name;
    std::string arguments;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"spaces", "   ", true},
      {"unicode white space", "\xC2\xA0\xE2\x80\x83\n", true},
      {"empty object", "{}", true},
      {"object with json white space", " \t{\"a\": [1, {\"b\": null}]}\r\n", true},
      {"array", "[1]", false},
      {"null", "null", false},
      {"number", "3", false},
      {"string", "\"s\"", false},
      {"boolean", "true", false},
      {"object then text", "{} x", false},
      {"two objects", "{}{}", false},
      {"cut off object", "{\"a\":", false},
      {"unicode white space before the object", "\xC2\xA0{}", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(arguments_are_valid_json(row.arguments), row.valid);
  }
}

// The new ratio is the estimated bytes over the tokens the provider read, clamped between 1 and 8;
// without read tokens or usage the old ratio of 4.0 stays. For example, 2000 / 1000 gives 2.0, and
// 100000 / 1000 = 100 is capped at 8. In the cache case 500 + 250 + 250 = 1000 read tokens give
// 2.0, so the second field, 999999, is not counted as read.
TEST(NextBytesPerTokenTest, LearnsFromTheTokensTheProviderRead) {
  struct Case {
    const char* name;
    std::uint64_t estimated_bytes;
    std::optional<Usage> usage;
    double ratio;
  };
  const Case cases[] = {
      {"half", 2000, Usage{1000, 0, 0, 0}, 2.0},
      {"capped at 8", 100000, Usage{1000, 0, 0, 0}, 8.0},
      {"raised to 1", 500, Usage{1000, 0, 0, 0}, 1.0},
      {"cache counts are read tokens", 2000, Usage{500, 999999, 250, 250}, 2.0},
      {"no read tokens keeps the ratio", 2000, Usage{0, 50, 0, 0}, 4.0},
      {"no usage keeps the ratio", 2000, std::nullopt, 4.0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(next_bytes_per_token(4.0, row.estimated_bytes, row.usage), row.ratio);
  }
}

// Cancellation is checked at the start of an iteration, raced against the
// stream, the questions and the executions, and checked before the questions
// and after the result messages.

TEST_F(AgentLoopTest, CancellingWhileTheReplyStreamsDropsTheReply) {
  struct Case {
    const char* name;
    bool provider_fails_after_cancel;
  };
  // The hook cancels the token when the first chunk is logged, and the provider sees its own call
  // token cancelled. Whether the provider then returns the reply or fails, the loop drops the
  // reply. No message is appended, the text is empty and the log ends with TurnFinished right
  // after the chunk.
  for (const Case row : {Case{"provider returns a reply", false}, Case{"provider fails", true}}) {
    SCOPED_TRACE(row.name);
    conversation = {Message::user_text("do it")};
    // A local log and token give each case an empty event list and an uncancelled token.
    EventLog events;
    CancellationToken token;
    ctx.cancel_token = token;
    std::atomic<bool> provider_saw_cancel{false};
    testing::Step streaming = step(text_reply("too late"), {TextDelta{"partial"}});
    // A failure after the cancellation must not turn the turn into an error either.
    if (row.provider_fails_after_cancel)
      streaming.result = RequestError{RequestError::Kind::Body, "aborted"};
    streaming.before_return = [&](const CancellationToken& call_token) {
      provider_saw_cancel = testing::wait_for_cancel(call_token);
    };
    std::vector<testing::Step> steps;
    steps.push_back(std::move(streaming));
    const ScriptedProvider provider(std::move(steps));
    // The hook runs for each logged event, here cancelling as soon as the reply starts streaming.
    events.set_hook([&](const AgentEvent& event) {
      if (std::holds_alternative<TextChunk>(event)) token.cancel();
    });
    const auto result = run_agent_loop(events.sink(), provider, registry, std::nullopt, 10,
                                       conversation, ctx, std::nullopt);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 1, TurnOutcome::Cancelled}));
    EXPECT_TRUE(provider_saw_cancel);
    EXPECT_EQ(events.events(), (std::vector<AgentEvent>{IterationStarted{1}, TextChunk{"partial"},
                                                        TurnFinished{"", 1}}));
    // Only the user message remains; the cancelled reply was never appended.
    EXPECT_EQ(conversation.size(), 1u);
  }
}

// Cancelling on the first ToolCallStarted is seen before the questions, so neither call is asked
// about or run. Each gets the cancelled result, even c2, whose array arguments would otherwise be
// refused as invalid. Each call's finished event is followed by its tool message, unlike the
// batched order when calls run.
TEST_F(AgentLoopTest, CancellingBeforeTheQuestionsAsksNobody) {
  auto echo = echo_tool("echo");
  registry->register_tool(echo);
  log.set_hook([&](const AgentEvent& event) {
    if (std::holds_alternative<ToolCallStarted>(event)) ctx.cancel_token.cancel();
  });
  const ScriptedProvider provider({step(reply(
      {tool_use("c1", "echo", "{}"), tool_use("c2", "echo", "[]")}, StopReason::Kind::ToolUse))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 1, TurnOutcome::Cancelled}));
  EXPECT_TRUE(permissions->asked().empty());
  EXPECT_EQ(echo->calls(), 0);
  EXPECT_EQ(log.names(),
            (std::vector<std::string>{"IterationStarted", "MessageAppended", "ToolCallStarted",
                                      "ToolCallStarted", "ToolCallFinished", "MessageAppended",
                                      "ToolCallFinished", "MessageAppended", "TurnFinished"}));
  // The cancelled result is an error whose text is Cancelled by user., as the last check shows.
  const std::string cancelled(kCancelledResult);
  EXPECT_EQ(tool_results(conversation),
            (std::vector<std::string>{"c1=" + cancelled, "c2=" + cancelled}));
  EXPECT_EQ(conversation[2], tool_message("c1", "echo", "Cancelled by user.", true));
}

// The handler blocks until the token is cancelled, and a second thread cancels once both questions
// are pending. The loop stops waiting for answers, runs neither call, gives both the cancelled
// result in call order and sends no second request.
TEST_F(AgentLoopTest, CancellingWhileTheUserIsAskedRunsNoTool) {
  auto echo = echo_tool("echo");
  registry->register_tool(echo);
  use_permissions(std::make_shared<ScriptedPermissions>(
      [](const tools::PermissionRequest&, const CancellationToken& cancel) {
        testing::wait_for_cancel(cancel);
        return PermissionDecision::AllowOnce;  // dropped: the loop stopped waiting
      }));
  // jthread joins when it leaves scope, so the canceller's checks finish before the test ends.
  std::jthread canceller([&] {
    EXPECT_TRUE(permissions->wait_for_questions(2));
    ctx.cancel_token.cancel();
  });
  const ScriptedProvider provider({step(reply(
      {tool_use("c1", "echo", "{}"), tool_use("c2", "echo", "{}")}, StopReason::Kind::ToolUse))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 1, TurnOutcome::Cancelled}));
  EXPECT_EQ(echo->calls(), 0);
  // Both finished events come in call order, since neither call produced a result of its own.
  EXPECT_EQ(finished_ids(log), (std::vector<std::string>{"c1", "c2"}));
  const std::string cancelled(kCancelledResult);
  EXPECT_EQ(tool_results(conversation),
            (std::vector<std::string>{"c1=" + cancelled, "c2=" + cancelled}));
  EXPECT_EQ(provider.requests().size(), 1u);
}

// c3 returns at once while c1 and c2 block on the gate and ignore the token. The canceller cancels
// only after both slow calls have arrived and c3's finished event is logged.
TEST_F(AgentLoopTest, CancellingWhileToolsRunEndsTheTurnWithoutWaitingForThem) {
  // Shared with the tool, which outlives the turn.
  auto held = std::make_shared<testing_support::Gate>();
  auto arrived = std::make_shared<testing_support::Rendezvous>();
  auto returned = std::make_shared<testing_support::Rendezvous>();
  registry->register_tool(std::make_shared<FakeTool>(
      "work", tools::ToolTraits{},
      [held, arrived, returned](std::string_view arguments,
                                const tools::ToolContext&) -> Result<std::string> {
        if (arguments == "{}") return std::string("done");
        // Deaf to the token, like a tool that never notices a cancellation.
        arrived->arrive();
        EXPECT_TRUE(held->wait());
        returned->arrive();
        return std::string("finished after the cancellation");
      }));
  // Waiting for c3's finished event first makes its real output reach the conversation before the
  // cancellation.
  std::jthread canceller([&] {
    EXPECT_TRUE(arrived->wait_for_arrivals(2));
    EXPECT_TRUE(log.wait_for_finished("c3"));
    ctx.cancel_token.cancel();
  });
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "work", "{\"slow\":1}"), tool_use("c2", "work", "{\"slow\":2}"),
                   tool_use("c3", "work", "{}")},
                  StopReason::Kind::ToolUse))});
  const auto result = run(provider);
  canceller.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 1, TurnOutcome::Cancelled}));
  // c1 and c2 are reported cancelled without waiting for them, c3 keeps its real output, and the
  // tool messages are still appended in call order.
  EXPECT_EQ(finished_ids(log), (std::vector<std::string>{"c3", "c1", "c2"}));
  const std::string cancelled(kCancelledResult);
  EXPECT_EQ(tool_results(conversation),
            (std::vector<std::string>{"c1=" + cancelled, "c2=" + cancelled, "c3=done"}));
  EXPECT_EQ(log.names(),
            (std::vector<std::string>{"IterationStarted", "MessageAppended", "ToolCallStarted",
                                      "ToolCallStarted", "ToolCallStarted", "ToolCallFinished",
                                      "ToolCallFinished", "MessageAppended", "ToolCallFinished",
                                      "MessageAppended", "MessageAppended", "TurnFinished"}));

  // The turn is over while both slow tools are still held; once let go, what
  // they return reaches neither the events nor the conversation.
  const std::vector<AgentEvent> events_at_end = log.events();
  const std::vector<Message> conversation_at_end = conversation;
  held->open();
  // Waits until both slow tools have returned, so the comparisons below run after their results
  // would have arrived.
  ASSERT_TRUE(returned->wait_for_arrivals(2));
  EXPECT_EQ(log.events(), events_at_end);
  EXPECT_EQ(conversation, conversation_at_end);
}

// The tool cancels the shared token itself and returns at once, so its result and the cancellation
// race. The turn ends Cancelled with no second request, and exactly one result and one finished
// event exist whichever wins.
TEST_F(AgentLoopTest, CancellingAsTheLastToolReturnsEndsTheTurnEitherWay) {
  registry->register_tool(std::make_shared<FakeTool>(
      "quitter", tools::ToolTraits{},
      [](std::string_view, const tools::ToolContext& tool_ctx) -> Result<std::string> {
        tool_ctx.cancel_token.cancel();
        return std::string("ran");
      }));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "quitter", "{}")}, StopReason::Kind::ToolUse)),
       step(text_reply("unreached"))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "", 1, TurnOutcome::Cancelled}));
  EXPECT_EQ(provider.requests().size(), 1u);
  // The result and the cancellation race; either may win.
  const auto results = tool_results(conversation);
  ASSERT_EQ(results.size(), 1u);
  // Either the real output or the cancelled text may be kept, but never both.
  EXPECT_TRUE(results[0] == "c1=ran" || results[0] == "c1=Cancelled by user.") << results[0];
  EXPECT_EQ(log.count<ToolCallFinished>(), 1u);
}

// Cancelling on the first MessageAppended, the paused reply, stops the loop before a second
// iteration. The reply's text stays as the final text, with one iteration.
TEST_F(AgentLoopTest, CancellingAfterAPausedReplyStopsBeforeTheNextIteration) {
  log.set_hook([&](const AgentEvent& event) {
    if (std::holds_alternative<MessageAppended>(event)) ctx.cancel_token.cancel();
  });
  const ScriptedProvider provider({step(reply({TextBlock{"so far"}}, StopReason::Kind::PauseTurn)),
                                   step(text_reply("unreached"))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "so far", 1, TurnOutcome::Cancelled}));
  EXPECT_EQ(log.count<IterationStarted>(), 1u);
  EXPECT_EQ(provider.requests().size(), 1u);
}

// Five messages of known size: users at 0, 2 and 4 (the prompt).
std::vector<Message> three_turns() {
  // Each 1000-character message has a known estimated size, so budgets in the tests below cut at
  // message boundaries.
  return {Message::user_text(std::string(1000, 'u')),
          Message::assistant({TextBlock{std::string(1000, 'a')}}),
          Message::user_text(std::string(1000, 'v')),
          Message::assistant({TextBlock{std::string(1000, 'b')}}), Message::user_text("go")};
}

// Empty when the first block is not text.
std::string first_text(const Message& message) {
  const auto* text = std::get_if<TextBlock>(&message.content.front());
  return text ? text->text : "";
}

// Each context overflow shrinks the next request's byte budget to 0.75 of the previous request's
// estimate and omits the oldest messages to fit: 2 on the first retry, 4 on the second. A third
// overflow fails the turn with ContextWindowExceeded and the provider's text, and the fourth step
// is never reached. The conversation itself is left as it was.
TEST_F(AgentLoopTest, OverflowsAreRetriedTwiceWithSmallerBudgetsThenFail) {
  conversation = three_turns();
  const auto overflow = EngineError::context_window_exceeded("prompt is too long");
  const ScriptedProvider provider({failing_step(overflow), failing_step(overflow),
                                   failing_step(overflow), step(text_reply("x"))});
  const auto result = run(provider);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::ContextWindowExceeded);
  EXPECT_EQ(result.error().to_string(),
            "Context window exceeded: the current turn alone doesn't fit in the model's context "
            "window; start a new session (provider said: prompt is too long)");
  EXPECT_EQ(log.names(),
            (std::vector<std::string>{"IterationStarted", "MessagesOmitted", "MessagesOmitted"}));
  EXPECT_EQ(log.of<MessagesOmitted>(),
            (std::vector<MessagesOmitted>{MessagesOmitted{2}, MessagesOmitted{4}}));

  // The second request holds 0.75 of the first estimate at most, the third
  // 0.75 of the second's.
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Rebuilds the expected requests with the same budget steps the loop takes, so the test follows
  // the 0.75 rule rather than fixed sizes.
  ContextBudget budget = new_context_budget(std::nullopt, {}, {});
  const AssembledContext first = assemble_context(three_turns(), std::nullopt, budget);
  EXPECT_EQ(requests[0].messages, first.messages);
  budget.retry_budget = static_cast<std::uint64_t>(0.75 * first.estimated_bytes);
  const AssembledContext second = assemble_context(three_turns(), std::nullopt, budget);
  EXPECT_EQ(requests[1].messages, second.messages);
  budget.retry_budget = static_cast<std::uint64_t>(0.75 * second.estimated_bytes);
  EXPECT_EQ(requests[2].messages, assemble_context(three_turns(), std::nullopt, budget).messages);
  // The note adds no message: omitting 2 of 5 leaves 3, omitting 4 leaves 1. The note is the first
  // text block of the first kept message.
  ASSERT_EQ(requests[1].messages.size(), 3u);
  EXPECT_EQ(first_text(requests[1].messages[0]),
            "[2 earlier messages omitted to fit the context window]");
  ASSERT_EQ(requests[2].messages.size(), 1u);
  EXPECT_EQ(first_text(requests[2].messages[0]),
            "[4 earlier messages omitted to fit the context window]");
  // Omission shapes only the requests, never the stored conversation.
  EXPECT_EQ(conversation, three_turns());
}

// With only the prompt there is nothing to omit, so the first overflow fails the turn at once,
// without a retry and without TurnFinished.
TEST_F(AgentLoopTest, AnOverflowOfTheCurrentTurnAloneFailsAtOnce) {
  const ScriptedProvider provider(
      {failing_step(EngineError::context_window_exceeded("too long")), step(text_reply("x"))});
  const auto result = run(provider);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Context window exceeded: the current turn alone doesn't fit in the model's context "
            "window; start a new session (provider said: too long)");
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(log.count<TurnFinished>(), 0u);
}

// The smaller budget from one overflow also applies to the next iteration, so the request after
// the paused reply again omits 2 messages. MessagesOmitted is sent only once because the count did
// not change.
TEST_F(AgentLoopTest, ARetryBudgetStaysForTheRestOfTheTurn) {
  conversation = three_turns();
  const ScriptedProvider provider({failing_step(EngineError::context_window_exceeded("too long")),
                                   step(reply({TextBlock{"next"}}, StopReason::Kind::PauseTurn)),
                                   step(text_reply("done"))});
  const auto result = run(provider);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (TurnResult{std::nullopt, "done", 2, TurnOutcome::Completed}));
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].messages.size(), 5u);
  for (std::size_t request_idx : {1u, 2u}) {
    SCOPED_TRACE(request_idx);
    EXPECT_EQ(first_text(requests[request_idx].messages[0]),
              "[2 earlier messages omitted to fit the context window]");
  }
  EXPECT_EQ(log.count<IterationStarted>(), 2u);
  EXPECT_EQ(log.of<MessagesOmitted>(), (std::vector<MessagesOmitted>{MessagesOmitted{2}}));
}

// Any error other than an overflow ends the turn with that error. The reply and tool message from
// the first iteration stay in the conversation, and no TurnFinished is sent.
TEST_F(AgentLoopTest, OtherProviderErrorsFailTheTurnAndKeepWhatWasAppended) {
  registry->register_tool(echo_tool("echo"));
  const ScriptedProvider provider(
      {step(reply({tool_use("c1", "echo", "{}")}, StopReason::Kind::ToolUse)),
       failing_step(EngineError::http(500, "boom"))});
  const auto result = run(provider);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Http);
  EXPECT_EQ(result.error().to_string(), EngineError::http(500, "boom").to_string());
  EXPECT_EQ(conversation.size(), 3u);
  EXPECT_EQ(log.count<TurnFinished>(), 0u);
}

TEST_F(AgentLoopTest, TheLearnedRatioSetsTheNextBudget) {
  // Request 1: 2 + 1016 + 1016 + 18 = 2052 estimated bytes (no tools, so the
  // fixed part is the 2 bytes of "[]"). Request 2 adds the paused reply (17).
  struct Case {
    const char* name;
    std::optional<Usage> usage;
    std::uint64_t window;
    bool cut;
  };
  // The second request estimates 2052 + 17 = 2069 bytes. At ratio 2 that is about 1035 tokens,
  // over 1000 but under 1200. At ratio 1 it is 2069 tokens, over 1200 but under 2400. At the kept
  // ratio of 4 it is about 517, under 1000. A cut request holds 2 of the 4 messages.
  const Case cases[] = {
      {"no usage keeps 4", std::nullopt, 1000, false},
      {"zero read tokens keep 4", Usage{0, 9, 0, 0}, 1000, false},
      {"ratio 2 cuts under 1000 tokens", Usage{1026, 0, 0, 0}, 1000, true},
      {"ratio 2 fits 1200 tokens", Usage{1026, 0, 0, 0}, 1200, false},
      {"ratio 1 cuts under 1200 tokens", Usage{2052, 0, 0, 0}, 1200, true},
      {"ratio never below 1", Usage{100000, 0, 0, 0}, 2400, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    conversation = {Message::user_text(std::string(1000, 'u')),
                    Message::assistant({TextBlock{std::string(1000, 'a')}}),
                    Message::user_text("go")};
    const ScriptedProvider provider(
        {step(reply({TextBlock{"p"}}, StopReason::Kind::PauseTurn, row.usage)),
         step(text_reply("done"))});
    const auto result = run(provider, 10, row.window);
    ASSERT_TRUE(result);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].messages.size(), 3u);
    EXPECT_EQ(requests[1].messages.size(), row.cut ? 2u : 4u);
  }
}

// UsageReported is sent for each reply that reports usage. The result keeps the latest report, not
// a sum, and the third reply reports none, so the second's usage stays.
TEST_F(AgentLoopTest, TheLastReportedUsageIsKeptNotSummed) {
  const Usage first{100, 1, 0, 0};
  const Usage second{200, 2, 0, 0};
  const ScriptedProvider provider(
      {step(reply({TextBlock{"a"}}, StopReason::Kind::PauseTurn, first)),
       step(reply({TextBlock{"b"}}, StopReason::Kind::PauseTurn, second)),
       step(reply({TextBlock{"c"}}, StopReason::Kind::EndTurn))});
  const auto result = run(provider);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (TurnResult{second, "c", 3, TurnOutcome::Completed}));
  EXPECT_EQ(log.of<UsageReported>(),
            (std::vector<UsageReported>{UsageReported{first}, UsageReported{second}}));
}

TEST_F(AgentLoopTest, OmittedCountsAreReportedOnlyWhenTheyChange) {
  // Users at 0, 2, 4 and 6 (the prompt), 1016 bytes each but the prompt (18).
  // Under 3600 bytes the first two requests leave out 4 messages, the third,
  // grown by two paused replies, leaves out 6.
  conversation.clear();
  for (int pair_idx = 0; pair_idx < 3; ++pair_idx) {
    conversation.push_back(Message::user_text(std::string(1000, 'u')));
    conversation.push_back(Message::assistant({TextBlock{std::string(1000, 'a')}}));
  }
  conversation.push_back(Message::user_text("go"));
  const ScriptedProvider provider(
      {step(reply({TextBlock{std::string(500, 'p')}}, StopReason::Kind::PauseTurn)),
       step(reply({TextBlock{std::string(1500, 'q')}}, StopReason::Kind::PauseTurn)),
       step(text_reply("done"))});
  // MessagesOmitted is sent for the first request's count of 4 and again when the count grows to
  // 6, but not for the second request's equal count.
  const auto result = run(provider, 10, 1000);
  ASSERT_TRUE(result);
  EXPECT_EQ(log.of<MessagesOmitted>(),
            (std::vector<MessagesOmitted>{MessagesOmitted{4}, MessagesOmitted{6}}));
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(first_text(requests[1].messages[0]),
            "[4 earlier messages omitted to fit the context window]");
  EXPECT_EQ(first_text(requests[2].messages[0]),
            "[6 earlier messages omitted to fit the context window]");
}

// The system prompt goes first in the request with role System, and the request lists every
// registered tool definition. The conversation gets only the user message and the reply.
TEST_F(AgentLoopTest, TheSystemPromptGoesFirstButNeverIntoTheConversation) {
  registry->register_tool(echo_tool("read_file", tools::testing::kReadOnlyTraits));
  const ScriptedProvider provider({step(text_reply("hi"))});
  const SystemPrompt prompt{"Be brief.", {}};
  ASSERT_TRUE(run(provider, 10, std::nullopt, prompt));
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].role, Role::System);
  EXPECT_EQ(requests[0].tools, registry->definitions());
  EXPECT_EQ(conversation.size(), 2u);
  EXPECT_EQ(conversation[0].role, Role::User);
}

// In Architect mode the executor offers only the read-only tools, yet a write_file call is still
// announced and asked about. If allowed, the filter answers with a plain result, not an error,
// naming the available tools, and write_file never runs. If refused, the answer is the usual
// permission-denied error.
TEST_F(AgentLoopTest, AnArchitectTurnAsksAboutAWriteAndGetsTheFiltersRefusal) {
  struct Case {
    const char* name;
    PermissionDecision decision;
    Message result;
  };
  const Case cases[] = {
      {"allowed", PermissionDecision::AllowOnce,
       tool_message("w1", "write_file",
                    "Tool 'write_file' is not available to this agent. Available tools: list_dir, "
                    "read_file",
                    false)},
      {"refused", PermissionDecision::RejectOnce,
       tool_message("w1", "write_file", "Permission denied by user.", true)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    conversation = {Message::user_text("change it")};
    EventLog events;
    registry = std::make_shared<ToolRegistry>();
    auto write = echo_tool("write_file", tools::testing::kEditTraits);
    registry->register_tool(write);
    registry->register_tool(echo_tool("read_file", tools::testing::kReadOnlyTraits));
    registry->register_tool(echo_tool("list_dir", tools::testing::kReadOnlyTraits));
    registry->register_tool(echo_tool("execute_command", tools::testing::kExecuteTraits));
    use_permissions(ScriptedPermissions::always(row.decision));
    const auto architect = executor_for_mode(AgentMode::Architect, registry, nullptr);
    const ScriptedProvider provider(
        {step(reply({tool_use("w1", "write_file", "{\"path\":\"a\"}")}, StopReason::Kind::ToolUse)),
         step(text_reply("cannot"))});
    const auto result = run_agent_loop(events.sink(), provider, architect, std::nullopt, 10,
                                       conversation, ctx, std::nullopt);
    ASSERT_TRUE(result);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    // list_dir comes first although it was registered after read_file; write_file and
    // execute_command are not offered.
    ASSERT_EQ(requests[0].tools.size(), 2u);
    EXPECT_EQ(requests[0].tools[0].name, "list_dir");
    EXPECT_EQ(requests[0].tools[1].name, "read_file");
    EXPECT_EQ(events.of<ToolCallStarted>().size(), 1u);
    ASSERT_EQ(permissions->asked().size(), 1u);
    EXPECT_EQ(permissions->asked()[0].name, "write_file");
    // The reply is at index 1, so the single tool message follows at index 2.
    EXPECT_EQ(conversation[2], row.result);
    EXPECT_EQ(write->calls(), 0);
  }
}

}  // namespace
}  // namespace velmoran::core
