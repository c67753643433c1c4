// Cooperative cancellation.
//
// A `CancellationToken` is a cheap handle over one shared cancellation state
// (a `std::stop_source`). Whoever holds a copy may cancel it; everybody waiting
// with it wakes up and returns `Cancelled`. Work that runs in steps checks
// `is_cancelled()` between steps; blocking waits take the token's
// `std::stop_token` (the token converts to one), poll loops also watch
// `event_fd()`, and foreign event loops (libcurl's multi interface) register an
// `on_cancel` callback that wakes them.
//
// Tokens form a tree: a session owns a token and each of its turns runs on a
// `child_token()`. Cancelling the session cancels every turn; cancelling a turn
// leaves the session and its other turns alone.
//
//   CancellationToken session;
//   CancellationToken turn = session.child_token();
//   auto wake = turn.on_cancel([multi] { curl_multi_wakeup(multi); });
//   session.cancel();  // turn.is_cancelled() is now true, the callback ran
//
// Threading: every member may be called from any thread at any time, on the
// same handle or on copies. Cancellation is idempotent and permanent.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "velmoran/base/result.h"

namespace velmoran {

// A registered cancellation callback; destroying it unregisters the callback.
// If the callback is running on another thread at that moment, the destructor
// waits for it to return, so whatever the callback uses may be freed right
// after. A callback must therefore never destroy its own registration.
//
// Threading: owned by one thread; movable, not copyable.
class [[nodiscard]] CancellationCallback {
 public:
  CancellationCallback(CancellationCallback&&) noexcept = default;
  CancellationCallback& operator=(CancellationCallback&& other) noexcept;
  CancellationCallback(const CancellationCallback&) = delete;
  CancellationCallback& operator=(const CancellationCallback&) = delete;
  ~CancellationCallback();

 private:
  friend class CancellationToken;
  using Registration = std::stop_callback<std::function<void()>>;
  CancellationCallback(std::shared_ptr<const void> keep_alive,
                       std::unique_ptr<Registration> registration);

  // The token's state stays alive while the registration exists so that a
  // parent's cancellation still reaches it after every token handle is gone.
  std::shared_ptr<const void> keep_alive_;
  std::unique_ptr<Registration> registration_;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled, with no parent. Allocates its shared state.
  CancellationToken();

  // Cancels this token and, at once and on this thread, every child token,
  // every `on_cancel` callback and the event descriptor. Later calls do nothing.
  // Never blocks, except that callbacks run before it returns.
  void cancel() const;

  bool is_cancelled() const;

  // The stop token for `std::condition_variable_any` waits and
  // `std::stop_callback`. Trap: a token is cancelled through its parent only
  // while some handle of it (a `CancellationToken` copy, a child, an
  // `on_cancel` registration) is alive; keep the handle, not just the
  // `std::stop_token`, for as long as the wait can run.
  std::stop_token stop_token() const;

  // Lets every wait that takes a `std::stop_token` take a token directly.
  operator std::stop_token() const { return stop_token(); }  // NOLINT

  // A new token cancelled whenever this one is (immediately if it already is);
  // cancelling the child leaves this token alone. The child keeps this token's
  // state alive, so the chain holds while the child does.
  CancellationToken child_token() const;

  // A Linux eventfd (O_CLOEXEC | O_NONBLOCK) that becomes readable once the
  // token is cancelled, for poll() loops over pipes and sockets. Created on the
  // first call (later calls return the same descriptor); readable at once when
  // the token is already cancelled. The descriptor belongs to the token: poll
  // it, never read or close it (reading would clear the signal for every
  // poller). It is closed when the token's shared state goes away.
  // Fails with `Io` when the descriptor cannot be created (descriptor limit).
  Result<int> event_fd() const;

  // Runs `callback` once when the token is cancelled, on the cancelling
  // thread; runs it at once, on this thread, when the token already is. The
  // callback must not block for long and must not throw. Destroying the
  // returned registration before cancellation means it never runs.
  CancellationCallback on_cancel(std::function<void()> callback) const;

  // Two handles are equal when they share one state.
  friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);

  // Shared by every copy of this handle, by child tokens (which keep their
  // parent alive so cancellation still flows down) and by callback
  // registrations.
  std::shared_ptr<State> state_;
};

}  // namespace velmoran
