#include "velmoran/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>

#include "base/supervisor_protocol.h"
#include "velmoran/base/fixed_text.h"

extern char** environ;  // NOLINT: the process environment, declared by POSIX

// Code that runs in the child before exec, possibly sharing our memory:
// sanitizer instrumentation there would write into our bookkeeping from a
// stack the sanitizer does not know.
#define VELMORAN_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

namespace velmoran {

namespace {

// How long a dropped handle waits for its killed child before the spawner
// thread takes over the reaping. SIGKILL ends a normal process within
// microseconds; only a process stuck in the kernel takes longer.
constexpr std::chrono::seconds kDropReapWait{1};

// The exit code of a supervisor whose setup or exec failed; the parent learns
// the reason through the error pipe, so the code itself is never reported.
constexpr int kChildSetupFailed = 127;

// The lowest descriptor the spawner's own ends may sit on: the supervisor's
// descriptors 0 to 3 are filled by dup3 from them, which must never
// overwrite one still to be copied.
constexpr int kFirstFreeFd = supervisor::kControlFd + 1;

// Where PATH is searched when neither the child's environment nor ours sets it.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// The milliseconds poll may sleep before `deadline`: -1 for no deadline,
// rounded up so that a wake-up is never early, capped at what poll takes.
int poll_timeout(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Moves a descriptor that landed on 0 to 3 (0 to 2 only when the process
// runs with a standard stream closed) to kFirstFreeFd or above, so that the
// child's dup3 onto 0..3 can never overwrite it.
Result<UniqueFd> above_reserved(UniqueFd fd) {
  if (fd.get() >= kFirstFreeFd) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFreeFd);
  if (moved < 0) return IoError::from_errno(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return IoError::from_errno(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto read_moved = VELMORAN_TRY(above_reserved(std::move(read_end)));
  auto write_moved = VELMORAN_TRY(above_reserved(std::move(write_end)));
  return Pipe{std::move(read_moved), std::move(write_moved)};
}

// The engine's and the supervisor's ends of a control socket.
struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
};

Result<SocketPair> make_control_socket() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return IoError::from_errno(errno);
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  auto ours_moved = VELMORAN_TRY(above_reserved(std::move(ours)));
  auto theirs_moved = VELMORAN_TRY(above_reserved(std::move(theirs)));
  return SocketPair{std::move(ours_moved), std::move(theirs_moved)};
}

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so the
// system call is made directly.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Tells a supervisor something without waiting; a supervisor that is gone
// is not an error (it has done all it can).
void send_order(int control, supervisor::Order order) {
  if (control < 0) return;
  [[maybe_unused]] const ssize_t sent =
      ::send(control, &order, sizeof order, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ExitStatus exit_status_of(const supervisor::Report& report) {
  if (report.value == CLD_EXITED) return ExitStatus::exited(report.status);
  return ExitStatus::killed_by(report.status);
}

// Waits up to `limit` for the process behind `pidfd` to exit.
bool exits_within(int pidfd, SteadyDuration limit) {
  const SteadyTime deadline = deadline_after(limit);
  for (;;) {
    pollfd exited{pidfd, POLLIN, 0};
    const int ready = ::poll(&exited, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// How a supervisor told `Done` answers: true when it ends, false when it
// stays with processes the child started (or says nothing in kDropReapWait,
// which only a supervisor stuck in the kernel does).
bool ends_after_done(int pidfd, int control) {
  const SteadyTime deadline = deadline_after(kDropReapWait);
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{pidfd, POLLIN, 0}, pollfd{control, POLLIN, 0}};
    const int ready = ::poll(watched.data(), watched.size(), poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (watched[0].revents != 0) return true;
    supervisor::Report report;
    const ssize_t got = ::recv(control, &report, sizeof report, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof report)) {
      if (report.kind == supervisor::ReportKind::Staying) return false;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The socket ended: the supervisor is on its way out.
    return exits_within(pidfd, deadline - std::chrono::steady_clock::now());
  }
}

// Reaps a child that is known to have exited or to exit promptly (its exec
// failed, or it is a supervisor that was let go). Retries interrupted waits.
void reap_blocking(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// Everything the supervisor needs, prepared before the fork: between fork
// and exec the process makes only system calls, so it must not allocate,
// format or take locks.
struct ChildPlan {
  pid_t parent_pid = 0;
  // The descriptor to place on 0, 1 and 2; -1 leaves ours.
  std::array<int, 3> stdio{-1, -1, -1};
  // The supervisor's end of its control socket, placed on kControlFd.
  int control_fd = -1;
  const char* cwd = nullptr;
  const char* program = nullptr;  // the supervisor
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int error_fd = -1;
};

// The child between fork and exec makes system calls directly: the libc
// wrappers may be intercepted by a sanitizer, whose bookkeeping must not run in
// a child that shares the parent's memory.
VELMORAN_CHILD_SIDE long child_call(long number, long first = 0, long second = 0, long third = 0,
                                    long fourth = 0) {
  const long outcome = ::syscall(number, first, second, third, fourth, 0L);
  return outcome < 0 ? -errno : outcome;
}

template <class Pointer>
long as_arg(Pointer* pointer) {
  return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer));
}

[[noreturn]] VELMORAN_CHILD_SIDE void exit_child() {
  for (;;) {
    child_call(SYS_exit_group, kChildSetupFailed);
  }
}

[[noreturn]] VELMORAN_CHILD_SIDE void report_and_exit(int error_fd, long error) {
  const int code = static_cast<int>(-error);
  const char* bytes = reinterpret_cast<const char*>(&code);
  std::size_t written = 0;
  while (written < sizeof code) {
    const long step = child_call(SYS_write, error_fd, as_arg(bytes + written),
                                 static_cast<long>(sizeof code - written));
    if (step == -EINTR) continue;
    if (step <= 0) break;
    written += static_cast<std::size_t>(step);
  }
  exit_child();
}

// The kernel's signal-action record, large enough for every architecture's
// layout. All zero is "default action, no flags, empty mask"; the first field
// is the handler everywhere.
struct alignas(8) KernelSigaction {
  std::array<unsigned char, 64> bytes{};
  std::uintptr_t handler() const {
    std::uintptr_t value = 0;
    for (std::size_t index = 0; index < sizeof value; ++index) {
      value |= static_cast<std::uintptr_t>(bytes[index]) << (8 * index);
    }
    return value;
  }
};
constexpr long kKernelSigsetSize = 8;

// The supervisor's side, from clone or fork to exec. Only direct system calls
// and only writes to its own stack: under vfork semantics the process shares
// our memory while the spawner thread is suspended.
[[noreturn]] VELMORAN_CHILD_SIDE void run_child(const ChildPlan& plan) {
  // Handlers must not run in the child (the mask still blocks everything,
  // inherited from the spawner thread), and an ignored SIGPIPE would survive
  // exec and stop a shell from dying of a broken pipe.
  const KernelSigaction default_action;
  for (long signal_number = 1; signal_number <= 64; ++signal_number) {
    KernelSigaction current;
    if (child_call(SYS_rt_sigaction, signal_number, 0, as_arg(&current), kKernelSigsetSize) != 0) {
      continue;
    }
    const std::uintptr_t handler = current.handler();
    const bool is_handler = handler != reinterpret_cast<std::uintptr_t>(SIG_DFL) &&
                            handler != reinterpret_cast<std::uintptr_t>(SIG_IGN);
    if (is_handler || (signal_number == SIGPIPE && handler != 0)) {
      child_call(SYS_rt_sigaction, signal_number, as_arg(&default_action), 0, kKernelSigsetSize);
    }
  }

  long outcome = child_call(SYS_setpgid, 0, 0);
  if (outcome != 0) report_and_exit(plan.error_fd, outcome);
  outcome = child_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (outcome != 0) report_and_exit(plan.error_fd, outcome);
  // The parent may have died before the request took effect; the signal
  // would then never come, so leave now.
  if (child_call(SYS_getppid) != plan.parent_pid) exit_child();

  // Sources are at kFirstFreeFd or above (see above_reserved), so each copy
  // is a new descriptor, which does not inherit close-on-exec.
  outcome = child_call(SYS_dup3, plan.control_fd, supervisor::kControlFd, 0);
  if (outcome < 0) report_and_exit(plan.error_fd, outcome);
  for (long target = 0; target < 3; ++target) {
    const int source = plan.stdio[static_cast<std::size_t>(target)];
    if (source < 0) continue;
    outcome = child_call(SYS_dup3, source, target, 0);
    if (outcome < 0) report_and_exit(plan.error_fd, outcome);
  }
  // Descriptors that some library opened without O_CLOEXEC must not reach
  // the supervisor (and so the program) either. Old kernels lack this;
  // O_CLOEXEC is then all we have.
  child_call(SYS_close_range, kFirstFreeFd, static_cast<long>(~0U), CLOSE_RANGE_CLOEXEC);

  if (plan.cwd != nullptr) {
    outcome = child_call(SYS_chdir, as_arg(plan.cwd));
    if (outcome != 0) report_and_exit(plan.error_fd, outcome);
  }

  const std::uint64_t no_signals = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, as_arg(&no_signals), 0, kKernelSigsetSize);

  // The supervisor searches PATH for the program; this is its own path.
  const long error =
      child_call(SYS_execve, as_arg(plan.program), as_arg(plan.argv), as_arg(plan.envp));
  report_and_exit(plan.error_fd, error);
}

// The entry point clone calls (unused in the ThreadSanitizer build).
[[maybe_unused]] VELMORAN_CHILD_SIDE int run_child_entry(void* plan) {
  run_child(*static_cast<const ChildPlan*>(plan));
}

// The stack a cloned child runs on until its exec; one suffices because the
// spawner thread starts one child at a time and waits for its exec.
constexpr std::size_t kChildStackSize = 64 * 1024;

// The owned texts behind a ChildPlan, built on the calling thread. The argv
// is the supervisor's command line (see supervisor_protocol.h).
struct SpawnRequest {
  std::string supervisor;
  std::vector<std::string> argv_texts;
  std::vector<char*> argv;
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  std::array<StdioMode, 3> modes{StdioMode::Null, StdioMode::Pipe, StdioMode::Null};
  ProcessGroupSet* process_groups = nullptr;
};

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::vector<std::string> program_candidates(const std::string& program,
                                            const std::vector<std::string>& environment) {
  if (program.find('/') != std::string::npos) return {program};
  std::string_view path = kDefaultPath;
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view folder = path.substr(start, end - start);
    // An empty PATH element means the current folder.
    candidates.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program);
    start = end + 1;
  }
  return candidates;
}

// The supervisor beside the running executable, where the build puts every
// executable and an installation keeps them together.
Result<std::string> supervisor_path() {
  static const std::string path = [] {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return (executable.parent_path() / kSupervisorProgram).string();
  }();
  if (::access(path.c_str(), X_OK) != 0) {
    return IoError::custom(std::errc::no_such_file_or_directory,
                           fill_placeholders(kSupervisorMissingText, {path}));
  }
  return path;
}

Result<SpawnRequest> prepare(SpawnOptions options) {
  bool nul = has_nul(options.program);
  for (const std::string& argument : options.args)
    nul = nul || has_nul(argument);
  for (const auto& [name, value] : options.env)
    nul = nul || has_nul(name) || has_nul(value);
  if (options.cwd) nul = nul || has_nul(options.cwd->native());
  if (nul) return IoError::custom(std::errc::invalid_argument, std::string(kNulByteInSpawnData));

  SpawnRequest request;
  request.supervisor = VELMORAN_TRY(supervisor_path());
  request.env_texts = child_environment(options.env);
  for (std::string& text : request.env_texts)
    request.envp.push_back(text.data());
  request.envp.push_back(nullptr);

  std::vector<std::string> candidates = program_candidates(options.program, request.env_texts);
  request.argv_texts.reserve(2 + candidates.size() + 1 + options.args.size());
  request.argv_texts.emplace_back(kSupervisorProgram);
  request.argv_texts.push_back(std::to_string(candidates.size()));
  for (std::string& candidate : candidates)
    request.argv_texts.push_back(std::move(candidate));
  request.argv_texts.push_back(options.program);
  for (std::string& argument : options.args)
    request.argv_texts.push_back(std::move(argument));
  for (std::string& text : request.argv_texts)
    request.argv.push_back(text.data());
  request.argv.push_back(nullptr);

  if (options.cwd) request.cwd = options.cwd->native();
  request.modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  request.process_groups = options.process_groups;
  return request;
}

}  // namespace

// --- Process groups ---------------------------------------------------------

ProcessGroupGuard ProcessGroupSet::register_group(pid_t group) {
  if (group <= 0) return ProcessGroupGuard();
  std::lock_guard lock(mutex_);
  groups_.insert(group);
  return ProcessGroupGuard(this, group);
}

void ProcessGroupSet::kill_all() const {
  std::lock_guard lock(mutex_);
  for (const pid_t group : groups_)
    ::killpg(group, SIGKILL);
}

std::vector<pid_t> ProcessGroupSet::groups() const {
  std::lock_guard lock(mutex_);
  return {groups_.begin(), groups_.end()};
}

void ProcessGroupSet::remove(pid_t group) {
  std::lock_guard lock(mutex_);
  groups_.erase(group);
}

ProcessGroupGuard::ProcessGroupGuard(ProcessGroupGuard&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), group_(std::exchange(other.group_, 0)) {}

ProcessGroupGuard& ProcessGroupGuard::operator=(ProcessGroupGuard&& other) noexcept {
  if (this != &other) {
    kill_and_release();
    set_ = std::exchange(other.set_, nullptr);
    group_ = std::exchange(other.group_, 0);
  }
  return *this;
}

void ProcessGroupGuard::release() {
  if (set_ == nullptr) return;
  set_->remove(group_);
  set_ = nullptr;
  group_ = 0;
}

void ProcessGroupGuard::kill_and_release() {
  if (set_ == nullptr) return;
  ::killpg(group_, SIGKILL);
  release();
}

ProcessGroupSet& started_process_groups() {
  // Never destroyed: the termination handler may run while static objects
  // are torn down, and children may still be released on other threads.
  static ProcessGroupSet* const groups = new ProcessGroupSet();
  return *groups;
}

// --- The spawner thread -----------------------------------------------------

namespace detail {

// Forks every supervisor of this process from one thread that never ends,
// and reaps the supervisors whose handles let go of them.
//
// Threading: `spawn` and `adopt` from any thread; the forks run on the
// spawner thread, the rest of `spawn` on the calling thread. The object is
// never destroyed (supervisors must keep their parent thread until the
// process ends).
class Spawner {
 public:
  // The spawner of the calling process, started on first use. A process
  // forked from ours gets a spawner of its own: the thread of the old one did
  // not survive the fork.
  static Result<Spawner*> instance();

  // Has the spawner thread start the supervisor of `request`, then waits on
  // the calling thread for the supervisor to start the child.
  Result<ChildProcess> spawn(SpawnRequest& request);

  // Takes over a supervisor whose handle let go of it, keeping its control
  // socket open (so it knows we live) until it has exited and been reaped.
  void adopt(ChildProcess::Supervisor supervisor);

  pid_t owner_pid() const { return owner_pid_; }

 private:
  // A supervisor that has exec'd, before its child's start is known.
  struct Launched {
    ChildProcess::Supervisor supervisor;
    std::array<UniqueFd, 3> our_ends;
  };

  struct Job {
    SpawnRequest* request = nullptr;
    std::mutex mutex;
    std::condition_variable done_changed;
    std::optional<Result<Launched>> result;
  };

  Spawner(UniqueFd wake_fd, void* child_stack)
      : owner_pid_(::getpid()), wake_fd_(std::move(wake_fd)), child_stack_(child_stack) {}
  void* child_stack_top() const { return static_cast<char*>(child_stack_) + kChildStackSize; }
  void wake();
  void run();
  Result<Launched> fork_supervisor(SpawnRequest& request);
  static Result<ChildProcess> await_child(Launched launched, ProcessGroupSet* process_groups);

  const pid_t owner_pid_;
  const UniqueFd wake_fd_;   // an eventfd the thread polls for new work
  void* const child_stack_;  // kChildStackSize bytes, never unmapped

  std::mutex mutex_;
  std::deque<Job*> jobs_;                           // guarded by mutex_
  std::vector<ChildProcess::Supervisor> incoming_;  // guarded by mutex_
};

Result<Spawner*> Spawner::instance() {
  static std::mutex mutex;
  static Spawner* current = nullptr;
  std::lock_guard lock(mutex);
  if (current != nullptr && current->owner_pid() == ::getpid()) return current;

  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return IoError::from_errno(errno);
  UniqueFd wake = VELMORAN_TRY(above_reserved(std::move(wake_fd)));
  void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return IoError::from_errno(errno);
  auto* spawner = new Spawner(std::move(wake), stack);
  try {
    std::thread([spawner] { spawner->run(); }).detach();
  } catch (const std::system_error& error) {
    delete spawner;
    ::munmap(stack, kChildStackSize);
    return IoError::from_error_code(error.code());
  }
  current = spawner;  // a spawner left behind by a fork is never used again
  return current;
}

void Spawner::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

Result<ChildProcess> Spawner::spawn(SpawnRequest& request) {
  Job job;
  job.request = &request;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
  }
  wake();
  std::optional<Result<Launched>> outcome;
  {
    std::unique_lock lock(job.mutex);
    job.done_changed.wait(lock, [&] { return job.result.has_value(); });
    outcome = std::move(job.result);
  }
  Launched launched = VELMORAN_TRY(std::move(*outcome));
  return await_child(std::move(launched), request.process_groups);
}

void Spawner::adopt(ChildProcess::Supervisor supervisor) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(supervisor));
  }
  wake();
}

void Spawner::run() {
  // Signals meant for the process are handled elsewhere; this thread only
  // forks, and its children start with every signal blocked until they have
  // reset their dispositions.
  sigset_t all_signals;
  ::sigfillset(&all_signals);
  ::pthread_sigmask(SIG_BLOCK, &all_signals, nullptr);

  std::vector<ChildProcess::Supervisor> orphans;
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
    for (const ChildProcess::Supervisor& orphan : orphans)
      watched.push_back(pollfd{orphan.pidfd.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
      // Only a shortage of kernel memory gets here; try again shortly rather
      // than spin or give up on the children.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }

    std::uint64_t counter = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_fd_.get(), &counter, sizeof counter);
    std::deque<Job*> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      for (ChildProcess::Supervisor& orphan : incoming_)
        orphans.push_back(std::move(orphan));
      incoming_.clear();
    }
    for (Job* job : jobs) {
      Result<Launched> outcome = fork_supervisor(*job->request);
      // Notify under the job's lock: the waiter owns the job and may destroy
      // it as soon as it sees the result.
      std::lock_guard lock(job->mutex);
      job->result.emplace(std::move(outcome));
      job->done_changed.notify_one();
    }

    std::erase_if(orphans, [](const ChildProcess::Supervisor& orphan) {
      siginfo_t info{};
      const int waited = ::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED | WNOHANG);
      // Gone for good when reaped, or when somebody else reaped it.
      return (waited == 0 && info.si_pid != 0) || (waited != 0 && errno == ECHILD);
    });
  }
}

Result<Spawner::Launched> Spawner::fork_supervisor(SpawnRequest& request) {
  std::array<UniqueFd, 3> child_ends;
  std::array<UniqueFd, 3> our_ends;
  UniqueFd null_device;
  for (std::size_t stream = 0; stream < 3; ++stream) {
    switch (request.modes[stream]) {
      case StdioMode::Null:
        if (!null_device) {
          UniqueFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!opened) return IoError::from_errno(errno);
          null_device = VELMORAN_TRY(above_reserved(std::move(opened)));
        }
        break;
      case StdioMode::Pipe: {
        Pipe pipe = VELMORAN_TRY(make_pipe());
        // The child reads its stdin and writes the other two.
        if (stream == 0) {
          child_ends[stream] = std::move(pipe.read_end);
          our_ends[stream] = std::move(pipe.write_end);
        } else {
          child_ends[stream] = std::move(pipe.write_end);
          our_ends[stream] = std::move(pipe.read_end);
        }
        break;
      }
      case StdioMode::Inherit:
        break;
    }
  }
  SocketPair control = VELMORAN_TRY(make_control_socket());
  Pipe error_pipe = VELMORAN_TRY(make_pipe());

  ChildPlan plan;
  plan.parent_pid = owner_pid_;
  for (std::size_t stream = 0; stream < 3; ++stream) {
    if (request.modes[stream] == StdioMode::Null) plan.stdio[stream] = null_device.get();
    if (request.modes[stream] == StdioMode::Pipe) plan.stdio[stream] = child_ends[stream].get();
  }
  plan.control_fd = control.theirs.get();
  plan.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  plan.program = request.supervisor.c_str();
  plan.argv = request.argv.data();
  plan.envp = request.envp.data();
  plan.error_fd = error_pipe.write_end.get();

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer intercepts clone and instruments the child's code, whose
  // bookkeeping would then write into our memory: copy the process instead.
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
#else
  // vfork semantics: no copy of our address space (which grows with the
  // application), the spawner thread resumes once the child has exec'd.
  const pid_t pid =
      ::clone(run_child_entry, child_stack_top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
  if (pid < 0) return IoError::from_errno(errno);

  for (UniqueFd& end : child_ends)
    end.reset();
  null_device.reset();
  control.theirs.reset();
  error_pipe.write_end.reset();

  // The error pipe is close-on-exec: end of file means the exec succeeded,
  // four bytes are the errno of the step that failed.
  int child_error = 0;
  std::size_t received = 0;
  while (received < sizeof child_error) {
    const ssize_t step =
        ::read(error_pipe.read_end.get(), reinterpret_cast<char*>(&child_error) + received,
               sizeof child_error - received);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) break;
    received += static_cast<std::size_t>(step);
  }
  if (received == sizeof child_error) {
    reap_blocking(pid);
    return IoError::from_errno(child_error);
  }
  if (received != 0) {
    reap_blocking(pid);
    return IoError::from_errno(EIO);
  }

  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const int error = errno;
    // The supervisor has not started anything yet; without its socket it
    // ends at once.
    control.ours.reset();
    reap_blocking(pid);
    return IoError::from_errno(error);
  }
  return Launched{ChildProcess::Supervisor(pid, std::move(pidfd), std::move(control.ours)),
                  std::move(our_ends)};
}

Result<ChildProcess> Spawner::await_child(Launched launched, ProcessGroupSet* process_groups) {
  ChildProcess::Supervisor& supervisor = launched.supervisor;
  // Closing the socket has the supervisor kill whatever it started and end;
  // it is then reaped here, so a failed start leaves nothing behind.
  auto give_up = [&](IoError error) -> Result<ChildProcess> {
    supervisor.control.reset();
    reap_blocking(supervisor.pid);
    supervisor.pid = 0;
    return error;
  };

  supervisor::Report report;
  ssize_t got = 0;
  while ((got = ::recv(supervisor.control.get(), &report, sizeof report, 0)) < 0 &&
         errno == EINTR) {
  }
  if (got < 0) return give_up(IoError::from_errno(errno));
  if (got != static_cast<ssize_t>(sizeof report)) return give_up(IoError::from_errno(EIO));
  if (report.kind == supervisor::ReportKind::StartFailed) {
    return give_up(IoError::from_errno(report.value));
  }
  if (report.kind != supervisor::ReportKind::Started || report.value <= 0) {
    return give_up(IoError::from_errno(EPROTO));
  }

  const pid_t pid = report.value;
  // The supervisor keeps the child unreaped until told, so the id is still
  // the child's even if it has died already.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return give_up(IoError::from_errno(errno));

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = std::move(pidfd);
  child.stdin_ = std::move(launched.our_ends[0]);
  child.stdout_ = std::move(launched.our_ends[1]);
  child.stderr_ = std::move(launched.our_ends[2]);
  child.supervisor_ = std::move(supervisor);
  child.started_guard_ = started_process_groups().register_group(pid);
  if (process_groups != nullptr) child.guard_ = process_groups->register_group(pid);
  return child;
}

}  // namespace detail

Result<ChildProcess> spawn_process(SpawnOptions options) {
  SpawnRequest request = VELMORAN_TRY(prepare(std::move(options)));
  detail::Spawner* spawner = VELMORAN_TRY(detail::Spawner::instance());
  return spawner->spawn(request);
}

// --- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      guard_(std::move(other.guard_)),
      started_guard_(std::move(other.started_guard_)),
      supervisor_(std::move(other.supervisor_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    guard_ = std::move(other.guard_);
    started_guard_ = std::move(other.started_guard_);
    supervisor_ = std::move(other.supervisor_);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !exit_) {
    auto waited = kill_and_wait(kDropReapWait);
    if (!waited || waited->status() != WaitStatus::Ready) {
      // The group was killed; leave the sets now rather than keep an id the
      // supervisor will reap, and let the spawner thread finish the rest.
      leave_group_sets(true);
      send_order(supervisor_.control.get(), supervisor::Order::Done);
      hand_over_supervisor();
    }
  }
  leave_group_sets(false);
  pidfd_.reset();
  pid_ = 0;
}

void ChildProcess::leave_group_sets(bool kill_group) {
  if (kill_group) {
    guard_.kill_and_release();
    started_guard_.kill_and_release();
  }
  guard_.release();
  started_guard_.release();
}

void ChildProcess::hand_over_supervisor() {
  if (supervisor_.pid <= 0) return;
  if (auto spawner = detail::Spawner::instance()) {
    (*spawner)->adopt(std::move(supervisor_));
  }
}

void ChildProcess::finish(ExitStatus status) {
  // Before `Done`: once told, the supervisor reaps the child and its id is
  // free for anybody's new group.
  leave_group_sets(false);
  exit_ = status;
  send_order(supervisor_.control.get(), supervisor::Order::Done);
  if (ends_after_done(supervisor_.pidfd.get(), supervisor_.control.get())) {
    reap_blocking(supervisor_.pid);
    supervisor_ = Supervisor();
    return;
  }
  hand_over_supervisor();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (exit_) return exit_;
  supervisor::Report report;
  const ssize_t got = ::recv(supervisor_.control.get(), &report, sizeof report, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return std::optional<ExitStatus>();
  }
  if (got < 0 && errno != ECONNRESET) return IoError::from_errno(errno);
  if (got == static_cast<ssize_t>(sizeof report) && report.kind == supervisor::ReportKind::Exited) {
    finish(exit_status_of(report));
    return exit_;
  }
  if (got > 0) return IoError::from_errno(EPROTO);
  // The socket ended without a report: the supervisor was killed from
  // outside, and the child with it by its parent-death signal. What the child
  // started may still run in its group.
  leave_group_sets(true);
  reap_blocking(supervisor_.pid);
  supervisor_ = Supervisor();
  exit_ = ExitStatus::killed_by(SIGKILL);
  return exit_;
}

Result<Received<ExitStatus>> ChildProcess::wait(const CancellationToken& token,
                                                SteadyTime deadline) {
  const int cancel_fd = VELMORAN_TRY(token.event_fd());
  for (;;) {
    if (token.is_cancelled()) return Received<ExitStatus>::without_value(WaitStatus::Cancelled);
    auto status = VELMORAN_TRY(try_wait());
    if (status) return Received<ExitStatus>(*status);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Received<ExitStatus>::without_value(WaitStatus::TimedOut);
    }
    // The supervisor's report makes the socket readable, as does its end.
    std::array<pollfd, 2> watched{pollfd{supervisor_.control.get(), POLLIN, 0},
                                  pollfd{cancel_fd, POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), poll_timeout(deadline)) < 0 && errno != EINTR) {
      return IoError::from_errno(errno);
    }
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exit_) return;
  // The child's group first, directly: should the supervisor be unable to
  // act, the group still dies.
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  send_order(supervisor_.control.get(), supervisor::Order::KillAll);
}

Result<Received<ExitStatus>> ChildProcess::kill_and_wait(SteadyDuration grace) {
  kill();
  // The token is never cancelled; only the grace period ends the wait early.
  return wait(CancellationToken(), deadline_after(grace));
}

// --- Reading output ---------------------------------------------------------

Result<WaitStatus> capture_output(ChildProcess& child, CapturedStream& out, CapturedStream& err,
                                  const CaptureLimits& limits, const CancellationToken& token,
                                  SteadyTime deadline) {
  const int cancel_fd = VELMORAN_TRY(token.event_fd());
  struct Stream {
    CapturedStream* captured;
    int (ChildProcess::*fd)() const;
    void (ChildProcess::*close)();
  };
  std::array<Stream, 2> streams{
      Stream{&out, &ChildProcess::stdout_fd, &ChildProcess::close_stdout},
      Stream{&err, &ChildProcess::stderr_fd, &ChildProcess::close_stderr},
  };
  std::vector<char> chunk(std::max<std::size_t>(limits.chunk_size, 1));

  for (;;) {
    if (token.is_cancelled()) return WaitStatus::Cancelled;
    std::array<pollfd, 3> watched{};
    std::array<Stream*, 3> owner{};
    std::size_t count = 0;
    for (Stream& stream : streams) {
      const int fd = (child.*stream.fd)();
      if (fd < 0) continue;
      owner[count] = &stream;
      watched[count++] = pollfd{fd, POLLIN, 0};
    }
    if (count == 0) return WaitStatus::Ready;
    if (std::chrono::steady_clock::now() >= deadline) return WaitStatus::TimedOut;
    watched[count] = pollfd{cancel_fd, POLLIN, 0};

    if (::poll(watched.data(), count + 1, poll_timeout(deadline)) < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (token.is_cancelled()) return WaitStatus::Cancelled;
    for (std::size_t index = 0; index < count; ++index) {
      if (watched[index].revents == 0) continue;
      Stream& stream = *owner[index];
      const ssize_t got = ::read(watched[index].fd, chunk.data(), chunk.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return IoError::from_errno(errno);
      }
      if (got == 0) {
        (child.*stream.close)();
        continue;
      }
      std::string& kept = stream.captured->bytes;
      const std::size_t room = limits.max_bytes - std::min(kept.size(), limits.max_bytes);
      kept.append(chunk.data(), std::min(static_cast<std::size_t>(got), room));
      if (kept.size() >= limits.max_bytes) {
        // Stop reading a full stream and let the child see a broken pipe
        // rather than block on a pipe nobody drains.
        stream.captured->truncated = true;
        (child.*stream.close)();
      }
    }
  }
}

}  // namespace velmoran

#undef VELMORAN_CHILD_SIDE
