// Child processes: started from one long-lived spawner thread, each in a
// process group of its own, never outliving the engine.
//
//   SpawnOptions options;
//   options.program = "sh";
//   options.args = {"-c", command};
//   options.cwd = session_folder;
//   options.stdout_mode = StdioMode::Pipe;
//   options.stderr_mode = StdioMode::Pipe;
//   options.process_groups = &my_groups;
//   ChildProcess child = VELMORAN_TRY(spawn_process(std::move(options)));
//   CapturedStream out, err;
//   auto read = VELMORAN_TRY(capture_output(child, out, err, {}, token, deadline));
//   if (read == WaitStatus::Ready) auto exit = VELMORAN_TRY(child.wait(token, deadline));
//
// Why one spawner thread: the child asks the kernel for SIGKILL when its
// parent goes away (PR_SET_PDEATHSIG), and "parent" there means the thread
// that forked it. Forking from short-lived worker threads would kill children
// whenever a worker retires, so every fork happens on one thread that lives as
// long as the process. A child's process dies with the engine even when the
// engine is killed outright; its own children (a shell's background jobs) are
// reached through the process group, which `ChildProcess` kills on release and
// a `ProcessGroupSet` kills at exit.
//
// What a child gets:
// - argv: `program` followed by `args`, exactly; no shell unless the caller
//   runs one ("sh", "-c", text). A program without "/" is looked up on PATH
//   (the child's PATH when `env` sets one, else ours).
// - the environment: ours, with `env` added or replacing same-named entries;
// - standard input, output and error: each the null device, a pipe to us, or
//   ours (`StdioMode`);
// - no other descriptor of ours: everything from 3 up is closed on exec, even
//   a descriptor some library opened without O_CLOEXEC;
// - a new process group whose id is the child's process id;
// - default signal dispositions and an empty signal mask.
//
// Threading: `spawn_process` may be called from any thread at once; the calls
// are served one at a time by the spawner thread. A `ChildProcess` is owned by
// one thread at a time; its pipe ends can be taken out and used elsewhere.
// `ProcessGroupSet` may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/base/wait_status.h"

namespace velmoran {

namespace detail {
class Spawner;
}  // namespace detail

// The error of a program, argument, variable or folder holding a NUL byte,
// which no exec can pass on (`Io`, kind invalid_argument).
inline constexpr std::string_view kNulByteInSpawnData = "nul byte found in provided data";

// --- Process groups ---------------------------------------------------------

class ProcessGroupGuard;

// A set of live process-group ids that can all be killed at once: every
// group a subsystem started and has not finished with. The command tool keeps
// one for the whole process, the MCP servers another; the application kills
// both when it exits.
//
// Threading: any member from any thread; one mutex guards the set and nothing
// else happens while it is held.
class ProcessGroupSet {
 public:
  ProcessGroupSet() = default;
  ProcessGroupSet(const ProcessGroupSet&) = delete;
  ProcessGroupSet& operator=(const ProcessGroupSet&) = delete;

  // Adds `group` and returns the armed guard for it. A group id that is not
  // positive names no group: nothing is added and the guard is disarmed.
  ProcessGroupGuard register_group(pid_t group);

  // Sends SIGKILL to every group in the set, in ascending order, ignoring
  // failures (a group already gone). The set is left unchanged. Never blocks
  // beyond the set's mutex.
  void kill_all() const;

  // The ids in the set, ascending.
  std::vector<pid_t> groups() const;

 private:
  friend class ProcessGroupGuard;
  void remove(pid_t group);

  mutable std::mutex mutex_;
  std::set<pid_t> groups_;
};

// One group's entry in a `ProcessGroupSet`. Destroying an armed guard kills
// the group (SIGKILL, errors ignored) and removes it, so a holder that leaves
// early leaves nothing running; `release()` removes it without killing.
//
// Threading: owned by one thread at a time; movable, not copyable.
class [[nodiscard]] ProcessGroupGuard {
 public:
  // A disarmed guard.
  ProcessGroupGuard() = default;
  ProcessGroupGuard(ProcessGroupGuard&& other) noexcept;
  ProcessGroupGuard& operator=(ProcessGroupGuard&& other) noexcept;
  ProcessGroupGuard(const ProcessGroupGuard&) = delete;
  ProcessGroupGuard& operator=(const ProcessGroupGuard&) = delete;
  ~ProcessGroupGuard() { kill_and_release(); }

  bool is_armed() const { return set_ != nullptr; }
  // The group id; 0 when disarmed.
  pid_t group() const { return group_; }

  // Disarms the guard and removes the group from its set; nothing is killed.
  // Does nothing on a disarmed guard.
  void release();

  // Sends SIGKILL to the group (errors ignored), then releases. Does nothing
  // on a disarmed guard.
  void kill_and_release();

 private:
  friend class ProcessGroupSet;
  ProcessGroupGuard(ProcessGroupSet* set, pid_t group) : set_(set), group_(group) {}

  ProcessGroupSet* set_ = nullptr;  // not owned; outlives the guard
  pid_t group_ = 0;
};

// --- Spawning ---------------------------------------------------------------

// Where one of the child's standard streams goes.
enum class StdioMode : std::uint8_t {
  Null,     // the null device
  Pipe,     // a pipe whose other end `ChildProcess` holds
  Inherit,  // the engine's own stream
};

struct SpawnOptions {
  // The program: a path when it holds a "/" (relative to `cwd`), else a name
  // looked up on PATH. Also the child's argv[0].
  std::string program;
  // The arguments after argv[0], passed unchanged.
  std::vector<std::string> args;
  // The child's working folder; ours when absent.
  std::optional<std::filesystem::path> cwd;
  // Variables set in the child on top of our environment, in order (a later
  // entry of the same name wins).
  std::vector<std::pair<std::string, std::string>> env;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Null;
  // When set, the child's group is registered there once the child runs and
  // leaves it when the child is reaped or killed on release. Not owned; must
  // outlive the `ChildProcess`.
  ProcessGroupSet* process_groups = nullptr;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0); }
  static ExitStatus killed_by(int signal) { return ExitStatus(0, signal); }

  // Exited normally with code 0.
  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code, when the child exited normally.
  std::optional<int> code() const {
    return signal_ == 0 ? std::optional<int>(code_) : std::nullopt;
  }
  // The signal that ended the child, when one did.
  std::optional<int> signal() const {
    return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt;
  }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
  int code_ = 0;
  int signal_ = 0;
};

// A started child. Until it is reaped it is the leader of its own process
// group; destroying the handle before that sends SIGKILL to the whole group,
// then reaps the child (waiting up to a second; a child that takes longer to
// die, say one stuck in the kernel, is reaped later by the spawner thread), so
// no zombie and no process of the group outlives the handle. Pipe ends still
// held are closed.
//
// Threading: owned by one thread at a time; movable, not copyable.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id, which is also its process-group id.
  pid_t pid() const { return pid_; }
  // A pidfd of the child (readable once it has exited), for callers that poll
  // several things at once. Owned by the handle; never close it.
  int pidfd() const { return pidfd_.get(); }

  // The engine's ends of the pipes (write end for stdin, read ends for the
  // others); -1 when the stream is not a pipe or the end was taken or closed.
  // All are blocking and close-on-exec.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  // Hands a pipe end over to the caller; the handle no longer holds it.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Closes a pipe end now (the child sees end of input, or a broken pipe on
  // its next write).
  void close_stdin() { stdin_.reset(); }
  void close_stdout() { stdout_.reset(); }
  void close_stderr() { stderr_.reset(); }

  // True once the child's exit has been collected.
  bool is_reaped() const { return exit_.has_value(); }
  // How the child ended, once reaped.
  const std::optional<ExitStatus>& exit_status() const { return exit_; }

  // Reaps the child if it has exited, without blocking; nothing while it
  // runs. The group leaves its set just before the child is reaped. Errors:
  // `Io` from the wait (the child was reaped by someone else).
  Result<std::optional<ExitStatus>> try_wait();

  // Blocks until the child exits (then reaps it, as `try_wait`), `token` is
  // cancelled (Cancelled) or `deadline` passes (TimedOut); a cancelled token
  // wins a tie. The child keeps running after Cancelled and TimedOut. Errors:
  // `Io` from poll or the wait, or when the token's eventfd can't be made.
  Result<Received<ExitStatus>> wait(const CancellationToken& token,
                                    SteadyTime deadline = SteadyTime::max());

  // Sends SIGKILL to the child's process group and to the child itself,
  // ignoring failures. Does nothing once the child is reaped (its id may then
  // name somebody else's group).
  void kill();

  // `kill()`, then waits up to `grace` for the child to exit and reaps it.
  // TimedOut when it had not exited by then. Errors as `try_wait`.
  Result<Received<ExitStatus>> kill_and_wait(SteadyDuration grace);

 private:
  friend class detail::Spawner;
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd stdin_end, UniqueFd stdout_end,
               UniqueFd stderr_end, ProcessGroupGuard guard);
  // Kills and reaps an unreaped child (or hands it to the spawner thread) and
  // closes everything; leaves the handle empty.
  void release();

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  ProcessGroupGuard guard_;
  std::optional<ExitStatus> exit_;
};

// Starts a child as described at the top of this file and returns once it
// runs the program (its exec succeeded). Blocks for the fork and exec, which
// the spawner thread performs (after any spawns queued before it).
// Errors: `Io` with the system's error when a pipe, the null device, the fork,
// the working folder (a missing `cwd`: "No such file or directory (os error
// 2)"), the exec (program not found) or the pidfd fails; kNulByteInSpawnData
// when a text holds a NUL byte; `Io` when the spawner thread can't be started.
// Nothing is left running or registered on failure.
Result<ChildProcess> spawn_process(SpawnOptions options);

// --- Reading output ---------------------------------------------------------

// What was kept of one output stream.
struct CapturedStream {
  std::string bytes;
  // The stream reached the cap: nothing more was read and its pipe end was
  // closed (even when the child had nothing more to write).
  bool truncated = false;
};

struct CaptureLimits {
  // The most bytes kept per stream.
  std::size_t max_bytes = 65536;
  // The most bytes asked of one read; of a read, only what fits is kept.
  std::size_t chunk_size = 8192;
};

// Reads the child's stdout and stderr pipes at the same time into `out` and
// `err` until each has ended or is full; a stream that is not a pipe (or was
// taken) counts as ended. Each pipe end is closed when its stream is done.
// Returns Ready when both are done, Cancelled when `token` is cancelled first
// (it wins a tie), TimedOut when `deadline` passes first; what was read so far
// stays in `out` and `err` in every case. Does not wait for the child.
// Errors: `Io` when poll or a read fails, or the token's eventfd can't be made.
Result<WaitStatus> capture_output(ChildProcess& child, CapturedStream& out, CapturedStream& err,
                                  const CaptureLimits& limits, const CancellationToken& token,
                                  SteadyTime deadline = SteadyTime::max());

}  // namespace velmoran
