// Closeable multi-producer multi-consumer channels.
//
// `make_channel<T>(capacity)` makes a bounded channel (a send waits while
// `capacity` values are queued); `make_unbounded_channel<T>()` one whose sends
// never wait. Either yields a `Sender<T>` and a `Receiver<T>`; both handles are
// copyable and counted:
// - when the last `Sender` is gone (or `close()` was called) the channel is
//   closed for receivers: they still get every value queued before, in order,
//   and then `Closed`;
// - when the last `Receiver` is gone (or `close()` was called) sends fail with
//   `Closed` and hand their value back; values still queued are dropped.
// Values from one sender arrive in the order they were sent.
//
//   auto [events, stream] = make_unbounded_channel<StreamEvent>();
//   std::jthread producer([events = std::move(events)] { events.send(delta); });
//   while (auto event = stream.recv(token)) show(*event);
//
// Every blocking call takes a `std::stop_token` (a `CancellationToken` converts
// to one). A cancelled token wins over everything else: the call returns
// `Cancelled` at once and takes or delivers nothing, even when a value or room
// was available, so a cancelled loop stops instead of draining.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "velmoran/base/clock.h"
#include "velmoran/base/wait_status.h"

namespace velmoran {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// How long a receiver that finds its channel empty spins before it sleeps.
// Values of a busy stream arrive microseconds apart; sleeping and being woken
// for each one costs two system calls, often more than the value's own work.
inline constexpr std::chrono::microseconds kReceiveSpin{20};

// Spins until `events` no longer reads `seen`, `token` is cancelled, the spin
// time is up or `deadline` has passed, whichever comes first.
void spin_while_unchanged(const std::atomic<std::uint64_t>& events, std::uint64_t seen,
                          SteadyTime deadline, const std::stop_token& token);

// The queue and counters shared by every handle of one channel.
template <class T>
class ChannelState {
 public:
  // 0 means unbounded.
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      note_receivable();
      readable_.notify_all();
    }
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void drop_receiver() {
    std::deque<T> abandoned;
    {
      std::lock_guard lock(mutex_);
      if (--receivers_ != 0) return;
      // Nobody can take these any more; free them now rather than with the
      // last sender.
      abandoned.swap(queue_);
      writable_.notify_all();
    }
    // `abandoned` is destroyed here, outside the lock: a value's destructor
    // may do anything, including using this channel.
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    note_receivable();
    readable_.notify_all();
    writable_.notify_all();
  }

  bool is_closed_for_send() const {
    std::lock_guard lock(mutex_);
    return send_closed();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  SendResult<T> send_until(T value, SteadyTime deadline, std::stop_token token) {
    std::unique_lock lock(mutex_);
    auto can_proceed = [&] { return send_closed() || has_room(); };
    if (!can_proceed()) {
      ++waiting_senders_;
      writable_.wait_until(lock, token, deadline, can_proceed);
      --waiting_senders_;
    }
    if (token.stop_requested()) {
      pass_on_wakeup(writable_, can_proceed());
      return SendResult<T>::unsent(WaitStatus::Cancelled, std::move(value));
    }
    if (send_closed()) return SendResult<T>::unsent(WaitStatus::Closed, std::move(value));
    if (!has_room()) return SendResult<T>::unsent(WaitStatus::TimedOut, std::move(value));
    push(std::move(value));
    lock.unlock();
    note_receivable();
    return SendResult<T>::sent();
  }

  SendResult<T> try_send(T value) {
    std::unique_lock lock(mutex_);
    if (send_closed()) return SendResult<T>::unsent(WaitStatus::Closed, std::move(value));
    if (!has_room()) return SendResult<T>::unsent(WaitStatus::Full, std::move(value));
    push(std::move(value));
    lock.unlock();
    note_receivable();
    return SendResult<T>::sent();
  }

  Received<T> recv_until(SteadyTime deadline, std::stop_token token) {
    std::unique_lock lock(mutex_);
    auto can_proceed = [&] { return !queue_.empty() || recv_closed(); };
    if (!can_proceed() && !token.stop_requested()) {
      const std::uint64_t seen = receivable_events_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_while_unchanged(receivable_events_, seen, deadline, token);
      lock.lock();
    }
    if (!can_proceed()) {
      ++waiting_receivers_;
      readable_.wait_until(lock, token, deadline, can_proceed);
      --waiting_receivers_;
    }
    if (token.stop_requested()) {
      pass_on_wakeup(readable_, can_proceed());
      return Received<T>::without_value(WaitStatus::Cancelled);
    }
    if (!queue_.empty()) return pop();
    if (recv_closed()) return Received<T>::without_value(WaitStatus::Closed);
    return Received<T>::without_value(WaitStatus::TimedOut);
  }

  Received<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return pop();
    if (recv_closed()) return Received<T>::without_value(WaitStatus::Closed);
    return Received<T>::without_value(WaitStatus::Empty);
  }

 private:
  bool send_closed() const { return closed_ || receivers_ == 0; }
  bool recv_closed() const { return closed_ || senders_ == 0; }
  bool has_room() const { return capacity_ == 0 || queue_.size() < capacity_; }

  // The caller calls `note_receivable()` once it has let go of the lock, so
  // that a spinning receiver does not wake up only to block on it.
  void push(T value) {
    queue_.push_back(std::move(value));
    // Nobody asleep, nobody to wake: skipping the notification saves the
    // condition variable's own lock on every value.
    if (waiting_receivers_ > 0) readable_.notify_one();
  }

  Received<T> pop() {
    Received<T> received(std::move(queue_.front()));
    queue_.pop_front();
    if (waiting_senders_ > 0) writable_.notify_one();
    return received;
  }

  void note_receivable() { receivable_events_.fetch_add(1, std::memory_order_release); }

  // A waiter leaving because of its token may have consumed the one
  // notification meant for a value or a free slot; hand it to the next waiter
  // so that no other waiter sleeps through it.
  static void pass_on_wakeup(std::condition_variable_any& condition, bool ready) {
    if (ready) condition.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any readable_;  // a value was queued, or the channel closed
  std::condition_variable_any writable_;  // a slot was freed, or sends can no longer succeed
  std::deque<T> queue_;
  const std::size_t capacity_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  bool closed_ = false;
  // Threads inside a wait on `readable_` / `writable_`.
  std::size_t waiting_receivers_ = 0;
  std::size_t waiting_senders_ = 0;
  // Counts what can let a receiver proceed (a value queued, the channel
  // closed, the last sender gone); a spinning receiver reads it without the
  // lock to see that something happened.
  std::atomic<std::uint64_t> receivable_events_{0};
};

}  // namespace detail

// The sending handle of a channel.
//
// Threading: like `std::shared_ptr`: copies may be used and destroyed on any
// threads concurrently; one handle may be used by several threads at once,
// but not assigned or destroyed while another thread uses it.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value`. On a bounded channel this blocks while it is full, until
  // room is freed, every receiver is gone or `token` is cancelled. Returns
  // Ready when queued; otherwise Closed or Cancelled with the value handed back.
  // On an unbounded channel it never blocks.
  SendResult<T> send(T value, std::stop_token token = {}) const {
    return checked_state().send_until(std::move(value), SteadyTime::max(), std::move(token));
  }

  // As `send`, but gives up at `deadline` (TimedOut, value handed back).
  SendResult<T> send_until(T value, SteadyTime deadline, std::stop_token token = {}) const {
    return checked_state().send_until(std::move(value), deadline, std::move(token));
  }
  SendResult<T> send_for(T value, SteadyDuration timeout, std::stop_token token = {}) const {
    return send_until(std::move(value), deadline_after(timeout), std::move(token));
  }

  // Queues `value` without waiting: Ready, Full or Closed (value handed back).
  SendResult<T> try_send(T value) const { return checked_state().try_send(std::move(value)); }

  // Closes the channel for every handle: sends fail from now on, receivers
  // drain what is queued and then see Closed.
  void close() const { checked_state().close(); }

  // True once sends can no longer succeed (every receiver gone, or closed).
  bool is_closed() const { return checked_state().is_closed_for_send(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }

  // Using a moved-from handle is a bug.
  detail::ChannelState<T>& checked_state() const {
    assert(state_);
    return *state_;
  }

  // Shared with every other handle of the channel.
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving handle of a channel.
//
// Threading: as `Sender`. Several threads may receive at once, on one handle
// or on copies; each value goes to exactly one of them.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->add_receiver();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // Takes the oldest queued value. Blocks while the channel is empty and open,
  // until a value arrives, the channel is closed (Closed once drained) or
  // `token` is cancelled (Cancelled, nothing taken).
  Received<T> recv(std::stop_token token = {}) const {
    return checked_state().recv_until(SteadyTime::max(), std::move(token));
  }

  // As `recv`, but gives up at `deadline` with TimedOut.
  Received<T> recv_until(SteadyTime deadline, std::stop_token token = {}) const {
    return checked_state().recv_until(deadline, std::move(token));
  }
  Received<T> recv_for(SteadyDuration timeout, std::stop_token token = {}) const {
    return recv_until(deadline_after(timeout), std::move(token));
  }

  // Takes the oldest queued value without waiting: a value, Empty or Closed.
  Received<T> try_recv() const { return checked_state().try_recv(); }

  // Closes the channel for every handle: sends fail from now on, while this
  // and other receivers still drain what is queued.
  void close() const { checked_state().close(); }

  // The number of values queued right now; stale as soon as it is read.
  std::size_t size() const { return checked_state().size(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_receiver();
  }

  detail::ChannelState<T>& checked_state() const {
    assert(state_);
    return *state_;
  }

  // Shared with every other handle of the channel.
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values; `capacity` must be at least 1
// (asserted). Never blocks.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound: sends never wait. Never blocks.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmoran
