/*
 * Parses RFC 3339 and RFC 2822 date text into nanosecond Timestamps and formats Timestamps as RFC
 * 3339 text in UTC. Each parser runs a Scanner over the text and fills a CivilTime field by field;
 * the first reader that fails records a reason, which becomes the parse error. A filled CivilTime
 * then passes through civil_date, which rejects impossible calendar dates, and to_instant, which
 * folds date, time and offset into a signed nanosecond count with overflow checks. Formatting goes
 * the other way, splitting the count into days and seconds of the day with floor rounding for
 * instants before the epoch.
 */
#include "velmoran/base/time.h"

#include <array>
#include <optional>

#include "velmoran/base/utf8.h"

namespace velmoran {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Pads with leading zeros to at least `width`, and never truncates: 7 at width 2 gives "07", 12345
// at width 4 gives "12345". Callers pass only non-negative values.
void append_padded(std::string& out, std::int64_t value, int width) {
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// A read position over date text that remembers why reading stopped. Every
// reader returns false on failure and leaves the reason in failure().
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check; every caller tests at_end() first.
  char peek() const { return text_[pos_]; }
  std::string_view rest() const { return text_.substr(pos_); }
  void advance(std::size_t count) { pos_ += count; }

  bool fail(std::string_view reason) {
    failure_ = reason;
    return false;
  }
  std::string_view failure() const { return failure_; }

  // Exactly `count` decimal digits.
  bool digits(std::size_t count, int& value) {
    // The value is reset first, so a failed read leaves a partial number behind. For example, two
    // digits read from "0923" give 9 and leave "23".
    value = 0;
    for (std::size_t index = 0; index < count; ++index) {
      if (at_end()) return fail(kTimeTooShort);
      if (!is_digit(peek())) return fail(kTimeInvalid);
      value = value * 10 + (peek() - '0');
      advance(1);
    }
    return true;
  }

  // Exactly `count` digits forming a value no larger than `max`.
  bool bounded(std::size_t count, int max, int& value) {
    if (!digits(count, value)) return false;
    // The value is still written when it is too large; fail() runs only when `value` exceeds
    // `max`.
    return value <= max || fail(kTimeOutOfRange);
  }

  bool expect(char wanted) {
    if (at_end()) return fail(kTimeTooShort);
    if (peek() != wanted) return fail(kTimeInvalid);
    advance(1);
    return true;
  }

  // A run of ASCII letters (possibly empty).
  std::string_view word() {
    const std::size_t start = pos_;
    while (!at_end() && is_ascii_letter(peek()))
      advance(1);
    return text_.substr(start, pos_ - start);
  }

  // Spaces and tabs; returns whether any were skipped.
  bool skip_blanks() {
    const std::size_t start = pos_;
    while (!at_end() && (peek() == ' ' || peek() == '\t'))
      advance(1);
    return pos_ != start;
  }

  // RFC 2822's CFWS: white space, line breaks and (nested) comments.
  // Returns false only for a comment that never closes.
  bool skip_cfws(bool& skipped) {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance(1);
      } else if (c == '(') {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    skipped = pos_ != start;
    return true;
  }

  // CFWS that must be there, between two tokens.
  bool require_cfws() {
    bool skipped = false;
    if (!skip_cfws(skipped)) return false;
    if (skipped) return true;
    // With nothing skipped, running out of text is reported as too short and any other character
    // as invalid.
    return fail(at_end() ? kTimeTooShort : kTimeInvalid);
  }

  bool optional_cfws() {
    bool skipped = false;
    return skip_cfws(skipped);
  }

 private:
  bool skip_comment() {
    // Entered with the '(' still unread, so that first character raises depth to 1. "(a (b) c)"
    // goes through depths 1, 2, 1 and 0, and returns at 0.
    int depth = 0;
    while (!at_end()) {
      const char c = peek();
      advance(1);
      // A backslash escapes the next character, so "\)" does not close the comment. A backslash at
      // the very end falls through to the too-short failure.
      if (c == '\\') {
        if (at_end()) break;
        advance(1);
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return fail(kTimeTooShort);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Starts as a generic reason, so failure() is never empty even if a reader returns false without
  // naming one.
  std::string_view failure_ = kTimeInvalid;
};

struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
  std::int64_t nanos = 0;
  std::int64_t offset_seconds = 0;  // local time minus UTC
};

EngineError parse_error(std::string_view reason) {
  return EngineError::parse(std::string(reason));
}

// The readers bound the day only by 31, so this ok() check is what rejects dates such as February
// 30 or April 31.
std::optional<std::chrono::sys_days> civil_date(const CivilTime& time) {
  const std::chrono::year_month_day date{std::chrono::year{time.year},
                                         std::chrono::month{static_cast<unsigned>(time.month)},
                                         std::chrono::day{static_cast<unsigned>(time.day)}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date};
}

// The instant of a checked civil time. A leap second simply adds one more
// second, which makes it the first second of the next minute.
Result<Timestamp> to_instant(const CivilTime& time) {
  const auto date = civil_date(time);
  if (!date) return parse_error(kTimeOutOfRange);
  const std::int64_t days = date->time_since_epoch().count();
  // Worked example: 1970-01-02T00:00:00+01:00 gives days 1 and 86400 - 3600 = 82800 seconds. A
  // leap second at 23:59:60 lands on 00:00:00 of the next day.
  std::int64_t seconds = days * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second -
                         time.offset_seconds;
  std::int64_t nanos = time.nanos;
  // Borrow one second for a negative instant with a fraction, so that the
  // earliest representable instant does not overflow on the way.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  std::int64_t count = 0;
  // A signed 64-bit nanosecond count spans only a few centuries around 1970, so many four-digit
  // years are reported as out of range here instead of wrapping.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    return parse_error(kTimeOutOfRange);
  }
  return Timestamp{std::chrono::nanoseconds{count}};
}

bool read_rfc3339_offset(Scanner& scanner, std::int64_t& offset_seconds) {
  if (scanner.at_end()) return scanner.fail(kTimeTooShort);
  const std::string_view rest = scanner.rest();
  // "UTC" is matched case-insensitively before the single-letter check. It stands for a zero
  // offset, just as Z does.
  if (rest.size() >= 3 && equals_ignore_ascii_case(rest.substr(0, 3), "UTC")) {
    scanner.advance(3);
    offset_seconds = 0;
    return true;
  }
  const char lead = scanner.peek();
  if (lead == 'Z' || lead == 'z') {
    scanner.advance(1);
    offset_seconds = 0;
    return true;
  }
  if (lead != '+' && lead != '-') return scanner.fail(kTimeInvalid);
  scanner.advance(1);
  int hours = 0;
  int minutes = 0;
  if (!scanner.bounded(2, 23, hours)) return false;
  // The colon is optional, so "+0530" and "+05:30" both give 19800 seconds.
  if (!scanner.at_end() && scanner.peek() == ':') scanner.advance(1);
  if (!scanner.bounded(2, 59, minutes)) return false;
  // The sign covers hours and minutes together: "-05:30" gives -19800.
  offset_seconds = (hours * 3600 + minutes * 60) * (lead == '-' ? -1 : 1);
  return true;
}

bool read_rfc3339(Scanner& scanner, CivilTime& time) {
  // Any four digits are taken as the year, including 0000. Month 00 or day 00 pass these bounds
  // and are rejected later by civil_date.
  if (!scanner.digits(4, time.year) || !scanner.expect('-') ||
      !scanner.bounded(2, 12, time.month) || !scanner.expect('-') ||
      !scanner.bounded(2, 31, time.day)) {
    return false;
  }
  if (scanner.at_end()) return scanner.fail(kTimeTooShort);
  const char separator = scanner.peek();
  if (separator != 'T' && separator != 't' && separator != ' ') return scanner.fail(kTimeInvalid);
  scanner.advance(1);
  if (!scanner.bounded(2, 23, time.hour) || !scanner.expect(':') ||
      !scanner.bounded(2, 59, time.minute) || !scanner.expect(':') ||
      !scanner.bounded(2, 60, time.second)) {
    return false;
  }
  // Digits past the ninth are consumed but dropped, which truncates the fraction. The kept digits
  // are then scaled up to nanoseconds, so ".5" becomes 500000000.
  if (!scanner.at_end() && scanner.peek() == '.') {
    scanner.advance(1);
    int kept = 0;
    time.nanos = 0;
    while (!scanner.at_end() && is_digit(scanner.peek())) {
      if (kept < 9) {
        time.nanos = time.nanos * 10 + (scanner.peek() - '0');
        ++kept;
      }
      scanner.advance(1);
    }
    // A dot must be followed by at least one digit.
    if (kept == 0) return scanner.fail(scanner.at_end() ? kTimeTooShort : kTimeInvalid);
    for (; kept < 9; ++kept)
      time.nanos *= 10;
  }
  // A space or tab between the time and the offset is accepted.
  scanner.skip_blanks();
  if (!read_rfc3339_offset(scanner, time.offset_seconds)) return false;
  if (!scanner.at_end()) return scanner.fail(kTimeTrailing);
  return true;
}

// Three-letter English names, in the order of std::chrono's weekday and month
// numbering (Sunday = 0, January = 1).
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Index 0 is January, so callers add 1 to get the month number.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
std::optional<int> name_index(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t index = 0; index < N; ++index) {
    if (equals_ignore_ascii_case(names[index], word)) return static_cast<int>(index);
  }
  return std::nullopt;
}

struct ZoneName {
  std::string_view name;
  int offset_hours;
};

// RFC 2822's obsolete zone names, plus UTC.
constexpr std::array<ZoneName, 11> kZoneNames = {{{"UT", 0},
                                                  {"GMT", 0},
                                                  {"UTC", 0},
                                                  {"EST", -5},
                                                  {"EDT", -4},
                                                  {"CST", -6},
                                                  {"CDT", -5},
                                                  {"MST", -7},
                                                  {"MDT", -6},
                                                  {"PST", -8},
                                                  {"PDT", -7}}};

bool read_rfc2822_zone(Scanner& scanner, std::int64_t& offset_seconds) {
  if (scanner.at_end()) return scanner.fail(kTimeTooShort);
  const char lead = scanner.peek();
  if (lead == '+' || lead == '-') {
    scanner.advance(1);
    int hours = 0;
    int minutes = 0;
    // The numeric zone needs exactly four digits with no colon, as in "+0530".
    if (!scanner.bounded(2, 23, hours) || !scanner.bounded(2, 59, minutes)) return false;
    offset_seconds = (hours * 3600 + minutes * 60) * (lead == '-' ? -1 : 1);
    return true;
  }
  // If the lead character is not a letter, the word is empty, matches no zone and is not one
  // letter long, so the read fails as invalid.
  const std::string_view name = scanner.word();
  for (const ZoneName& zone : kZoneNames) {
    if (equals_ignore_ascii_case(zone.name, name)) {
      offset_seconds = zone.offset_hours * 3600;
      return true;
    }
  }
  // Military letters carried wrong signs in the original standard, so RFC
  // 2822 asks that they be read as UTC; "J" was never assigned.
  if (name.size() == 1 && name[0] != 'J' && name[0] != 'j') {
    offset_seconds = 0;
    return true;
  }
  return scanner.fail(kTimeInvalid);
}

bool read_rfc2822(Scanner& scanner, CivilTime& time, std::optional<int>& day_of_week) {
  if (!scanner.optional_cfws()) return false;
  // The day name is optional. When present it must be followed by a comma, with optional CFWS on
  // either side.
  if (!scanner.at_end() && is_ascii_letter(scanner.peek())) {
    day_of_week = name_index(kDayNames, scanner.word());
    if (!day_of_week) return scanner.fail(kTimeInvalid);
    if (!scanner.optional_cfws() || !scanner.expect(',') || !scanner.optional_cfws()) return false;
  }

  // Day: one or two digits.
  if (!scanner.digits(1, time.day)) return false;
  // A second digit is taken if present, so "5" and "05" both read as day 5.
  if (!scanner.at_end() && is_digit(scanner.peek())) {
    time.day = time.day * 10 + (scanner.peek() - '0');
    scanner.advance(1);
  }
  if (time.day < 1 || time.day > 31) return scanner.fail(kTimeOutOfRange);
  if (!scanner.require_cfws()) return false;

  if (scanner.at_end()) return scanner.fail(kTimeTooShort);
  const auto month = name_index(kMonthNames, scanner.word());
  if (!month) return scanner.fail(kTimeInvalid);
  time.month = *month + 1;
  if (!scanner.require_cfws()) return false;

  // Year: four digits, or the obsolete two- and three-digit forms.
  std::size_t year_digits = 0;
  time.year = 0;
  while (!scanner.at_end() && is_digit(scanner.peek())) {
    // A fifth year digit is refused at once, before the value can grow.
    if (++year_digits > 4) return scanner.fail(kTimeOutOfRange);
    time.year = time.year * 10 + (scanner.peek() - '0');
    scanner.advance(1);
  }
  if (year_digits < 2) {
    return scanner.fail(scanner.at_end() ? kTimeTooShort : kTimeInvalid);
  }
  // Worked example: 49 becomes 2049 and 50 becomes 1950, while the three-digit 101 becomes 2001.
  if (year_digits == 2) time.year += time.year < 50 ? 2000 : 1900;
  if (year_digits == 3) time.year += 1900;
  if (!scanner.require_cfws()) return false;

  if (!scanner.bounded(2, 23, time.hour) || !scanner.expect(':') ||
      !scanner.bounded(2, 59, time.minute)) {
    return false;
  }
  // Seconds are optional and default to zero.
  time.second = 0;
  if (!scanner.at_end() && scanner.peek() == ':') {
    scanner.advance(1);
    if (!scanner.bounded(2, 60, time.second)) return false;
  }
  if (!scanner.require_cfws()) return false;
  if (!read_rfc2822_zone(scanner, time.offset_seconds)) return false;
  if (!scanner.optional_cfws()) return false;
  if (!scanner.at_end()) return scanner.fail(kTimeTrailing);
  return true;
}

}  // namespace

Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp instant, UtcDesignator designator) {
  // Split by hand rather than with chrono's floor: near the ends of the range
  // the intermediate nanosecond values of chrono's arithmetic overflow.
  const std::int64_t count = instant.time_since_epoch().count();
  // C++ division truncates toward zero, so a negative count is corrected below: a count of -1
  // gives seconds -1 and nanos 999999999.
  std::int64_t seconds = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  // The same correction applies to days. Seconds -1 give day -1 and second 86399, which prints as
  // 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    days -= 1;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};

  std::string out;
  out.reserve(35);
  const int year = static_cast<int>(date.year());
  // A year outside 0 to 9999 is written with an explicit sign and at least four digits, for
  // example "+10000".
  if (year >= 0 && year <= 9999) {
    append_padded(out, year, 4);
  } else {
    out += year < 0 ? '-' : '+';
    append_padded(out, year < 0 ? -static_cast<std::int64_t>(year) : year, 4);
  }
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, second_of_day % 60, 2);
  // The fraction is printed as 3, 6 or 9 digits, trimming only whole groups of zeros. For example,
  // 120000 ns prints as ".000120" and 1500 ns as ".000001500". A zero fraction is left out.
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  // The designator chooses only the suffix; the digits always show UTC.
  switch (designator) {
    case UtcDesignator::Z:
      out += 'Z';
      break;
    case UtcDesignator::NumericOffset:
      out += "+00:00";
      break;
  }
  return out;
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  Scanner scanner(text);
  CivilTime time;
  if (!read_rfc3339(scanner, time)) return parse_error(scanner.failure());
  return to_instant(time);
}

Result<Timestamp> parse_rfc2822(std::string_view text) {
  Scanner scanner(text);
  CivilTime time;
  std::optional<int> day_of_week;
  if (!read_rfc2822(scanner, time, day_of_week)) return parse_error(scanner.failure());
  // The calendar date is checked before the weekday is compared. c_encoding numbers Sunday as 0,
  // which matches the kDayNames index, so a stated weekday that disagrees with the date fails as
  // impossible.
  const auto date = civil_date(time);
  if (!date) return parse_error(kTimeOutOfRange);
  if (day_of_week &&
      std::chrono::weekday{*date}.c_encoding() != static_cast<unsigned>(*day_of_week)) {
    return parse_error(kTimeImpossible);
  }
  return to_instant(time);
}

}  // namespace velmoran
