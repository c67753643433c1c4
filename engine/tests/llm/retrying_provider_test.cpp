/*
 * Tests RetryingProvider, which wraps an inner provider and retries failed calls after waits
 * chosen by retry_delay on an injected clock. ScriptedProvider plays one scripted step per call,
 * and RecordingClock records each wait and jumps ahead, so attempts and waits show without real
 * sleeping. The ManualClock tests instead block a thread until the clock advances or the token is
 * cancelled. Streamed fragments pass through forward_stream_events, which copies them to the
 * caller's sink and marks whether any got through; once one has, a failure is final.
 */
#include "velmoran/llm/retrying_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmoran::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One scripted call of the inner provider: the fragments it pushes, then how
// it ends.
struct Step {
  // Pushed only when the step is played through chat_stream; a chat call ignores them.
  std::vector<StreamEvent> events;
  Result<LlmResponse> outcome;
};

// An answer with no usage that ends the turn; most checks compare results against it.
LlmResponse answer(std::string text) {
  return LlmResponse{{TextBlock{std::move(text)}}, std::nullopt, StopReason::Kind::EndTurn};
}

// RetryAfter holds whole seconds and nanoseconds, as RetryAfter{10, 500'000'000} stands for 10.5 s
// in the delay table.
EngineError http_error(std::uint16_t status, std::string body,
                       std::optional<RetryAfter> retry_after = std::nullopt) {
  return EngineError::http(status, std::move(body), retry_after);
}

// The RequestError converts to EngineError on return, so the result carries a request-error kind.
EngineError request_error(RequestError::Kind kind, std::string message) {
  return RequestError{kind, std::move(message)};
}

// Plays its steps in order, one per call of either method, and records which
// method each call used.
class ScriptedProvider final : public LlmProvider {
 public:
  explicit ScriptedProvider(std::vector<Step> steps) : steps_(std::move(steps)) {}

  Result<LlmResponse> chat(std::span<const Message>, std::span<const ToolDefinition>,
                           const CancellationToken&) const override {
    return play("chat", nullptr);
  }

  Result<LlmResponse> chat_stream(std::span<const Message>, std::span<const ToolDefinition>,
                                  Sender<StreamEvent> events,
                                  const CancellationToken&) const override {
    return play("chat_stream", &events);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The number of earlier calls picks the step, so the nth call of either method plays the nth
  // step. A call past the end gets an internal error, which makes an unexpected extra retry
  // visible.
  Result<LlmResponse> play(const char* method, const Sender<StreamEvent>* events) const {
    std::lock_guard lock(mutex_);
    const std::size_t step_idx = calls_.size();
    calls_.push_back(method);
    if (step_idx >= steps_.size()) return EngineError::internal("the script has no more steps");
    const Step& step = steps_[step_idx];
    if (events != nullptr) {
      // Send results are dropped, so a gone receiver cannot change the scripted outcome.
      for (const auto& event : step.events)
        static_cast<void>(events->send(event));
    }
    return step.outcome;
  }

  const std::vector<Step> steps_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// Sleeps without waiting: records each requested wait and moves its own time
// to the sleep's deadline, so tests see the exact waits at once. A cancelled
// token makes a sleep return Cancelled without recording it.
class RecordingClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  SleepStatus sleep_until(SteadyTime deadline, std::stop_token token) override {
    std::lock_guard lock(mutex_);
    // Cancellation is checked before anything is recorded, so a cancelled sleep leaves sleeps()
    // and the current time unchanged.
    if (token.stop_requested()) return SleepStatus::Cancelled;
    // A deadline already passed records a zero wait, and the clock never moves backwards.
    sleeps_.push_back(std::max(deadline - now_, SteadyDuration::zero()));
    now_ = std::max(now_, deadline);
    return SleepStatus::Elapsed;
  }

  std::vector<SteadyDuration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  SteadyTime now_ = SteadyTime(std::chrono::hours(1));
  std::vector<SteadyDuration> sleeps_;
};

// "<kind>: <display text>" of a failed call, or a marker when it succeeded.
std::string error_of(const Result<LlmResponse>& result) {
  if (result.has_value()) return "<succeeded>";
  return std::string(kind_name(result.error().kind())) + ": " + result.error().to_string();
}

// Takes everything the sink holds without waiting and the status that ended
// the draining (Closed once every sender is gone, Empty while one is alive).
std::pair<std::vector<StreamEvent>, WaitStatus> drain(const Receiver<StreamEvent>& stream) {
  std::vector<StreamEvent> events;
  while (true) {
    // try_recv does not block; the first failed receive ends the loop, and its status tells a
    // closed channel from an empty live one.
    auto received = stream.try_recv();
    if (!received) return {events, received.status()};
    events.push_back(std::move(*received));
  }
}

class RetryingProviderTest : public ::testing::Test {
 protected:
  // A retrying provider over `steps`, waiting on the recording clock.
  RetryingProvider retrying(std::vector<Step> steps) {
    // Each call replaces the inner provider and binds the current clock_, so a row that resets
    // clock_ must do so before calling this.
    inner_ = std::make_shared<ScriptedProvider>(std::move(steps));
    return RetryingProvider(inner_, clock_);
  }

  std::vector<std::string> calls() const { return inner_->calls(); }
  std::vector<SteadyDuration> sleeps() const { return clock_->sleeps(); }

  const std::vector<Message> messages_{Message::user_text("hi")};
  CancellationToken token_;
  // Table tests replace this per row so each row's recorded waits start empty.
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<ScriptedProvider> inner_;
};

// Rule read off the rows: statuses 429, 500, 502, 503, 504 and 529, request time-outs, refused
// connections and incomplete responses retry after 1, 2 and 4 s for attempts 0, 1 and 2, and
// attempt 3 gives up. A Retry-After on a retried status replaces that wait only up to exactly 10
// s; 10.5 s or more gives up. Every other status, including 408, and every other error kind gives
// up at once.
TEST(RetryDelayTest, ChoosesTheWaitOrGivesUp) {
  struct Case {
    const char* name;
    EngineError error;
    // Zero-based index of the attempt that just failed; 3 is the fourth and last.
    int attempt;
    // nullopt means give up and return the error.
    std::optional<SteadyDuration> delay;
  };
  const Case cases[] = {
      {"503 after attempt 0", http_error(503, ""), 0, seconds(1)},
      {"503 after attempt 1", http_error(503, ""), 1, seconds(2)},
      {"503 after attempt 2", http_error(503, ""), 2, seconds(4)},
      {"503 after the last attempt", http_error(503, ""), 3, std::nullopt},
      {"429", http_error(429, ""), 0, seconds(1)},
      {"500", http_error(500, ""), 0, seconds(1)},
      {"502", http_error(502, ""), 0, seconds(1)},
      {"504", http_error(504, ""), 0, seconds(1)},
      {"529", http_error(529, ""), 0, seconds(1)},
      {"400", http_error(400, ""), 0, std::nullopt},
      {"401", http_error(401, ""), 0, std::nullopt},
      {"404", http_error(404, ""), 0, std::nullopt},
      {"408", http_error(408, ""), 0, std::nullopt},
      {"501", http_error(501, ""), 0, std::nullopt},
      {"Retry-After 10 s", http_error(429, "", RetryAfter{10, 0}), 0, seconds(10)},
      {"Retry-After 10.5 s", http_error(429, "", RetryAfter{10, 500'000'000}), 0, std::nullopt},
      {"Retry-After 11 s", http_error(429, "", RetryAfter{11, 0}), 0, std::nullopt},
      {"Retry-After beyond any duration",
       http_error(503, "", RetryAfter{std::numeric_limits<std::uint64_t>::max(), 0}), 0,
       std::nullopt},
      {"Retry-After 0 s", http_error(503, "", RetryAfter{0, 0}), 2, SteadyDuration::zero()},
      {"Retry-After 2.25 s", http_error(503, "", RetryAfter{2, 250'000'000}), 1,
       milliseconds(2250)},
      {"Retry-After after the last attempt", http_error(503, "", RetryAfter{1, 0}), 3,
       std::nullopt},
      {"Retry-After on a final status", http_error(400, "", RetryAfter{1, 0}), 0, std::nullopt},
      {"request time-out", request_error(RequestError::Kind::Timeout, "timed out"), 0, seconds(1)},
      {"refused connection", request_error(RequestError::Kind::Connect, "refused"), 1, seconds(2)},
      {"malformed request", request_error(RequestError::Kind::Builder, "bad URL"), 0, std::nullopt},
      {"body broke off", request_error(RequestError::Kind::Body, "reset"), 0, std::nullopt},
      {"other request error", request_error(RequestError::Kind::Other, "?"), 0, std::nullopt},
      {"incomplete response", EngineError::incomplete_response("no [DONE]"), 0, seconds(1)},
      {"context window exceeded", EngineError::context_window_exceeded("too long"), 0,
       std::nullopt},
      {"api error", EngineError::api("overloaded"), 0, std::nullopt},
      {"parse error", EngineError::parse("line too long"), 0, std::nullopt},
      {"json error", JsonError{"expected value"}, 0, std::nullopt},
      {"io time-out", IoError::from_errno(ETIMEDOUT), 0, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(retry_delay(row.error, row.attempt), row.delay);
  }
}

// Four attempts with waits of 1, 2 and 4 s; the fifth step is never played, and the fourth error
// is returned unchanged.
TEST_F(RetryingProviderTest, ChatGivesUpAfterFourAttemptsWithGrowingWaits) {
  auto provider = retrying({{{}, http_error(503, "busy 1")},
                            {{}, http_error(503, "busy 2")},
                            {{}, http_error(503, "busy 3")},
                            {{}, http_error(503, "busy 4")},
                            {{}, answer("never asked for")}});

  auto result = provider.chat(messages_, {}, token_);

  EXPECT_EQ(error_of(result), "Http: HTTP 503: busy 4");
  EXPECT_EQ(calls(), (std::vector<std::string>(4, "chat")));
  EXPECT_EQ(sleeps(), (std::vector<SteadyDuration>{seconds(1), seconds(2), seconds(4)}));
}

// A refused connection and a time-out both retry, waiting 1 s and then 2 s before the third call
// answers.
TEST_F(RetryingProviderTest, ChatReturnsTheFirstAnswer) {
  auto provider = retrying({{{}, request_error(RequestError::Kind::Connect, "refused")},
                            {{}, request_error(RequestError::Kind::Timeout, "timed out")},
                            {{}, answer("hello")}});

  auto result = provider.chat(messages_, {}, token_);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, answer("hello"));
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(sleeps(), (std::vector<SteadyDuration>{seconds(1), seconds(2)}));
}

TEST_F(RetryingProviderTest, ChatHonoursRetryAfterUpToTenSeconds) {
  struct Case {
    const char* name;
    RetryAfter retry_after;
    std::string result;
    std::vector<SteadyDuration> sleeps;
  };
  const Case cases[] = {
      {"10 s is waited for", RetryAfter{10, 0}, "<succeeded>", {seconds(10)}},
      {"0 s retries at once", RetryAfter{0, 0}, "<succeeded>", {SteadyDuration::zero()}},
      {"11 s is final", RetryAfter{11, 0}, "Http: HTTP 429: slow down", {}},
  };
  // Each row gets a fresh clock, and the number of calls is one more than the number of waits.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    clock_ = std::make_shared<RecordingClock>();
    auto provider =
        retrying({{{}, http_error(429, "slow down", row.retry_after)}, {{}, answer("ok")}});

    auto result = provider.chat(messages_, {}, token_);

    EXPECT_EQ(error_of(result), row.result);
    EXPECT_EQ(calls().size(), row.sleeps.size() + 1);
    EXPECT_EQ(sleeps(), row.sleeps);
  }
}

// Each final error returns after one call with no wait, and its kind and text arrive unchanged.
TEST_F(RetryingProviderTest, ChatReturnsFinalErrorsAtOnce) {
  const EngineError finals[] = {
      http_error(400, "bad request"),
      http_error(401, "unauthorized"),
      http_error(404, "not found"),
      http_error(501, "not implemented"),
      EngineError::context_window_exceeded("prompt is too long"),
      EngineError::api("overloaded_error"),
      request_error(RequestError::Kind::Builder, "builder error"),
  };
  for (const auto& error : finals) {
    SCOPED_TRACE(error.to_string());
    clock_ = std::make_shared<RecordingClock>();
    auto provider = retrying({{{}, error}, {{}, answer("never asked for")}});

    auto result = provider.chat(messages_, {}, token_);

    EXPECT_EQ(error_of(result), std::string(kind_name(error.kind())) + ": " + error.to_string());
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(sleeps().empty());
  }
}

// With the token cancelled before the call, the first error comes back with no second call and no
// recorded wait.
TEST_F(RetryingProviderTest, CancelledTokenStopsRetryingWithTheLastError) {
  auto provider = retrying({{{}, http_error(503, "busy")}, {{}, answer("never asked for")}});
  token_.cancel();

  EXPECT_EQ(error_of(provider.chat(messages_, {}, token_)), "Http: HTTP 503: busy");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(sleeps().empty());
}

// ManualClock blocks the sleeper until it is advanced. The caller thread waits after the first
// failure, and the second call happens only once the clock moves by the first backoff of 1 s.
TEST_F(RetryingProviderTest, WaitsOnTheInjectedClockUntilItAdvances) {
  auto manual = std::make_shared<ManualClock>();
  auto inner = std::make_shared<ScriptedProvider>(
      std::vector<Step>{{{}, http_error(503, "busy")}, {{}, answer("hello")}});
  const RetryingProvider provider(inner, manual);
  std::optional<Result<LlmResponse>> result;

  std::jthread caller([&] { result.emplace(provider.chat(messages_, {}, token_)); });
  // Waits up to 10 s of real time for the caller to reach its sleep, so the single call can be
  // checked mid-wait.
  ASSERT_TRUE(manual->wait_for_sleepers(1, seconds(10)));
  EXPECT_EQ(inner->calls().size(), 1u);
  manual->advance(seconds(1));
  caller.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().to_string();
  EXPECT_EQ(**result, answer("hello"));
  EXPECT_EQ(inner->calls().size(), 2u);
}

// Cancelling while the caller is blocked in the wait ends it at once, returning the last attempt's
// error with no further call.
TEST_F(RetryingProviderTest, CancellingDuringTheWaitReturnsAtOnce) {
  auto manual = std::make_shared<ManualClock>();
  auto inner = std::make_shared<ScriptedProvider>(std::vector<Step>{
      {{}, EngineError::incomplete_response("cut short")}, {{}, answer("never asked for")}});
  const RetryingProvider provider(inner, manual);
  std::optional<Result<LlmResponse>> result;

  std::jthread caller([&] { result.emplace(provider.chat(messages_, {}, token_)); });
  ASSERT_TRUE(manual->wait_for_sleepers(1, seconds(10)));
  token_.cancel();
  caller.join();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(error_of(*result), "IncompleteResponse: Incomplete response: cut short");
  EXPECT_EQ(inner->calls().size(), 1u);
}

// A failure before any fragment is sent retries after 1 s, and the second attempt's fragments
// still reach the caller's sink.
TEST_F(RetryingProviderTest, StreamRetriesAFailureBeforeTheFirstFragment) {
  const EngineError failures[] = {
      EngineError::incomplete_response("stream ended early"),
      http_error(500, "internal"),
      request_error(RequestError::Kind::Timeout, "read timed out"),
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.to_string());
    clock_ = std::make_shared<RecordingClock>();
    auto provider =
        retrying({{{}, failure},
                  {{ThinkingDelta{"plan"}, TextDelta{"Hel"}, TextDelta{"lo"}}, answer("Hello")}});
    auto [events, stream] = make_unbounded_channel<StreamEvent>();

    auto result = provider.chat_stream(messages_, {}, std::move(events), token_);

    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, answer("Hello"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"chat_stream", "chat_stream"}));
    EXPECT_EQ(sleeps(), (std::vector<SteadyDuration>{seconds(1)}));
    // Every fragment is in before the call returns, and the call has let go
    // of the sink.
    auto [received, end] = drain(stream);
    EXPECT_EQ(received,
              (std::vector<StreamEvent>{ThinkingDelta{"plan"}, TextDelta{"Hel"}, TextDelta{"lo"}}));
    EXPECT_EQ(end, WaitStatus::Closed);
  }
}

// Once any fragment, text or thinking, reaches the sink, a retryable failure is returned as is. No
// wait or second call follows, and the sink holds only the first attempt's fragments.
TEST_F(RetryingProviderTest, StreamFailureAfterAFragmentIsFinal) {
  const std::vector<StreamEvent> fragments[] = {
      {TextDelta{"Hel"}},
      {ThinkingDelta{"let me think"}},
  };
  for (const auto& sent : fragments) {
    SCOPED_TRACE(sent.front().index() == 0 ? "text fragment" : "thinking fragment");
    clock_ = std::make_shared<RecordingClock>();
    auto provider = retrying({{sent, EngineError::incomplete_response("stream ended early")},
                              {{TextDelta{"never sent"}}, answer("never asked for")}});
    auto [events, stream] = make_unbounded_channel<StreamEvent>();

    auto result = provider.chat_stream(messages_, {}, std::move(events), token_);

    EXPECT_EQ(error_of(result), "IncompleteResponse: Incomplete response: stream ended early");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(sleeps().empty());
    auto [received, end] = drain(stream);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(end, WaitStatus::Closed);
  }
}

// 529 retries like 503; after four failures without fragments, the fourth error returns after the
// usual three waits.
TEST_F(RetryingProviderTest, StreamGivesUpAfterFourSilentFailures) {
  auto provider = retrying({{{}, http_error(529, "overloaded 1")},
                            {{}, http_error(529, "overloaded 2")},
                            {{}, http_error(529, "overloaded 3")},
                            {{}, http_error(529, "overloaded 4")}});
  auto [events, stream] = make_unbounded_channel<StreamEvent>();

  auto result = provider.chat_stream(messages_, {}, std::move(events), token_);

  EXPECT_EQ(error_of(result), "Http: HTTP 529: overloaded 4");
  EXPECT_EQ(calls(), (std::vector<std::string>(4, "chat_stream")));
  EXPECT_EQ(sleeps(), (std::vector<SteadyDuration>{seconds(1), seconds(2), seconds(4)}));
  // The sink ends closed even when every attempt failed.
  EXPECT_EQ(drain(stream).second, WaitStatus::Closed);
}

// A receiver dropped before the call does not make the streaming call fail.
TEST_F(RetryingProviderTest, DroppedSinkStillGetsTheAnswer) {
  auto provider = retrying({{{TextDelta{"a"}, TextDelta{"b"}}, answer("ab")}});
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  { [[maybe_unused]] auto gone = std::move(stream); }

  auto result = provider.chat_stream(messages_, {}, std::move(events), token_);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, answer("ab"));
}

// A fragment sent to a gone sink still counts as forwarded, so the following failure is final and
// no retry happens.
TEST_F(RetryingProviderTest, DroppedSinkStillCountsAFragmentAsForwarded) {
  auto provider = retrying({{{TextDelta{"lost"}}, EngineError::incomplete_response("cut")},
                            {{}, answer("never asked for")}});
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  { [[maybe_unused]] auto gone = std::move(stream); }

  auto result = provider.chat_stream(messages_, {}, std::move(events), token_);

  EXPECT_EQ(error_of(result), "IncompleteResponse: Incomplete response: cut");
  EXPECT_EQ(calls().size(), 1u);
}

// A client that wrongly keeps a copy of its sender after returning must not
// keep the call waiting for its forwarder.
TEST_F(RetryingProviderTest, StreamEndsEvenWhenTheInnerCallKeepsItsSender) {
  // Keeps its sender in a member after returning, so the attempt channel's sender side never
  // closes.
  class KeepingProvider final : public LlmProvider {
   public:
    Result<LlmResponse> chat(std::span<const Message>, std::span<const ToolDefinition>,
                             const CancellationToken&) const override {
      return EngineError::internal("not used");
    }
    Result<LlmResponse> chat_stream(std::span<const Message>, std::span<const ToolDefinition>,
                                    Sender<StreamEvent> events,
                                    const CancellationToken&) const override {
      static_cast<void>(events.send(TextDelta{"kept"}));
      kept_.push_back(std::move(events));
      return answer("kept");
    }

   private:
    mutable std::vector<Sender<StreamEvent>> kept_;
  };
  // Built directly rather than through retrying(), because the inner provider here is not a
  // ScriptedProvider.
  const RetryingProvider provider(std::make_shared<KeepingProvider>(), clock_);
  auto [events, stream] = make_unbounded_channel<StreamEvent>();

  auto result = provider.chat_stream(messages_, {}, std::move(events), token_);

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  auto [received, end] = drain(stream);
  EXPECT_EQ(received, (std::vector<StreamEvent>{TextDelta{"kept"}}));
  // Closed shows the caller's sink was released even though the attempt's sender is still alive.
  EXPECT_EQ(end, WaitStatus::Closed);
}

// Forwarding runs until the attempt channel closes and then drops the sink, which is why the sink
// reads Closed afterwards.
TEST(ForwardStreamEventsTest, PassesEverythingOnUntilTheChannelCloses) {
  auto [attempt_events, attempt_stream] = make_unbounded_channel<StreamEvent>();
  auto [sink, sink_stream] = make_unbounded_channel<StreamEvent>();
  static_cast<void>(attempt_events.send(TextDelta{"a"}));
  static_cast<void>(attempt_events.send(ThinkingDelta{"b"}));
  { [[maybe_unused]] auto done = std::move(attempt_events); }
  std::atomic<bool> forwarded{false};

  // Runs on this thread and returns because the attempt's sender was dropped above.
  forward_stream_events(std::move(attempt_stream), std::move(sink), forwarded);

  EXPECT_TRUE(forwarded.load());
  auto [received, end] = drain(sink_stream);
  EXPECT_EQ(received, (std::vector<StreamEvent>{TextDelta{"a"}, ThinkingDelta{"b"}}));
  EXPECT_EQ(end, WaitStatus::Closed);
}

TEST(ForwardStreamEventsTest, EmptyAttemptForwardsNothing) {
  auto [attempt_events, attempt_stream] = make_unbounded_channel<StreamEvent>();
  auto [sink, sink_stream] = make_unbounded_channel<StreamEvent>();
  { [[maybe_unused]] auto done = std::move(attempt_events); }
  std::atomic<bool> forwarded{false};

  forward_stream_events(std::move(attempt_stream), std::move(sink), forwarded);

  // With nothing passed on, the flag stays false, yet the sink is still released.
  EXPECT_FALSE(forwarded.load());
  EXPECT_EQ(drain(sink_stream).second, WaitStatus::Closed);
}

// A gone sink ends forwarding while the attempt's sender is still open, and the attempt's sender
// then sees a closed channel. The fragment counts as forwarded even though no one received it.
TEST(ForwardStreamEventsTest, GoneSinkEndsTheTaskAndClosesTheAttempt) {
  auto [attempt_events, attempt_stream] = make_unbounded_channel<StreamEvent>();
  auto [sink, sink_stream] = make_unbounded_channel<StreamEvent>();
  { [[maybe_unused]] auto gone = std::move(sink_stream); }
  // The attempt's sender stays open: only the gone sink can end the task.
  static_cast<void>(attempt_events.send(TextDelta{"dropped"}));
  std::atomic<bool> forwarded{false};

  forward_stream_events(std::move(attempt_stream), std::move(sink), forwarded);

  EXPECT_TRUE(forwarded.load());
  EXPECT_TRUE(attempt_events.is_closed());
}

}  // namespace
}  // namespace velmoran::llm
