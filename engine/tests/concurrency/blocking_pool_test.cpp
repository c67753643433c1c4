/*
 * Exercises BlockingPool, which runs callables on worker threads and returns BlockingTask handles
 * whose join yields a Result carrying the value, a returned error, a thrown exception or a
 * cancellation. The tests pin down how the pool starts a worker per waiting job up to max_threads,
 * queues jobs beyond that cap, reuses idle workers until keep_alive runs out, skips queued jobs
 * that were aborted, and drains its queue on destruction while refusing new submissions. Gate,
 * Rendezvous and eventually from the shared test support hold jobs in place so counts can be read
 * at known moments.
 */
#include "velmoran/base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "concurrency/test_support.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Gate;
using testing_support::Rendezvous;

// Exact join error texts: a job that throws reports the panicked text, an aborted or refused job
// the cancelled text.
constexpr const char* kPanickedText = "Task join error: task panicked";
constexpr const char* kCancelledText = "Task join error: task was cancelled";

TEST(BlockingPoolTest, JoinsLikeATask) {
  BlockingPool pool;
  BlockingTask<int> value = pool.spawn_blocking([] { return 4; });
  BlockingTask<int> failed =
      pool.spawn_blocking([]() -> Result<int> { return EngineError::config("no key"); });
  BlockingTask<int> panicked =
      pool.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  std::atomic<bool> ran = false;
  // A callable may take the task's CancellationToken, and a void job joins to an empty success.
  BlockingTask<void> nothing = pool.spawn_blocking([&](const CancellationToken&) { ran = true; });

  Result<int> value_result = value.join();
  ASSERT_TRUE(value_result);
  EXPECT_EQ(*value_result, 4);
  Result<int> failed_result = failed.join();
  ASSERT_FALSE(failed_result);
  EXPECT_EQ(failed_result.error().kind(), EngineError::Kind::Config);
  Result<int> panicked_result = panicked.join();
  ASSERT_FALSE(panicked_result);
  EXPECT_EQ(panicked_result.error().to_string(), kPanickedText);
  EXPECT_TRUE(nothing.join().has_value());
  EXPECT_TRUE(ran);
}

TEST(BlockingPoolTest, GrowsSoThatJobsWaitingForEachOtherAllRun) {
  // Every job waits until all of them have started: only a pool that starts a
  // worker per waiting job gets them all through.
  constexpr int kJobs = 24;
  BlockingPool pool;
  Rendezvous all_started;
  std::vector<BlockingTask<bool>> jobs;
  for (int job = 0; job < kJobs; ++job) {
    // No job can finish until all 24 have arrived, so each one needs its own running worker.
    jobs.push_back(pool.spawn_blocking([&] { return all_started.arrive_and_wait(kJobs); }));
  }
  for (auto& job : jobs) {
    Result<bool> met = job.join();
    ASSERT_TRUE(met);
    EXPECT_TRUE(*met);
  }
  // Exactly one thread per job: no worker became idle before every job had arrived, so none was
  // reused.
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPoolTest, JobJoiningAnotherJobOfTheSamePoolDoesNotDeadlock) {
  BlockingPool pool;
  BlockingTask<int> outer = pool.spawn_blocking([&] {
    // This join blocks the worker running the outer job, so the inner job needs another thread to
    // run on.
    Result<int> inner = pool.spawn_blocking([] { return 20; }).join();
    return inner ? *inner + 1 : -1;
  });
  Result<int> result = outer.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 21);
}

TEST(BlockingPoolTest, CapLimitsWorkersAndQueuesTheRest) {
  BlockingPool pool(BlockingPoolOptions{.max_threads = 2});
  Gate release;
  Rendezvous started;
  auto blocker = [&] {
    started.arrive();
    return release.wait();
  };
  BlockingTask<bool> first = pool.spawn_blocking(blocker);
  BlockingTask<bool> second = pool.spawn_blocking(blocker);
  // Wait until both workers are inside the blocker so the third submission finds no free worker.
  ASSERT_TRUE(started.wait_for_arrivals(2));
  std::atomic<bool> third_ran = false;
  BlockingTask<void> third = pool.spawn_blocking([&] { third_ran = true; });

  EXPECT_EQ(pool.thread_count(), 2u);
  // The cap of 2 is reached, so the third job waits in the queue instead of getting a new thread.
  EXPECT_EQ(pool.queued_count(), 1u);
  EXPECT_FALSE(third_ran);

  release.open();
  EXPECT_TRUE(*first.join());
  EXPECT_TRUE(*second.join());
  EXPECT_TRUE(third.join().has_value());
  EXPECT_TRUE(third_ran);
  // A freed worker picks up the queued job; no third thread is started.
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPoolTest, JobAbortedWhileQueuedIsSkipped) {
  BlockingPool pool(BlockingPoolOptions{.max_threads = 1});
  Gate release;
  Rendezvous started;
  BlockingTask<bool> busy = pool.spawn_blocking([&] {
    started.arrive();
    return release.wait();
  });
  ASSERT_TRUE(started.wait_for_arrivals(1));
  std::atomic<bool> ran = false;
  BlockingTask<void> queued = pool.spawn_blocking([&] { ran = true; });
  // The job is aborted while still queued, so when release frees the only worker the job is
  // dropped rather than run.
  queued.abort();
  release.open();

  Result<void> result = queued.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), kCancelledText);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(*busy.join());
}

TEST(BlockingPoolTest, IdleWorkerIsReusedThenRetiresAfterKeepAlive) {
  {
    SCOPED_TRACE("reused within keep-alive");
    BlockingPool pool;
    EXPECT_EQ(*pool.spawn_blocking([] { return 1; }).join(), 1);
    // join can return before the worker is back among the idle ones, so wait for that before
    // submitting again.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
    EXPECT_EQ(*pool.spawn_blocking([] { return 2; }).join(), 2);
    // With the default keep-alive the second job lands on the same worker.
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  {
    SCOPED_TRACE("retired after keep-alive");
    BlockingPool pool(BlockingPoolOptions{.keep_alive = 1ms});
    EXPECT_EQ(*pool.spawn_blocking([] { return 1; }).join(), 1);
    // With a 1ms keep-alive the idle worker exits, so the next spawn has to start a new thread.
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    EXPECT_EQ(*pool.spawn_blocking([] { return 2; }).join(), 2);
  }
}

TEST(BlockingPoolTest, DestructorRunsEveryQueuedJobAndRejectsLateOnes) {
  constexpr int kQueued = 5;
  std::atomic<int> queued_ran = 0;
  std::optional<Result<void>> rejected;
  {
    auto pool = std::make_unique<BlockingPool>(BlockingPoolOptions{.max_threads = 1});
    // The only worker stays in this job until a submission is refused, which
    // happens once the destructor has begun; the jobs queued behind it are
    // then still waiting.
    BlockingTask<void> watcher = pool->spawn_blocking([&pool_ref = *pool, &rejected] {
      for (;;) {
        BlockingTask<void> probe = pool_ref.spawn_blocking([] {});
        // A refused submission comes back already finished, carrying the cancelled error; an
        // accepted probe is not finished yet, so the loop sleeps and tries again.
        if (probe.is_finished()) {
          rejected.emplace(probe.join());
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int job = 0; job < kQueued; ++job) {
      (void)pool->spawn_blocking([&] { ++queued_ran; });
    }
    EXPECT_EQ(queued_ran.load(), 0);
    // The reset does not return until the watcher has seen a refusal and all five queued jobs have
    // run.
    pool.reset();
  }
  EXPECT_EQ(queued_ran.load(), kQueued);
  ASSERT_TRUE(rejected.has_value());
  ASSERT_FALSE(rejected->has_value());
  EXPECT_EQ(rejected->error().to_string(), kCancelledText);
}

TEST(BlockingPoolTest, DefaultPoolIsOneSharedInstance) {
  // Every call returns the same object, and the free spawn_blocking runs a job without being given
  // a pool.
  EXPECT_EQ(&default_blocking_pool(), &default_blocking_pool());
  Result<int> result = spawn_blocking([] { return 11; }).join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 11);
}

}  // namespace
}  // namespace velmoran
