// A provider that repeats model calls which failed for a transient reason.
//
// Every provider object the factory hands out is a `RetryingProvider` around
// the client of the provider's kind. A call is attempted at most four times
// (attempts 0 to 3). A failed attempt is tried again only when all of these
// hold:
// - it was not attempt 3;
// - its error is a `Request` error of kind Timeout or Connect, an
//   `IncompleteResponse`, or an `Http` error with status 429, 500, 502, 503,
//   504 or 529 whose Retry-After is absent or at most 10 s (10 s exactly still
//   counts; anything longer is final);
// - for `chat_stream` only: the attempt has not passed a fragment on to the
//   caller's sink, so the sink never holds fragments of two attempts.
// Every other error, and the error of attempt 3, is returned unchanged.
//
// Between attempts the call sleeps on its clock: the Retry-After of an `Http`
// error when it carries one (0 means at once), otherwise 1 s, 2 s and 4 s
// after attempts 0, 1 and 2. Nothing is logged between attempts; the caller
// sees a response or the last attempt's error. When the caller's token is
// cancelled the call stops retrying at once and returns the error it has.
//
// Threading: the wrapper is immutable and shared; concurrent calls are
// independent. A streaming attempt runs one forwarding thread of its own that
// is joined before the attempt's result is looked at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/error.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/provider.h"

namespace velmoran::llm {

// Attempts per call, numbered 0 to kMaxAttempts - 1.
inline constexpr int kMaxAttempts = 4;
// The longest Retry-After that is still waited for.
inline constexpr std::chrono::seconds kLongestRetryAfter{10};
// The wait after attempt 0 when the error names none; doubled per attempt.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};

// How long to wait before the attempt after `failed_attempt` when it failed
// with `error`, or nothing when that error is final (including every error of
// the last attempt). Does not know about streaming: `chat_stream` also gives
// up once an attempt has forwarded a fragment.
std::optional<SteadyDuration> retry_delay(const EngineError& error, int failed_attempt);

// The forwarding task of one streaming attempt: passes every event of
// `attempt_events` on to `sink` until that channel is closed and drained.
// `forwarded` is set before each event is passed on, so an event that cannot
// be delivered still counts. When the sink's receiver is gone the task drops
// the event and returns at once (the attempt's receiver goes with it, so the
// provider's further pushes fail and are ignored). Blocks until then; runs on
// any thread.
void forward_stream_events(Receiver<StreamEvent> attempt_events, Sender<StreamEvent> sink,
                           std::atomic<bool>& forwarded);

class RetryingProvider final : public LlmProvider {
 public:
  // Wraps `inner`; waits between attempts on the system's steady clock.
  explicit RetryingProvider(std::shared_ptr<const LlmProvider> inner);
  // Wraps `inner`; waits between attempts on `clock`.
  RetryingProvider(std::shared_ptr<const LlmProvider> inner, std::shared_ptr<Clock> clock);

  // Calls inner's `chat` once per attempt. Blocks through the attempts and
  // the waits; returns at once (with the error in hand) when `token` is
  // cancelled during a wait. Errors: the last attempt's, unchanged.
  Result<LlmResponse> chat(std::span<const Message> messages, std::span<const ToolDefinition> tools,
                           const CancellationToken& token) const override;

  // Calls inner's `chat_stream` once per attempt, each with a fresh channel
  // whose fragments a forwarding thread passes on to `events`. Every fragment
  // of an attempt is in `events` before the call retries or returns; `events`
  // is released when the call returns. Errors as `chat`.
  Result<LlmResponse> chat_stream(std::span<const Message> messages,
                                  std::span<const ToolDefinition> tools, Sender<StreamEvent> events,
                                  const CancellationToken& token) const override;

  const std::shared_ptr<const LlmProvider>& inner() const { return inner_; }

 private:
  Result<LlmResponse> stream_attempt(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     const Sender<StreamEvent>& sink,
                                     const CancellationToken& token, bool& forwarded) const;

  std::shared_ptr<const LlmProvider> inner_;
  // Shared with whoever built it; tests keep a handle to drive time.
  std::shared_ptr<Clock> clock_;
};

}  // namespace velmoran::llm
