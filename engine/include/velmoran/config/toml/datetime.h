// TOML's four date and time values: offset date-time, local date-time, local
// date and local time. Which parts are present tells them apart.
//
// Threading: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmoran::toml {

struct Date {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  // Fraction of the second, truncated to nanoseconds.
  std::uint32_t nanosecond = 0;
  // Digits written after the decimal point (0 when there is no fraction); kept
  // so that 17:45:00.500 and 17:45:00.5 print as written.
  std::uint8_t fraction_digits = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// A time-zone offset. "Z" and "+00:00" mean the same instant but are written
// differently, so `is_utc_letter` records which form was used.
struct Offset {
  std::int16_t minutes = 0;
  bool is_utc_letter = false;
  friend bool operator==(const Offset&, const Offset&) = default;
};

struct Datetime {
  enum class Kind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<Offset> offset;

  Kind kind() const;

  // RFC 3339 form: "T" between date and time, upper-case "Z", the fraction with
  // the digits that were written (at most nine).
  std::string to_string() const;

  friend bool operator==(const Datetime&, const Datetime&) = default;
};

}  // namespace velmoran::toml
