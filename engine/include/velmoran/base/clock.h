// Time: the monotonic clock, cancellable sleeps and a clock tests can drive.
//
// Code that waits between attempts (retry delays, back-off) takes a `Clock&`
// so that tests can inject a `ManualClock` and never sleep for real. All time
// is `std::chrono::steady_clock`; wall-clock time never decides a time-out.
//
//   SleepStatus slept = clock.sleep_for(std::chrono::seconds(2), token);
//   if (slept == SleepStatus::Cancelled) return;  // the turn was cancelled
//
// Tests:
//   ManualClock clock;
//   std::jthread retry([&] { run_with_retries(clock, token); });
//   ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
//   clock.advance(std::chrono::seconds(2));  // wakes the retry's sleep
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace velmoran {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// `from + duration`, saturated at the largest and smallest time point, so that
// "wait for ever" can be spelled as a huge duration without overflow.
SteadyTime deadline_after(SteadyDuration duration, SteadyTime from);
// The same, counted from the steady clock's present.
SteadyTime deadline_after(SteadyDuration duration);

enum class SleepStatus : std::uint8_t {
  Elapsed,    // the whole duration passed
  Cancelled,  // the token was cancelled first (or already was)
};

// The enumerator's name as written in code, for test output and diagnostics.
std::string_view sleep_status_name(SleepStatus status);

// A source of monotonic time that can also sleep.
//
// Threading: every member may be called from any thread concurrently.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;

  // Blocks until `deadline` (by this clock) or until `token` is cancelled,
  // whichever comes first; a cancelled token wins a tie and makes the call
  // return at once without sleeping. A deadline already reached returns
  // Elapsed at once.
  virtual SleepStatus sleep_until(SteadyTime deadline, std::stop_token token) = 0;

  // Blocks for `duration` from `now()`, as `sleep_until`.
  SleepStatus sleep_for(SteadyDuration duration, std::stop_token token) {
    return sleep_until(deadline_after(duration, now()), std::move(token));
  }
};

// The real steady clock. Sleeps wake at once when their token is cancelled.
//
// Threading: stateless; one shared instance serves every thread.
class SystemClock final : public Clock {
 public:
  // The process-wide instance.
  static SystemClock& instance();

  SteadyTime now() const override;
  SleepStatus sleep_until(SteadyTime deadline, std::stop_token token) override;
};

// Blocks on the real clock for `duration` or until `token` is cancelled.
SleepStatus sleep_for(SteadyDuration duration, std::stop_token token);
// Blocks on the real clock until `deadline` or until `token` is cancelled.
SleepStatus sleep_until(SteadyTime deadline, std::stop_token token);

// A clock for tests: time stands still until `advance()` moves it, which wakes
// every sleeper whose deadline has been reached. `wait_for_sleepers()` lets a
// test wait, without sleeping itself, until the code under test is asleep.
//
// Threading: every member may be called from any thread concurrently;
// typically the code under test sleeps on its own threads while the test
// thread advances.
class ManualClock final : public Clock {
 public:
  // Starts at `start`; the default is an arbitrary fixed point well after the
  // steady clock's epoch, so that `now() - some_duration` stays meaningful.
  explicit ManualClock(SteadyTime start = SteadyTime(std::chrono::hours(24)));

  SteadyTime now() const override;
  // Blocks until `advance()` reaches `deadline` or `token` is cancelled.
  SleepStatus sleep_until(SteadyTime deadline, std::stop_token token) override;

  // Moves time forward by `duration` (negative durations are ignored: steady
  // time never goes back) and wakes the sleepers it releases.
  void advance(SteadyDuration duration);

  // How many threads are asleep on this clock right now.
  std::size_t sleepers() const;

  // Blocks until at least `count` threads are asleep on this clock; gives up
  // after `real_timeout` of real time and returns false, so that a test whose
  // code never goes to sleep fails instead of hanging.
  [[nodiscard]] bool wait_for_sleepers(std::size_t count, SteadyDuration real_timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;  // time advanced or the sleeper count changed
  SteadyTime now_;
  std::size_t sleepers_ = 0;
};

}  // namespace velmoran
