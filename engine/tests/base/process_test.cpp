/*
 * Tests spawn_process and its ChildProcess handle end to end by running real programs, mostly `sh
 * -c` commands, and checking captured bytes, exit statuses, process groups, descriptors and
 * cleanup. Most tests spawn a child, call finish (capture_output, then wait), and compare the
 * results. Others end the child through try_wait, bounded or cancelled waits, kill_and_wait, a
 * ProcessGroupGuard or by dropping the handle. A ProcessGroupSet given through
 * SpawnOptions::process_groups must hold a child's group id only while that child is unreaped. The
 * /proc-based helpers check that no zombie, stray child or descriptor survives, including
 * processes that left the child's group and live on under the supervisor between us and the child.
 */
#include "velmoran/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process_inspection.h"
#include "support/temp_dir.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran {
namespace {

using testing::child_pids;
using testing::count_open_fds;
using testing::eventually;
using testing::group_has_running_member;
using testing::is_running;

// Deadline for every wait that should end on its own, so a hang shows up as a TimedOut result
// instead of blocking the suite.
constexpr auto kHangLimit = std::chrono::seconds(30);

// Runs `command` through `sh -c` with stdout and stderr piped. stdin keeps its default mode, which
// the stdin test shows is the null device.
SpawnOptions shell(std::string command) {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(command)};
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  return options;
}

// exit starts as exited(-1), so a wait that never becomes Ready leaves a value no row expects.
struct Finished {
  CapturedStream out;
  CapturedStream err;
  ExitStatus exit = ExitStatus::exited(-1);
};

// Reads both streams to their end and reaps the child.
Finished finish(ChildProcess& child, CaptureLimits limits = {}) {
  // The default token is never cancelled, so only the shared deadline can end capture and wait
  // early. Both streams are read to EOF before waiting, so a child blocked on a full pipe cannot
  // stall the wait.
  Finished finished;
  const CancellationToken token;
  const SteadyTime deadline = deadline_after(kHangLimit);
  auto read = capture_output(child, finished.out, finished.err, limits, token, deadline);
  EXPECT_TRUE(read.has_value());
  if (read) {
    EXPECT_EQ(*read, WaitStatus::Ready);
  }
  auto waited = child.wait(token, deadline);
  EXPECT_TRUE(waited.has_value());
  // Only a Ready wait carries a status; otherwise exit keeps its placeholder.
  if (waited && waited->has_value()) finished.exit = waited->value();
  return finished;
}

// Reads one line from `fd`, which stays open.
std::string read_line(int fd) {
  // Reads one byte at a time so nothing past the newline is taken from the pipe; a later read
  // still gets it. The newline is dropped, and EOF or an error ends the line early.
  std::string line;
  char byte = 0;
  while (::read(fd, &byte, 1) == 1 && byte != '\n')
    line.push_back(byte);
  return line;
}

using velmoran::testing::TempDir;

struct RunCase {
  const char* name;
  std::string command;
  std::string out;
  std::string err;
  ExitStatus exit;
};

// Each row runs one command and expects both streams byte for byte, no truncation, and the given
// status; the signal row has the shell send SIGTERM to itself after printing.
TEST(ProcessTest, PipesCarryBothStreamsAndTheExitStatusIsReported) {
  // The binary row builds its string with an explicit length of 4 so the embedded NUL survives;
  // the literal is split so "b" is not read as another hex digit of "\xFF".
  const RunCase cases[] = {
      {"stdout only", "printf 'hi\\n'", "hi\n", "", ExitStatus::exited(0)},
      {"stderr only", "printf oops >&2", "", "oops", ExitStatus::exited(0)},
      {"both and a code", "printf out; printf err >&2; exit 7", "out", "err",
       ExitStatus::exited(7)},
      {"silent failure", "exit 3", "", "", ExitStatus::exited(3)},
      {"killed by a signal", "printf before; kill -TERM $$", "before", "",
       ExitStatus::killed_by(SIGTERM)},
      {"binary bytes", "printf 'a\\000\\377b'",
       std::string("a\0\xFF"
                   "b",
                   4),
       "", ExitStatus::exited(0)},
  };
  for (const RunCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto child = spawn_process(shell(row.command));
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    const Finished finished = finish(*child);
    EXPECT_EQ(finished.out.bytes, row.out);
    EXPECT_EQ(finished.err.bytes, row.err);
    EXPECT_FALSE(finished.out.truncated);
    EXPECT_FALSE(finished.err.truncated);
    EXPECT_EQ(finished.exit, row.exit);
    // success() must hold exactly for exited(0) and for no other code or signal.
    EXPECT_EQ(finished.exit.success(), row.exit == ExitStatus::exited(0));
    // finish waited to Ready, so the handle must now count the child as reaped.
    EXPECT_TRUE(child->is_reaped());
  }
}

// A status carries either a code or a signal, never both; a signal ending is never a success.
TEST(ProcessTest, ExitStatusAccessorsTellCodesFromSignals) {
  EXPECT_EQ(ExitStatus::exited(3).code(), 3);
  EXPECT_EQ(ExitStatus::exited(3).signal(), std::nullopt);
  EXPECT_FALSE(ExitStatus::exited(3).success());
  EXPECT_EQ(ExitStatus::killed_by(SIGKILL).code(), std::nullopt);
  EXPECT_EQ(ExitStatus::killed_by(SIGKILL).signal(), SIGKILL);
  EXPECT_FALSE(ExitStatus::killed_by(SIGKILL).success());
  EXPECT_TRUE(ExitStatus::exited(0).success());
}

// Only stdin_mode is set here, yet cat's output is still captured while stderr_fd stays -1, so by
// default stdout is piped and stderr is not.
TEST(ProcessTest, StdinIsThePipeOrTheNullDevice) {
  SpawnOptions piped;
  piped.program = "cat";
  piped.stdin_mode = StdioMode::Pipe;
  auto child = spawn_process(std::move(piped));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  ASSERT_GE(child->stdin_fd(), 0);
  EXPECT_EQ(child->stderr_fd(), -1);
  const std::string_view input = "to cat and back";
  ASSERT_EQ(::write(child->stdin_fd(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // Closing stdin gives cat its EOF; without it cat would wait for more input and finish would
  // reach its deadline. The handle also resets stdin_fd to -1.
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  Finished finished = finish(*child);
  EXPECT_EQ(finished.out.bytes, input);
  EXPECT_EQ(finished.exit, ExitStatus::exited(0));

  // With the default stdin, cat reads EOF at once, writes nothing and exits 0.
  SpawnOptions null_input;
  null_input.program = "cat";
  auto reads_nothing = spawn_process(std::move(null_input));
  ASSERT_TRUE(reads_nothing.has_value());
  EXPECT_EQ(reads_nothing->stdin_fd(), -1);
  finished = finish(*reads_nothing);
  EXPECT_EQ(finished.out.bytes, "");
  EXPECT_EQ(finished.exit, ExitStatus::exited(0));
}

// No shell sees these arguments: $HOME stays literal, "a b" stays one argument, the quotes are
// kept, and the empty argument still counts. printf repeats its "[%s]" format once per remaining
// argument, which gives four brackets.
TEST(ProcessTest, ArgumentsArePassedVerbatimWithoutAShell) {
  SpawnOptions options;
  options.program = "printf";
  options.args = {"[%s]", "$HOME", "a b", "'q'", ""};
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(finish(*child).out.bytes, "[$HOME][a b]['q'][]");
}

TEST(ProcessTest, WorkingFolderAndExtraVariablesReachTheChild) {
  const TempDir folder;
  // The parent's own variable is set so the test can show that options.env replaces it rather than
  // adding a second copy.
  ASSERT_EQ(::setenv("VELMORAN_PROCESS_TEST_OLD", "ours", 1), 0);
  SpawnOptions options = shell(
      "pwd; printf '%s|%s|' \"$VELMORAN_PROCESS_TEST_NEW\" \"$VELMORAN_PROCESS_TEST_OLD\";"
      " env | grep -c '^VELMORAN_PROCESS_TEST_OLD='");
  options.cwd = folder.path();
  // A name given twice keeps its last value, and grep counts exactly one entry in the child's
  // environment.
  options.env = {{"VELMORAN_PROCESS_TEST_NEW", "added"},
                 {"VELMORAN_PROCESS_TEST_OLD", "first"},
                 {"VELMORAN_PROCESS_TEST_OLD", "replaced"}};
  auto child = spawn_process(std::move(options));
  // The child already has its environment, so the variable is removed at once to keep it out of
  // later tests.
  ASSERT_EQ(::unsetenv("VELMORAN_PROCESS_TEST_OLD"), 0);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  // The expected path is canonical because the folder pwd reports has any symlinks in the temp
  // path resolved.
  const std::string canonical = std::filesystem::canonical(folder.path()).string();
  EXPECT_EQ(finish(*child).out.bytes, canonical + "\nadded|replaced|1\n");
}

// The parent of the child: its supervisor, which is our child.
pid_t supervisor_of(const ChildProcess& child) {
  const auto stat = testing::read_process_stat(child.pid());
  return stat ? stat->parent : 0;
}

// The child leads a group of its own, apart from ours. Our only direct child is the supervisor,
// which also leads its own group.
TEST(ProcessTest, ChildLeadsItsOwnProcessGroupUnderASupervisorOfOurs) {
  auto child = spawn_process(shell("sleep 30"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
  const pid_t supervisor = supervisor_of(*child);
  EXPECT_EQ(child_pids(), std::vector<pid_t>{supervisor});
  // Neither in our group nor in the child's: terminal signals to our group
  // must not reach it, and a kill of the child's group must not either.
  EXPECT_EQ(::getpgid(supervisor), supervisor);
  std::ifstream command_line("/proc/" + std::to_string(supervisor) + "/cmdline");
  std::string program;
  // /proc cmdline separates arguments with NUL bytes, so reading up to the first NUL gives the
  // program name.
  std::getline(command_line, program, '\0');
  EXPECT_EQ(program, kSupervisorProgram);
}

struct SpawnErrorCase {
  const char* name;
  SpawnOptions options;
  std::string text;
};

// Each broken spawn must fail with an Io error carrying the OS text, register no group, and leave
// no descriptor or child behind.
TEST(ProcessTest, FailedStartsReportTheSystemErrorAndLeaveNothingBehind) {
  const TempDir folder;
  const std::filesystem::path not_executable = folder.path() / "script";
  { std::ofstream(not_executable) << "#!/bin/sh\necho hi\n"; }

  SpawnOptions missing_program;
  missing_program.program = "velmoran-no-such-program";
  SpawnOptions missing_folder = shell("true");
  missing_folder.cwd = folder.path() / "absent";
  SpawnOptions not_a_program;
  not_a_program.program = not_executable.string();
  // The length 8 keeps the NUL inside the command string instead of ending it at "echo a".
  SpawnOptions nul_argument = shell(std::string("echo a\0b", 8));
  SpawnOptions nul_variable = shell("true");
  nul_variable.env = {{"NAME", std::string("a\0b", 3)}};

  std::vector<SpawnErrorCase> cases;
  cases.push_back({"program not on PATH", std::move(missing_program),
                   "No such file or directory (os error 2)"});
  cases.push_back({"working folder missing", std::move(missing_folder),
                   "No such file or directory (os error 2)"});
  cases.push_back({"not executable", std::move(not_a_program), "Permission denied (os error 13)"});
  cases.push_back(
      {"nul in an argument", std::move(nul_argument), std::string(kNulByteInSpawnData)});
  cases.push_back({"nul in a variable", std::move(nul_variable), std::string(kNulByteInSpawnData)});

  // Warm up the spawner so its own descriptor is counted before.
  { auto warm_up = spawn_process(shell("true")); }
  const std::size_t descriptors_before = count_open_fds();
  ProcessGroupSet groups;
  for (SpawnErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The set is attached to every row, so a registration left behind by a failed start would show
    // up in the check below.
    row.options.process_groups = &groups;
    auto child = spawn_process(std::move(row.options));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), EngineError::Kind::Io);
    ASSERT_NE(child.error().io(), nullptr);
    EXPECT_EQ(child.error().io()->to_string(), row.text);
    EXPECT_TRUE(groups.groups().empty());
  }
  // Compared with the count taken after the warm-up, so only descriptors leaked by the failing
  // spawns count.
  EXPECT_EQ(count_open_fds(), descriptors_before);
  EXPECT_TRUE(child_pids().empty());
}

// An executable without the supervisor beside it starts nothing, and says
// where the supervisor was looked for. The test runs a copy of this test
// program from a folder of its own, which spawns and prints what it got.
TEST(ProcessTest, WithoutItsSupervisorBesideTheExecutableNothingStarts) {
  // When the variable is set, this process is the copy. It tries one spawn and prints the error's
  // text in brackets, then returns so its own run passes.
  constexpr const char* kAloneVariable = "VELMORAN_PROCESS_TEST_ALONE";
  if (std::getenv(kAloneVariable) != nullptr) {
    auto child = spawn_process(shell("true"));
    const IoError* error = child ? nullptr : child.error().io();
    std::printf("[%s]\n", error != nullptr ? error->to_string().c_str() : "no Io error");
    return;
  }
  const TempDir folder;
  // /proc/self/exe is this test binary; copying it into an empty folder leaves no supervisor
  // beside it.
  const std::filesystem::path copy = folder / "process_test_alone";
  std::filesystem::copy_file("/proc/self/exe", copy);
  SpawnOptions options;
  options.program = copy.string();
  // The filter makes the copy run only this test, and the variable below sends it down the
  // reporting branch.
  options.args = {
      "--gtest_filter=ProcessTest.WithoutItsSupervisorBesideTheExecutableNothingStarts"};
  options.env = {{kAloneVariable, "1"}};
  auto run = spawn_process(std::move(options));
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  const Finished finished = finish(*run);
  // The message names the path where the supervisor was looked for, folder / kSupervisorProgram.
  // The copy's stdout also holds gtest's own output, so the check searches for the text instead of
  // comparing the whole stream.
  const std::string expected =
      "[" + fill_placeholders(kSupervisorMissingText, {(folder / kSupervisorProgram).string()}) +
      "]";
  EXPECT_NE(finished.out.bytes.find(expected), std::string::npos) << finished.out.bytes;
  EXPECT_EQ(finished.exit, ExitStatus::exited(0));
}

TEST(ProcessTest, ChildSeesNoDescriptorOfOursEvenWithoutCloseOnExec) {
  // A descriptor opened the careless way, as a library might.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 clears close-on-exec on the new descriptor, so descriptor 100 would survive an exec
  // unless the spawner closes it.
  const int careless = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(careless, 100);
  SpawnOptions options;
  options.program = "ls";
  options.args = {"/proc/self/fd"};
  options.stdin_mode = StdioMode::Pipe;
  auto child = spawn_process(std::move(options));
  ::close(careless);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  // Its three streams and the descriptor ls opens to list the folder.
  EXPECT_EQ(finish(*child).out.bytes, "0\n1\n2\n3\n");
}

TEST(ProcessTest, IgnoredSignalsAreDefaultAgainInTheChild) {
  // The engine ignores SIGPIPE; a child must still die of a broken pipe.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  SpawnOptions options;
  options.program = "head";
  options.args = {"-c", "1000000", "/dev/zero"};
  auto child = spawn_process(std::move(options));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();

  // Capture stops after 100 bytes and closes stdout, as the cap test's stdout_fd check shows.
  // head's next write then raises SIGPIPE, which must kill it.
  const Finished finished = finish(*child, CaptureLimits{.max_bytes = 100, .chunk_size = 8192});
  EXPECT_EQ(finished.out.bytes, std::string(100, '\0'));
  EXPECT_TRUE(finished.out.truncated);
  EXPECT_EQ(finished.exit, ExitStatus::killed_by(SIGPIPE));
}

// Rows with {} use the default limits, whose cap these rows show is 65536 bytes. A stream that
// reaches the cap exactly is marked truncated even if nothing more was sent.
TEST(ProcessTest, CaptureKeepsOnlyWhatFitsAndMarksAFullStream) {
  struct CapCase {
    const char* name;
    std::string command;
    CaptureLimits limits;
    std::size_t kept;
    bool truncated;
  };
  const CapCase cases[] = {
      {"one byte under", "head -c 65535 /dev/zero", {}, 65535, false},
      {"exactly full", "head -c 65536 /dev/zero", {}, 65536, true},
      {"over", "head -c 200000 /dev/zero", {}, 65536, true},
      {"small chunks, partial last",
       "head -c 30 /dev/zero",
       {.max_bytes = 25, .chunk_size = 10},
       25,
       true},
  };
  for (const CapCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto child = spawn_process(shell(row.command));
    ASSERT_TRUE(child.has_value());
    const Finished finished = finish(*child, row.limits);
    EXPECT_EQ(finished.out.bytes.size(), row.kept);
    EXPECT_EQ(finished.out.truncated, row.truncated);
    // Capture closes the stdout descriptor in every row, whether it stopped at EOF or at the cap.
    EXPECT_EQ(child->stdout_fd(), -1);
  }
}

TEST(ProcessTest, CaptureStopsAtTheDeadlineOrCancellationKeepingWhatArrived) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    // exec sleep keeps both pipes open, so capture can never see EOF and only the stop condition
    // ends it.
    auto child = spawn_process(shell("printf early; printf late >&2; exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    const CancellationToken token;
    CapturedStream out;
    CapturedStream err;
    // Wait for both early pieces first, so that the stop is what ends it.
    ASSERT_TRUE(eventually([&] {
      // capture_output appends to out and err across calls, so repeated 20 ms attempts gather the
      // pieces until both have arrived.
      auto partial = capture_output(*child, out, err, {}, token,
                                    deadline_after(std::chrono::milliseconds(20)));
      return partial && out.bytes == "early" && err.bytes == "late";
    }));
    SteadyTime deadline = deadline_after(kHangLimit);
    if (cancel) {
      // The token is cancelled before the call while the deadline stays 30 seconds away, so the
      // Cancelled result must come from the token.
      token.cancel();
    } else {
      deadline = deadline_after(std::chrono::milliseconds(50));
    }
    auto read = capture_output(*child, out, err, {}, token, deadline);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, cancel ? WaitStatus::Cancelled : WaitStatus::TimedOut);
    EXPECT_EQ(out.bytes, "early");
    EXPECT_EQ(err.bytes, "late");
    // Stopping a capture leaves the child running; ending it is left to the handle.
    EXPECT_TRUE(is_running(child->pid()));
  }
}

TEST(ProcessTest, TryWaitAndBoundedWaitsLeaveARunningChildAlone) {
  auto child = spawn_process(shell("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  // try_wait gives nullopt while the child still runs.
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(*running, std::nullopt);

  const CancellationToken token;
  auto timed_out = child->wait(token, deadline_after(std::chrono::milliseconds(30)));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->status(), WaitStatus::TimedOut);

  // A wait with an already cancelled token returns Cancelled and leaves the child unreaped.
  token.cancel();
  auto cancelled = child->wait(token);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->status(), WaitStatus::Cancelled);
  EXPECT_TRUE(is_running(child->pid()));
  EXPECT_FALSE(child->is_reaped());

  // kill_and_wait sends SIGKILL and reaps. The status is then kept, so exit_status and later
  // try_wait calls return it without waiting again.
  auto killed = child->kill_and_wait(kHangLimit);
  ASSERT_TRUE(killed.has_value());
  ASSERT_EQ(killed->status(), WaitStatus::Ready);
  EXPECT_EQ(killed->value(), ExitStatus::killed_by(SIGKILL));
  EXPECT_EQ(child->exit_status(), ExitStatus::killed_by(SIGKILL));
  // Reaped once; later looks give the same answer.
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, ExitStatus::killed_by(SIGKILL));
  EXPECT_TRUE(child_pids().empty());
}

TEST(ProcessTest, DroppingTheHandleKillsTheWholeGroupAndReaps) {
  pid_t shell_pid = 0;
  pid_t background_pid = 0;
  ProcessGroupSet groups;
  {
    // The shell prints the background sleeper's pid and then waits for it, so the sleeper stays in
    // the shell's group until the group is killed.
    SpawnOptions options = shell("sleep 30 & echo $!; wait");
    options.process_groups = &groups;
    auto child = spawn_process(std::move(options));
    ASSERT_TRUE(child.has_value());
    shell_pid = child->pid();
    background_pid = static_cast<pid_t>(std::stol(read_line(child->stdout_fd())));
    EXPECT_EQ(::getpgid(background_pid), shell_pid);
    EXPECT_EQ(groups.groups(), std::vector<pid_t>{shell_pid});
  }
  // Dropping the handle at the end of the scope removes the group id from the set.
  EXPECT_TRUE(groups.groups().empty());
  // The shell was ours and is reaped by now; the background sleeper belonged
  // to the shell and dies of the group's SIGKILL.
  EXPECT_FALSE(testing::read_process_stat(shell_pid).has_value());
  EXPECT_TRUE(child_pids().empty());
  // The sleeper is not our child, so its death is polled for instead of being reaped.
  EXPECT_TRUE(eventually([&] { return !is_running(background_pid); }));
  EXPECT_FALSE(group_has_running_member(shell_pid));
}

TEST(ProcessTest, MovedHandlesKeepOwnershipAndAssignmentReleasesTheOldChild) {
  auto first = spawn_process(shell("exec sleep 30"));
  auto second = spawn_process(shell("exec sleep 30"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  const pid_t first_pid = first->pid();
  const pid_t second_pid = second->pid();

  // Move construction carries the pid over, and the moved-from handle does not kill the child.
  ChildProcess moved(std::move(*first));
  EXPECT_EQ(moved.pid(), first_pid);
  EXPECT_TRUE(is_running(first_pid));

  // Move assignment ends the handle's previous child. A reaped child has no /proc stat, while a
  // zombie still has one, so the missing stat shows it was both killed and reaped.
  moved = std::move(*second);
  EXPECT_EQ(moved.pid(), second_pid);
  EXPECT_FALSE(testing::read_process_stat(first_pid).has_value());
  EXPECT_TRUE(is_running(second_pid));
}

TEST(ProcessTest, GroupSetTracksLiveGroupsAndKillsThemAll) {
  ProcessGroupSet groups;
  std::vector<ChildProcess> children;
  for (int index = 0; index < 3; ++index) {
    SpawnOptions options = shell("exec sleep 30");
    options.process_groups = &groups;
    auto child = spawn_process(std::move(options));
    ASSERT_TRUE(child.has_value());
    children.push_back(std::move(*child));
  }
  std::vector<pid_t> expected;
  for (const ChildProcess& child : children)
    expected.push_back(child.pid());
  std::sort(expected.begin(), expected.end());
  // groups() lists ids in ascending order, which is why the expected ids are sorted.
  EXPECT_EQ(groups.groups(), expected);

  groups.kill_all();
  // Killing leaves the set as it was; each id leaves when its child is reaped.
  EXPECT_EQ(groups.groups(), expected);
  for (ChildProcess& child : children) {
    auto waited = child.wait(CancellationToken(), deadline_after(kHangLimit));
    ASSERT_TRUE(waited.has_value());
    ASSERT_EQ(waited->status(), WaitStatus::Ready);
    EXPECT_EQ(waited->value(), ExitStatus::killed_by(SIGKILL));
  }
  EXPECT_TRUE(groups.groups().empty());
}

TEST(ProcessTest, GuardsReleaseWithoutKillingOrKillOnDrop) {
  ProcessGroupSet groups;
  {
    // Ids of 0 or below give an unarmed guard and add nothing to the set.
    ProcessGroupGuard nothing = groups.register_group(0);
    EXPECT_FALSE(nothing.is_armed());
    ProcessGroupGuard negative = groups.register_group(-5);
    EXPECT_FALSE(negative.is_armed());
  }
  EXPECT_TRUE(groups.groups().empty());

  // This child is spawned without the set, so the set holds only what register_group adds below.
  auto child = spawn_process(shell("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  const pid_t group = child->pid();
  {
    ProcessGroupGuard guard = groups.register_group(group);
    EXPECT_TRUE(guard.is_armed());
    EXPECT_EQ(guard.group(), group);
    // Moving a guard disarms the source. release() then drops the id from the set without
    // signalling, so the group keeps running.
    ProcessGroupGuard moved = std::move(guard);
    EXPECT_FALSE(guard.is_armed());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    moved.release();
    EXPECT_FALSE(moved.is_armed());
    EXPECT_TRUE(groups.groups().empty());
  }
  EXPECT_TRUE(is_running(group));

  { ProcessGroupGuard dropped = groups.register_group(group); }
  EXPECT_TRUE(groups.groups().empty());
  auto waited = child->wait(CancellationToken(), deadline_after(kHangLimit));
  ASSERT_TRUE(waited.has_value());
  ASSERT_EQ(waited->status(), WaitStatus::Ready);
  EXPECT_EQ(waited->value(), ExitStatus::killed_by(SIGKILL));
}

// A shell that starts one sleeper in its group, one in a session of its own
// and one in a session of its own left behind by a subshell (a double fork),
// prints their ids and its own, one a line, and sleeps on.
constexpr const char* kEscapingShell =
    "sleep 30 & echo $!; setsid sleep 30 & echo $!; (setsid sleep 30 & echo $!); echo $$;"
    " exec sleep 30";
// Three sleeper pids, then the shell's own. exec keeps the shell's pid as the child's, and indices
// 1 and 2 are the two setsid sleepers.
constexpr int kEscapingShellIds = 4;

// Reads `count` lines as pids; std::stol throws on a line that is not a number, such as the empty
// one read at EOF.
std::vector<pid_t> read_ids(int fd, int count) {
  std::vector<pid_t> ids;
  for (int index = 0; index < count; ++index)
    ids.push_back(static_cast<pid_t>(std::stol(read_line(fd))));
  return ids;
}

TEST(ProcessTest, KillingAChildEndsWhatLeftItsGroupToo) {
  enum class Ending { KillAndWait, Drop };
  for (const Ending ending : {Ending::KillAndWait, Ending::Drop}) {
    SCOPED_TRACE(ending == Ending::Drop ? "dropped" : "killed and waited for");
    std::vector<pid_t> started;
    {
      auto child = spawn_process(shell(kEscapingShell));
      ASSERT_TRUE(child.has_value()) << child.error().to_string();
      started = read_ids(child->stdout_fd(), kEscapingShellIds);
      // `$$` in `sh -c` is the spawned process itself, so the last id is the child's pid.
      EXPECT_EQ(started.back(), child->pid());
      // The two setsid sleepers have left the group (and its session) once
      // they lead sessions of their own.
      for (std::size_t index = 1; index <= 2; ++index) {
        const pid_t sleeper = started[index];
        // setsid runs after the shell has forked, so leading a new session is polled for.
        EXPECT_TRUE(eventually([&] { return ::getsid(sleeper) == sleeper; })) << index;
        EXPECT_NE(::getpgid(sleeper), child->pid()) << index;
      }
      // In the Drop case, the handle's destructor at the end of the scope does the ending instead.
      if (ending == Ending::KillAndWait) {
        auto killed = child->kill_and_wait(kHangLimit);
        ASSERT_TRUE(killed.has_value());
        ASSERT_EQ(killed->status(), WaitStatus::Ready);
        EXPECT_EQ(killed->value(), ExitStatus::killed_by(SIGKILL));
      }
    }
    // Ready, or the handle's end, comes only once the supervisor has killed
    // them all.
    for (const pid_t pid : started)
      EXPECT_FALSE(is_running(pid)) << pid;
    EXPECT_TRUE(child_pids().empty());
  }
}

TEST(ProcessTest, BackgroundJobsOutliveTheShellUnderItsSupervisor) {
  ProcessGroupSet groups;
  // The sleepers' streams go to /dev/null so they do not keep the stdout pipe open; otherwise
  // finish would see no EOF until they ended. `$PPID` is the shell's parent, the supervisor.
  SpawnOptions options = shell(
      "sleep 30 >/dev/null 2>&1 & echo $!; (setsid sleep 30 >/dev/null 2>&1 & echo $!);"
      " echo $PPID");
  options.process_groups = &groups;
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  const Finished finished = finish(*child);
  ASSERT_EQ(finished.exit, ExitStatus::exited(0));
  std::istringstream lines(finished.out.bytes);
  pid_t background = 0;
  pid_t escaped = 0;
  pid_t supervisor = 0;
  lines >> background >> escaped >> supervisor;
  ASSERT_TRUE(lines) << finished.out.bytes;

  // The shell is gone and its id forgotten; what it started runs on, below
  // its supervisor (to die with us), not below init.
  EXPECT_TRUE(groups.groups().empty());
  // The process-wide set from started_process_groups() must have forgotten the reaped shell's id
  // as well.
  const std::vector<pid_t> started = started_process_groups().groups();
  EXPECT_EQ(std::count(started.begin(), started.end(), child->pid()), 0);
  for (const pid_t pid : {background, escaped}) {
    EXPECT_TRUE(is_running(pid)) << pid;
    const auto stat = testing::read_process_stat(pid);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parent, supervisor);
  }
  // The supervisor stays our only child while the orphaned jobs run below it.
  EXPECT_EQ(child_pids(), std::vector<pid_t>{supervisor});

  // Once they end, the supervisor ends and is reaped.
  for (const pid_t pid : {background, escaped})
    ::kill(pid, SIGKILL);
  // With its adopted jobs gone, the supervisor exits and is reaped, which is polled for.
  EXPECT_TRUE(eventually([] { return child_pids().empty(); }));
}

TEST(ProcessTest, ASupervisorKilledFromOutsideTakesItsChildAlong) {
  ProcessGroupSet groups;
  SpawnOptions options = shell("exec sleep 30");
  options.process_groups = &groups;
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  const pid_t supervisor = supervisor_of(*child);
  ASSERT_GT(supervisor, 0);
  // Killing the supervisor from outside must end the wait with the child killed by SIGKILL and its
  // group id dropped from the set.
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  auto waited = child->wait(CancellationToken(), deadline_after(kHangLimit));
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  ASSERT_EQ(waited->status(), WaitStatus::Ready);
  EXPECT_EQ(waited->value(), ExitStatus::killed_by(SIGKILL));
  EXPECT_TRUE(groups.groups().empty());
  EXPECT_TRUE(eventually([&] { return !is_running(child->pid()); }));
  EXPECT_TRUE(child_pids().empty());
}

// The parent process is SIGKILLed without releasing anything; everything its
// child started must die anyway, what left the child's group included. The
// test process forks a reaper that adopts orphans (PR_SET_CHILD_SUBREAPER),
// the reaper forks the doomed parent, which spawns the shell, passes on the
// ids it printed and kills itself; the reaper then waits until none of them
// runs (reaping what comes to it) and reports through its exit code.
TEST(ProcessTest, EverythingAChildStartedDiesWhenItsParentIsKilled) {
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::alarm(30);  // a hang must not outlive the test
    // As a subreaper, this process adopts the orphans that would otherwise go to init, so it can
    // reap them and watch them end.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(10);
    std::array<int, 2> report{};
    if (::pipe(report.data()) != 0) ::_exit(11);
    const pid_t doomed = ::fork();
    if (doomed < 0) ::_exit(12);
    if (doomed == 0) {
      auto child = spawn_process(shell(kEscapingShell));
      if (!child) ::_exit(13);
      const std::vector<pid_t> ids = read_ids(child->stdout_fd(), kEscapingShellIds);
      const auto bytes = static_cast<ssize_t>(ids.size() * sizeof(pid_t));
      // The pids are written as raw pid_t values; the reaper reads exactly that many bytes back.
      if (::write(report[1], ids.data(), static_cast<std::size_t>(bytes)) != bytes) ::_exit(14);
      ::kill(::getpid(), SIGKILL);  // no destructor runs, no handler either
    }
    ::close(report[1]);
    std::array<pid_t, kEscapingShellIds> ids{};
    if (::read(report[0], ids.data(), sizeof ids) != static_cast<ssize_t>(sizeof ids)) ::_exit(15);
    int status = 0;
    if (::waitpid(doomed, &status, 0) != doomed) ::_exit(16);
    // The doomed process must have died of its own SIGKILL, not through some other exit.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) ::_exit(17);
    // Whatever comes here is reaped; a process still running after that is
    // one that escaped, and the alarm ends the wait.
    while (std::any_of(ids.begin(), ids.end(), [](pid_t pid) { return is_running(pid); })) {
      // Reaps every finished process that came here, so ended ones do not stay as zombies.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      ::usleep(5000);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  // If something lived on, the 30-second alarm killed the reaper, so it did not exit normally.
  ASSERT_TRUE(WIFEXITED(status)) << "the reaper was killed: something the child started lived on";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10..17: setup failed";
}

TEST(ProcessTest, ManyChildrenOfEveryEndingLeaveNoZombieAndNoDescriptor) {
  { auto warm_up = spawn_process(shell("true")); }
  const std::size_t descriptors_before = count_open_fds();
  ProcessGroupSet groups;
  // Forty rounds cycle through four endings, and stdin alternates between a pipe and the null
  // device, so each ending is tried with both kinds of stdin.
  for (int round = 0; round < 40; ++round) {
    SpawnOptions options = shell(round % 4 == 0 ? "exec sleep 30" : "echo $$; exit 1");
    options.process_groups = &groups;
    options.stdin_mode = round % 2 == 0 ? StdioMode::Pipe : StdioMode::Null;
    auto child = spawn_process(std::move(options));
    ASSERT_TRUE(child.has_value());
    switch (round % 4) {
      case 0:  // dropped while running
        break;
      case 1:  // read and reaped
        EXPECT_EQ(finish(*child).exit, ExitStatus::exited(1));
        break;
      case 2: {  // killed and reaped
        auto killed = child->kill_and_wait(kHangLimit);
        ASSERT_TRUE(killed.has_value());
        EXPECT_EQ(killed->status(), WaitStatus::Ready);
        break;
      }
      // The child becomes a zombie ('Z' in its /proc stat) and is reaped only when the handle is
      // dropped at the end of the round.
      case 3:  // exited on its own, never waited for
        ASSERT_TRUE(eventually([&] {
          const auto stat = testing::read_process_stat(child->pid());
          return stat && stat->state == 'Z';
        }));
        break;
    }
  }
  EXPECT_TRUE(groups.groups().empty());
  EXPECT_TRUE(child_pids().empty());
  // Every pipe from the forty spawns must be closed again, back to the count after the warm-up.
  EXPECT_EQ(count_open_fds(), descriptors_before);
}

}  // namespace
}  // namespace velmoran
