// Tasks: a body running on its own thread, joined for its result.
//
// `spawn(body)` starts `body` on a new `std::jthread` and returns a `Task<T>`;
// `join()` waits for it and yields `Result<T>`:
// - the body's value (a body returning `Result<U>` makes a `Task<U>`, and its
//   error comes out of `join()` unchanged; a body returning void makes a
//   `Task<void>`);
// - `TaskJoinError{Panicked}` ("Task join error: task panicked") when an
//   exception escaped the body;
// - `TaskJoinError{Cancelled}` ("Task join error: task was cancelled") when the
//   task's token was cancelled before the body finished; whatever the body
//   returned is then dropped. A body whose token is cancelled before it starts
//   does not run at all.
// - `Io` when no thread could be started.
//
// Every task has its own `CancellationToken` (a fresh one, or the one given to
// `spawn`, typically a child of the caller's); a body taking a
// `CancellationToken` (or a `std::stop_token`) receives it. `abort()` cancels
// it; the body notices at its next check or cancellable wait.
//
//   Task<std::string> fetch = spawn([url](const CancellationToken& token) {
//     return download(url, token);   // returns Result<std::string>
//   });
//   Result<std::string> page = fetch.join();
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"

namespace velmoran {

namespace detail {

template <class R>
struct TaskValue {
  using type = R;
};
template <class U>
struct TaskValue<Result<U>> {
  using type = U;
};

template <class Fn>
decltype(auto) invoke_task_body(Fn& body, const CancellationToken& token) {
  // A body taking std::stop_token matches here too, through the conversion.
  if constexpr (std::is_invocable_v<Fn&, const CancellationToken&>) {
    return std::invoke(body, token);
  } else {
    static_assert(std::is_invocable_v<Fn&>,
                  "a task body takes nothing, a CancellationToken or a std::stop_token");
    return std::invoke(body);
  }
}

template <class Fn>
using TaskBodyResult =
    decltype(invoke_task_body(std::declval<Fn&>(), std::declval<const CancellationToken&>()));

// The T of the Task<T> that runs a body of type Fn.
template <class Fn>
using TaskValueOf = typename TaskValue<std::remove_cvref_t<TaskBodyResult<Fn>>>::type;

inline TaskJoinError task_cancelled() {
  return TaskJoinError{TaskJoinError::Kind::Cancelled};
}
inline TaskJoinError task_panicked() {
  return TaskJoinError{TaskJoinError::Kind::Panicked};
}

// Runs a task body and turns its ending into the task's result.
template <class T, class Fn>
Result<T> run_task_body(Fn& body, const CancellationToken& token) {
  if (token.is_cancelled()) return task_cancelled();
  try {
    if constexpr (std::is_void_v<TaskBodyResult<Fn>>) {
      invoke_task_body(body, token);
      if (token.is_cancelled()) return task_cancelled();
      return Result<T>::ok();
    } else {
      Result<T> result(invoke_task_body(body, token));
      if (token.is_cancelled()) return task_cancelled();
      return result;
    }
  } catch (...) {
    // An escaping exception is a bug in the body; the joiner learns of it
    // without the process going down.
    return task_panicked();
  }
}

// Where a finished task leaves its result for the one joiner.
template <class T>
class TaskSlot {
 public:
  void fill(Result<T> result) {
    {
      std::lock_guard lock(mutex_);
      assert(!result_.has_value());
      result_.emplace(std::move(result));
      finished_.store(true, std::memory_order_release);
    }
    done_.notify_all();
  }

  bool is_filled() const { return finished_.load(std::memory_order_acquire); }

  // Blocks until filled; may be called once.
  Result<T> take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    Result<T> result = std::move(*result_);
    result_.reset();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<T>> result_;
  std::atomic<bool> finished_{false};
};

}  // namespace detail

template <class T>
class Task;

// Starts `body` on a new thread with `token` as the task's own token (a fresh
// one by default). Never blocks.
template <class Fn>
auto spawn(Fn&& body, CancellationToken token = CancellationToken())
    -> Task<detail::TaskValueOf<std::decay_t<Fn>>>;

// A body running on its own thread; see the top of this file.
//
// Threading: `abort()`, `is_finished()` and `cancellation_token()` may be
// called from any thread; `join()`, assignment and destruction belong to the
// owner. Destroying a task that was not joined cancels it and waits for the
// body to return (the thread is joined by its owner, never detached).
template <class T>
class [[nodiscard]] Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      slot_ = std::move(other.slot_);
      token_ = std::move(other.token_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { stop_and_join(); }

  // Blocks until the body has returned (it ends early only if the body honours
  // its token; `abort()` first for that), then yields the task's result. May be
  // called once (asserts). Errors: TaskJoin (Panicked, Cancelled), Io when the
  // thread could not start, or the body's own error.
  Result<T> join() {
    assert(slot_);
    if (thread_.joinable()) thread_.join();
    auto slot = std::move(slot_);
    return slot->take();
  }

  // Cancels the task's token. Never blocks.
  void abort() const { token_.cancel(); }

  // True once the body has returned (or was skipped); `join()` then does not
  // wait for the body.
  bool is_finished() const { return slot_ && slot_->is_filled(); }

  const CancellationToken& cancellation_token() const { return token_; }

 private:
  template <class Fn>
  friend auto spawn(Fn&& body, CancellationToken token)
      -> Task<detail::TaskValueOf<std::decay_t<Fn>>>;

  template <class Fn>
  Task(Fn&& body, CancellationToken token)
      : slot_(std::make_shared<detail::TaskSlot<T>>()), token_(std::move(token)) {
    try {
      thread_ =
          std::jthread([slot = slot_, token = token_, body = std::forward<Fn>(body)]() mutable {
            slot->fill(detail::run_task_body<T>(body, token));
          });
    } catch (const std::system_error& error) {
      slot_->fill(IoError::from_errno(error.code().value()));
    }
  }

  void stop_and_join() {
    if (!thread_.joinable()) return;
    token_.cancel();
    thread_.join();
  }

  // Shared with the running thread, which fills it.
  std::shared_ptr<detail::TaskSlot<T>> slot_;
  CancellationToken token_;
  std::jthread thread_;
};

template <class Fn>
auto spawn(Fn&& body, CancellationToken token) -> Task<detail::TaskValueOf<std::decay_t<Fn>>> {
  return Task<detail::TaskValueOf<std::decay_t<Fn>>>(std::forward<Fn>(body), std::move(token));
}

}  // namespace velmoran
