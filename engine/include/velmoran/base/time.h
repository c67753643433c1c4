// Instants in UTC and their text forms.
//
// `Timestamp` is a UTC instant with nanosecond precision. Its range is that of
// a signed 64-bit count of nanoseconds around 1970: 1677-09-21T00:12:43.145224192Z
// to 2262-04-11T23:47:16.854775807Z. Text outside that range fails to parse
// with kTimeOutOfRange.
//
// Two text forms are written (RFC 3339, always in UTC):
//   UtcDesignator::Z              2025-03-01T08:05:09.500Z       (conversation files, leases)
//   UtcDesignator::NumericOffset  2025-03-01T08:05:09.500+00:00  (listings, memory store, app)
// and read back by parse_rfc3339, which also takes other offsets and a few
// common relaxations. parse_rfc2822 reads the dates of e-mail and HTTP headers
// (Retry-After).
//
// Parse failures are EngineError::parse with one of the kTime* texts below as
// the message; callers add what was being read.
//
// Threading: pure functions (now_utc reads the system clock); callable from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"

namespace velmoran {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The parser messages.
inline constexpr std::string_view kTimeTooShort = "premature end of input";
inline constexpr std::string_view kTimeInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimeOutOfRange = "input is out of range";
inline constexpr std::string_view kTimeTrailing = "trailing input";
inline constexpr std::string_view kTimeImpossible = "no possible date and time matching input";

// How format_rfc3339 marks the text as UTC.
enum class UtcDesignator : std::uint8_t {
  Z,              // the letter "Z"
  NumericOffset,  // "+00:00"
};

// The current time of the system's real-time clock.
Timestamp now_utc();

// The RFC 3339 text of `instant` in UTC: date "YYYY-MM-DD", "T", time
// "hh:mm:ss", then a fraction only when the nanoseconds are not zero (3
// digits when they are a whole number of milliseconds, else 6 when a whole
// number of microseconds, else 9), then "Z" or "+00:00".
// Years outside 0..9999 would be written with their sign and at least four
// digits, but no Timestamp reaches them (see the range above), so the year
// always has exactly four digits.
std::string format_rfc3339(Timestamp instant, UtcDesignator designator);

// Reads an RFC 3339 date-time and returns that instant in UTC:
//   YYYY-MM-DD  sep  hh:mm:ss[.fraction]  [blanks]  offset
// where sep is "T", "t" or one space; the fraction has one or more digits
// (digits past the ninth are dropped, not rounded); offset is "Z", "z",
// "UTC" in any case, or "+hh:mm" / "-hh:mm" (also without the colon).
// Second 60 (a leap second) is read as the first second of the next minute.
// Errors (EngineError::parse): kTimeTooShort when the text ends early,
// kTimeInvalid for an unexpected character, kTimeOutOfRange for a field out
// of its range (month 13, 30 February, offset hour 24) or an instant outside
// Timestamp's range, kTimeTrailing for anything after the offset.
Result<Timestamp> parse_rfc3339(std::string_view text);

// Reads an RFC 2822 date-time, the form of e-mail and of HTTP dates
// (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT"), and returns it in UTC:
//   [day-name ","] day month year hh:mm[:ss] zone
// Day and month names are English and in any case; day has 1 or 2 digits;
// a year of 2 digits means 2000-2049 below 50, else 1950-1999, and one of 3
// digits is added to 1900 (RFC 2822's obsolete forms); the zone is "+hhmm" /
// "-hhmm" or one of the obsolete names UT, GMT, UTC, EST, EDT, CST, CDT, MST,
// MDT, PST, PDT, or a single military letter (read as UTC, as RFC 2822 asks).
// Blanks, line breaks and comments in parentheses may surround the parts.
// A day name that does not match the date is refused.
// Errors (EngineError::parse): the kTime* texts as for parse_rfc3339, and
// kTimeImpossible for a day name that does not match the date.
Result<Timestamp> parse_rfc2822(std::string_view text);

}  // namespace velmoran
