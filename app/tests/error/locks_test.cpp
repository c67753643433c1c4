/*
 * Checks the Mutex and RwLock wrappers, whose lock, read and write calls return either a guard or
 * an AppError. A holder that leaves its hold through an exception poisons the lock, and from then
 * on every attempt fails with the kPoisonedLock error without blocking. An exception caught inside
 * the hold, a guard used during another exception's unwinding, and a reader that throws leave the
 * lock usable; poisoning is also seen across threads.
 */
#include "velmoran/app/error/locks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace velmoran::app {
namespace {

// A type of its own, so each catch handles only the exception the test throws.
struct Failure : std::runtime_error {
  Failure() : std::runtime_error("failed half-way") {}
};

TEST(MutexTest, GuardGivesTheValueAndUnlocks) {
  Mutex<std::string> text("a");
  {
    // The first dereference opens the result, the second reaches the guarded value.
    auto guard = text.lock();
    ASSERT_TRUE(guard.has_value());
    **guard += "b";
  }
  auto again = text.lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ab");
}

TEST(MutexTest, HolderThatThrowsPoisonsTheLock) {
  Mutex<int> counter(0);
  try {
    // The guard is destroyed while Failure unwinds, which is what marks the lock poisoned.
    auto guard = counter.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 1;
    throw Failure();
  } catch (const Failure&) {
  }
  EXPECT_TRUE(counter.is_poisoned());
  auto after = counter.lock();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), AppError::other(std::string(kPoisonedLock)));
  // Released again at once: a second attempt answers the same instead of
  // deadlocking.
  EXPECT_FALSE(counter.lock().has_value());
}

TEST(MutexTest, ExceptionCaughtInsideTheHoldDoesNotPoison) {
  Mutex<int> counter(0);
  {
    auto guard = counter.lock();
    ASSERT_TRUE(guard.has_value());
    // The exception is caught before the guard's scope ends, so the guard is released normally.
    try {
      throw Failure();
    } catch (const Failure&) {
    }
  }
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(MutexTest, GuardTakenDuringUnwindingPoisonsOnlyWhenItsHolderFails) {
  // A destructor that runs while another exception unwinds may lock and
  // unlock normally: that holder did not fail.
  Mutex<int> counter(0);
  struct UsesLockWhenDestroyed {
    Mutex<int>& lock;
    // The guard is taken and released inside this destructor, which runs while Failure unwinds,
    // yet no exception leaves the hold itself.
    ~UsesLockWhenDestroyed() {
      auto guard = lock.lock();
      if (guard.has_value()) **guard += 1;
    }
  };
  try {
    UsesLockWhenDestroyed user{counter};
    throw Failure();
  } catch (const Failure&) {
  }
  EXPECT_FALSE(counter.is_poisoned());
  // 1 is the destructor's increment, made during unwinding and kept.
  EXPECT_EQ(**counter.lock(), 1);
}

TEST(MutexTest, HolderFailingOnAnotherThreadPoisons) {
  Mutex<int> counter(0);
  // The join makes the worker's release, and so its poisoning, finish before the main thread
  // checks.
  std::thread([&] {
    try {
      auto guard = counter.lock();
      throw Failure();
    } catch (const Failure&) {
    }
  }).join();
  EXPECT_EQ(counter.lock().error().message(), kPoisonedLock);
}

TEST(RwLockTest, WriterThatThrowsPoisonsReadersAndWriters) {
  RwLock<std::string> id("first");
  try {
    auto guard = id.write();
    ASSERT_TRUE(guard.has_value());
    **guard = "half";
    throw Failure();
  } catch (const Failure&) {
  }
  // A writer's failure poisons the read side as well as the write side.
  EXPECT_EQ(id.read().error().message(), kPoisonedLock);
  EXPECT_EQ(id.write().error().message(), kPoisonedLock);
}

TEST(RwLockTest, ReaderThatThrowsLeavesTheLockUsable) {
  RwLock<std::string> id("first");
  try {
    auto guard = id.read();
    ASSERT_TRUE(guard.has_value());
    throw Failure();
  } catch (const Failure&) {
  }
  // The reader's failure left no poison, so the value is still the original.
  auto guard = id.read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, "first");
}

TEST(RwLockTest, ReadersShareTheLock) {
  RwLock<int> value(7);
  auto first = value.read();
  ASSERT_TRUE(first.has_value());
  // A second reader on another thread gets in while the first still holds it.
  int seen = 0;
  // If readers excluded each other, this thread would block on the held first guard and the join
  // would never return.
  std::thread([&] {
    auto second = value.read();
    if (second.has_value()) seen = **second;
  }).join();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace velmoran::app
