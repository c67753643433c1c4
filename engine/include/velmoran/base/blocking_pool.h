// A pool of threads for blocking work (file, directory and database I/O).
//
// `spawn_blocking(job)` queues a job and returns a `BlockingTask<T>` joined
// for `Result<T>` exactly like a `Task<T>` (same body forms, same Panicked and
// Cancelled rules). The pool starts a new worker whenever a job arrives and no
// worker is idle, up to `max_threads` (512 by default): a job that waits for
// another job therefore never starves the pool in practice. Workers that stay
// idle for `keep_alive` (10 s by default) exit.
//
//   Result<std::vector<Entry>> entries =
//       default_blocking_pool().spawn_blocking([&] { return list_folder(path); }).join();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/error.h"
#include "velmoran/base/result.h"
#include "velmoran/base/task.h"

namespace velmoran {

struct BlockingPoolOptions {
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr SteadyDuration kDefaultKeepAlive = std::chrono::seconds(10);

  // The most workers alive at once; at least 1 (asserted). Jobs beyond that
  // wait in the queue for a worker to come free.
  std::size_t max_threads = kDefaultMaxThreads;
  // How long a worker waits idle for a job before it exits.
  SteadyDuration keep_alive = kDefaultKeepAlive;
};

// The handle of one job on a `BlockingPool`.
//
// Threading: `abort()` and `is_finished()` may be called from any thread;
// `join()`, assignment and destruction belong to the owner. Destroying a
// handle without joining detaches the job: it still runs (or stays queued),
// and its result is dropped; `abort()` first to stop it.
template <class T>
class [[nodiscard]] BlockingTask {
 public:
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&&) noexcept = default;
  BlockingTask(const BlockingTask&) = delete;
  BlockingTask& operator=(const BlockingTask&) = delete;
  ~BlockingTask() = default;

  // Blocks until the job has run, or was skipped because it was aborted before
  // a worker took it (then TaskJoin Cancelled without running) or rejected by
  // a pool shutting down (TaskJoin Cancelled) or unable to start any worker
  // (Io). Otherwise as `Task<T>::join`. May be called once (asserts).
  Result<T> join() {
    assert(slot_);
    auto slot = std::move(slot_);
    return slot->take();
  }

  // Cancels the job's token. Never blocks.
  void abort() const { token_.cancel(); }

  bool is_finished() const { return slot_ && slot_->is_filled(); }

  const CancellationToken& cancellation_token() const { return token_; }

 private:
  friend class BlockingPool;
  BlockingTask(std::shared_ptr<detail::TaskSlot<T>> slot, CancellationToken token)
      : slot_(std::move(slot)), token_(std::move(token)) {}

  // Shared with the queued job, which fills it.
  std::shared_ptr<detail::TaskSlot<T>> slot_;
  CancellationToken token_;
};

// Worker threads that grow on demand and retire when idle.
//
// Threading: `spawn_blocking` and the counters may be called from any thread,
// including from jobs of this pool. The destructor belongs to the owner and
// must not run on one of the pool's workers. Shutdown drains: the destructor
// stops taking jobs (a job submitted from inside a running job from then on is
// rejected and joins as Cancelled), lets the workers run every job already
// queued, and waits for all of them to exit. It blocks for as long as the
// slowest job runs; cancel long jobs first.
class BlockingPool {
 public:
  BlockingPool();
  explicit BlockingPool(BlockingPoolOptions options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job` with `token` as its own token (a fresh one by default) and
  // starts a worker for it when none is idle and the cap allows. Never blocks
  // on other jobs.
  template <class Fn>
  auto spawn_blocking(Fn&& job, CancellationToken token = CancellationToken())
      -> BlockingTask<detail::TaskValueOf<std::decay_t<Fn>>> {
    using T = detail::TaskValueOf<std::decay_t<Fn>>;
    auto slot = std::make_shared<detail::TaskSlot<T>>();
    submit(std::make_unique<TypedJob<T, std::decay_t<Fn>>>(slot, token, std::forward<Fn>(job)));
    return BlockingTask<T>(std::move(slot), std::move(token));
  }

  // Snapshots for tests and diagnostics; stale as soon as they are read.
  std::size_t thread_count() const;  // workers alive
  std::size_t idle_count() const;    // workers waiting for a job, none claimed for one
  std::size_t queued_count() const;  // jobs not yet taken by a worker

 private:
  class Job {
   public:
    virtual ~Job() = default;
    // Runs the body on a worker (or skips it when already cancelled).
    virtual void run() = 0;
    // Completes the job without running it.
    virtual void reject(EngineError error) = 0;
  };

  template <class T, class Fn>
  class TypedJob final : public Job {
   public:
    template <class F>
    TypedJob(std::shared_ptr<detail::TaskSlot<T>> slot, CancellationToken token, F&& body)
        : slot_(std::move(slot)), token_(std::move(token)), body_(std::forward<F>(body)) {}
    void run() override { slot_->fill(detail::run_task_body<T>(body_, token_)); }
    void reject(EngineError error) override { slot_->fill(std::move(error)); }

   private:
    std::shared_ptr<detail::TaskSlot<T>> slot_;
    CancellationToken token_;
    Fn body_;
  };

  struct Shared;
  void submit(std::unique_ptr<Job> job);

  // Workers hold a pointer to it; the destructor joins them all first.
  std::unique_ptr<Shared> shared_;
};

// The process-wide pool with the default options. It is never destroyed:
// workers blocked in I/O at exit must not hold the exit hostage.
BlockingPool& default_blocking_pool();

// `default_blocking_pool().spawn_blocking(...)`.
template <class Fn>
auto spawn_blocking(Fn&& job, CancellationToken token = CancellationToken()) {
  return default_blocking_pool().spawn_blocking(std::forward<Fn>(job), std::move(token));
}

}  // namespace velmoran
