// Locks that remember a holder's failure.
//
// `Mutex<T>` and `RwLock<T>` each own one value and hand it out only through a
// guard. When a holder leaves its guard because an exception is unwinding its
// stack (a task that failed half-way through a change), the value may be half
// changed, so the lock counts as broken from then on: every later `lock`,
// `read` or `write` answers `AppError` other kPoisonedLock instead of a guard,
// and the lock is released again at once.
//
//   Mutex<sqlite::Database> db(std::move(connection));
//   auto guard = VELMORAN_TRY(db.lock());   // AppResult<MutexGuard<...>>
//   guard->prepare("...");
//
// Threading: every member may be called from any thread. A guard belongs to
// the thread that took it and must not outlive the lock. No lock here is
// re-entrant: taking it again on the thread that holds it deadlocks.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

namespace detail {

// Marks `poisoned` when the guard holding it ends during stack unwinding.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned)
      : poisoned_(&poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : poisoned_(std::exchange(other.poisoned_, nullptr)),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (poisoned_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
      poisoned_->store(true, std::memory_order_release);
    }
  }

 private:
  std::atomic<bool>* poisoned_;
  int exceptions_at_entry_;
};

}  // namespace detail

// Exclusive access to the value of a `Mutex<T>`; unlocks when destroyed.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) = delete;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  template <class U>
  friend class Mutex;
  MutexGuard(std::unique_lock<std::mutex> lock, T& value, std::atomic<bool>& poisoned)
      : lock_(std::move(lock)), value_(&value), poison_(poisoned) {}

  std::unique_lock<std::mutex> lock_;
  T* value_;
  // Declared last so that it is destroyed first: the flag is set before the
  // unlock, so no other thread can take the lock in between.
  detail::PoisonOnUnwind poison_;
};

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free. Errors: Other kPoisonedLock.
  AppResult<MutexGuard<T>> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return poisoned_lock_error();
    return MutexGuard<T>(std::move(lock), value_, poisoned_);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Shared read access to the value of an `RwLock<T>`.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class U>
  friend class RwLock;
  ReadGuard(std::shared_lock<std::shared_mutex> lock, const T& value)
      : lock_(std::move(lock)), value_(&value) {}

  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

// Exclusive write access to the value of an `RwLock<T>`.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&&) = delete;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  template <class U>
  friend class RwLock;
  WriteGuard(std::unique_lock<std::shared_mutex> lock, T& value, std::atomic<bool>& poisoned)
      : lock_(std::move(lock)), value_(&value), poison_(poisoned) {}

  std::unique_lock<std::shared_mutex> lock_;
  T* value_;
  // Destroyed first, before the unlock (see MutexGuard).
  detail::PoisonOnUnwind poison_;
};

// A readers-writer lock. Only a writer that fails poisons it: a reader cannot
// have left the value half changed.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Block until no writer holds the lock. Errors: Other kPoisonedLock.
  AppResult<ReadGuard<T>> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return poisoned_lock_error();
    return ReadGuard<T>(std::move(lock), value_);
  }
  AppResult<WriteGuard<T>> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return poisoned_lock_error();
    return WriteGuard<T>(std::move(lock), value_, poisoned_);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace velmoran::app
