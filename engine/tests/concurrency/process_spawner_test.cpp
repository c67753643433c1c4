// Many threads starting, reading, killing and dropping children at once
// through the one spawner thread, while a process-group set is killed and
// read concurrently.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/test_support.h"
#include "support/process_inspection.h"
#include "velmoran/base/process.h"

namespace velmoran {
namespace {

using testing_support::Watchdog;

constexpr auto kHangLimit = std::chrono::seconds(30);

TEST(ProcessSpawnerConcurrencyTest, ThreadsSpawnReadAndDropChildrenAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 12;
  Watchdog watchdog;
  // The rescue token's eventfd lives as long as the watchdog; open it first.
  ASSERT_TRUE(watchdog.rescue().event_fd().has_value());
  const std::size_t descriptors_before = [] {
    SpawnOptions warm_up;
    warm_up.program = "true";
    { auto child = spawn_process(std::move(warm_up)); }
    return testing::count_open_fds();
  }();

  ProcessGroupSet groups;
  std::atomic<int> echoed{0};
  std::atomic<bool> spawning{true};
  // Kills whatever is registered right now, over and over: children of the
  // "kill" rounds die of it or of their own kill, the echoes finish first.
  std::jthread killer([&] {
    while (spawning.load()) {
      groups.kill_all();
      [[maybe_unused]] auto snapshot = groups.groups();
      std::this_thread::yield();
    }
  });

  std::vector<std::jthread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kPerThread; ++round) {
        const std::string word = std::to_string(thread) + ":" + std::to_string(round);
        const bool registered = round % 3 == 0;
        SpawnOptions options;
        options.program = "sh";
        options.stdout_mode = StdioMode::Pipe;
        options.process_groups = registered ? &groups : nullptr;
        options.args = {"-c", round % 3 == 1 ? "exec sleep 30" : "printf %s " + word};
        auto child = spawn_process(std::move(options));
        ASSERT_TRUE(child.has_value()) << child.error().to_string();
        if (round % 3 == 1) {
          if (round % 2 == 0) {
            auto killed = child->kill_and_wait(kHangLimit);
            ASSERT_TRUE(killed.has_value());
            EXPECT_EQ(killed->status(), WaitStatus::Ready);
          }
          continue;  // otherwise dropped while running
        }
        CapturedStream out;
        CapturedStream err;
        auto read =
            capture_output(*child, out, err, {}, watchdog.rescue(), deadline_after(kHangLimit));
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(*read, WaitStatus::Ready);
        auto waited = child->wait(watchdog.rescue(), deadline_after(kHangLimit));
        ASSERT_TRUE(waited.has_value());
        ASSERT_EQ(waited->status(), WaitStatus::Ready);
        // A registered echo may be killed by the killer thread before it
        // prints; an unregistered one always finishes.
        if (!registered || waited->value().success()) {
          EXPECT_EQ(out.bytes, word);
          EXPECT_EQ(waited->value(), ExitStatus::exited(0));
          echoed.fetch_add(1);
        } else {
          EXPECT_EQ(waited->value(), ExitStatus::killed_by(SIGKILL));
        }
      }
    });
  }
  threads.clear();
  spawning.store(false);
  killer.join();

  EXPECT_GE(echoed.load(), kThreads * kPerThread / 3);
  EXPECT_TRUE(groups.groups().empty());
  EXPECT_TRUE(testing::child_pids().empty());
  EXPECT_EQ(testing::count_open_fds(), descriptors_before);
}

}  // namespace
}  // namespace velmoran
