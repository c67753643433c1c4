// A TOML integer as written in a document: any value from -2^127 to 2^128 - 1.
//
// TOML itself promises only the signed 64-bit range, but settings such as
// time-outs are read as unsigned 64-bit numbers and a reader must tell "does not
// fit 64 bits" apart from "is not a number at all", so the tree keeps every
// integer that fits 128 bits exactly. The parser refuses wider ones.
//
// Threading: plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmoran::toml {

class Integer {
 public:
  Integer() = default;
  static Integer from_i64(std::int64_t value);
  static Integer from_u64(std::uint64_t value);
  // Sign and 128-bit magnitude; a negative magnitude above 2^127 or a zero
  // magnitude marked negative is normalised (clamped / made non-negative).
  static Integer from_parts(bool negative, std::uint64_t magnitude_high,
                            std::uint64_t magnitude_low);

  bool is_negative() const { return negative_; }
  std::uint64_t magnitude_high() const { return high_; }
  std::uint64_t magnitude_low() const { return low_; }

  // The value when it fits the type, else nothing.
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;

  // Decimal text, with a leading "-" for negative values.
  std::string to_string() const;

  friend bool operator==(const Integer&, const Integer&) = default;

 private:
  bool negative_ = false;
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

}  // namespace velmoran::toml
