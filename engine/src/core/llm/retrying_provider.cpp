#include "velmoran/llm/retrying_provider.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "velmoran/base/task.h"

namespace velmoran::llm {

namespace {

constexpr std::uint16_t kRetriedStatuses[] = {429, 500, 502, 503, 504, 529};

// Whether the error can go away by itself, so the same call may succeed later.
bool is_transient(const EngineError& error) {
  using Kind = EngineError::Kind;
  switch (error.kind()) {
    case Kind::Request: {
      const auto request_kind = error.request()->kind;
      return request_kind == RequestError::Kind::Timeout ||
             request_kind == RequestError::Kind::Connect;
    }
    case Kind::IncompleteResponse:
      return true;
    case Kind::Http: {
      const auto* http = error.http_status();
      if (std::find(std::begin(kRetriedStatuses), std::end(kRetriedStatuses), http->status) ==
          std::end(kRetriedStatuses)) {
        return false;
      }
      // A server that asks for a longer pause is better answered by the user
      // than by a turn that hangs without a word.
      return !http->retry_after || http->retry_after->as_nanoseconds() <= kLongestRetryAfter;
    }
    case Kind::Api:
    case Kind::ContextWindowExceeded:
    case Kind::ToolExecution:
    case Kind::Parse:
    case Kind::InvalidArgument:
    case Kind::Config:
    case Kind::Other:
    case Kind::SessionLeased:
    case Kind::PromptInFlight:
    case Kind::ConversationModified:
    case Kind::Database:
    case Kind::Io:
    case Kind::Json:
    case Kind::Toml:
    case Kind::TaskJoin:
    case Kind::Internal:
      return false;
  }
  return false;
}

// Holds the system clock without owning it: the instance lives for the whole
// process.
std::shared_ptr<Clock> unowned_system_clock() {
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &SystemClock::instance());
}

}  // namespace

std::optional<SteadyDuration> retry_delay(const EngineError& error, int failed_attempt) {
  assert(failed_attempt >= 0);
  if (failed_attempt >= kMaxAttempts - 1 || !is_transient(error)) return std::nullopt;
  if (const auto* http = error.http_status(); http && http->retry_after) {
    return std::chrono::duration_cast<SteadyDuration>(http->retry_after->as_nanoseconds());
  }
  return std::chrono::duration_cast<SteadyDuration>(kFirstBackoff * (1 << failed_attempt));
}

void forward_stream_events(Receiver<StreamEvent> attempt_events, Sender<StreamEvent> sink,
                           std::atomic<bool>& forwarded) {
  while (auto event = attempt_events.recv()) {
    // Set before the send: a fragment the caller could have seen makes the
    // attempt's failure final even when the caller has stopped listening.
    forwarded.store(true);
    if (!sink.send(std::move(*event)).is_sent()) return;
  }
}

RetryingProvider::RetryingProvider(std::shared_ptr<const LlmProvider> inner)
    : RetryingProvider(std::move(inner), unowned_system_clock()) {}

RetryingProvider::RetryingProvider(std::shared_ptr<const LlmProvider> inner,
                                   std::shared_ptr<Clock> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {
  assert(inner_ && clock_);
}

Result<LlmResponse> RetryingProvider::chat(std::span<const Message> messages,
                                           std::span<const ToolDefinition> tools,
                                           const CancellationToken& token) const {
  for (int attempt = 0;; ++attempt) {
    Result<LlmResponse> result = inner_->chat(messages, tools, token);
    if (result.has_value()) return result;
    const auto delay = retry_delay(result.error(), attempt);
    if (!delay || clock_->sleep_for(*delay, token) == SleepStatus::Cancelled) return result;
  }
}

Result<LlmResponse> RetryingProvider::chat_stream(std::span<const Message> messages,
                                                  std::span<const ToolDefinition> tools,
                                                  Sender<StreamEvent> events,
                                                  const CancellationToken& token) const {
  // A local owner, so the caller's sink is released when this call returns
  // rather than whenever the caller's expression ends.
  const Sender<StreamEvent> sink = std::move(events);
  for (int attempt = 0;; ++attempt) {
    bool forwarded = false;
    Result<LlmResponse> result = stream_attempt(messages, tools, sink, token, forwarded);
    if (result.has_value() || forwarded) return result;
    const auto delay = retry_delay(result.error(), attempt);
    if (!delay || clock_->sleep_for(*delay, token) == SleepStatus::Cancelled) return result;
  }
}

Result<LlmResponse> RetryingProvider::stream_attempt(std::span<const Message> messages,
                                                     std::span<const ToolDefinition> tools,
                                                     const Sender<StreamEvent>& sink,
                                                     const CancellationToken& token,
                                                     bool& forwarded) const {
  auto [attempt_events, attempt_stream] = make_unbounded_channel<StreamEvent>();
  // Joined below before this frame ends, so the forwarder may borrow it.
  std::atomic<bool> forwarded_flag{false};
  Task<void> forwarder = spawn([stream = std::move(attempt_stream),
                                forward_to = Sender<StreamEvent>(sink), &forwarded_flag]() mutable {
    forward_stream_events(std::move(stream), std::move(forward_to), forwarded_flag);
  });
  // Closing through this handle ends the forwarder once the inner call has
  // returned, even if a client kept a copy of its sender alive by mistake;
  // without it the join below could wait for ever.
  const Sender<StreamEvent> closer = attempt_events;
  Result<LlmResponse> result =
      inner_->chat_stream(messages, tools, std::move(attempt_events), token);
  closer.close();
  // The forwarder's only output is the flag; one that could not start has
  // forwarded nothing, which the flag already says.
  static_cast<void>(forwarder.join());
  forwarded = forwarded_flag.load();
  return result;
}

}  // namespace velmoran::llm
