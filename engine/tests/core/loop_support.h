// Scripted stand-ins for what the agent loop drives: a provider that plays
// back replies and records every request, a permission handler answering by
// rule, and an event log that other threads can wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/core/agent_event.h"
#include "velmoran/core/agent_loop.h"
#include "velmoran/llm/provider.h"
#include "velmoran/tools/permission_handler.h"

namespace velmoran::core::testing {

// Far beyond what a healthy run needs; only a lost wake-up reaches it.
inline constexpr std::chrono::seconds kWaitLimit{20};

// Builds a tool call without a signature.
inline llm::ToolUseBlock tool_use(std::string id, std::string name, std::string arguments) {
  return llm::ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::nullopt};
}

// Defaults to an ordinary end of turn with no usage reported.
inline llm::LlmResponse reply(std::vector<llm::ContentBlock> content,
                              std::optional<llm::StopReason> stop = llm::StopReason::Kind::EndTurn,
                              std::optional<llm::Usage> usage = std::nullopt) {
  return llm::LlmResponse{std::move(content), usage, std::move(stop)};
}

inline llm::LlmResponse text_reply(std::string text) {
  return reply({llm::TextBlock{std::move(text)}});
}

// Only the first field varies; the other three are fixed values.
inline llm::Usage input_usage(std::uint64_t input_tokens) {
  return llm::Usage{input_tokens, 7, 0, 0};
}

// The events of a turn, readable from any thread while it runs.
class EventLog {
 public:
  // The lambda captures this, so the log must outlive every copy of the sink. The hook is copied
  // under the lock but called after it is released, so a hook may read the log without deadlocking
  // on the non-recursive mutex.
  AgentEventSink sink() {
    return [this](const AgentEvent& event) {
      std::function<void(const AgentEvent&)> hook;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        hook = on_event_;
      }
      changed_.notify_all();
      if (hook) hook(event);
    };
  }

  // Runs on the loop's thread after each event is logged.
  void set_hook(std::function<void(const AgentEvent&)> hook) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(hook);
  }

  // Returns a copy, so callers can inspect it while the loop keeps appending.
  std::vector<AgentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const AgentEvent& event : events())
      names.emplace_back(agent_event_name(event));
    return names;
  }

  // Keeps, in logged order, only the events holding alternative E.
  template <class E>
  std::vector<E> of() const {
    std::vector<E> found;
    for (const AgentEvent& event : events()) {
      if (const auto* typed = std::get_if<E>(&event)) found.push_back(*typed);
    }
    return found;
  }

  template <class E>
  std::size_t count() const {
    return of<E>().size();
  }

  // Waits until `done` holds over the events; false after kWaitLimit.
  bool wait_until(const std::function<bool(const std::vector<AgentEvent>&)>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return done(events_); });
  }

  bool wait_for_finished(std::string_view call_id) const {
    return wait_until([&](const std::vector<AgentEvent>& events) {
      for (const AgentEvent& event : events) {
        const auto* finished = std::get_if<ToolCallFinished>(&event);
        if (finished && finished->id == call_id) return true;
      }
      return false;
    });
  }

 private:
  // Mutable so that the const readers and waiters can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<AgentEvent> events_;
  std::function<void(const AgentEvent&)> on_event_;
};

// One scripted model call.
struct Step {
  // Sent in order through the request's event sender before the result is returned.
  std::vector<llm::StreamEvent> deltas;
  // Either the reply or an error, returned as is.
  Result<llm::LlmResponse> result;
  // Runs after the deltas are sent, before the result is returned.
  std::function<void(const CancellationToken&)> before_return;
};

inline Step step(llm::LlmResponse response, std::vector<llm::StreamEvent> deltas = {}) {
  return Step{std::move(deltas), std::move(response), nullptr};
}

inline Step failing_step(EngineError error) {
  return Step{{}, std::move(error), nullptr};
}

struct RecordedRequest {
  std::vector<llm::Message> messages;
  std::vector<llm::ToolDefinition> tools;
};

class ScriptedProvider final : public llm::LlmProvider {
 public:
  // Steps are served from the front, one per request.
  explicit ScriptedProvider(std::vector<Step> steps) {
    for (Step& s : steps)
      steps_.push_back(std::move(s));
  }

  // Goes through llm::default_chat with this provider rather than reading the script directly.
  Result<llm::LlmResponse> chat(std::span<const llm::Message> messages,
                                std::span<const llm::ToolDefinition> tools,
                                const CancellationToken& token) const override {
    return llm::default_chat(*this, messages, tools, token);
  }

  Result<llm::LlmResponse> chat_stream(std::span<const llm::Message> messages,
                                       std::span<const llm::ToolDefinition> tools,
                                       Sender<llm::StreamEvent> events,
                                       const CancellationToken& token) const override {
    // The request is recorded before a step is taken, so a call made after the script runs out is
    // still recorded. Messages and tools are copied because the spans only borrow them. The lock
    // is released before the deltas and the hook run, so a hook that blocks on the token does not
    // hold up requests().
    std::optional<Step> next;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(
          RecordedRequest{{messages.begin(), messages.end()}, {tools.begin(), tools.end()}});
      if (!steps_.empty()) {
        next.emplace(std::move(steps_.front()));
        steps_.pop_front();
      }
    }
    if (!next) return EngineError::internal("the script has no more replies");
    for (llm::StreamEvent& delta : next->deltas)
      (void)events.send(std::move(delta));
    if (next->before_return) next->before_return(token);
    return std::move(next->result);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  // Mutable because chat_stream is const but consumes the script.
  mutable std::deque<Step> steps_;
  mutable std::vector<RecordedRequest> requests_;
};

struct AskedQuestion {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<std::string> subagent;
};

// Answers by rule and records every question.
class ScriptedPermissions final : public tools::PermissionHandler {
 public:
  using Rule = std::function<tools::PermissionDecision(const tools::PermissionRequest&,
                                                       const CancellationToken&)>;
  explicit ScriptedPermissions(Rule rule) : rule_(std::move(rule)) {}

  // Returns a handler that gives the same decision to every request and ignores cancellation.
  static std::shared_ptr<ScriptedPermissions> always(tools::PermissionDecision decision) {
    return std::make_shared<ScriptedPermissions>(
        [decision](const tools::PermissionRequest&, const CancellationToken&) { return decision; });
  }

  // The question is recorded as owned strings and waiters are woken before the rule runs, so a
  // test can see a question while a blocking rule is still waiting for an answer.
  tools::PermissionDecision request_permission(const tools::PermissionRequest& request,
                                               const CancellationToken& cancel) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(AskedQuestion{
          std::string(request.id), std::string(request.name), std::string(request.arguments),
          request.subagent ? std::optional<std::string>(*request.subagent) : std::nullopt});
    }
    changed_.notify_all();
    return rule_(request, cancel);
  }

  std::vector<AskedQuestion> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // Waits for at least count recorded questions in total, including any asked earlier.
  bool wait_for_questions(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return asked_.size() >= count; });
  }

 private:
  Rule rule_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<AskedQuestion> asked_;
};

// Blocks until `token` is cancelled; false (and a test failure) after
// kWaitLimit.
inline bool wait_for_cancel(const CancellationToken& token) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate never holds, so wait_for returns false on both a stop request and a timeout; the
  // is_cancelled check tells the two apart.
  const bool cancelled =
      never.wait_for(lock, token.stop_token(), kWaitLimit, [] { return false; }) ||
      token.is_cancelled();
  EXPECT_TRUE(cancelled) << "the token was never cancelled";
  return cancelled;
}

}  // namespace velmoran::core::testing

namespace velmoran::core {

// Readable failure output for event lists.
inline void PrintTo(const AgentEvent& event, std::ostream* out) {
  *out << agent_event_name(event);
  // Placed in the events' own namespace so gtest finds these printers when a comparison fails.
  // Each known event adds its key fields after its name; other events print the name alone.
  if (const auto* e = std::get_if<IterationStarted>(&event)) *out << "{" << e->iteration << "}";
  if (const auto* e = std::get_if<ToolCallStarted>(&event)) *out << "{" << e->id << "}";
  // Tool output is cut to its first 80 characters to keep failure messages short.
  if (const auto* e = std::get_if<ToolCallFinished>(&event)) {
    *out << "{" << e->id << ", \"" << e->output.substr(0, 80) << "\", " << e->is_error << "}";
  }
  if (const auto* e = std::get_if<TextChunk>(&event)) *out << "{\"" << e->text << "\"}";
  if (const auto* e = std::get_if<ThinkingChunk>(&event)) *out << "{\"" << e->text << "\"}";
  if (const auto* e = std::get_if<MessagesOmitted>(&event)) *out << "{" << e->omitted << "}";
  if (const auto* e = std::get_if<TurnFinished>(&event)) {
    *out << "{\"" << e->final_text << "\", " << e->iterations << "}";
  }
  if (const auto* e = std::get_if<MessageAppended>(&event)) {
    *out << "{" << llm::role_name(e->message.role) << ", " << e->message.content.size()
         << " blocks}";
  }
}

// Prints outcomes by name instead of as raw values.
inline void PrintTo(TurnOutcome outcome, std::ostream* out) {
  *out << turn_outcome_name(outcome);
}

}  // namespace velmoran::core
