#include "velmoran/base/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace velmoran {

namespace {

// Cancels another stop source; the link from a parent token to a child.
struct StopForwarder {
  std::stop_source target;
  void operator()() noexcept { target.request_stop(); }
};

// Makes an eventfd readable; the counter is never read, so one write keeps it
// readable for good.
struct EventSignal {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    // The only possible failure is a counter overflow, which one write per
    // descriptor cannot reach.
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

struct CancellationToken::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    // Unregister first: a cancel running on another thread may be inside the
    // signal right now, and the descriptor must outlive that write.
    event_signal.reset();
    if (event_fd >= 0) ::close(event_fd);
  }

  std::stop_source source;
  // Declared before the link so that the link is unregistered first.
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<StopForwarder>> parent_link;

  std::mutex event_mutex;
  int event_fd = -1;
  std::optional<std::stop_callback<EventSignal>> event_signal;
};

CancellationCallback::CancellationCallback(std::shared_ptr<const void> keep_alive,
                                           std::unique_ptr<Registration> registration)
    : keep_alive_(std::move(keep_alive)), registration_(std::move(registration)) {}

CancellationCallback& CancellationCallback::operator=(CancellationCallback&& other) noexcept {
  if (this != &other) {
    registration_ = std::move(other.registration_);
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

CancellationCallback::~CancellationCallback() {
  // The registration goes before the state it is registered with.
  registration_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const {
  state_->source.request_stop();
}

bool CancellationToken::is_cancelled() const {
  return state_->source.stop_requested();
}

std::stop_token CancellationToken::stop_token() const {
  return state_->source.get_token();
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // Runs the forwarder at once when this token is already cancelled.
  child->parent_link.emplace(state_->source.get_token(), StopForwarder{child->source});
  return CancellationToken(std::move(child));
}

Result<int> CancellationToken::event_fd() const {
  std::lock_guard lock(state_->event_mutex);
  if (state_->event_fd >= 0) return state_->event_fd;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return IoError::from_errno(errno);
  state_->event_fd = fd;
  // Signals at once, on this thread, when the token is already cancelled.
  state_->event_signal.emplace(state_->source.get_token(), EventSignal{fd});
  return fd;
}

CancellationCallback CancellationToken::on_cancel(std::function<void()> callback) const {
  auto registration = std::make_unique<CancellationCallback::Registration>(
      state_->source.get_token(), std::move(callback));
  return CancellationCallback(state_, std::move(registration));
}

}  // namespace velmoran
