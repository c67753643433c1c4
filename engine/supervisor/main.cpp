// velmoran-supervisor: stands between the engine and one child it starts, so
// that nothing the child starts outlives the engine, however the engine ends.
//
// It runs the child in a process group of its own and is a child subreaper:
// whatever the child starts and leaves behind (a shell's background job, a
// double fork that called setsid) is re-parented here instead of to init, so
// every descendant stays reachable through the parent links. When the engine
// ends (its end of the control socket closes, or the parent-death signal
// arrives) or asks for it, the supervisor kills the child's group and then
// every descendant it can still find, until none runs.
//
// The protocol and command line are in base/supervisor_protocol.h. This
// program is single-threaded, so forking the child here is safe.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/supervisor_protocol.h"

extern char** environ;  // NOLINT: the process environment, declared by POSIX

namespace {

using velmoran::supervisor::kControlFd;
using velmoran::supervisor::Order;
using velmoran::supervisor::Report;
using velmoran::supervisor::ReportKind;

// The exit code when the child could not be started or the command line is
// not one the engine writes.
constexpr int kStartFailed = 127;
constexpr int kUsageError = 2;

// How long a sweep waits for killed processes to die before it looks again:
// short at first, longer while something will not die (a process of another
// user, or one stuck in the kernel), so that it does not spin.
constexpr int kFirstSweepPauseMs = 10;
constexpr int kLongestSweepPauseMs = 1000;

// The signals that end the supervision: the parent-death signal (SIGTERM) and
// whatever a user might send by hand.
constexpr std::array<int, 4> kEndingSignals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};

bool send_report(const Report& report) {
  // The engine may be gone; a failed send is noticed as the socket's end.
  return ::send(kControlFd, &report, sizeof report, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof report);
}

// --- The process table ------------------------------------------------------

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
};

// One process's parent and state from /proc/<pid>/stat; nothing once gone.
std::optional<ProcessEntry> read_entry(pid_t pid) {
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "/proc/%d/stat", pid);
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // "pid (name) state ppid ...": the name is at most 15 bytes, so the fields
  // wanted are well inside the first 512.
  std::array<char, 512> text{};
  const ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // The name may hold ")" itself; the fields after the last one are plain.
  const char* name_end = std::strrchr(text.data(), ')');
  if (name_end == nullptr) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  int parent = 0;
  if (std::sscanf(name_end + 1, " %c %d", &entry.state, &parent) != 2) return std::nullopt;
  entry.parent = parent;
  return entry;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || pid <= 0) continue;
    if (auto entry = read_entry(static_cast<pid_t>(pid))) table.push_back(*entry);
  }
  ::closedir(proc);
  return table;
}

bool has_died(const ProcessEntry& entry) {
  return entry.state == 'Z' || entry.state == 'X' || entry.state == 'x';
}

// Every process below `root` in `table`, found through the parent links.
std::vector<ProcessEntry> descendants_of(pid_t root, const std::vector<ProcessEntry>& table) {
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  for (const ProcessEntry& entry : table)
    children.emplace(entry.parent, &entry);
  std::vector<ProcessEntry> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(*it->second);
      pending.push_back(it->second->pid);
    }
  }
  return found;
}

// SIGKILL to `pid`, but only while it is still one of `family`'s: the pidfd
// pins the process, and its parent is checked after pinning, so an id that
// was freed and reused since the table was read is left alone.
void kill_family_member(pid_t pid, const std::unordered_set<pid_t>& family) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  const auto entry = read_entry(pid);
  if (entry && family.contains(entry->parent)) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

// --- Starting the child -----------------------------------------------------

struct Command {
  std::vector<const char*> candidates;  // program paths to try, in order
  char** argv = nullptr;                // the child's argv, null-terminated
};

std::optional<Command> read_command_line(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  char* end = nullptr;
  const long count = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || count < 1 || count > argc - 3) return std::nullopt;
  Command command;
  for (long index = 0; index < count; ++index)
    command.candidates.push_back(argv[2 + index]);
  command.argv = argv + 2 + count;
  return command;
}

[[noreturn]] void fail_in_child(int report_fd, int error) {
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(kStartFailed);
}

// The child's side, from fork to exec.
[[noreturn]] void run_child(const Command& command, pid_t supervisor, int report_fd) {
  if (::setpgid(0, 0) != 0) fail_in_child(report_fd, errno);
  // Should the supervisor itself be killed, the child must not stay behind.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report_fd, errno);
  if (::getppid() != supervisor) ::_exit(kStartFailed);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // PATH search as execvp does it: keep going past folders that lack the
  // program or can't be searched, and report a permission problem over "not
  // found" when both were seen.
  int error = ENOENT;
  bool saw_access_error = false;
  for (const char* candidate : command.candidates) {
    ::execve(candidate, command.argv, environ);
    error = errno;
    if (error == EACCES) {
      saw_access_error = true;
      continue;
    }
    if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
        error == ETIMEDOUT) {
      continue;
    }
    break;
  }
  if (saw_access_error && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  fail_in_child(report_fd, error);
}

// Forks the child and waits for its exec. The child's pid, or the errno of the
// step that failed (the child is reaped then).
struct Started {
  pid_t pid = 0;
  int error = 0;
};

Started start_child(const Command& command) {
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return {0, errno};
  const pid_t supervisor = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {0, error};
  }
  if (pid == 0) {
    ::close(report[0]);
    run_child(command, supervisor, report[1]);
  }
  ::close(report[1]);
  // The pipe is close-on-exec: its end means the exec succeeded.
  int error = 0;
  std::size_t received = 0;
  while (received < sizeof error) {
    const ssize_t step =
        ::read(report[0], reinterpret_cast<char*>(&error) + received, sizeof error - received);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) break;
    received += static_cast<std::size_t>(step);
  }
  ::close(report[0]);
  if (received == 0) return {pid, 0};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {0, received == sizeof error ? error : EIO};
}

// --- Supervising ------------------------------------------------------------

class Supervisor {
 public:
  Supervisor(pid_t child, int signal_fd) : child_(child), signal_fd_(signal_fd) {}

  // Runs until the engine is done with the child and nothing it started runs,
  // or until everything has been killed because the engine is gone. The exit
  // code of the supervisor.
  int run();

 private:
  // Reads the engine's orders; false once the socket has ended.
  bool read_orders();
  // Drains the signal descriptor; false when an ending signal was among them.
  bool read_signals();
  // Reaps the processes re-parented here that have died, and notes the
  // child's death without reaping it.
  void collect();
  bool has_other_children() const;
  // Kills the child's group and every descendant until none runs.
  void kill_everything();
  void report_exit();
  int end_supervision();

  const pid_t self_ = ::getpid();
  const pid_t child_;
  const int signal_fd_;
  std::optional<siginfo_t> child_end_;  // set once the child has died
  bool child_reaped_ = false;
  bool reported_ = false;
  bool engine_done_ = false;  // the engine sent `Done`
  bool killing_ = false;      // the engine sent `KillAll`
};

int Supervisor::run() {
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{kControlFd, POLLIN, 0}, pollfd{signal_fd_, POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
      return end_supervision();
    }
    if (watched[0].revents != 0 && !read_orders()) return end_supervision();
    if (watched[1].revents != 0 && !read_signals()) return end_supervision();
    if (killing_) kill_everything();
    collect();
    if (child_end_ && !reported_) report_exit();
    if (engine_done_ && child_end_ && !child_reaped_) {
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
      child_reaped_ = true;
      if (!has_other_children()) return 0;
      send_report(Report{ReportKind::Staying, 0, 0});
    }
    if (engine_done_ && child_reaped_ && !has_other_children()) return 0;
  }
}

bool Supervisor::read_orders() {
  for (;;) {
    Order order{};
    const ssize_t got = ::recv(kControlFd, &order, sizeof order, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    if (order == Order::KillAll) killing_ = true;
    if (order == Order::Done) engine_done_ = true;
  }
}

bool Supervisor::read_signals() {
  bool keep_going = true;
  signalfd_siginfo info{};
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) keep_going = false;
  }
  return keep_going;
}

void Supervisor::collect() {
  for (const ProcessEntry& entry : read_process_table()) {
    if (entry.parent != self_ || entry.pid == child_ || !has_died(entry)) continue;
    while (::waitpid(entry.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  if (child_end_ || child_reaped_) return;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, and its id stays its own, until the
  // engine has let go of it.
  if (::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == child_) {
    child_end_ = info;
  }
}

bool Supervisor::has_other_children() const {
  for (const ProcessEntry& entry : read_process_table()) {
    if (entry.parent == self_ && entry.pid != child_) return true;
  }
  return false;
}

void Supervisor::kill_everything() {
  for (int pause_ms = kFirstSweepPauseMs;;
       pause_ms = std::min(2 * pause_ms, kLongestSweepPauseMs)) {
    // The group first: one call reaches most of it at once. The child is not
    // reaped yet, so its id still names its own group.
    if (!child_reaped_) ::killpg(child_, SIGKILL);
    const std::vector<ProcessEntry> table = read_process_table();
    const std::vector<ProcessEntry> below = descendants_of(self_, table);
    std::unordered_set<pid_t> family{self_};
    bool any_alive = false;
    for (const ProcessEntry& entry : below) {
      family.insert(entry.pid);
      any_alive = any_alive || !has_died(entry);
    }
    if (!any_alive) break;
    for (const ProcessEntry& entry : below) {
      if (!has_died(entry)) kill_family_member(entry.pid, family);
    }
    // The killed die and their children come here; look again shortly.
    pollfd watched{signal_fd_, POLLIN, 0};
    ::poll(&watched, 1, pause_ms);
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    collect();
  }
  collect();
}

void Supervisor::report_exit() {
  Report report;
  report.kind = ReportKind::Exited;
  report.value = child_end_->si_code;
  report.status = child_end_->si_status;
  send_report(report);
  reported_ = true;
}

int Supervisor::end_supervision() {
  kill_everything();
  if (child_end_ && !reported_) report_exit();
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  return 0;
}

// Standard streams on the null device: the child's pipes must end when the
// child and its descendants close them, not when the supervisor does.
void drop_standard_streams() {
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) return;
  for (int stream = 0; stream < 3; ++stream)
    ::dup2(null_device, stream);
  ::close(null_device);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken through a descriptor, never by handlers; blocked before the
  // parent-death signal changes from SIGKILL (set by the engine before exec)
  // to SIGTERM, so the engine's death is never missed in between.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (const int signal_number : kEndingSignals)
    sigaddset(&handled, signal_number);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  // Dead children must stay zombies until collected, whatever the engine did
  // with SIGCHLD.
  ::signal(SIGCHLD, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kStartFailed;

  // Without the control socket this was not started by the engine.
  if (::fcntl(kControlFd, F_SETFD, FD_CLOEXEC) != 0) {
    std::fputs("velmoran-supervisor is started by the velmoran engine only\n", stderr);
    return kUsageError;
  }
  const std::optional<Command> command = read_command_line(argc, argv);
  if (!command) {
    send_report(Report{ReportKind::StartFailed, EINVAL, 0});
    return kUsageError;
  }
  const int signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    send_report(Report{ReportKind::StartFailed, errno, 0});
    return kStartFailed;
  }

  const Started started = start_child(*command);
  if (started.error != 0) {
    send_report(Report{ReportKind::StartFailed, started.error, 0});
    return kStartFailed;
  }
  send_report(Report{ReportKind::Started, started.pid, 0});
  drop_standard_streams();
  return Supervisor(started.pid, signal_fd).run();
}
