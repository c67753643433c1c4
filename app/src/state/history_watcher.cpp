/*
 * Watches one folder through inotify on its own thread and calls on_changed once changes have
 * stopped for quiet_period. start creates the folder and both descriptors. The stop eventfd lets
 * the destructor wake the poll in run() and then join. run pushes a deadline back each time
 * drain_changes reports a real change, so the callback runs on the watcher thread once per burst.
 */
#include "velmoran/app/state/history_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

namespace velmoran::app {

namespace {

// What is asked of inotify. Opening and closing are asked for (so a watch on
// a busy folder stays honest about what it sees) but never count as change.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_MODIFY | IN_ATTRIB | IN_OPEN | IN_CLOSE_WRITE |
                                     IN_DELETE_SELF | IN_MOVE_SELF;
// Bits that alone mean no change: a mask of IN_OPEN|IN_ISDIR masks to zero, while
// IN_CREATE|IN_ISDIR keeps IN_CREATE and counts.
constexpr std::uint32_t kAccessOnly = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ISDIR;

AppError last_system_error() {
  return app_error_from_io(IoError::from_errno(errno));
}

// Any bit outside kAccessOnly counts, including ones the kernel sets on its own, such as queue
// overflow or a removed watch.
bool is_change(const inotify_event& event) {
  return (event.mask & ~kAccessOnly) != 0;
}

}  // namespace

AppResult<std::unique_ptr<HistoryWatcher>> HistoryWatcher::start(
    const std::filesystem::path& folder, std::function<void()> on_changed,
    std::chrono::milliseconds quiet_period) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return app_error_from_io(IoError::from_error_code(error));
  // Non-blocking, so drain_changes can read until the queue is empty without stalling the thread.
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) return last_system_error();
  // IN_ONLYDIR makes this fail if the path is not a directory.
  if (::inotify_add_watch(inotify.get(), folder.c_str(), kWatchMask | IN_ONLYDIR) < 0) {
    return last_system_error();
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return last_system_error();
  return std::unique_ptr<HistoryWatcher>(
      new HistoryWatcher(std::move(inotify), std::move(stop), std::move(on_changed), quiet_period));
}

HistoryWatcher::HistoryWatcher(UniqueFd inotify, UniqueFd stop, std::function<void()> on_changed,
                               std::chrono::milliseconds quiet_period)
    : inotify_(std::move(inotify)),
      stop_(std::move(stop)),
      on_changed_(std::move(on_changed)),
      quiet_period_(quiet_period),
      thread_([this] { run(); }) {}

HistoryWatcher::~HistoryWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

bool HistoryWatcher::drain_changes() {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  bool changed = false;
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (got <= 0) return changed;  // EAGAIN: nothing more; errors are dropped
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      changed = changed || is_change(*event);
      // Each record is a fixed header plus len name bytes, so the next one starts right after the
      // name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void HistoryWatcher::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;  // set while a quiet period runs
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up so poll never wakes just short of the deadline and spins with a zero timeout; a
      // deadline already passed gives zero.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    std::array<pollfd, 2> fds{pollfd{stop_.get(), POLLIN, 0}, pollfd{inotify_.get(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A poll failure or any event on the stop descriptor ends the thread.
    if (ready < 0 || (fds[0].revents != 0)) return;
    // Each change batch restarts the quiet period: with 500 ms, changes at 0 and 300 ms fire the
    // callback once, near 800 ms.
    if (fds[1].revents != 0 && drain_changes()) deadline = Clock::now() + quiet_period_;
    if (deadline && Clock::now() >= *deadline) {
      deadline.reset();
      on_changed_();
    }
  }
}

}  // namespace velmoran::app
