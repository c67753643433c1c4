// Strings, numbers and date-times.
#include <charconv>
#include <limits>

#include "config/toml/parser.h"
#include "velmoran/base/utf8.h"

namespace velmoran::toml::detail {

namespace {

// Messages for scalar errors; each is copied into a std::string and passed to error() along with
// the offset and length of the offending text.
constexpr std::string_view kUnterminatedString = "unterminated string";
constexpr std::string_view kUnterminatedMultiline = "unterminated multi-line string";
constexpr std::string_view kLineBreakInString =
    "line breaks are not allowed in a single-line string";
constexpr std::string_view kControlInString = "control characters must be escaped in strings";
constexpr std::string_view kControlInLiteral =
    "control characters are not allowed in literal strings";
constexpr std::string_view kTooManyQuotes = "too many quotes at the end of a multi-line string";
constexpr std::string_view kInvalidEscape = "invalid escape sequence";
constexpr std::string_view kInvalidUnicodeEscape = "invalid unicode escape";
constexpr std::string_view kNotScalarValue = "unicode escape is not a Unicode scalar value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kLeadingZero = "leading zeros are not allowed";
constexpr std::string_view kSignedBasedInteger =
    "a sign is not allowed before a hexadecimal, octal or binary integer";
constexpr std::string_view kIntegerOverflowed = "integer number overflowed";
constexpr std::string_view kFloatOutOfRange = "float out of range";
constexpr std::string_view kInvalidDatetime = "invalid date-time";
constexpr std::string_view kInvalidDate = "invalid date";
constexpr std::string_view kInvalidTime = "invalid time";
constexpr std::string_view kInvalidOffset = "invalid time offset";

// Holds any magnitude accumulate can reach, so integers wider than 64 bits are still representable
// and can be split into high and low 64-bit halves for Integer::from_parts.
__extension__ using Uint128 = unsigned __int128;

// All bits set: the largest Uint128, which is the bound accumulate tests against.
constexpr Uint128 kUint128Max = ~Uint128{0};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}
bool is_binary_digit(char c) {
  return c == '0' || c == '1';
}

// Callers pass only characters that passed a digit predicate, so the last branch handles 'A' to
// 'F'; both 'b' and 'B' give 11.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Digits with single underscores between them, starting at `index`; moves
// `index` past them. False when no digit is there.
bool scan_digits(std::string_view text, std::size_t& index, bool (*accepts)(char)) {
  // An underscore is consumed only together with the accepted digit after it, so a leading,
  // trailing or doubled underscore ends the scan and is left for the caller's end check. Example:
  // in 1_000__0 the scan stops at index 5, on the first of the two underscores.
  if (index >= text.size() || !accepts(text[index])) return false;
  ++index;
  while (index < text.size()) {
    if (accepts(text[index])) {
      ++index;
    } else if (text[index] == '_' && index + 1 < text.size() && accepts(text[index + 1])) {
      index += 2;
    } else {
      break;
    }
  }
  return true;
}

// Reads digits (underscores skipped) as an unsigned 128-bit number.
bool accumulate(std::string_view digits, unsigned base, Uint128& out) {
  // The input is a span scan_digits already accepted, so it holds at least one digit, and every
  // underscore in it sits between two digits.
  out = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    const auto digit = static_cast<unsigned>(digit_value(c));
    // Checks before multiplying that out * base + digit still fits in 128 bits; in base 10, any
    // out above (max - 9) / 10 fails for the digit 9.
    if (out > (kUint128Max - digit) / base) return false;
    out = out * base + digit;
  }
  return true;
}

// Characters that can make up a number or date-time token: digits, signs, dot, colon, underscore
// and letters for prefixes, exponents, inf, nan and the T and Z markers. A token ends at the first
// other character, such as a blank, a comma or a bracket.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '+' ||
         c == '-' || c == '.' || c == ':';
}

// Only a shape test on four digits and a dash, so 1234-5 already matches; parse_datetime does the
// full check. A plain integer like 12345 never matches, because position 4 must be '-'.
bool looks_like_date(std::string_view token) {
  return token.size() >= 5 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) &&
         is_digit(token[3]) && token[4] == '-';
}

// Two digits and a colon; a valid number never contains a colon, so this cannot take a number.
bool looks_like_time(std::string_view token) {
  return token.size() >= 3 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':';
}

// Example: 1900 is divisible by 100 but not by 400, so it is not a leap year; 2000 is.
bool is_leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12 because kDays is indexed by month - 1; parse_datetime checks the range
// before calling.
unsigned days_in_month(unsigned year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Reads exactly `count` decimal digits at `index`.
bool read_fixed(std::string_view text, std::size_t& index, std::size_t count, unsigned& out) {
  if (index + count > text.size()) return false;
  out = 0;
  for (std::size_t offset = 0; offset < count; ++offset) {
    const char c = text[index + offset];
    if (!is_digit(c)) return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  index += count;
  return true;
}

// Advances only on a match, so chains of read_fixed and expect_char joined with || stop at the
// first mismatch.
bool expect_char(std::string_view text, std::size_t& index, char c) {
  if (index >= text.size() || text[index] != c) return false;
  ++index;
  return true;
}

}  // namespace

// Refuses C0 controls other than tab, and DEL; bytes 0x80 and above pass, so multi-byte UTF-8 is
// copied byte by byte. escapable only chooses the message, and callers handle line breaks before
// this check.
Parsed<void> Parser::check_string_char(unsigned char c, std::size_t offset, bool escapable) {
  if ((c < 0x20 && c != '\t') || c == 0x7F) {
    return error(std::string(escapable ? kControlInString : kControlInLiteral), offset);
  }
  return ok();
}

// Entered with pos_ on the backslash, which start keeps for error spans. At the end of the text
// peek() returns '\0', nothing more is consumed, and the default case reports the escape.
Parsed<void> Parser::parse_escape(std::string& out) {
  const std::size_t start = pos_;
  ++pos_;
  const char c = peek();
  if (!at_end()) ++pos_;
  switch (c) {
    case 'b':
      out += '\b';
      return ok();
    case 't':
      out += '\t';
      return ok();
    case 'n':
      out += '\n';
      return ok();
    case 'f':
      out += '\f';
      return ok();
    case 'r':
      out += '\r';
      return ok();
    case '"':
      out += '"';
      return ok();
    case '\\':
      out += '\\';
      return ok();
    case 'u':
    case 'U': {
      const std::size_t count = c == 'u' ? 4 : 8;
      char32_t code_point = 0;
      for (std::size_t index = 0; index < count; ++index) {
        if (!is_hex_digit(peek())) {
          return error(std::string(kInvalidUnicodeEscape), start, pos_ - start + 1);
        }
        code_point = code_point * 16 + static_cast<char32_t>(digit_value(peek()));
        ++pos_;
      }
      // Surrogates D800 to DFFF and values above 10FFFF are not scalar values. Eight hex digits
      // reach at most FFFFFFFF, which still fits char32_t, so the test sees the full value.
      if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        return error(std::string(kNotScalarValue), start, pos_ - start);
      }
      append_utf8(out, code_point);
      return ok();
    }
    default:
      // Covers unknown letters and a backslash at the end of the text; the span is the backslash
      // and the character after it.
      return error(std::string(kInvalidEscape), start, 2);
  }
}

// Entered on the opening quote. Escapes are decoded into out as they are met, and the closing
// quote is consumed but not included.
Parsed<std::string> Parser::parse_basic_string() {
  const std::size_t start = pos_;
  ++pos_;
  std::string out;
  while (true) {
    if (at_end()) return error(std::string(kUnterminatedString), start, pos_ - start);
    const char c = peek();
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      VELMORAN_TRY(parse_escape(out));
      continue;
    }
    // A bare CR and an LF are both refused, so a CRLF is reported at its CR.
    if (c == '\n' || c == '\r') return error(std::string(kLineBreakInString), pos_);
    VELMORAN_TRY(check_string_char(static_cast<unsigned char>(c), pos_, true));
    out += c;
    ++pos_;
  }
}

// Without escapes the loop only validates, and the content is copied in one substr once the
// closing quote is found.
Parsed<std::string> Parser::parse_literal_string() {
  const std::size_t start = pos_;
  ++pos_;
  const std::size_t content = pos_;
  while (true) {
    if (at_end()) return error(std::string(kUnterminatedString), start, pos_ - start);
    const char c = peek();
    if (c == '\'') break;
    if (c == '\n' || c == '\r') return error(std::string(kLineBreakInString), pos_);
    VELMORAN_TRY(check_string_char(static_cast<unsigned char>(c), pos_, false));
    ++pos_;
  }
  std::string out(text_.substr(content, pos_ - content));
  ++pos_;
  return out;
}

// Both multi-line forms: `quote` '"' for the basic one (escapes, and a
// backslash ending a line), '\'' for the literal one (text as written).
Parsed<std::string> Parser::parse_multiline_string(char quote) {
  const bool escapable = quote == '"';
  const std::size_t start = pos_;
  // Precondition: pos_ is on the three opening quotes, which are skipped without checking.
  pos_ += 3;
  // A line break right after the opening quotes is not part of the text.
  if (at_newline()) VELMORAN_TRY(parse_line_end());
  std::string out;
  while (true) {
    // The error spans the opening quotes.
    if (at_end()) return error(std::string(kUnterminatedMultiline), start, 3);
    const char c = peek();
    if (c == quote) {
      // The whole run of quotes is counted before deciding. Example: a run of 5 appends 2 quote
      // characters and closes the string, while a run of 6 is an error spanning all 6.
      std::size_t quotes = 0;
      while (peek(quotes) == quote)
        ++quotes;
      if (quotes < 3) {
        out.append(quotes, quote);
        pos_ += quotes;
        continue;
      }
      // Up to two quotes may stand right before the closing three.
      if (quotes > 5) return error(std::string(kTooManyQuotes), pos_, quotes);
      out.append(quotes - 3, quote);
      pos_ += quotes;
      return out;
    }
    // A backslash is special only in the basic form; in the literal form it falls through and is
    // copied as written.
    if (c == '\\' && escapable) {
      VELMORAN_TRY(parse_multiline_backslash(out));
      continue;
    }
    // LF is kept as it is, and CRLF below becomes a single LF, so the value does not depend on the
    // file's line endings.
    if (c == '\n') {
      out += '\n';
      ++pos_;
      continue;
    }
    if (c == '\r') {
      if (peek(1) != '\n') return error(std::string(kBareCarriageReturn), pos_);
      out += '\n';
      pos_ += 2;
      continue;
    }
    VELMORAN_TRY(check_string_char(static_cast<unsigned char>(c), pos_, escapable));
    out += c;
    ++pos_;
  }
}

// Looks ahead over spaces and tabs without moving pos_. Unless a line break follows, parse_escape
// starts at the backslash, so a backslash followed by blanks and then other text is reported as an
// invalid escape.
Parsed<void> Parser::parse_multiline_backslash(std::string& out) {
  std::size_t look = pos_ + 1;
  while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t'))
    ++look;
  const bool line_ending_backslash =
      look < text_.size() &&
      (text_[look] == '\n' ||
       (text_[look] == '\r' && look + 1 < text_.size() && text_[look + 1] == '\n'));
  if (!line_ending_backslash) return parse_escape(out);
  // A backslash at the end of a line joins it with the next non-blank text.
  pos_ = look;
  // Skips blanks and line breaks in any mix, across several empty lines, and appends nothing. At
  // the first other character, or at the end of the text, it returns, and the caller reads from
  // there.
  while (true) {
    if (peek() == ' ' || peek() == '\t') {
      ++pos_;
    } else if (at_newline()) {
      VELMORAN_TRY(parse_line_end());
    } else {
      return ok();
    }
  }
}

// Reads the longest run of token characters and decides by the token's shape rather than its first
// character.
Parsed<Value> Parser::parse_number_or_datetime() {
  const std::size_t start = pos_;
  while (is_token_char(peek()))
    ++pos_;
  std::string_view token = text_.substr(start, pos_ - start);
  // A date, a blank and a time are one value.
  if (token.size() == 10 && looks_like_date(token) && peek() == ' ' && is_digit(peek(1)) &&
      is_digit(peek(2)) && peek(3) == ':') {
    ++pos_;
    while (is_token_char(peek()))
      ++pos_;
    token = text_.substr(start, pos_ - start);
  }
  // Everything else, including inf, nan and signed values, goes to parse_number, which reports
  // malformed tokens.
  if (looks_like_date(token) || looks_like_time(token)) return parse_datetime(token, start);
  return parse_number(token, start);
}

// Every error spans the whole token, and every successful branch stores the token text with the
// value. The sign is stripped first, so the inf, nan, based and decimal forms all see the unsigned
// body.
Parsed<Value> Parser::parse_number(std::string_view token, std::size_t start) {
  const auto invalid = [&](std::string_view message) {
    return error(std::string(message), start, token.size());
  };
  std::string_view body = token;
  const bool has_sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  const bool negative = has_sign && body[0] == '-';
  if (has_sign) body.remove_prefix(1);

  if (body == "inf" || body == "nan") {
    double value = body == "inf" ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
    if (negative) value = -value;
    return Value::floating(value, std::string(token));
  }

  // The 0x, 0o and 0b prefixes must be lowercase; 0X1 takes the decimal path and fails at the end
  // check.
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    if (has_sign) return invalid(kSignedBasedInteger);
    const unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    bool (*accepts)(char) = base == 16  ? is_hex_digit
                            : base == 8 ? is_octal_digit
                                        : is_binary_digit;
    std::size_t index = 2;
    // Digits must fill the rest of the body, with no leading underscore but with leading zeros
    // allowed: 0x_ff fails and 0x00ff is 255.
    if (!scan_digits(body, index, accepts) || index != body.size()) return invalid(kInvalidNumber);
    Uint128 magnitude = 0;
    // A based integer is never negative, so from_parts receives false; accumulate fails only
    // beyond 128 bits.
    if (!accumulate(body.substr(2), base, magnitude)) return invalid(kIntegerOverflowed);
    return Value::integer(Integer::from_parts(false, static_cast<std::uint64_t>(magnitude >> 64),
                                              static_cast<std::uint64_t>(magnitude)),
                          std::string(token));
  }

  std::size_t index = 0;
  if (!scan_digits(body, index, is_digit)) return invalid(kInvalidNumber);
  // A leading zero is refused only in the integer part and only when more digits follow: 0, 0.5
  // and 0e1 pass, 01 fails, and so does 0_1, whose scan stops at index 3.
  if (index > 1 && body[0] == '0') return invalid(kLeadingZero);
  const std::size_t integer_end = index;
  bool is_float = false;
  // The fraction and the exponent each need at least one digit, so 1. and 1e fail; the exponent
  // may carry its own sign.
  if (index < body.size() && body[index] == '.') {
    ++index;
    if (!scan_digits(body, index, is_digit)) return invalid(kInvalidNumber);
    is_float = true;
  }
  if (index < body.size() && (body[index] == 'e' || body[index] == 'E')) {
    ++index;
    if (index < body.size() && (body[index] == '+' || body[index] == '-')) ++index;
    if (!scan_digits(body, index, is_digit)) return invalid(kInvalidNumber);
    is_float = true;
  }
  // Leftover text such as the second dot in 1.2.3, or the letters in 12abc, makes the token
  // invalid.
  if (index != body.size()) return invalid(kInvalidNumber);

  // The sign is put back and underscores are removed, so from_chars sees a plain decimal;
  // from_chars does not accept a leading '+', which is one reason the sign was stripped earlier.
  if (is_float) {
    std::string digits;
    if (negative) digits += '-';
    for (const char c : body) {
      if (c != '_') digits += c;
    }
    double value = 0;
    const auto [end, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value beyond the double range, such as 1e400, makes from_chars return result_out_of_range.
    if (failure == std::errc::result_out_of_range) return invalid(kFloatOutOfRange);
    if (failure != std::errc() || end != digits.data() + digits.size()) {
      return invalid(kInvalidNumber);
    }
    return Value::floating(value, std::string(token));
  }

  // Only the integer digits are accumulated; with no fraction or exponent, integer_end equals the
  // body size.
  Uint128 magnitude = 0;
  if (!accumulate(body.substr(0, integer_end), 10, magnitude)) return invalid(kIntegerOverflowed);
  // A negative magnitude may reach 2^127, the most negative signed 128-bit value; a positive one
  // is bounded here only by accumulate's 2^128 - 1.
  if (negative && magnitude > (Uint128{1} << 127)) return invalid(kIntegerOverflowed);
  return Value::integer(Integer::from_parts(negative, static_cast<std::uint64_t>(magnitude >> 64),
                                            static_cast<std::uint64_t>(magnitude)),
                        std::string(token));
}

// Reads an optional date, then an optional time and an optional offset; a token that is only a
// date returns early. Every error spans the whole token.
Parsed<Value> Parser::parse_datetime(std::string_view token, std::size_t start) {
  const auto invalid = [&](std::string_view message) {
    return error(std::string(message), start, token.size());
  };
  Datetime datetime;
  std::size_t index = 0;
  if (looks_like_date(token)) {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (!read_fixed(token, index, 4, year) || !expect_char(token, index, '-') ||
        !read_fixed(token, index, 2, month) || !expect_char(token, index, '-') ||
        !read_fixed(token, index, 2, day)) {
      return invalid(kInvalidDatetime);
    }
    // The day limit uses the real month length, so day 29 of month 2 passes only in a leap year.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
      return invalid(kInvalidDate);
    }
    datetime.date = Date{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                         static_cast<std::uint8_t>(day)};
    if (index == token.size()) return Value::datetime(datetime, std::string(token));
    const char delimiter = token[index];
    // After a date, a T, a t or a blank must separate it from the time.
    if (delimiter != 'T' && delimiter != 't' && delimiter != ' ') return invalid(kInvalidDatetime);
    ++index;
  }

  // A token without a date starts here at index 0, as a local time.
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  if (!read_fixed(token, index, 2, hour) || !expect_char(token, index, ':') ||
      !read_fixed(token, index, 2, minute) || !expect_char(token, index, ':') ||
      !read_fixed(token, index, 2, second)) {
    return invalid(kInvalidDatetime);
  }
  // Second 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return invalid(kInvalidTime);
  Time time{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
            static_cast<std::uint8_t>(second), 0, 0};
  // Fraction digits past the ninth are read but dropped, which truncates to nanoseconds, and
  // shorter fractions are padded. Example: .5 gives 500000000 with fraction_digits 1, and
  // .1234567891 gives 123456789 with 9.
  if (index < token.size() && token[index] == '.') {
    ++index;
    const std::size_t first = index;
    std::uint32_t nanos = 0;
    while (index < token.size() && is_digit(token[index])) {
      if (index - first < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(token[index] - '0');
      ++index;
    }
    const std::size_t count = index - first;
    if (count == 0) return invalid(kInvalidDatetime);
    for (std::size_t pad = count; pad < 9; ++pad)
      nanos *= 10;
    time.nanosecond = nanos;
    time.fraction_digits = static_cast<std::uint8_t>(count < 9 ? count : 9);
  }
  datetime.time = time;

  // An offset is read only after a date; on a bare time a trailing Z or sign fails the final
  // length check.
  if (datetime.date && index < token.size()) {
    const char sign = token[index];
    if (sign == 'Z' || sign == 'z') {
      ++index;
      // The second field is true only for Z, which sets it apart from an explicit +00:00.
      datetime.offset = Offset{0, true};
    } else if (sign == '+' || sign == '-') {
      ++index;
      unsigned offset_hour = 0;
      unsigned offset_minute = 0;
      if (!read_fixed(token, index, 2, offset_hour) || !expect_char(token, index, ':') ||
          !read_fixed(token, index, 2, offset_minute)) {
        return invalid(kInvalidOffset);
      }
      if (offset_hour > 23 || offset_minute > 59) return invalid(kInvalidOffset);
      // Example: -05:30 gives -330 minutes.
      const int minutes = static_cast<int>(offset_hour * 60 + offset_minute);
      datetime.offset = Offset{static_cast<std::int16_t>(sign == '-' ? -minutes : minutes), false};
    }
  }
  // Any text left after the last recognized part makes the token invalid.
  if (index != token.size()) return invalid(kInvalidDatetime);
  return Value::datetime(datetime, std::string(token));
}

}  // namespace velmoran::toml::detail
