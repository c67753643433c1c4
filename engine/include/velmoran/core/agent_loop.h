// The agent turn loop: everything the agent does between one user prompt and
// its answer.
//
// `run_agent_loop` calls the model again and again (each call an iteration).
// Between calls it runs the tool calls the model asked for and feeds their
// results back, until a reply asks for no tool, the iteration limit is
// reached, the turn is cancelled, or a provider error stops it. Every step is
// reported as an `AgentEvent`.
//
// One iteration: check the limit and the token; emit `IterationStarted`;
// assemble the context (context.h); stream the reply on a helper thread while
// this thread emits its text and thinking chunks, racing the token; on a
// context-window overflow shrink the budget to 0.75 of the estimate and try
// again, at most twice; append the reply; then, for a reply with tool calls,
// announce every call, ask permission for all of them concurrently, run the
// permitted ones concurrently, cut each output to 131072 bytes, and append one
// tool message per call in call order.
//
// A tool's failure, a refusal and malformed arguments become result texts the
// model reads; cancellation is an outcome, not an error, and a cancelled turn
// does not wait for its running tools. The loop owns nothing: conversation,
// provider, permission handler and token belong to the caller and are lent
// for the turn; the tools' executor is shared, since a tool execution
// abandoned at a cancellation may outlive the turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/core/agent_event.h"
#include "velmoran/core/context.h"
#include "velmoran/llm/message.h"
#include "velmoran/llm/provider.h"
#include "velmoran/tools/tool.h"

namespace velmoran::core {

// The most bytes of a tool's output that enter the conversation.
inline constexpr std::size_t kMaxToolOutputBytes = 131072;
// Appended to a cut output: the kept byte count, then the whole count.
inline constexpr std::string_view kTruncationNoteText =
    "\n[tool output truncated: showing the first {} of {} bytes]";
// A failed tool call's result: the error's display text.
inline constexpr std::string_view kToolErrorText = "Error: {}";
inline constexpr std::string_view kInvalidArgumentsResult =
    "Error: the arguments of this call are not a valid JSON object, so it was not run.";
// Appended to `kInvalidArgumentsResult` when the reply hit the output limit.
inline constexpr std::string_view kOutputLimitHint =
    " The reply reached the output token limit before the call was complete. Make the call again "
    "with smaller arguments, splitting the work across several calls.";
inline constexpr std::string_view kPermissionDeniedResult = "Permission denied by user.";
inline constexpr std::string_view kCancelledResult = "Cancelled by user.";
// The turn's failure when even the current turn alone overflows; the
// placeholder is the provider's own message.
inline constexpr std::string_view kCurrentTurnTooLargeText =
    "the current turn alone doesn't fit in the model's context window; start a new session "
    "(provider said: {})";
// Requests one iteration may retry after a context-window overflow.
inline constexpr std::uint32_t kMaxOverflowRetries = 2;
// The share of the last estimate a retry may send.
inline constexpr double kOverflowShrink = 0.75;
inline constexpr double kMinBytesPerToken = 1.0;
inline constexpr double kMaxBytesPerToken = 8.0;

// Why a turn ended without an error; the byte values are fixed.
enum class TurnOutcome : std::uint8_t {
  Completed = 0,         // the last reply asked for no tool and held text
  IterationLimit = 1,    // the iteration limit was used up (also a limit of 0)
  OutputTokenLimit = 2,  // the last reply stopped at the output token limit
  ContentFiltered = 3,   // the last reply was cut by the provider's filter
  Cancelled = 4,         // the turn's token was cancelled
  EmptyReply = 5,        // the last reply asked for no tool and held no text
};

// The enumerator's name as written in code, for test output and diagnostics.
std::string_view turn_outcome_name(TurnOutcome outcome);

struct TurnResult {
  // The usage of the last reply that reported one (replaced, never summed).
  std::optional<llm::Usage> usage;
  // The text of the last reply without tool calls whose text was not empty.
  std::string final_text;
  // The number of the last iteration started (0 when none was).
  std::uint64_t iterations = 0;
  TurnOutcome outcome = TurnOutcome::IterationLimit;

  friend bool operator==(const TurnResult&, const TurnResult&) = default;
};

// Called with each event, in emission order, on the loop's thread only; it
// cannot stop the loop.
using AgentEventSink = std::function<void(const AgentEvent&)>;

// True when `arguments` is empty or only Unicode white space, or is exactly
// one JSON object with nothing but JSON white space around it.
bool arguments_are_valid_json(std::string_view arguments);

// `output` unchanged up to 131072 bytes; otherwise cut at the last character
// boundary at or below byte 131072 with the truncation note appended.
std::string truncate_tool_output(std::string output);

// The bytes-per-token ratio after a reply whose request was estimated at
// `estimated_bytes`: that estimate divided by the tokens the provider says it
// read (input + cache creation + cache read; output plays no part), kept
// within [1, 8]. `current` when there is no usage or those counts are all 0.
double next_bytes_per_token(double current, std::uint64_t estimated_bytes,
                            const std::optional<llm::Usage>& usage);

// Runs one turn; see the top of this file.
//
// `conversation` already ends with the user's prompt; the loop only appends
// to it, and what it appended stays there on every way out. `ctx` is copied
// for the tool executions; the loop itself reads its `cancel_token` and
// `permission_handler` (non-null). `executor` is non-null and shared with
// the executions. `context_window` and `max_iterations` come from the turn's
// model settings.
//
// Blocks the calling thread for the whole turn; the model call, the
// permission questions and the tool executions run on helper threads. The
// model call is always joined. Cancelling `ctx.cancel_token` from any thread
// ends the turn promptly with `TurnOutcome::Cancelled`, whatever its tools
// do: permission questions still unanswered and tool executions still
// running are abandoned, not joined. They keep alive what they use (the
// shared executor, their own copies of the context and the call), may run on
// after this returns (tools see the cancelled token and should stop soon),
// and their answers and results are dropped: such a call's result is
// `kCancelledResult`, and nothing it returns later is emitted or stored.
//
// Errors: only the provider's, unchanged, except `ContextWindowExceeded`,
// which is retried and then returned with `kCurrentTurnTooLargeText`. A failed
// turn emits no `TurnFinished`.
Result<TurnResult> run_agent_loop(const AgentEventSink& on_event, const llm::LlmProvider& provider,
                                  std::shared_ptr<const tools::ToolExecutor> executor,
                                  std::optional<std::uint64_t> context_window,
                                  std::uint64_t max_iterations,
                                  std::vector<llm::Message>& conversation,
                                  const tools::ToolContext& ctx,
                                  const std::optional<SystemPrompt>& system_prompt);

}  // namespace velmoran::core
