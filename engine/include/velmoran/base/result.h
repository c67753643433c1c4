// `Result<T, E>`: a value of type T or an error of type E (the engine's
// `EngineError` by default; the application uses its own error type).
//
// Reading the value of a failed result, or the error of a successful one, is a
// programming error: it asserts, it never throws. There is no default
// constructor, so `return {};` cannot quietly mean success or failure.
//
//   Result<Config> load();
//   Result<void> save(const Config&);
//
//   Result<int> parse_port(std::string_view text) {
//     auto config = VELMORAN_TRY(load());   // returns the error from parse_port
//     ...
//   }
#pragma once

#include <cassert>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "velmoran/base/error.h"

namespace velmoran {

template <class T, class E = EngineError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  // Anything that builds a T (and not an E) makes a successful result.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_constructible_v<E, U&&> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, T>) Result(U&& value)  // NOLINT
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  // Anything that converts to E (a wrapped library error) makes a failed result.
  template <class U>
  requires(std::is_constructible_v<E, U&&> && !std::is_constructible_v<T, U&&> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, E>) Result(U&& error)  // NOLINT
      : state_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    assert(has_value());
    return *std::get_if<0>(&state_);
  }
  T value() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & {
    assert(!has_value());
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    assert(!has_value());
    return *std::get_if<1>(&state_);
  }
  E error() && {
    assert(!has_value());
    return std::move(*std::get_if<1>(&state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success. Spelled out so that `return {};` stays a compile error.
  static Result ok() { return Result(); }

  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  template <class U>
  requires(std::is_constructible_v<E, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, E>) Result(U&& error)  // NOLINT
      : error_(E(std::forward<U>(error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(failed_);
    return *error_;
  }
  const E& error() const& {
    assert(failed_);
    return *error_;
  }
  E error() && {
    assert(failed_);
    return std::move(*error_);
  }

 private:
  Result() = default;
  std::optional<E> error_;
  bool failed_ = false;
};

// Success of a Result<void>.
inline Result<void> ok() {
  return Result<void>::ok();
}

}  // namespace velmoran

// Evaluates a Result expression; on failure returns its error from the
// enclosing function (whose return type must be constructible from the error),
// otherwise yields the value (nothing for Result<void>).
#define VELMORAN_TRY(...)                                                                  \
  __extension__({                                                                          \
    auto velmoran_try_result_ = (__VA_ARGS__);                                             \
    if (!velmoran_try_result_.has_value()) return std::move(velmoran_try_result_).error(); \
    std::move(velmoran_try_result_).value();                                               \
  })
