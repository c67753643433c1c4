#include "velmoran/base/blocking_pool.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmoran {

struct BlockingPool::Shared {
  explicit Shared(BlockingPoolOptions pool_options) : options(pool_options) {}

  void worker_loop();
  // Moves the calling worker's own thread handle to `retired`, for another
  // thread to join: a thread cannot join itself.
  void retire_current_worker();

  const BlockingPoolOptions options;

  mutable std::mutex mutex;
  std::condition_variable work_ready;  // a job was queued for an idle worker, or shutdown
  std::condition_variable all_exited;  // the last worker left
  std::deque<std::unique_ptr<Job>> queue;
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;
  // Workers waiting for a job that no job has claimed yet. A submitter claims
  // one by moving it from `idle` to `wakeups`, so that a burst of jobs never
  // counts the same idle worker twice; whichever waiting worker wakes first
  // takes the claim. Waiting workers = idle + wakeups.
  std::size_t idle = 0;
  std::size_t wakeups = 0;
  bool shutting_down = false;
};

void BlockingPool::Shared::worker_loop() {
  std::unique_lock lock(mutex);
  for (;;) {
    while (!queue.empty()) {
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job->run();
      // The body and its captures are destroyed outside the lock too.
      job.reset();
      lock.lock();
    }
    if (shutting_down) break;

    ++idle;
    const SteadyTime deadline = deadline_after(options.keep_alive);
    bool claimed = false;
    for (;;) {
      work_ready.wait_until(lock, deadline);
      if (wakeups > 0) {
        --wakeups;
        claimed = true;
        break;
      }
      if (shutting_down || std::chrono::steady_clock::now() >= deadline) {
        --idle;
        break;
      }
    }
    // Unclaimed means keep-alive expired or shutdown with nothing queued for
    // this worker: either way it leaves.
    if (!claimed && queue.empty()) break;
  }
  retire_current_worker();
}

void BlockingPool::Shared::retire_current_worker() {
  auto node = workers.extract(std::this_thread::get_id());
  assert(!node.empty());
  retired.push_back(std::move(node.mapped()));
  if (workers.empty()) all_exited.notify_all();
}

BlockingPool::BlockingPool() : BlockingPool(BlockingPoolOptions{}) {}

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : shared_(std::make_unique<Shared>(options)) {
  assert(options.max_threads >= 1);
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->shutting_down = true;
    shared_->work_ready.notify_all();
    shared_->all_exited.wait(lock, [&] { return shared_->workers.empty(); });
    finished.swap(shared_->retired);
  }
  for (std::thread& thread : finished)
    thread.join();
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::vector<std::thread> finished;
  std::unique_ptr<Job> rejected;
  std::optional<EngineError> rejection;
  {
    std::lock_guard lock(shared_->mutex);
    finished.swap(shared_->retired);
    if (shared_->shutting_down) {
      rejected = std::move(job);
      rejection = TaskJoinError{TaskJoinError::Kind::Cancelled};
    } else if (shared_->idle > 0) {
      --shared_->idle;
      ++shared_->wakeups;
      shared_->queue.push_back(std::move(job));
      shared_->work_ready.notify_one();
    } else if (shared_->workers.size() < shared_->options.max_threads) {
      try {
        std::thread worker([shared = shared_.get()] { shared->worker_loop(); });
        // The worker cannot look itself up before this insert: it needs the
        // lock held here.
        shared_->workers.emplace(worker.get_id(), std::move(worker));
        shared_->queue.push_back(std::move(job));
      } catch (const std::system_error& error) {
        if (shared_->workers.empty()) {
          rejected = std::move(job);
          rejection = IoError::from_errno(error.code().value());
        } else {
          // Every live worker is busy and drains the queue when it is done.
          shared_->queue.push_back(std::move(job));
        }
      }
    } else {
      shared_->queue.push_back(std::move(job));
    }
  }
  // Retired workers have left their loop; joining them waits for little more
  // than their return.
  for (std::thread& thread : finished)
    thread.join();
  if (rejected) rejected->reject(std::move(*rejection));
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

BlockingPool& default_blocking_pool() {
  // Deliberately leaked; see the header.
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

}  // namespace velmoran
