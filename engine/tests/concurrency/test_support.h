// Helpers shared by the concurrency tests: readable enum output, a watchdog
// that turns a hang into a failure, and a gate with a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/wait_status.h"

namespace velmoran {

inline void PrintTo(WaitStatus status, std::ostream* out) {
  *out << wait_status_name(status);
}
inline void PrintTo(SleepStatus status, std::ostream* out) {
  *out << sleep_status_name(status);
}

namespace testing_support {

// Far beyond anything a healthy run needs, even under ThreadSanitizer; only a
// lost wake-up ever reaches it.
inline constexpr std::chrono::seconds kHangLimit{30};

// How long a wait that cancellation should end at once may take before it
// counts as having slept through its wake-up.
inline constexpr std::chrono::seconds kWakeLimit{10};

// The deadline for a wait that cancellation must end long before. A cancelled
// token wins over an expired deadline, so a wait that missed its wake-up still
// reports Cancelled, only late: check `passed()` after such a wait.
class WakeDeadline {
 public:
  WakeDeadline() : at_(deadline_after(kWakeLimit)) {}
  SteadyTime at() const { return at_; }
  bool passed() const { return std::chrono::steady_clock::now() >= at_; }

 private:
  SteadyTime at_;
};

// Turns a hang into a failure. After `limit` it cancels `rescue()`, so that
// every wait given that token comes back and the test can fail on the
// Cancelled it did not expect; if the test is still stuck after a further
// grace period, it aborts the process with a message rather than hang ctest.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = kHangLimit)
      : thread_([this, limit](std::stop_token disarmed) {
          if (sleep_for(limit, disarmed) == SleepStatus::Cancelled) return;
          fired_.store(true);
          rescue_.cancel();
          if (sleep_for(limit, disarmed) == SleepStatus::Cancelled) return;
          std::fprintf(stderr, "watchdog: the test is still stuck after rescue; aborting\n");
          std::abort();
        }) {}

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The std::jthread member requests stop and joins: the watchdog is disarmed.
  ~Watchdog() = default;

  const CancellationToken& rescue() const { return rescue_; }
  bool fired() const { return fired_.load(); }

 private:
  CancellationToken rescue_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// A one-way gate: threads wait (with a bound) until it is opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  // Returns false when the gate stayed shut for `kHangLimit`.
  [[nodiscard]] bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, kHangLimit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Counts arrivals; waits until a number of them arrived (with a bound).
class Rendezvous {
 public:
  void arrive() {
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
    }
    changed_.notify_all();
  }

  // Returns false when fewer than `count` arrived within `kHangLimit`.
  [[nodiscard]] bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangLimit, [&] { return arrived_ >= count; });
  }

  // Arrives, then waits until `count` arrived in all.
  [[nodiscard]] bool arrive_and_wait(int count) {
    arrive();
    return wait_for_arrivals(count);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// Polls `condition` until it holds or `kHangLimit` passes; for states that
// have no notification of their own (a worker retiring).
template <class Condition>
[[nodiscard]] bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
}  // namespace velmoran
