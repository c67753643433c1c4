/*
 * Tests deadline arithmetic and the two clocks from clock.h. deadline_after clamps to the
 * SteadyTime range instead of overflowing. SystemClock sleeps in real time, while ManualClock
 * moves only when advance is called and wakes the sleepers whose deadlines have been reached.
 * Sleeps run on Task threads started by spawn, and wait_for_sleepers lets a test wait until they
 * have registered before it advances. Every sleep takes a CancellationToken, and a cancelled token
 * ends it with Cancelled.
 */
#include "velmoran/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "concurrency/test_support.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/task.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using testing_support::kHangLimit;

// Each row computes deadline_after(duration, from). A sum past either end of SteadyTime clamps to
// max() or min().
TEST(DeadlineTest, SaturatesInsteadOfOverflowing) {
  const SteadyTime start(1h);
  struct Case {
    const char* name;
    SteadyTime from;
    SteadyDuration duration;
    SteadyTime expected;
  };
  const Case cases[] = {
      {"ordinary", start, 5s, start + 5s},
      {"negative", start, -5s, start - 5s},
      {"past the largest time point", SteadyTime::max() - 1s, 1h, SteadyTime::max()},
      {"largest duration", start, SteadyDuration::max(), SteadyTime::max()},
      {"before the smallest time point", SteadyTime::min() + 1s, -1h, SteadyTime::min()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deadline_after(row.duration, row.from), row.expected);
  }
}

TEST(SystemClockTest, SleepsTheWholeDurationWhenNotCancelled) {
  CancellationToken token;
  const SteadyTime before = SystemClock::instance().now();
  EXPECT_EQ(SystemClock::instance().sleep_for(2ms, token), SleepStatus::Elapsed);
  EXPECT_GE(SystemClock::instance().now() - before, 2ms);
  // With an uncancelled token, a zero duration or an already-passed deadline still returns
  // Elapsed.
  EXPECT_EQ(sleep_for(0ms, token), SleepStatus::Elapsed);
  EXPECT_EQ(sleep_until(SteadyTime::min(), token), SleepStatus::Elapsed);
}

// A cancelled token wins over any deadline, so zero-length and endless sleeps alike return
// Cancelled.
TEST(SystemClockTest, CancelledTokenEndsEvenAnEndlessSleepAtOnce) {
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(sleep_for(SteadyDuration::max(), token), SleepStatus::Cancelled);
  EXPECT_EQ(SystemClock::instance().sleep_until(SteadyTime::max(), token), SleepStatus::Cancelled);
  EXPECT_EQ(sleep_for(0ms, token), SleepStatus::Cancelled);  // a cancelled token wins
}

TEST(SystemClockTest, CancelFromAnotherThreadWakesASleeper) {
  CancellationToken token;
  testing_support::WakeDeadline limit;
  // The sleeper may start before or after cancel(). Either way it must return Cancelled before the
  // WakeDeadline passes.
  Task<SleepStatus> sleeper = spawn([&] { return sleep_until(limit.at(), token); });
  token.cancel();
  Result<SleepStatus> slept = sleeper.join();
  EXPECT_FALSE(limit.passed());
  ASSERT_TRUE(slept);
  EXPECT_EQ(*slept, SleepStatus::Cancelled);
}

// A negative advance leaves time unchanged: at start + 3s, advance(-1s) still reads start + 3s. A
// default-constructed ManualClock starts at 24h.
TEST(ManualClockTest, TimeMovesOnlyThroughAdvance) {
  const SteadyTime start(10h);
  ManualClock clock(start);
  EXPECT_EQ(clock.now(), start);
  clock.advance(3s);
  EXPECT_EQ(clock.now(), start + 3s);
  clock.advance(-1s);
  EXPECT_EQ(clock.now(), start + 3s);
  EXPECT_EQ(ManualClock().now(), SteadyTime(24h));
}

// Three sleepers wait 1s, 2s and 3s. Advancing 1500ms wakes only the first, 500ms more reaches the
// second's deadline exactly, and the final hour wakes the third.
TEST(ManualClockTest, AdvanceWakesExactlyTheSleepersWhoseDeadlinePassed) {
  ManualClock clock;
  CancellationToken token;
  std::vector<Task<SleepStatus>> sleepers;
  for (SteadyDuration delay : {1s, 2s, 3s}) {
    sleepers.push_back(spawn([&clock, &token, delay] { return clock.sleep_for(delay, token); }));
  }
  // Waiting until all three are registered means every deadline is counted from the same starting
  // time before any advance.
  ASSERT_TRUE(clock.wait_for_sleepers(3, kHangLimit));

  clock.advance(1500ms);
  // eventually polls until the condition holds. The sleeper count drops before the task itself
  // reports finished.
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 2; }));
  // The task reports finished a moment after its sleeper left the clock.
  EXPECT_TRUE(testing_support::eventually([&] { return sleepers[0].is_finished(); }));
  clock.advance(500ms);  // reaching a deadline exactly wakes its sleeper
  ASSERT_TRUE(testing_support::eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_TRUE(testing_support::eventually([&] { return sleepers[1].is_finished(); }));
  EXPECT_FALSE(sleepers[2].is_finished());
  clock.advance(1h);

  for (auto& sleeper : sleepers) {
    Result<SleepStatus> slept = sleeper.join();
    ASSERT_TRUE(slept);
    EXPECT_EQ(*slept, SleepStatus::Elapsed);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClockTest, CancelWakesASleeperWithoutAdvancingTime) {
  // Manual time never runs out by itself: only the watchdog ends a lost wake-up.
  testing_support::Watchdog watchdog;
  ManualClock clock;
  CancellationToken token;
  const SteadyTime start = clock.now();
  Task<SleepStatus> sleeper = spawn([&] { return clock.sleep_for(1h, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kHangLimit));
  token.cancel();
  Result<SleepStatus> slept = sleeper.join();
  ASSERT_TRUE(slept);
  EXPECT_EQ(*slept, SleepStatus::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
  // Cancelling a sleeper does not move manual time.
  EXPECT_EQ(clock.now(), start);
  EXPECT_FALSE(watchdog.fired());
}

TEST(ManualClockTest, ReachedDeadlineOrCancelledTokenReturnsWithoutSleeping) {
  ManualClock clock;
  CancellationToken token;
  EXPECT_EQ(clock.sleep_for(0s, token), SleepStatus::Elapsed);
  // A deadline one second in the past returns Elapsed at once without registering a sleeper.
  EXPECT_EQ(clock.sleep_until(clock.now() - 1s, token), SleepStatus::Elapsed);
  token.cancel();
  EXPECT_EQ(clock.sleep_for(1h, token), SleepStatus::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// wait_for_sleepers returns false when the count is not reached within 5ms, and true at once for a
// count of zero.
TEST(ManualClockTest, WaitForSleepersGivesUpWhenNobodySleeps) {
  ManualClock clock;
  EXPECT_FALSE(clock.wait_for_sleepers(1, 5ms));
  EXPECT_TRUE(clock.wait_for_sleepers(0, 5ms));
}

// The sleep goes through a Clock reference, while advance and wait_for_sleepers still go through
// the ManualClock.
TEST(ManualClockTest, WorksThroughTheClockInterface) {
  ManualClock manual;
  Clock& clock = manual;
  CancellationToken token;
  Task<SleepStatus> sleeper = spawn([&] { return clock.sleep_for(30s, token); });
  ASSERT_TRUE(manual.wait_for_sleepers(1, kHangLimit));
  manual.advance(30s);
  Result<SleepStatus> slept = sleeper.join();
  ASSERT_TRUE(slept);
  EXPECT_EQ(*slept, SleepStatus::Elapsed);
}

}  // namespace
}  // namespace velmoran
