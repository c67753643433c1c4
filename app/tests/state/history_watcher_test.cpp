// The history folder watcher on a real folder: which changes count and how a
// burst becomes one notice.
#include "velmoran/app/state/history_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace velmoran::app {
namespace {

using namespace std::chrono_literals;

// Long enough that a loaded machine does not split a burst written every
// 20 ms; the waits below are limits, never measurements.
constexpr std::chrono::milliseconds kQuiet = 600ms;

class HistoryWatcherTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return root_.path() / "history"; }

  void watch() {
    auto started = HistoryWatcher::start(
        folder(),
        [this] {
          std::lock_guard lock(mutex_);
          ++notices_;
          changed_.notify_all();
        },
        kQuiet);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    watcher_ = std::move(started).value();
  }

  // The notices after waiting `limit` for at least `count` of them.
  int notices_after(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return notices_ >= count; });
    return notices_;
  }

  void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  velmoran::testing::TempDir root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int notices_ = 0;
  std::unique_ptr<HistoryWatcher> watcher_;
};

TEST_F(HistoryWatcherTest, ABurstOfWritesGivesOneNoticeAfterItEnds) {
  watch();
  const auto file = folder() / "s1.jsonl";
  for (int i = 0; i < 25; ++i) {
    write(file, "{}\n");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(notices_after(1, 30s), 1);
  // No second notice for the same burst.
  EXPECT_EQ(notices_after(2, 3 * kQuiet), 1);
  // A later change is a new notice.
  std::filesystem::remove(file);
  EXPECT_EQ(notices_after(2, 30s), 2);
}

TEST_F(HistoryWatcherTest, ReadingFilesAndChangesInSubfoldersAreNoChange) {
  std::filesystem::create_directories(folder() / "sub");
  write(folder() / "s1.meta.json", "{}");
  watch();
  for (int i = 0; i < 5; ++i) {
    std::ifstream in(folder() / "s1.meta.json");
    std::string text;
    in >> text;
  }
  write(folder() / "sub" / "inner.txt", "x");
  EXPECT_EQ(notices_after(1, 3 * kQuiet), 0);
}

TEST_F(HistoryWatcherTest, ReleasingTheWatcherDuringAQuietPeriodSendsNothing) {
  watch();
  write(folder() / "s1.jsonl", "{}\n");
  // Give inotify a moment to deliver the write, so a quiet period runs.
  std::this_thread::sleep_for(50ms);
  watcher_.reset();
  EXPECT_EQ(notices_after(1, 3 * kQuiet), 0);
}

TEST_F(HistoryWatcherTest, AFileWhereTheFolderShouldBeFailsToStart) {
  write(folder(), "not a folder");
  auto started = HistoryWatcher::start(folder(), [] {});
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().message().empty());
}

}  // namespace
}  // namespace velmoran::app
