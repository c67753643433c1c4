// Child processes: started from one long-lived spawner thread, each in a
// process group of its own, never outliving the engine, and neither does
// anything they start.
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
// How children end with the engine. Every child runs under a supervisor of
// its own, the small program velmoran-supervisor (kSupervisorProgram), which
// the engine starts and which starts the child:
//
//   engine ── velmoran-supervisor ── child (own group) ── its descendants
//
// The kernel alone cannot do this: a child can ask for SIGKILL on its
// parent's death (PR_SET_PDEATHSIG), but the processes *it* starts are
// orphaned and handed to init, and a descendant that double-forks or calls
// setsid leaves the child's process group too, so neither a group kill nor an
// exit handler reaches it, and a SIGKILLed engine runs no handler at all. The
// supervisor is a child subreaper (PR_SET_CHILD_SUBREAPER): whatever the
// child leaves behind is re-parented to it, so every descendant stays below
// it. It holds one end of a socket whose other end only the engine holds;
// when the engine ends in any way the socket closes (and the supervisor's
// parent-death signal fires), and the supervisor kills the child's group and
// then every descendant it finds below itself, until none runs.
//
// Why a separate program rather than a watchdog forked from the engine:
// forking without exec from a multi-threaded process may only make system
// calls (another thread may hold the allocator's lock), while the supervisor
// needs to read /proc and keep lists; and a program works the same for every
// executable that links the engine (velmoran, the desktop app, the tests).
// The spawner finds it beside the running executable (/proc/self/exe), where
// the build puts every executable; without it nothing can be started.
//
// Kills go to the child, never to the supervisor: `ChildProcess::kill` (and
// so a time-out or a dropped handle) sends SIGKILL to the child's group
// directly and then asks the supervisor to kill what left the group; a
// `ProcessGroupSet` kills the groups alone, and what left them dies when the
// engine ends. Killing the supervisor instead would orphan the descendants to
// init, the very escape it exists to prevent. The supervisor keeps the dead
// child unreaped until the engine has let go of its id, so a group id the
// engine still holds never names a stranger's group.
//
// Why one spawner thread: PR_SET_PDEATHSIG fires when the *thread* that
// forked the process ends. Forking from short-lived worker threads would kill
// supervisors whenever a worker retires, so every fork happens on one thread
// that lives as long as the process.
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
// Its parent is its supervisor, not the engine; the supervisor is the
// engine's child.
//
// A child that exits on its own leaves what it started running (a shell's
// background job) as long as the engine runs; its supervisor stays with them
// and kills them when the engine ends.
//
// Threading: `spawn_process` may be called from any thread at once; the forks
// are served one at a time by the spawner thread, the rest of the start runs
// on the calling thread. A `ChildProcess` is owned by one thread at a time;
// its pipe ends can be taken out and used elsewhere. `ProcessGroupSet` may be
// used from any thread.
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

// The supervisor program's file name, looked for in the folder of the running
// executable.
inline constexpr std::string_view kSupervisorProgram = "velmoran-supervisor";
// The error when it is not there (`Io`, kind no_such_file_or_directory); the
// placeholder is the path looked at.
inline constexpr std::string_view kSupervisorMissingText =
    "cannot start a child process: its supervisor {} is missing";

// --- Process groups ---------------------------------------------------------

class ProcessGroupGuard;

// A set of live process-group ids that can all be killed at once: every
// group a subsystem started and has not finished with. The command tool keeps
// one for the whole process, the MCP servers another, and every child is also
// in `started_process_groups()`, which the process kills when it ends
// (velmoran/base/termination.h).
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
// group; destroying the handle before that kills the whole group and, through
// the child's supervisor, everything else the child started, then collects
// the child's end (waiting up to a second; a child that takes longer to die,
// say one stuck in the kernel, is left to the spawner thread), so no zombie
// and no process the child started outlives the handle. Pipe ends still held
// are closed.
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

  // Collects the child's exit if its supervisor has reported it; nothing
  // while the child runs. The group leaves its sets before the supervisor may
  // reap the child. When the child left nothing running, the supervisor is
  // then reaped too (waiting the moment it takes to end); otherwise it stays
  // with what runs and the spawner thread reaps it once that has ended.
  // Errors: `Io` when the report can't be read.
  Result<std::optional<ExitStatus>> try_wait();

  // Blocks until the child exits (then reaps it, as `try_wait`), `token` is
  // cancelled (Cancelled) or `deadline` passes (TimedOut); a cancelled token
  // wins a tie. The child keeps running after Cancelled and TimedOut. Errors:
  // `Io` from poll or the wait, or when the token's eventfd can't be made.
  Result<Received<ExitStatus>> wait(const CancellationToken& token,
                                    SteadyTime deadline = SteadyTime::max());

  // Sends SIGKILL to the child's process group and to the child itself,
  // then has the supervisor kill every other process the child started (those
  // that left the group included), ignoring failures. Does nothing once the
  // child is reaped (its id may then name somebody else's group).
  void kill();

  // `kill()`, then waits up to `grace` for the child and everything it
  // started to be gone and reaps it. TimedOut when that had not happened by
  // then. Errors as `try_wait`.
  Result<Received<ExitStatus>> kill_and_wait(SteadyDuration grace);

 private:
  friend class detail::Spawner;

  // The supervisor between the engine and the child; a moved-from one is
  // empty (pid 0).
  struct Supervisor {
    Supervisor() = default;
    Supervisor(pid_t id, UniqueFd id_fd, UniqueFd control_end)
        : pid(id), pidfd(std::move(id_fd)), control(std::move(control_end)) {}
    Supervisor(Supervisor&& other) noexcept
        : pid(std::exchange(other.pid, 0)),
          pidfd(std::move(other.pidfd)),
          control(std::move(other.control)) {}
    Supervisor& operator=(Supervisor&& other) noexcept {
      pid = std::exchange(other.pid, 0);
      pidfd = std::move(other.pidfd);
      control = std::move(other.control);
      return *this;
    }

    pid_t pid = 0;
    UniqueFd pidfd;
    UniqueFd control;  // the engine's end of its control socket
  };

  ChildProcess() = default;
  // Takes the child's ending from its supervisor: lets go of the group id and
  // reaps the supervisor, or hands it to the spawner thread when it stays
  // with processes that still run.
  void finish(ExitStatus status);
  // Leaves both group sets, after killing the group when `kill_group`.
  void leave_group_sets(bool kill_group);
  // Hands the supervisor to the spawner thread, to be reaped once it ends.
  void hand_over_supervisor();
  // Kills and reaps an unreaped child (or hands it to the spawner thread) and
  // closes everything; leaves the handle empty.
  void release();

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  ProcessGroupGuard guard_;          // in the caller's set, if any
  ProcessGroupGuard started_guard_;  // in started_process_groups()
  Supervisor supervisor_;            // empty once the child's end is collected
  std::optional<ExitStatus> exit_;
};

// Starts a child under its supervisor as described at the top of this file
// and returns once the child runs the program (its exec succeeded). Blocks for
// the supervisor's fork and exec, which the spawner thread performs (after any
// spawns queued before it), then for the child's start.
// Errors: `Io` with the system's error when a pipe, socket, the null device, a
// fork, the working folder (a missing `cwd`: "No such file or directory (os
// error 2)"), the exec (program not found) or a pidfd fails;
// kSupervisorMissingText when the supervisor program is not beside the
// running executable; kNulByteInSpawnData when a text holds a NUL byte; `Io`
// when the spawner thread can't be started. Nothing is left running or
// registered on failure.
Result<ChildProcess> spawn_process(SpawnOptions options);

// The groups of every child started by `spawn_process` and not yet reaped,
// whatever set its caller chose: what the process kills when it ends. Lives
// (and is never destroyed) for the whole process.
ProcessGroupSet& started_process_groups();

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
