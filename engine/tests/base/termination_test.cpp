/*
 * Checks that processes started with spawn_process can be ended as whole groups.
 * kill_started_process_groups ends every group recorded in started_process_groups with SIGKILL,
 * whether or not a caller also listed it in its own ProcessGroupSet.
 * end_started_processes_on_termination_signals makes a termination signal end both the process and
 * its children. Each child is a shell that leaves a background job in its group, so these checks
 * also reach grandchildren.
 */
#include "velmoran/base/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/process_inspection.h"
#include "velmoran/base/process.h"

namespace velmoran {
namespace {

using testing::eventually;
using testing::group_has_running_member;
using testing::is_running;

// Bounds each wait, so a child that survives fails the test instead of hanging it.
constexpr auto kHangLimit = std::chrono::seconds(30);

SpawnOptions sleeper_with_a_background_job() {
  SpawnOptions options;
  options.program = "sh";
  // The shell starts a background sleep and prints its id on the piped stdout, then execs a second
  // sleep. The child's own id and the printed id therefore name two processes.
  options.args = {"-c", "sleep 30 & echo $!; exec sleep 30"};
  options.stdout_mode = StdioMode::Pipe;
  return options;
}

TEST(TerminationTest, KillingTheStartedGroupsEndsEveryChildWhicheverSetItIsIn) {
  ProcessGroupSet subsystem;
  std::vector<ChildProcess> children;
  for (const bool in_a_set : {true, false}) {
    SpawnOptions options = sleeper_with_a_background_job();
    options.process_groups = in_a_set ? &subsystem : nullptr;
    auto child = spawn_process(std::move(options));
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    children.push_back(std::move(*child));
  }
  // Group ids equal the children's pids, and groups() must match a sorted list.
  std::vector<pid_t> groups{children[0].pid(), children[1].pid()};
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(started_process_groups().groups(), groups);
  EXPECT_EQ(subsystem.groups(), std::vector<pid_t>{children[0].pid()});

  kill_started_process_groups();
  for (ChildProcess& child : children) {
    auto waited = child.wait(CancellationToken(), deadline_after(kHangLimit));
    ASSERT_TRUE(waited.has_value());
    ASSERT_EQ(waited->status(), WaitStatus::Ready);
    EXPECT_EQ(waited->value(), ExitStatus::killed_by(SIGKILL));
  }
  EXPECT_TRUE(started_process_groups().groups().empty());
  EXPECT_TRUE(subsystem.groups().empty());
  for (const pid_t group : groups)
    EXPECT_TRUE(eventually([&] { return !group_has_running_member(group); })) << group;
}

// A process that asked for it ends as the signal ends it, and its children
// and their background jobs with it. Each row forks such a process (forking
// first, so that it has no other thread when it blocks the signals), which
// starts a child, reports the ids and signals itself.
TEST(TerminationTest, ATerminationSignalEndsTheProcessAsItWouldAndTheChildrenWithIt) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe(report.data()), 0);
    const pid_t process = ::fork();
    ASSERT_GE(process, 0);
    if (process == 0) {
      ::alarm(30);  // a hang must not outlive the test
      end_started_processes_on_termination_signals();
      auto child = spawn_process(sleeper_with_a_background_job());
      // _exit skips the test framework's exit handlers in the forked copy; an early exit leaves
      // the pipe short, which the parent reports.
      if (!child) ::_exit(10);
      std::string line;
      char byte = 0;
      while (::read(child->stdout_fd(), &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
      const std::array<pid_t, 2> ids{child->pid(), static_cast<pid_t>(std::stol(line))};
      if (::write(report[1], ids.data(), sizeof ids) != static_cast<ssize_t>(sizeof ids)) {
        ::_exit(11);
      }
      ::kill(::getpid(), signal_number);
      for (;;)
        ::pause();
    }
    ::close(report[1]);
    std::array<pid_t, 2> ids{};
    const ssize_t got = ::read(report[0], ids.data(), sizeof ids);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(process, &status, 0), process);
    // This is checked after waitpid, so the forked process is reaped before the test can stop.
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof ids)) << "the process failed to start its child";
    ASSERT_TRUE(WIFSIGNALED(status));
    // The process must die of the very signal it sent itself, not exit with a code.
    EXPECT_EQ(WTERMSIG(status), signal_number);
    for (const pid_t pid : ids)
      EXPECT_TRUE(eventually([&] { return !is_running(pid); })) << pid;
  }
}

}  // namespace
}  // namespace velmoran
