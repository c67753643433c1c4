/*
 * Provides deadline arithmetic that saturates instead of overflowing, a real steady clock whose
 * sleeps wake only at the deadline or on a stop request, free sleep helpers that go through the
 * process-wide SystemClock, and a ManualClock whose time moves only when advance is called.
 * ManualClock keeps its time and sleeper count under one mutex and notifies one condition on every
 * change, so sleepers, advance and wait_for_sleepers all re-check the same state.
 */
#include "velmoran/base/clock.h"

#include <utility>

namespace velmoran {

SteadyTime deadline_after(SteadyDuration duration, SteadyTime from) {
  // Clamps instead of overflowing: a huge duration such as SteadyDuration::max() gives
  // SteadyTime::max(), a deadline that never arrives.
  if (duration > SteadyDuration::zero() && from > SteadyTime::max() - duration) {
    return SteadyTime::max();
  }
  // A negative duration that would fall below SteadyTime::min() clamps to min, which every clock
  // reading has already passed.
  if (duration < SteadyDuration::zero() && from < SteadyTime::min() - duration) {
    return SteadyTime::min();
  }
  return from + duration;
}

SteadyTime deadline_after(SteadyDuration duration) {
  return deadline_after(duration, std::chrono::steady_clock::now());
}

std::string_view sleep_status_name(SleepStatus status) {
  switch (status) {
    case SleepStatus::Elapsed:
      return "Elapsed";
    case SleepStatus::Cancelled:
      return "Cancelled";
  }
  return "?";
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

SteadyTime SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

SleepStatus SystemClock::sleep_until(SteadyTime deadline, std::stop_token token) {
  // A private mutex and condition: nothing but the token's stop callback (or
  // the deadline) ever wakes this wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so this returns only at the deadline or when the token asks to
  // stop; the outcome is then read from the token.
  wake.wait_until(lock, token, deadline, [] { return false; });
  return token.stop_requested() ? SleepStatus::Cancelled : SleepStatus::Elapsed;
}

SleepStatus sleep_for(SteadyDuration duration, std::stop_token token) {
  return SystemClock::instance().sleep_for(duration, std::move(token));
}

SleepStatus sleep_until(SteadyTime deadline, std::stop_token token) {
  return SystemClock::instance().sleep_until(deadline, std::move(token));
}

ManualClock::ManualClock(SteadyTime start) : now_(start) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

SleepStatus ManualClock::sleep_until(SteadyTime deadline, std::stop_token token) {
  std::unique_lock lock(mutex_);
  // The token is checked before the time, so a stopped token reports Cancelled even if the
  // deadline has already passed.
  if (token.stop_requested()) return SleepStatus::Cancelled;
  if (now_ >= deadline) return SleepStatus::Elapsed;
  // Counting and notifying before the wait lets wait_for_sleepers see this sleeper before any
  // advance happens.
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, token, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return token.stop_requested() ? SleepStatus::Cancelled : SleepStatus::Elapsed;
}

void ManualClock::advance(SteadyDuration duration) {
  // Zero and negative steps are ignored, so manual time never goes backwards.
  if (duration <= SteadyDuration::zero()) return;
  std::lock_guard lock(mutex_);
  now_ = deadline_after(duration, now_);
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, SteadyDuration real_timeout) {
  std::unique_lock lock(mutex_);
  // The timeout is measured in real steady time, not this clock's time; the result is false if
  // fewer than count sleepers arrive by then.
  return changed_.wait_until(lock, deadline_after(real_timeout),
                             [&] { return sleepers_ >= count; });
}

}  // namespace velmoran
