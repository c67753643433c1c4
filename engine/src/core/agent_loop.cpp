#include "velmoran/core/agent_loop.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>
#include <variant>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/json.h"
#include "velmoran/base/task.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::core {

namespace {

using llm::ContentBlock;
using llm::LlmResponse;
using llm::Message;
using llm::Role;
using llm::StopReason;
using llm::ToolCallRequest;
using tools::PermissionDecision;

// The loop's own decision byte for a call whose arguments are not a JSON
// object: nobody was asked and the call does not run. No handler produces it.
constexpr std::uint8_t kInvalidArgumentsDecision = 255;

struct ToolCallResult {
  std::string output;
  bool is_error = false;
};

ToolCallResult result_of(Result<std::string> output) {
  if (output) return {truncate_tool_output(std::move(output).value()), false};
  return {
      truncate_tool_output(tools::fill_placeholders(kToolErrorText, {output.error().to_string()})),
      true};
}

class Turn {
 public:
  Turn(const AgentEventSink& on_event, const llm::LlmProvider& provider,
       std::shared_ptr<const tools::ToolExecutor> executor,
       std::optional<std::uint64_t> context_window, std::uint64_t max_iterations,
       std::vector<Message>& conversation, const tools::ToolContext& ctx,
       const std::optional<SystemPrompt>& system_prompt)
      : on_event_(on_event),
        provider_(provider),
        executor_(std::move(executor)),
        context_window_(context_window),
        max_iterations_(max_iterations),
        conversation_(conversation),
        ctx_(ctx),
        tool_ctx_(std::make_shared<const tools::ToolContext>(ctx)),
        system_prompt_(system_prompt) {}

  Result<TurnResult> run() {
    set_up();
    while (true) {
      if (counter_ >= max_iterations_) break;
      ++counter_;
      if (cancelled()) {
        outcome_ = TurnOutcome::Cancelled;
        break;
      }
      last_started_ = counter_;
      emit(IterationStarted{last_started_});

      auto reply = VELMORAN_TRY(request_reply());
      if (!reply) {
        outcome_ = TurnOutcome::Cancelled;
        break;
      }
      if (std::optional<TurnOutcome> ended = handle_reply(std::move(*reply))) {
        outcome_ = *ended;
        break;
      }
    }
    emit(TurnFinished{final_text_, last_started_});
    return TurnResult{last_usage_, final_text_, last_started_, outcome_};
  }

 private:
  // A reply and the estimate of the request that produced it.
  struct Reply {
    LlmResponse response;
    std::uint64_t estimated_bytes = 0;
  };

  void set_up() {
    definitions_ = executor_->definitions();
    std::vector<Message> system_messages;
    if (system_prompt_) system_messages = prepend_system_prompt(*system_prompt_, {});
    budget_ = new_context_budget(context_window_, system_messages, definitions_);
  }

  bool cancelled() const { return ctx_.cancel_token.is_cancelled(); }

  void emit(AgentEvent event) const {
    if (on_event_) on_event_(event);
  }

  void emit_delta(llm::StreamEvent delta) const {
    if (auto* text = std::get_if<llm::TextDelta>(&delta)) {
      emit(TextChunk{std::move(text->text)});
    } else {
      emit(ThinkingChunk{std::move(std::get<llm::ThinkingDelta>(delta).text)});
    }
  }

  // Assembles and streams until a reply arrives, retrying context-window
  // overflows with a smaller budget. Nothing when the turn was cancelled.
  Result<std::optional<Reply>> request_reply() {
    std::uint32_t overflow_retries = 0;
    while (true) {
      AssembledContext assembled = assemble_context(conversation_, system_prompt_, budget_);
      if (assembled.omitted != 0 && assembled.omitted != last_omitted_) {
        last_omitted_ = assembled.omitted;
        emit(MessagesOmitted{assembled.omitted});
      }
      std::optional<Result<LlmResponse>> streamed = stream(assembled.messages);
      if (!streamed) return std::optional<Reply>();
      if (*streamed) {
        return std::optional<Reply>(Reply{std::move(*streamed).value(), assembled.estimated_bytes});
      }
      EngineError error = std::move(*streamed).error();
      if (error.kind() != EngineError::Kind::ContextWindowExceeded) return error;
      if (overflow_retries >= kMaxOverflowRetries || assembled.current_turn_only) {
        return EngineError::context_window_exceeded(
            tools::fill_placeholders(kCurrentTurnTooLargeText, {error.message()}));
      }
      const std::uint64_t cap =
          saturating_byte_count(kOverflowShrink * static_cast<double>(assembled.estimated_bytes));
      budget_.retry_budget = budget_.retry_budget ? std::min(cap, *budget_.retry_budget) : cap;
      ++overflow_retries;
    }
  }

  // One streaming call raced against the turn's token. The provider runs on
  // a helper thread so that this thread can hand its deltas to the event
  // sink as they arrive. Nothing when the turn was cancelled first.
  std::optional<Result<LlmResponse>> stream(const std::vector<Message>& messages) {
    auto [sender, deltas] = make_unbounded_channel<llm::StreamEvent>();
    // The call's own token is a child of the turn's, so that abandoning the
    // call (destroying `call`) never cancels the turn itself.
    Task<LlmResponse> call = spawn(
        [this, &messages, events = std::move(sender)](
            const CancellationToken& token) mutable -> Result<LlmResponse> {
          Sender<llm::StreamEvent> closer = events;
          Result<LlmResponse> response =
              provider_.chat_stream(messages, definitions_, std::move(events), token);
          // The provider lets go of its sender when it returns; closing here
          // too means one that kept a copy cannot leave the loop waiting.
          closer.close();
          return response;
        },
        ctx_.cancel_token.child_token());

    while (true) {
      Received<llm::StreamEvent> delta = deltas.recv(ctx_.cancel_token);
      if (delta) {
        emit_delta(std::move(delta).value());
        continue;
      }
      // The turn's token won the race: `call`'s destructor cancels the
      // provider call and waits for it; whatever it produced is dropped.
      if (delta.status() == WaitStatus::Cancelled) return std::nullopt;
      break;  // Closed: the call is over and every delta has been emitted.
    }
    Result<LlmResponse> response = call.join();
    // A failure that comes with a cancelled token is the cancellation's doing.
    if (!response && cancelled()) return std::nullopt;
    return response;
  }

  void append(Message message) {
    conversation_.push_back(std::move(message));
    emit(MessageAppended{conversation_.back()});
  }

  // Appends the reply and runs its tool calls. The outcome when the reply
  // ends the turn, nothing when the next iteration is due.
  std::optional<TurnOutcome> handle_reply(Reply reply) {
    LlmResponse& response = reply.response;
    budget_.bytes_per_token =
        next_bytes_per_token(budget_.bytes_per_token, reply.estimated_bytes, response.usage);
    std::vector<ToolCallRequest> calls = llm::tool_calls_of(response.content);
    std::string text;
    for (const ContentBlock& block : response.content) {
      if (const auto* text_block = std::get_if<llm::TextBlock>(&block)) text += text_block->text;
    }
    append(Message{Role::Assistant, std::move(response.content)});
    if (response.usage) {
      last_usage_ = response.usage;
      emit(UsageReported{*response.usage});
    }

    const std::optional<StopReason::Kind> stop =
        response.stop_reason ? std::optional(response.stop_reason->kind()) : std::nullopt;
    if (calls.empty()) {
      if (!text.empty()) final_text_ = text;
      if (stop == StopReason::Kind::PauseTurn) return std::nullopt;
      if (stop == StopReason::Kind::MaxTokens) return TurnOutcome::OutputTokenLimit;
      if (stop == StopReason::Kind::ContentFilter) return TurnOutcome::ContentFiltered;
      return text.empty() ? TurnOutcome::EmptyReply : TurnOutcome::Completed;
    }

    run_tool_calls(calls, stop == StopReason::Kind::MaxTokens);
    if (cancelled()) return TurnOutcome::Cancelled;
    return std::nullopt;
  }

  void run_tool_calls(const std::vector<ToolCallRequest>& calls, bool cut_by_output_limit) {
    for (const ToolCallRequest& call : calls) {
      emit(ToolCallStarted{call.id, call.name, call.arguments});
    }
    std::vector<std::optional<ToolCallResult>> slots(calls.size());
    std::vector<std::uint8_t> decisions;
    if (!cancelled() && ask_permissions(calls, decisions)) {
      execute(calls, decisions, cut_by_output_limit, slots);
    }
    // Results in call order; a cancellation never interrupts this.
    for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
      const ToolCallRequest& call = calls[call_idx];
      if (!slots[call_idx]) {
        slots[call_idx] = ToolCallResult{std::string(kCancelledResult), true};
        emit(ToolCallFinished{call.id, call.name, slots[call_idx]->output, true});
      }
      ToolCallResult& result = *slots[call_idx];
      append(Message{
          Role::Tool,
          {llm::ToolResultBlock{call.id, call.name, std::move(result.output), result.is_error}}});
    }
  }

  // Asks about every call at once and collects the decisions in call order.
  // False when the turn was cancelled before every answer was in.
  bool ask_permissions(const std::vector<ToolCallRequest>& calls,
                       std::vector<std::uint8_t>& decisions) {
    struct Answer {
      std::size_t call_idx = 0;
      PermissionDecision decision = PermissionDecision::RejectOnce;
    };
    // A question that dies without answering (its handler threw) stays a
    // refusal.
    decisions.assign(calls.size(), static_cast<std::uint8_t>(PermissionDecision::RejectOnce));
    auto channel = make_unbounded_channel<Answer>();
    Receiver<Answer> answers = std::move(channel.second);
    std::size_t pending = 0;
    {
      // Dropped at the end of this block, so that the channel closes once
      // every question is over.
      Sender<Answer> sender = std::move(channel.first);
      for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
        if (!arguments_are_valid_json(calls[call_idx].arguments)) {
          decisions[call_idx] = kInvalidArgumentsDecision;
          continue;
        }
        ++pending;
        // The question owns copies of all it uses: after a cancellation the
        // loop stops waiting and the question may outlive the turn (its
        // handler is given the token and should return promptly).
        BlockingTask<void> question = spawn_blocking(
            [handler = ctx_.permission_handler, call = calls[call_idx], call_idx, sender,
             token = ctx_.cancel_token] {
              const PermissionDecision decision = handler->request_permission(
                  tools::PermissionRequest{call.id, call.name, call.arguments, std::nullopt},
                  token);
              (void)sender.send(Answer{call_idx, decision});
            },
            ctx_.cancel_token);
        // Not joined: the answer comes through the channel.
        (void)question;
      }
    }
    while (pending > 0) {
      Received<Answer> answer = answers.recv(ctx_.cancel_token);
      if (answer) {
        decisions[answer->call_idx] = static_cast<std::uint8_t>(answer->decision);
        --pending;
        continue;
      }
      if (answer.status() == WaitStatus::Cancelled) return false;
      break;  // Closed with questions unanswered: they stay refusals.
    }
    return true;
  }

  // Runs the permitted calls at once and fills their slots in completion
  // order, emitting `ToolCallFinished` for each. Stops waiting when the turn
  // is cancelled: slots of unfinished calls then stay empty and their
  // executions are abandoned, so the turn ends whatever its tools do.
  void execute(const std::vector<ToolCallRequest>& calls,
               const std::vector<std::uint8_t>& decisions, bool cut_by_output_limit,
               std::vector<std::optional<ToolCallResult>>& slots) {
    struct Finished {
      std::size_t call_idx = 0;
      ToolCallResult result;
    };
    auto channel = make_unbounded_channel<Finished>();
    Receiver<Finished> finished = std::move(channel.second);
    std::size_t pending = 0;
    {
      Sender<Finished> sender = std::move(channel.first);
      for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
        if (!tools::permits(static_cast<PermissionDecision>(decisions[call_idx]))) continue;
        ++pending;
        // The execution shares the executor and owns copies of the context
        // and the call: after a cancellation the loop stops waiting and the
        // execution may outlive the turn (the tool sees the cancelled token
        // and should stop soon). Its result then goes to a closed channel.
        BlockingTask<void> execution = spawn_blocking(
            [executor = executor_, tool_ctx = tool_ctx_, name = calls[call_idx].name,
             arguments = calls[call_idx].arguments, call_idx, sender] {
              ToolCallResult result;
              try {
                result = result_of(executor->execute(name, arguments, *tool_ctx));
              } catch (...) {
                // Errors are values; an exception is a tool's bug, shown to
                // the model like any other failure rather than lost.
                result = result_of(EngineError(TaskJoinError{TaskJoinError::Kind::Panicked}));
              }
              (void)sender.send(Finished{call_idx, std::move(result)});
            },
            ctx_.cancel_token);
        // Not joined: the result comes through the channel.
        (void)execution;
      }
    }

    // Calls that do not run have their results at once, in call order.
    for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
      const std::uint8_t decision = decisions[call_idx];
      if (tools::permits(static_cast<PermissionDecision>(decision))) continue;
      std::string output;
      if (decision == kInvalidArgumentsDecision) {
        output = kInvalidArgumentsResult;
        if (cut_by_output_limit) output += kOutputLimitHint;
      } else {
        output = kPermissionDeniedResult;
      }
      slots[call_idx] = ToolCallResult{truncate_tool_output(std::move(output)), true};
      emit(ToolCallFinished{calls[call_idx].id, calls[call_idx].name, slots[call_idx]->output,
                            true});
    }

    while (pending > 0) {
      Received<Finished> done = finished.recv(ctx_.cancel_token);
      if (!done) break;  // cancelled, or closed by executions skipped at a cancellation
      const ToolCallRequest& call = calls[done->call_idx];
      slots[done->call_idx] = std::move(done->result);
      const ToolCallResult& result = *slots[done->call_idx];
      emit(ToolCallFinished{call.id, call.name, result.output, result.is_error});
      --pending;
    }
  }

  const AgentEventSink& on_event_;
  const llm::LlmProvider& provider_;
  // Shared with the executions, which may outlive the turn.
  const std::shared_ptr<const tools::ToolExecutor> executor_;
  const std::optional<std::uint64_t> context_window_;
  const std::uint64_t max_iterations_;
  std::vector<Message>& conversation_;
  const tools::ToolContext& ctx_;
  // The context the tools are handed: a copy of `ctx_` shared with the
  // executions, for the same reason.
  const std::shared_ptr<const tools::ToolContext> tool_ctx_;
  const std::optional<SystemPrompt>& system_prompt_;

  std::vector<llm::ToolDefinition> definitions_;
  ContextBudget budget_;
  std::uint64_t counter_ = 0;
  std::uint64_t last_started_ = 0;
  std::size_t last_omitted_ = 0;
  std::string final_text_;
  std::optional<llm::Usage> last_usage_;
  TurnOutcome outcome_ = TurnOutcome::IterationLimit;
};

}  // namespace

std::string_view turn_outcome_name(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed:
      return "Completed";
    case TurnOutcome::IterationLimit:
      return "IterationLimit";
    case TurnOutcome::OutputTokenLimit:
      return "OutputTokenLimit";
    case TurnOutcome::ContentFiltered:
      return "ContentFiltered";
    case TurnOutcome::Cancelled:
      return "Cancelled";
    case TurnOutcome::EmptyReply:
      return "EmptyReply";
  }
  return "(invalid)";
}

bool arguments_are_valid_json(std::string_view arguments) {
  if (trim_white_space(arguments).empty()) return true;
  // The strict reader allows only JSON white space around the one value and
  // refuses anything after it.
  Result<json::Json> value = json::parse(arguments);
  return value && value->is_object();
}

std::string truncate_tool_output(std::string output) {
  if (output.size() <= kMaxToolOutputBytes) return output;
  const std::size_t total = output.size();
  const std::size_t kept = floor_char_boundary(output, kMaxToolOutputBytes);
  output.resize(kept);
  output +=
      tools::fill_placeholders(kTruncationNoteText, {std::to_string(kept), std::to_string(total)});
  return output;
}

double next_bytes_per_token(double current, std::uint64_t estimated_bytes,
                            const std::optional<llm::Usage>& usage) {
  if (!usage) return current;
  const double sent_tokens = static_cast<double>(usage->input_tokens) +
                             static_cast<double>(usage->cache_creation_tokens) +
                             static_cast<double>(usage->cache_read_tokens);
  if (!(sent_tokens > 0.0)) return current;
  return std::clamp(static_cast<double>(estimated_bytes) / sent_tokens, kMinBytesPerToken,
                    kMaxBytesPerToken);
}

Result<TurnResult> run_agent_loop(const AgentEventSink& on_event, const llm::LlmProvider& provider,
                                  std::shared_ptr<const tools::ToolExecutor> executor,
                                  std::optional<std::uint64_t> context_window,
                                  std::uint64_t max_iterations,
                                  std::vector<llm::Message>& conversation,
                                  const tools::ToolContext& ctx,
                                  const std::optional<SystemPrompt>& system_prompt) {
  assert(executor);
  Turn turn(on_event, provider, std::move(executor), context_window, max_iterations, conversation,
            ctx, system_prompt);
  return turn.run();
}

}  // namespace velmoran::core
