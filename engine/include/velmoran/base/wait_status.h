// How a wait of the concurrency toolkit ended.
//
// Every wait of the channels and the one-shot ends in one `WaitStatus`. A
// cancelled or timed-out wait is an ordinary outcome, not an `EngineError`:
// the caller usually just stops what it was doing. `Received<T>` carries the
// value of a successful receive; `SendResult<T>` hands the value back when a
// send did not deliver it, so nothing is lost by accident.
//
//   auto [tx, rx] = make_channel<int>(4);
//   while (auto received = rx.recv(token)) consume(*received);
//   // received.status() is now Closed or Cancelled
//
// Threading: plain values; safe to move between threads.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace velmoran {

enum class WaitStatus : std::uint8_t {
  Ready,      // the value was received or sent
  Closed,     // the other side is gone or the channel was closed; waiting again cannot help
  Cancelled,  // the wait's stop token was cancelled; nothing was taken or delivered
  TimedOut,   // the deadline passed before anything happened
  Empty,      // a non-blocking receive found nothing queued
  Full,       // a non-blocking send found no room
};

// The enumerator's name as written in code ("Ready", "TimedOut"), for test
// output and diagnostics.
std::string_view wait_status_name(WaitStatus status);

// The outcome of a receive: a value (status Ready) or the reason there is none.
template <class T>
class [[nodiscard]] Received {
 public:
  Received(T value) : status_(WaitStatus::Ready), value_(std::move(value)) {}  // NOLINT

  // An outcome without a value; `status` must not be Ready.
  static Received without_value(WaitStatus status) {
    assert(status != WaitStatus::Ready);
    return Received(status);
  }

  WaitStatus status() const { return status_; }
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  // Reading the value of an outcome without one is a bug (asserts).
  T& value() & {
    assert(has_value());
    return *value_;
  }
  const T& value() const& {
    assert(has_value());
    return *value_;
  }
  T value() && {
    assert(has_value());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  explicit Received(WaitStatus status) : status_(status) {}

  WaitStatus status_;
  std::optional<T> value_;
};

// The outcome of a send. When the value was not delivered (any status but
// Ready) it comes back to the caller through `take_unsent()`. Ignoring the
// outcome is allowed: a send into a channel nobody reads is routinely dropped.
template <class T>
class SendResult {
 public:
  static SendResult sent() { return SendResult(WaitStatus::Ready, std::nullopt); }
  // A failed send; `status` must not be Ready.
  static SendResult unsent(WaitStatus status, T value) {
    assert(status != WaitStatus::Ready);
    return SendResult(status, std::move(value));
  }

  WaitStatus status() const { return status_; }
  bool is_sent() const { return status_ == WaitStatus::Ready; }
  explicit operator bool() const { return is_sent(); }

  // The value that was not delivered. Only for a failed send (asserts).
  T take_unsent() {
    assert(unsent_.has_value());
    T value = std::move(*unsent_);
    unsent_.reset();
    return value;
  }

 private:
  SendResult(WaitStatus status, std::optional<T> value)
      : status_(status), unsent_(std::move(value)) {}

  WaitStatus status_;
  std::optional<T> unsent_;
};

}  // namespace velmoran
