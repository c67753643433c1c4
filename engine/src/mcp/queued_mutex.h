// A mutual-exclusion lock whose waiters are served in arrival order and may
// give up at a deadline or on cancellation. An MCP client holds it through a
// whole reconnect (up to a minute), so callers queued behind must be able to
// leave when their own tool call runs out of time or is cancelled.
//
// Threading: any thread; the holder must unlock on the thread of its choice
// exactly once (`QueuedMutex::Guard` does).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

#include "velmoran/base/clock.h"
#include "velmoran/base/wait_status.h"

namespace velmoran::mcp {

class QueuedMutex {
 public:
  // Unlocks on destruction when it holds the lock.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class QueuedMutex;
    explicit Guard(QueuedMutex* mutex) : mutex_(mutex) {}
    QueuedMutex* mutex_;
  };

  // Waits for the lock behind every earlier waiter. Ready with the lock held;
  // Cancelled or TimedOut without it (the place in the queue is given up).
  // When the turn comes at the same moment the caller gives up, the lock is
  // taken.
  WaitStatus lock(SteadyTime deadline, std::stop_token token, Guard& guard) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    served_.wait_until(lock, token, deadline, [&] { return serving_ == ticket; });
    if (serving_ == ticket) {
      guard.mutex_ = this;
      return WaitStatus::Ready;
    }
    given_up_.insert(ticket);
    return token.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut;
  }

  // A guard that holds nothing, for `lock` to fill.
  Guard empty_guard() { return Guard(nullptr); }

 private:
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
      // Tickets whose holders left the queue are skipped.
      while (given_up_.erase(serving_) != 0)
        ++serving_;
    }
    served_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any served_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;
};

}  // namespace velmoran::mcp
