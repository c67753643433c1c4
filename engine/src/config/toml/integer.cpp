/*
 * Stores a TOML integer as a sign flag plus a 128-bit magnitude split into two 64-bit halves, wide
 * enough for any int64 or uint64 value. from_parts clamps negative magnitudes to 2^127 and turns
 * negative zero into zero. The conversions to int64 and uint64 return nullopt when the value does
 * not fit.
 */
#include "velmoran/config/toml/integer.h"

#include <algorithm>
#include <limits>

namespace velmoran::toml {

namespace {

__extension__ using Uint128 = unsigned __int128;

constexpr Uint128 kNegativeLimit = Uint128{1} << 127;

Uint128 magnitude_of(std::uint64_t high, std::uint64_t low) {
  return (static_cast<Uint128>(high) << 64) | low;
}

}  // namespace

Integer Integer::from_i64(std::int64_t value) {
  Integer integer;
  integer.negative_ = value < 0;
  // Negating in unsigned arithmetic covers INT64_MIN.
  integer.low_ =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return integer;
}

Integer Integer::from_u64(std::uint64_t value) {
  Integer integer;
  integer.low_ = value;
  return integer;
}

Integer Integer::from_parts(bool negative, std::uint64_t magnitude_high,
                            std::uint64_t magnitude_low) {
  Uint128 magnitude = magnitude_of(magnitude_high, magnitude_low);
  // Negative magnitudes above 2^127 are clamped to 2^127, the most negative signed 128-bit value.
  // Positive magnitudes are kept as given.
  if (negative) magnitude = std::min(magnitude, kNegativeLimit);
  Integer integer;
  // A negative zero is stored as plain zero.
  integer.negative_ = negative && magnitude != 0;
  integer.high_ = static_cast<std::uint64_t>(magnitude >> 64);
  integer.low_ = static_cast<std::uint64_t>(magnitude);
  return integer;
}

std::optional<std::int64_t> Integer::to_i64() const {
  if (high_ != 0) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative_) {
    if (low_ > kMax) return std::nullopt;
    return static_cast<std::int64_t>(low_);
  }
  if (low_ > kMax + 1) return std::nullopt;
  // The magnitude 2^63 cannot be negated as an int64, so the minimum is returned directly.
  if (low_ == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(low_);
}

std::optional<std::uint64_t> Integer::to_u64() const {
  if (negative_ || high_ != 0) return std::nullopt;
  return low_;
}

std::string Integer::to_string() const {
  Uint128 magnitude = magnitude_of(high_, low_);
  std::string digits;
  do {
    // Digits come out least significant first and the string is reversed afterwards. The do-loop
    // writes "0" for zero.
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative_) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace velmoran::toml
