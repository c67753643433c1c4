#include "velmoran/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

// The exit code of a child whose setup or exec failed; the parent learns the
// reason through the error pipe, so the code itself is never reported.
constexpr int kChildSetupFailed = 127;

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

// Moves a descriptor that landed on 0, 1 or 2 (possible only when the
// process runs with a standard stream closed) above them, so that the
// child's dup2 onto 0..2 can never overwrite it.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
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
  auto read_moved = VELMORAN_TRY(above_stdio(std::move(read_end)));
  auto write_moved = VELMORAN_TRY(above_stdio(std::move(write_end)));
  return Pipe{std::move(read_moved), std::move(write_moved)};
}

// glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so the
// system call is made directly.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Reaps a child that is known to have exited or to exit promptly (its exec
// failed). Retries interrupted waits.
void reap_blocking(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

ExitStatus exit_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::killed_by(info.si_status);
}

// Everything the child needs, prepared before the fork: between fork and
// exec the child makes only system calls, so it must not allocate, format or
// take locks.
struct ChildPlan {
  pid_t parent_pid = 0;
  // The descriptor to place on 0, 1 and 2; -1 leaves ours.
  std::array<int, 3> stdio{-1, -1, -1};
  const char* cwd = nullptr;
  const char* const* candidates = nullptr;  // the program paths to try, in order
  std::size_t candidate_count = 0;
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

// The child's side, from clone or fork to exec. Only direct system calls and
// only writes to its own stack: under vfork semantics the child shares our
// memory while the spawner thread is suspended.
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

  for (long target = 0; target < 3; ++target) {
    const int source = plan.stdio[static_cast<std::size_t>(target)];
    // Sources are above 2 (see above_stdio), so the copy is a new descriptor,
    // which does not inherit close-on-exec.
    if (source < 0) continue;
    outcome = child_call(SYS_dup3, source, target, 0);
    if (outcome < 0) report_and_exit(plan.error_fd, outcome);
  }
  // Descriptors that some library opened without O_CLOEXEC must not reach
  // the program either. Old kernels lack this; O_CLOEXEC is then all we have.
  child_call(SYS_close_range, STDERR_FILENO + 1, static_cast<long>(~0U), CLOSE_RANGE_CLOEXEC);

  if (plan.cwd != nullptr) {
    outcome = child_call(SYS_chdir, as_arg(plan.cwd));
    if (outcome != 0) report_and_exit(plan.error_fd, outcome);
  }

  const std::uint64_t no_signals = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, as_arg(&no_signals), 0, kKernelSigsetSize);

  // PATH search as execvp does it: keep going past folders that lack the
  // program or can't be searched, and report a permission problem over "not
  // found" when both were seen.
  long error = -ENOENT;
  bool saw_access_error = false;
  for (std::size_t index = 0; index < plan.candidate_count; ++index) {
    error = child_call(SYS_execve, as_arg(plan.candidates[index]), as_arg(plan.argv),
                       as_arg(plan.envp));
    if (error == -EACCES) {
      saw_access_error = true;
      continue;
    }
    if (error == -ENOENT || error == -ENOTDIR || error == -ESTALE || error == -ENODEV ||
        error == -ETIMEDOUT) {
      continue;
    }
    break;
  }
  if (saw_access_error && (error == -ENOENT || error == -ENOTDIR)) error = -EACCES;
  report_and_exit(plan.error_fd, error);
}

// The entry point clone calls (unused in the ThreadSanitizer build).
[[maybe_unused]] VELMORAN_CHILD_SIDE int run_child_entry(void* plan) {
  run_child(*static_cast<const ChildPlan*>(plan));
}

// The stack a cloned child runs on until its exec; one suffices because the
// spawner thread starts one child at a time and waits for its exec.
constexpr std::size_t kChildStackSize = 64 * 1024;

// The owned texts behind a ChildPlan, built on the calling thread.
struct SpawnRequest {
  std::vector<std::string> argv_texts;
  std::vector<char*> argv;
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  std::vector<std::string> candidate_texts;
  std::vector<const char*> candidates;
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

Result<SpawnRequest> prepare(SpawnOptions options) {
  bool nul = has_nul(options.program);
  for (const std::string& argument : options.args)
    nul = nul || has_nul(argument);
  for (const auto& [name, value] : options.env)
    nul = nul || has_nul(name) || has_nul(value);
  if (options.cwd) nul = nul || has_nul(options.cwd->native());
  if (nul) return IoError::custom(std::errc::invalid_argument, std::string(kNulByteInSpawnData));

  SpawnRequest request;
  request.argv_texts.reserve(options.args.size() + 1);
  request.argv_texts.push_back(options.program);
  for (std::string& argument : options.args)
    request.argv_texts.push_back(std::move(argument));
  for (std::string& text : request.argv_texts)
    request.argv.push_back(text.data());
  request.argv.push_back(nullptr);

  request.env_texts = child_environment(options.env);
  for (std::string& text : request.env_texts)
    request.envp.push_back(text.data());
  request.envp.push_back(nullptr);

  request.candidate_texts = program_candidates(options.program, request.env_texts);
  for (const std::string& text : request.candidate_texts)
    request.candidates.push_back(text.c_str());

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

// --- The spawner thread -----------------------------------------------------

namespace detail {

// Forks every child of this process from one thread that never ends, and
// reaps the children whose handles gave up waiting for them.
//
// Threading: `spawn` and `adopt` from any thread; the rest runs on the
// spawner thread. The object is never destroyed (children must keep their
// parent thread until the process ends).
class Spawner {
 public:
  // The spawner of the calling process, started on first use. A process
  // forked from ours gets a spawner of its own: the thread of the old one did
  // not survive the fork.
  static Result<Spawner*> instance();

  // Runs `request` on the spawner thread and waits for the outcome.
  Result<ChildProcess> spawn(SpawnRequest& request);

  // Takes over the reaping of a killed child that has not exited yet.
  void adopt(pid_t pid, UniqueFd pidfd);

  pid_t owner_pid() const { return owner_pid_; }

 private:
  struct Job {
    SpawnRequest* request = nullptr;
    std::mutex mutex;
    std::condition_variable done_changed;
    std::optional<Result<ChildProcess>> result;
  };

  struct Orphan {
    pid_t pid = 0;
    UniqueFd pidfd;
  };

  Spawner(UniqueFd wake_fd, void* child_stack)
      : owner_pid_(::getpid()), wake_fd_(std::move(wake_fd)), child_stack_(child_stack) {}
  void* child_stack_top() const { return static_cast<char*>(child_stack_) + kChildStackSize; }
  void wake();
  void run();
  Result<ChildProcess> fork_child(SpawnRequest& request);

  const pid_t owner_pid_;
  const UniqueFd wake_fd_;   // an eventfd the thread polls for new work
  void* const child_stack_;  // kChildStackSize bytes, never unmapped

  std::mutex mutex_;
  std::deque<Job*> jobs_;         // guarded by mutex_
  std::vector<Orphan> incoming_;  // guarded by mutex_
};

Result<Spawner*> Spawner::instance() {
  static std::mutex mutex;
  static Spawner* current = nullptr;
  std::lock_guard lock(mutex);
  if (current != nullptr && current->owner_pid() == ::getpid()) return current;

  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return IoError::from_errno(errno);
  UniqueFd wake = VELMORAN_TRY(above_stdio(std::move(wake_fd)));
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
  std::unique_lock lock(job.mutex);
  job.done_changed.wait(lock, [&] { return job.result.has_value(); });
  return std::move(*job.result);
}

void Spawner::adopt(pid_t pid, UniqueFd pidfd) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(Orphan{pid, std::move(pidfd)});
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

  std::vector<Orphan> orphans;
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
    for (const Orphan& orphan : orphans)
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
      for (Orphan& orphan : incoming_)
        orphans.push_back(std::move(orphan));
      incoming_.clear();
    }
    for (Job* job : jobs) {
      Result<ChildProcess> outcome = fork_child(*job->request);
      // Notify under the job's lock: the waiter owns the job and may destroy
      // it as soon as it sees the result.
      std::lock_guard lock(job->mutex);
      job->result.emplace(std::move(outcome));
      job->done_changed.notify_one();
    }

    std::erase_if(orphans, [](const Orphan& orphan) {
      siginfo_t info{};
      const int waited = ::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED | WNOHANG);
      // Gone for good when reaped, or when somebody else reaped it.
      return (waited == 0 && info.si_pid != 0) || (waited != 0 && errno == ECHILD);
    });
  }
}

Result<ChildProcess> Spawner::fork_child(SpawnRequest& request) {
  std::array<UniqueFd, 3> child_ends;
  std::array<UniqueFd, 3> our_ends;
  UniqueFd null_device;
  for (std::size_t stream = 0; stream < 3; ++stream) {
    switch (request.modes[stream]) {
      case StdioMode::Null:
        if (!null_device) {
          UniqueFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!opened) return IoError::from_errno(errno);
          null_device = VELMORAN_TRY(above_stdio(std::move(opened)));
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
  Pipe error_pipe = VELMORAN_TRY(make_pipe());

  ChildPlan plan;
  plan.parent_pid = owner_pid_;
  for (std::size_t stream = 0; stream < 3; ++stream) {
    if (request.modes[stream] == StdioMode::Null) plan.stdio[stream] = null_device.get();
    if (request.modes[stream] == StdioMode::Pipe) plan.stdio[stream] = child_ends[stream].get();
  }
  plan.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  plan.candidates = request.candidates.data();
  plan.candidate_count = request.candidates.size();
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
    ::killpg(pid, SIGKILL);
    reap_blocking(pid);
    return IoError::from_errno(error);
  }
  ProcessGroupGuard guard = request.process_groups != nullptr
                                ? request.process_groups->register_group(pid)
                                : ProcessGroupGuard();
  return ChildProcess(pid, std::move(pidfd), std::move(our_ends[0]), std::move(our_ends[1]),
                      std::move(our_ends[2]), std::move(guard));
}

}  // namespace detail

Result<ChildProcess> spawn_process(SpawnOptions options) {
  SpawnRequest request = VELMORAN_TRY(prepare(std::move(options)));
  detail::Spawner* spawner = VELMORAN_TRY(detail::Spawner::instance());
  return spawner->spawn(request);
}

// --- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd stdin_end, UniqueFd stdout_end,
                           UniqueFd stderr_end, ProcessGroupGuard guard)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(stdin_end)),
      stdout_(std::move(stdout_end)),
      stderr_(std::move(stderr_end)),
      guard_(std::move(guard)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      guard_(std::move(other.guard_)),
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
      // The group was killed; leave the set now rather than keep an id whose
      // leader another thread will reap.
      guard_.kill_and_release();
      if (auto spawner = detail::Spawner::instance()) {
        (*spawner)->adopt(pid_, std::move(pidfd_));
      }
    }
  }
  guard_.release();
  pidfd_.reset();
  pid_ = 0;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (exit_) return exit_;
  siginfo_t info{};
  // Look before reaping: the group must leave its set while the leader is
  // still a zombie, because once reaped its id may name a stranger's group.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return IoError::from_errno(errno);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  guard_.release();
  info = siginfo_t{};
  int waited = 0;
  while ((waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED)) != 0 &&
         errno == EINTR) {
  }
  if (waited != 0) return IoError::from_errno(errno);
  exit_ = exit_status_of(info);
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
    std::array<pollfd, 2> watched{pollfd{pidfd_.get(), POLLIN, 0}, pollfd{cancel_fd, POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), poll_timeout(deadline)) < 0 && errno != EINTR) {
      return IoError::from_errno(errno);
    }
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exit_) return;
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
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
