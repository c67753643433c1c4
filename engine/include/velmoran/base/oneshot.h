// A one-shot channel: one value, sent at most once, received by one receiver.
//
// `make_oneshot<T>()` yields a move-only `OneShotSender<T>` and
// `OneShotReceiver<T>`. Sending consumes the sender, so a second send cannot
// be written without a use-after-move. A sender destroyed without sending
// makes the receiver see `Closed`; a send after the receiver is gone fails
// with `Closed` and hands the value back.
//
//   auto [reply, answer] = make_oneshot<PermissionOutcome>();
//   pending.emplace(tool_call_id, std::move(reply));   // answered elsewhere
//   Received<PermissionOutcome> outcome = answer.recv(turn_token);
//
// Cancellation works as for channels: a cancelled token wins and the value,
// if any, stays for a later receive.
#pragma once

#include <cassert>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "velmoran/base/clock.h"
#include "velmoran/base/wait_status.h"

namespace velmoran {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
class OneShotState {
 public:
  SendResult<T> send(T value) {
    std::lock_guard lock(mutex_);
    sender_done_ = true;
    if (receiver_gone_) return SendResult<T>::unsent(WaitStatus::Closed, std::move(value));
    value_.emplace(std::move(value));
    // One receiver at most, but a cancelled waiter may share the condition.
    ready_.notify_all();
    return SendResult<T>::sent();
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_done_ = true;
    ready_.notify_all();
  }

  void drop_receiver() {
    std::optional<T> abandoned;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      abandoned.swap(value_);
    }
    // Destroyed outside the lock: a value's destructor may do anything.
  }

  bool is_receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  Received<T> recv_until(SteadyTime deadline, std::stop_token token) {
    std::unique_lock lock(mutex_);
    if (!sender_done_) ready_.wait_until(lock, token, deadline, [&] { return sender_done_; });
    if (token.stop_requested()) return Received<T>::without_value(WaitStatus::Cancelled);
    if (!sender_done_) return Received<T>::without_value(WaitStatus::TimedOut);
    return take_locked();
  }

  Received<T> try_recv() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

 private:
  Received<T> take_locked() {
    if (value_) {
      Received<T> received(std::move(*value_));
      value_.reset();
      return received;
    }
    // The value was taken earlier, or the sender went away without one.
    if (sender_done_) return Received<T>::without_value(WaitStatus::Closed);
    return Received<T>::without_value(WaitStatus::Empty);
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;  // the sender sent or went away
  std::optional<T> value_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

// The sending half of a one-shot.
//
// Threading: owned by one thread at a time; may be moved to another thread
// (for example into a map answered from another thread).
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Delivers `value` and spends the sender. Returns Ready, or Closed with the
  // value handed back when the receiver is gone. Never blocks.
  SendResult<T> send(T value) && {
    assert(state_);
    auto state = std::move(state_);
    return state->send(std::move(value));
  }

  // True once the receiver is gone, so an answer would be dropped.
  bool is_closed() const {
    assert(state_);
    return state_->is_receiver_gone();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (state_) state_->drop_sender();
    state_.reset();
  }

  // Shared with the receiver; null once sent or moved from.
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half of a one-shot.
//
// Threading: owned by one thread at a time; its calls must not overlap.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // Takes the value. Blocks until it is sent, the sender is gone (Closed) or
  // `token` is cancelled (Cancelled; a value sent later is still there for the
  // next call). After the value was taken, further calls return Closed.
  Received<T> recv(std::stop_token token = {}) {
    return checked_state().recv_until(SteadyTime::max(), std::move(token));
  }
  // As `recv`, but gives up at `deadline` with TimedOut.
  Received<T> recv_until(SteadyTime deadline, std::stop_token token = {}) {
    return checked_state().recv_until(deadline, std::move(token));
  }
  Received<T> recv_for(SteadyDuration timeout, std::stop_token token = {}) {
    return recv_until(deadline_after(timeout), std::move(token));
  }

  // Takes the value without waiting: the value, Empty or Closed.
  Received<T> try_recv() { return checked_state().try_recv(); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (state_) state_->drop_receiver();
    state_.reset();
  }

  detail::OneShotState<T>& checked_state() {
    assert(state_);
    return *state_;
  }

  // Shared with the sender.
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A new one-shot pair. Never blocks.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velmoran
