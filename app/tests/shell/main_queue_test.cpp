/*
 * Checks MainQueue, which carries events emitted on any thread and tasks posted to it onto a GLib
 * main context, where events reach one callback in batches. Each test builds a queue on a private
 * context and drives it with run_until. The callbacks run only inside those context iterations on
 * the test thread, so the vectors they fill are read without locks. The tests cover batching and
 * ordering across threads, ordering between tasks and events, a post made from inside a task, and
 * closing.
 */
#include "shell/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmoran::app::shell {
namespace {

// A private context run on the test's thread, standing in for the main loop.
class MainQueueTest : public ::testing::Test {
 protected:
  // A new context rather than the default one, so nothing else dispatches on it; the destructor
  // drops the only reference taken here.
  MainQueueTest() : context_(g_main_context_new()) {}
  ~MainQueueTest() override { g_main_context_unref(context_); }

  // Blocks in each iteration (may_block TRUE) until the queue wakes the context, so it does not
  // spin; a condition that never holds hangs the test instead of failing it.
  void run_until(const std::function<bool()>& done) {
    while (!done())
      g_main_context_iteration(context_, TRUE);
  }

  GMainContext* context_;
};

TEST_F(MainQueueTest, EventsFromManyThreadsArriveInBatchesInEmissionOrder) {
  std::vector<QueuedEvent> delivered;
  std::size_t batches = 0;
  // batches counts callback calls, and delivered keeps every event in the order the callback saw
  // it, for the checks below.
  auto queue = MainQueue::create(context_, [&](std::span<const QueuedEvent> events) {
    ++batches;
    delivered.insert(delivered.end(), events.begin(), events.end());
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    producers.emplace_back([&queue, thread_idx] {
      for (int event_idx = 0; event_idx < kPerThread; ++event_idx) {
        queue->emit("t" + std::to_string(thread_idx), std::to_string(event_idx));
      }
    });
  }
  // Waits for all 4 × 5000 = 20000 events before joining, so draining runs while the producers are
  // still emitting.
  run_until([&] { return delivered.size() == kThreads * kPerThread; });
  for (auto& producer : producers)
    producer.join();

  // Ids follow emission order overall; each thread's events keep its order.
  std::vector<int> next(kThreads, 0);
  // Two checks per event: its id is one more than the previous one, so ids have no gaps or
  // repeats, and its payload is the next count for its own thread. For example, the third event
  // seen from "t2" must carry "2".
  for (std::size_t idx = 0; idx < delivered.size(); ++idx) {
    if (idx > 0) {
      ASSERT_EQ(delivered[idx].id, delivered[idx - 1].id + 1);
    }
    // '3' - '0' gives 3 for the name "t3".
    const int thread_idx = delivered[idx].name[1] - '0';
    ASSERT_EQ(delivered[idx].payload_json, std::to_string(next[thread_idx]++));
  }
  // Ids start at 1, not 0.
  EXPECT_EQ(delivered.front().id, 1u);
  // Handed over in batches, not one call per event.
  EXPECT_LT(batches, delivered.size());
}

// A posted task splits the event stream: a and b, emitted before it, arrive as one batch ahead of
// the task, and c comes after it in a batch of its own.
TEST_F(MainQueueTest, TasksAndEventsKeepTheirRelativeOrder) {
  std::vector<std::string> seen;
  auto queue = MainQueue::create(context_, [&](std::span<const QueuedEvent> events) {
    std::string batch = "events";
    for (const QueuedEvent& event : events)
      batch += " " + event.name;
    seen.push_back(batch);
  });
  queue->emit("a", "1");
  queue->emit("b", "2");
  queue->post([&] { seen.push_back("task"); });
  queue->emit("c", "3");
  run_until([&] { return seen.size() == 3; });
  EXPECT_EQ(seen, (std::vector<std::string>{"events a b", "task", "events c"}));
}

// A task posted while another task runs is not run in the same pass. Task 2 was already queued, so
// the order is 1, 2, 3 rather than 1, 3, 2.
TEST_F(MainQueueTest, APostFromTheDrainRunsInTheNextDrain) {
  std::vector<int> order;
  auto queue = MainQueue::create(context_, [](std::span<const QueuedEvent>) {});
  queue->post([&] {
    order.push_back(1);
    queue->post([&] { order.push_back(3); });
  });
  queue->post([&] { order.push_back(2); });
  run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// After close, post and emit return false, and the task accepted before close is dropped as well:
// ran stays 0 even though the first post returned true.
TEST_F(MainQueueTest, AClosedQueueRefusesAndDropsWork) {
  std::atomic<int> ran = 0;
  auto queue = MainQueue::create(context_, [](std::span<const QueuedEvent>) {});
  EXPECT_TRUE(queue->post([&] { ++ran; }));
  queue->close();
  EXPECT_FALSE(queue->post([&] { ++ran; }));
  EXPECT_FALSE(queue->emit("e", "null"));
  // A non-blocking iteration returns false once nothing was dispatched, so this loop runs
  // everything that is pending and then stops.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace velmoran::app::shell
