/*
 * Tests the RFC 3339 and RFC 2822 text forms of Timestamp, a nanosecond count from the Unix epoch.
 * Fixed tables check formatting, accepted relaxations and each error message. A seeded sweep
 * checks the formatted date and time against gmtime across the whole representable range. Every
 * formatted text must also parse back to the exact instant. Error rows compare messages against
 * the kTime constants, so each malformed input also pins down which kind of fault refuses it.
 */
#include "velmoran/base/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>

namespace velmoran {
namespace {

using std::chrono::nanoseconds;

// Builds a UTC instant from civil fields: sys_days turns the date into days since the epoch, and
// nanos adds the part below a second.
Timestamp at(int y, unsigned m, unsigned d, int h, int mi, int s, std::int64_t nanos = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{nanos};
}

// Checks that `result` failed with the parser message `message`.
void expect_parse_error(const Result<Timestamp>& result, std::string_view message) {
  // The streamed text is built only when the assertion fails, that is when a value is present, so
  // the dereference runs only when there is a value to print.
  ASSERT_FALSE(result.has_value()) << format_rfc3339(*result, UtcDesignator::Z);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Parse);
  EXPECT_EQ(result.error().message(), message);
}

// One instant with its expected Z and +00:00 texts; both texts must also parse back to the
// instant.
struct FormatCase {
  const char* name;
  Timestamp instant;
  std::string with_z;
  std::string with_offset;
};

TEST(Rfc3339Test, FormatWritesTheFewestExactFractionDigits) {
  // The fraction is written in groups of three digits, using the fewest groups that hold it
  // exactly. For example, 1'500'000 ns needs six digits, .001500, because three would drop 500'000
  // ns, and a whole second gets no point at all.
  const FormatCase cases[] = {
      {"no fraction", at(2025, 3, 1, 8, 5, 9), "2025-03-01T08:05:09Z", "2025-03-01T08:05:09+00:00"},
      {"half second", at(2025, 3, 1, 8, 5, 9, 500'000'000), "2025-03-01T08:05:09.500Z",
       "2025-03-01T08:05:09.500+00:00"},
      {"milliseconds", at(2025, 3, 1, 8, 5, 9, 120'000'000), "2025-03-01T08:05:09.120Z",
       "2025-03-01T08:05:09.120+00:00"},
      {"one microsecond", at(2025, 3, 1, 8, 5, 9, 1'000), "2025-03-01T08:05:09.000001Z",
       "2025-03-01T08:05:09.000001+00:00"},
      {"1500000 nanoseconds", at(2025, 3, 1, 9, 15, 0, 1'500'000), "2025-03-01T09:15:00.001500Z",
       "2025-03-01T09:15:00.001500+00:00"},
      {"one nanosecond", at(2025, 3, 1, 8, 5, 9, 1), "2025-03-01T08:05:09.000000001Z",
       "2025-03-01T08:05:09.000000001+00:00"},
      {"all nine digits", at(2025, 3, 1, 9, 15, 0, 123'456'789), "2025-03-01T09:15:00.123456789Z",
       "2025-03-01T09:15:00.123456789+00:00"},
      {"epoch", Timestamp{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {"just before the epoch", Timestamp{nanoseconds{-1}}, "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999+00:00"},
      {"leap day", at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59+00:00"},
      {"earliest instant", Timestamp::min(), "1677-09-21T00:12:43.145224192Z",
       "1677-09-21T00:12:43.145224192+00:00"},
      {"latest instant", Timestamp::max(), "2262-04-11T23:47:16.854775807Z",
       "2262-04-11T23:47:16.854775807+00:00"},
  };
  // Each case checks both designators and then parses both texts, so formatting and parsing must
  // agree exactly. The -1 ns case shows that an instant before the epoch is written as the earlier
  // second plus a positive fraction, .999999999.
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.instant, UtcDesignator::Z), c.with_z);
    EXPECT_EQ(format_rfc3339(c.instant, UtcDesignator::NumericOffset), c.with_offset);
    for (const std::string& text : {c.with_z, c.with_offset}) {
      const auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().to_string();
      EXPECT_EQ(*parsed, c.instant) << text;
    }
  }
}

// Spreads instants over the whole range (and over the three fraction widths),
// checks the date and time against the C library's gmtime and both forms
// against a round trip.
TEST(Rfc3339Test, RoundTripsAcrossTheWholeRange) {
  // A fixed seed, so every run checks the same 4000 instants.
  std::uint64_t state = 0x853C49E6748FEA9BULL;
  for (int sample = 0; sample < 4000; ++sample) {
    // A 64-bit linear congruential step. The unsigned state wraps modulo 2^64, and its cast to
    // int64 also yields negative counts, so instants fall on both sides of the epoch out to the
    // extremes.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::int64_t count = static_cast<std::int64_t>(state);
    const std::int64_t granularity[] = {1, 1'000, 1'000'000, 1'000'000'000};
    // Rounds toward zero to a multiple of 1 ns, 1 us, 1 ms or 1 s in turn, so texts with nine,
    // six, three and no fraction digits all occur. For a count of -1500 and a step of 1000, -1500
    // % 1000 is -500, and the count becomes -1000.
    count -= count % granularity[sample % 4];
    const Timestamp instant{nanoseconds{count}};
    SCOPED_TRACE(count);

    const std::string with_z = format_rfc3339(instant, UtcDesignator::Z);
    const std::string with_offset = format_rfc3339(instant, UtcDesignator::NumericOffset);

    // floor, unlike a plain cast of the count, puts a pre-epoch instant that has a fraction into
    // the earlier second, which is the second the formatter writes.
    const std::time_t whole_seconds = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
    std::tm broken{};
    ASSERT_NE(gmtime_r(&whole_seconds, &broken), nullptr);
    char expected_prefix[32];
    ASSERT_GT(std::strftime(expected_prefix, sizeof expected_prefix, "%Y-%m-%dT%H:%M:%S", &broken),
              0u);
    // The first 19 characters are the date and time up to the seconds, with no fraction and no
    // zone.
    EXPECT_EQ(with_z.substr(0, 19), expected_prefix);
    // Stripping the six-character "+00:00" from one form and the "Z" from the other must leave the
    // same text.
    EXPECT_EQ(with_offset.substr(0, with_offset.size() - 6), with_z.substr(0, with_z.size() - 1));

    const auto from_z = parse_rfc3339(with_z);
    const auto from_offset = parse_rfc3339(with_offset);
    ASSERT_TRUE(from_z.has_value()) << with_z;
    ASSERT_TRUE(from_offset.has_value()) << with_offset;
    EXPECT_EQ(*from_z, instant) << with_z;
    EXPECT_EQ(*from_offset, instant) << with_offset;
  }
}

struct ParseCase {
  const char* name;
  const char* text;
  Timestamp expected;
};

TEST(Rfc3339Test, ParseAcceptsOffsetsAndCommonRelaxations) {
  // Most rows denote this instant, so each offset is applied by subtraction: 10:05:09+02:00
  // becomes 08:05:09, and 02:35:09-05:30 becomes 08:05:09.
  const Timestamp reference = at(2025, 3, 1, 8, 5, 9);
  const ParseCase cases[] = {
      {"upper-case T and Z", "2025-03-01T08:05:09Z", reference},
      {"lower-case t and z", "2025-03-01t08:05:09z", reference},
      {"space separator", "2025-03-01 08:05:09Z", reference},
      {"zero offset", "2025-03-01T08:05:09+00:00", reference},
      {"unknown local offset", "2025-03-01T08:05:09-00:00", reference},
      {"positive offset", "2025-03-01T10:05:09+02:00", reference},
      {"negative half-hour offset", "2025-03-01T02:35:09-05:30", reference},
      {"offset without colon", "2025-03-01T10:05:09+0200", reference},
      {"offset crosses the date", "2025-03-01T01:00:00+05:00", at(2025, 2, 28, 20, 0, 0)},
      {"UTC name", "2025-03-01 08:05:09 UTC", reference},
      {"utc name in any case", "2025-03-01T08:05:09uTc", reference},
      {"one fraction digit", "2025-03-01T08:05:09.5Z", at(2025, 3, 1, 8, 5, 9, 500'000'000)},
      {"four fraction digits", "2025-03-01T08:05:09.1234Z", at(2025, 3, 1, 8, 5, 9, 123'400'000)},
      {"digits past nine dropped", "2025-03-01T08:05:09.123456789999Z",
       at(2025, 3, 1, 8, 5, 9, 123'456'789)},
      {"zero fraction", "2025-03-01T08:05:09.000Z", reference},
      {"fraction and UTC name", "2025-03-01 08:05:09.5 UTC", at(2025, 3, 1, 8, 5, 9, 500'000'000)},
      {"leap second", "2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"leap day", "2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"before the epoch", "1900-01-01T00:00:00Z", at(1900, 1, 1, 0, 0, 0)},
  };
  // A leap second :60 parses as the first second of the next minute, here of the next day, and
  // fraction digits past the ninth are cut rather than rounded.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected);
  }
}

struct ErrorCase {
  const char* name;
  const char* text;
  std::string_view message;
};

// The message names the kind of fault. Input that ends before a required part gives kTimeTooShort,
// and a wrong character gives kTimeInvalid. A field or final instant outside its range gives
// kTimeOutOfRange, and text after the zone gives kTimeTrailing. Year 9999 lies past the latest
// instant, and -00:01 moves the latest instant one minute later.
TEST(Rfc3339Test, ParseRefusesMalformedText) {
  const ErrorCase cases[] = {
      {"empty", "", kTimeTooShort},
      {"date only", "2025-03-01", kTimeTooShort},
      {"no seconds", "2025-03-01T08:05", kTimeTooShort},
      {"no offset", "2025-03-01T08:05:09", kTimeTooShort},
      {"half an offset", "2025-03-01T08:05:09+02", kTimeTooShort},
      {"fraction point at end", "2025-03-01T08:05:09.", kTimeTooShort},
      {"other separator", "2025-03-01X08:05:09Z", kTimeInvalid},
      {"slashes", "2025/03/01T08:05:09Z", kTimeInvalid},
      {"two-digit year", "25-03-01T08:05:09Z", kTimeInvalid},
      {"one-digit month", "2025-3-01T08:05:09Z", kTimeInvalid},
      {"fraction without digits", "2025-03-01T08:05:09.Z", kTimeInvalid},
      {"leading blank", " 2025-03-01T08:05:09Z", kTimeInvalid},
      {"zone name", "2025-03-01T08:05:09 GMT", kTimeInvalid},
      {"month 13", "2025-13-01T00:00:00Z", kTimeOutOfRange},
      {"month 0", "2025-00-01T00:00:00Z", kTimeOutOfRange},
      {"day 0", "2025-03-00T00:00:00Z", kTimeOutOfRange},
      {"29 February of a common year", "2025-02-29T00:00:00Z", kTimeOutOfRange},
      {"31 April", "2025-04-31T00:00:00Z", kTimeOutOfRange},
      {"hour 24", "2025-03-01T24:00:00Z", kTimeOutOfRange},
      {"minute 60", "2025-03-01T08:60:00Z", kTimeOutOfRange},
      {"second 61", "2025-03-01T08:05:61Z", kTimeOutOfRange},
      {"offset hour 24", "2025-03-01T08:05:09+24:00", kTimeOutOfRange},
      {"offset minute 60", "2025-03-01T08:05:09+02:60", kTimeOutOfRange},
      {"year 9999", "9999-12-31T23:59:59Z", kTimeOutOfRange},
      {"year 0", "0000-01-01T00:00:00Z", kTimeOutOfRange},
      {"one past the latest", "2262-04-11T23:47:16.854775808Z", kTimeOutOfRange},
      {"one before the earliest", "1677-09-21T00:12:43.145224191Z", kTimeOutOfRange},
      {"offset pushes past the latest", "2262-04-11T23:47:16.854775807-00:01", kTimeOutOfRange},
      {"text after Z", "2025-03-01T08:05:09Zjunk", kTimeTrailing},
      {"blank after Z", "2025-03-01T08:05:09Z ", kTimeTrailing},
      {"seconds after offset", "2025-03-01T08:05:09+02:00:00", kTimeTrailing},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parse_error(parse_rfc3339(c.text), c.message);
  }
}

TEST(Rfc3339Test, ParseErrorDisplaysAsParseError) {
  const auto parsed = parse_rfc3339("yesterday");
  ASSERT_FALSE(parsed.has_value());
  // The message shown follows the "Parse error: " label, as with any parse error.
  EXPECT_EQ(parsed.error().to_string(), "Parse error: input contains invalid characters");
}

TEST(Rfc3339Test, NowIsTheSystemClock) {
  // now_utc must fall between two direct reads of the system clock, and its text must parse back
  // to the same nanosecond.
  const auto before = std::chrono::system_clock::now();
  const Timestamp now = now_utc();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const auto reparsed = parse_rfc3339(format_rfc3339(now, UtcDesignator::Z));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, now);
}

TEST(Rfc2822Test, ParseAcceptsHttpDatesAndNumericZones) {
  // Zones map to fixed offsets: 03:49:37 EST and 01:49:37 PDT both give 08:49:37 UTC. On the 5th,
  // 23:19:37 -0930 adds nine and a half hours to reach 08:49:37 on the 6th.
  const Timestamp reference = at(1994, 11, 6, 8, 49, 37);
  const ParseCase cases[] = {
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", reference},
      {"without day name", "06 Nov 1994 08:49:37 GMT", reference},
      {"one-digit day", "Sun, 6 Nov 1994 08:49:37 +0000", reference},
      {"positive zone", "Sun, 06 Nov 1994 10:49:37 +0200", reference},
      {"negative zone across midnight", "Sat, 05 Nov 1994 23:19:37 -0930", reference},
      {"names in any case", "sUN, 06 nOV 1994 08:49:37 gmt", reference},
      {"UT", "Sun, 06 Nov 1994 08:49:37 UT", reference},
      {"UTC", "Sun, 06 Nov 1994 08:49:37 UTC", reference},
      {"US eastern", "Sun, 06 Nov 1994 03:49:37 EST", reference},
      {"US pacific daylight", "Sun, 06 Nov 1994 01:49:37 PDT", reference},
      {"military letter", "06 Nov 1994 08:49:37 Z", reference},
      {"no seconds", "Sun, 06 Nov 1994 08:49 GMT", at(1994, 11, 6, 8, 49, 0)},
      {"two-digit year before 50", "Thu, 06 Nov 14 08:49:37 GMT", at(2014, 11, 6, 8, 49, 37)},
      {"two-digit year from 50", "Sun, 06 Nov 94 08:49:37 GMT", reference},
      {"three-digit year", "Sun, 06 Nov 094 08:49:37 GMT", reference},
      {"no blank after comma", "Sun,06 Nov 1994 08:49:37 GMT", reference},
      {"blanks around", "  Sun, 06 Nov 1994 08:49:37 GMT \t", reference},
      {"folded line", "Sun, 06 Nov 1994\r\n 08:49:37 GMT", reference},
      {"comment after zone", "Sun, 06 Nov 1994 08:49:37 +0000 (Coordinated (Universal) Time)",
       reference},
      {"leap second", "Sat, 31 Dec 2016 23:59:60 GMT", at(2017, 1, 1, 0, 0, 0)},
  };
  // Two-digit years below 50 fall in the 2000s and the rest in the 1900s, and a three-digit year
  // is read as 1900 plus its value. A CRLF before a blank counts as white space, and comments
  // after the zone may nest.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_rfc2822(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(Rfc2822Test, ParseRefusesMalformedText) {
  // Unlike parse_rfc3339, a well-formed date whose day name disagrees gives kTimeImpossible. A
  // five-digit year is read but falls out of range, and an unclosed comment counts as text that
  // ends too early.
  const ErrorCase cases[] = {
      {"empty", "", kTimeTooShort},
      {"blank", "   ", kTimeTooShort},
      {"no zone", "Sun, 06 Nov 1994 08:49:37", kTimeTooShort},
      {"open comment", "Sun, 06 Nov 1994 08:49:37 GMT (UTC", kTimeTooShort},
      {"seconds count", "120", kTimeInvalid},
      {"RFC 3339 text", "1994-11-06T08:49:37Z", kTimeInvalid},
      {"full day name", "Sunday, 06 Nov 1994 08:49:37 GMT", kTimeInvalid},
      {"no comma after day name", "Sun 06 Nov 1994 08:49:37 GMT", kTimeInvalid},
      {"full month name", "Sun, 06 November 1994 08:49:37 GMT", kTimeInvalid},
      {"no blank after day", "06Nov 1994 08:49:37 GMT", kTimeInvalid},
      {"one-digit year", "06 Nov 4 08:49:37 GMT", kTimeInvalid},
      {"zone with colon", "06 Nov 1994 08:49:37 +00:00", kTimeInvalid},
      {"unknown zone", "06 Nov 1994 08:49:37 CET", kTimeInvalid},
      {"military J", "06 Nov 1994 08:49:37 J", kTimeInvalid},
      {"five-digit year", "06 Nov 19940 08:49:37 GMT", kTimeOutOfRange},
      {"31 February", "31 Feb 1994 08:49:37 GMT", kTimeOutOfRange},
      {"day 32", "32 Jan 1994 08:49:37 GMT", kTimeOutOfRange},
      {"hour 25", "06 Nov 1994 25:00:00 GMT", kTimeOutOfRange},
      {"zone minute 60", "06 Nov 1994 08:49:37 +0060", kTimeOutOfRange},
      {"past the latest instant", "01 Jan 2300 00:00:00 GMT", kTimeOutOfRange},
      {"wrong day name", "Mon, 06 Nov 1994 08:49:37 GMT", kTimeImpossible},
      {"text after zone", "Sun, 06 Nov 1994 08:49:37 GMT now", kTimeTrailing},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parse_error(parse_rfc2822(c.text), c.message);
  }
}

}  // namespace
}  // namespace velmoran
