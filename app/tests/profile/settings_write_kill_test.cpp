// A process killed while it writes a settings file leaves the old settings
// or the new ones, never a torn file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "profile/alternating_settings.h"
#include "profile/profile_test_support.h"
#include "support/temp_dir.h"

namespace velmoran::app {
namespace {

// Starts the writer child on `profile_dir` and waits for its first write.
pid_t start_writer(const std::filesystem::path& profile_dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execl(VELMORAN_SETTINGS_WRITER_CHILD, VELMORAN_SETTINGS_WRITER_CHILD, profile_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char line[8] = {};
  const ssize_t count = ::read(pipe_fds[0], line, sizeof line);
  ::close(pipe_fds[0]);
  return count > 0 ? child : -1;
}

TEST(SettingsWriteKillTest, KilledWriterLeavesOneWholeVersion) {
  const velmoran::testing::TempDir dir;
  const config::Config even = testing::alternating_settings(0);
  const config::Config odd = testing::alternating_settings(1);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int attempt = 0; attempt < 60; ++attempt) {
    SCOPED_TRACE(attempt);
    const pid_t child = start_writer(dir.path());
    ASSERT_GT(child, 0);
    // Lands the kill at a different point of the write loop every time.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    const config::Config found =
        testing::settings_of(testing::file_text(dir.path() / "config.toml"));
    EXPECT_TRUE(found == even || found == odd) << found.default_provider;
  }
}

}  // namespace
}  // namespace velmoran::app
