/*
 * Tests the UTF-8 helpers. These cover validation and lossy decoding, decoding one character at an
 * index, encoding a scalar value, truncation that keeps whole characters, boundary queries,
 * Unicode white-space classification and trimming, and ASCII-only case folding. Most tests are
 * tables of named cases run under SCOPED_TRACE. Several check one helper against another, such as
 * lossy output passing is_valid_utf8 and appended bytes decoding back.
 */
#include "velmoran/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace velmoran {
namespace {

// The bytes decode_lossy puts in place of each ill-formed part, and the bytes append_utf8 writes
// for a value that is not a scalar value.
const std::string kFffd = "\xEF\xBF\xBD";

// fffd(n) is n replacements in a row, the expected output when n separate parts are ill-formed.
std::string fffd(int count) {
  std::string out;
  for (int index = 0; index < count; ++index)
    out += kFffd;
  return out;
}

struct LossyCase {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8Test, ValidityAndLossyDecodingReplaceEachMaximalSubpart) {
  // One replacement stands for each maximal subpart. A truncated but otherwise well-formed prefix,
  // as in "truncated four-byte", becomes a single replacement. Bytes that cannot start or continue
  // a sequence at that point, as in "overlong two-byte" or "FE and FF", each get their own
  // replacement. ASCII that cuts a sequence short is kept.
  const LossyCase cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two-byte", "h\xC3\xA9llo", true, "h\xC3\xA9llo"},
      {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", true, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"nul byte", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80", false, fffd(1)},
      {"two continuations", "\x80\xBF", false, fffd(2)},
      {"overlong two-byte", "\xC0\xAF", false, fffd(2)},
      {"overlong C1", "\xC1\xBF", false, fffd(2)},
      {"overlong three-byte", "\xE0\x80\xAF", false, fffd(3)},
      {"overlong four-byte prefix", "\xF0\x80\x80", false, fffd(3)},
      {"surrogate", "\xED\xA0\x80", false, fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd(4)},
      {"F5 lead", "\xF5\x80", false, fffd(2)},
      {"FE and FF", "\xFE\xFF", false, fffd(2)},
      {"truncated four-byte", "\xF0\x9F\x98", false, fffd(1)},
      {"truncated four-byte then ascii",
       "\xF0\x9F\x98"
       "a",
       false, kFffd + "a"},
      {"truncated three-byte", "\xE2\x82", false, fffd(1)},
      {"three-byte cut by ascii", "\xE2\x82\x41", false, kFffd + "A"},
      {"lead at end", "ab\xC3", false, "ab" + kFffd},
      {"lead then ascii", "\xC3(", false, kFffd + "("},
      {"Hello World", "Hello \xF0\x90\x80World", false, "Hello " + kFffd + "World"},
      // The example of the Unicode Standard, chapter 3, table 3-8.
      {"unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + fffd(3) + "b" + kFffd + "c" + fffd(2) + "d"},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    const std::string lossy = decode_lossy(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    // Whatever the input, the lossy output must itself be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

// length is the number of bytes the decoder consumed, also on failure, and it matches the maximal
// subpart. The failing four-byte rows consume 1, 2 and 3 bytes, as they break at the second, the
// third and the missing fourth byte.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::size_t index;
  char32_t scalar;
  std::size_t length;
  bool valid;
};

TEST(Utf8Test, DecodeAtReportsScalarAndLength) {
  const DecodeCase cases[] = {
      {"ascii", "xA", 1, U'A', 1, true},
      {"two-byte", "\xC3\xA9", 0, U'\u00E9', 2, true},
      {"three-byte", "a\xE2\x82\xAC", 1, U'\u20AC', 3, true},
      {"four-byte", "\xF0\x9F\x98\x80", 0, U'\U0001F600', 4, true},
      {"largest", "\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4, true},
      {"bad second byte", "\xF0\x80\x80", 0, kReplacementCharacter, 1, false},
      {"bad third byte", "\xF0\x9F\x41", 0, kReplacementCharacter, 2, false},
      {"cut off", "\xF0\x9F\x98", 0, kReplacementCharacter, 3, false},
      {"continuation", "a\x80", 1, kReplacementCharacter, 1, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char decoded = decode_utf8_at(c.bytes, c.index);
    EXPECT_EQ(decoded.scalar, c.scalar);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.valid, c.valid);
  }
}

TEST(Utf8Test, AppendEncodesScalarsAndReplacesNonScalars) {
  const struct {
    char32_t scalar;
    std::string encoded;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFffd},
      {0xDFFF, kFffd},
      {0x110000, kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.scalar));
    // Appending after an existing "x" checks that append_utf8 only adds bytes, and decoding at
    // index 1 reads back just the new character.
    std::string out = "x";
    append_utf8(out, c.scalar);
    EXPECT_EQ(out, "x" + c.encoded);
    const Utf8Char decoded = decode_utf8_at(out, 1);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.length, c.encoded.size());
    // A replaced value decodes as the replacement character rather than as the input, so only real
    // scalar values are compared.
    if (c.encoded != kFffd) {
      EXPECT_EQ(decoded.scalar, c.scalar);
    }
  }
}

TEST(Utf8Test, TruncateToBytesNeverSplitsACharacter) {
  // "a", U+1F600 (4 bytes), U+00E9 (2 bytes), "b": 8 bytes in all.
  const std::string text =
      "a\xF0\x9F\x98\x80\xC3\xA9"
      "b";
  // max_bytes 4 keeps only "a", because the four-byte character occupies bytes 1 to 4 and would
  // end at 5. With 6, the two-byte character, which needs 7, is cut.
  const struct {
    std::size_t max_bytes;
    std::string expected;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {4, "a"},
      {5, "a\xF0\x9F\x98\x80"},
      {6, "a\xF0\x9F\x98\x80"},
      {7, "a\xF0\x9F\x98\x80\xC3\xA9"},
      {8, text},
      {100, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(truncate_to_bytes(text, c.max_bytes), c.expected);
  }
}

TEST(Utf8Test, CharBoundaries) {
  const std::string text =
      "a\xC3\xA9"
      "b";  // boundaries at 0, 1, 3, 4
  // Index 2 is inside the two-byte character. Index 4 equals the size and is still a boundary,
  // while 5 lies past the end.
  const bool expected[] = {true, true, false, true, true, false};
  for (std::size_t index = 0; index < std::size(expected); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(is_char_boundary(text, index), expected[index]);
  }
  // floor_char_boundary steps back to the nearest boundary at or below the index, and an index
  // past the end is clamped to the size, 4.
  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  EXPECT_EQ(floor_char_boundary(text, 3), 3u);
  EXPECT_EQ(floor_char_boundary(text, 99), 4u);
  EXPECT_EQ(floor_char_boundary("", 0), 0u);
}

TEST(Utf8Test, TruncateToScalarValuesAndCount) {
  // Five characters of one, two, three, four and one bytes.
  const std::string text =
      "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"
      "z";
  // max counts characters, not bytes: 2 keeps "a" and the two-byte character, three bytes in all.
  const struct {
    std::size_t max;
    std::string expected;
  } cases[] = {
      {0, ""},   {1, "a"},   {2, "a\xC3\xA9"}, {4, "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {5, text}, {80, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_to_scalar_values(text, c.max), c.expected);
  }
  EXPECT_EQ(count_scalar_values(text), 5u);
  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values("abc"), 3u);
}

TEST(Utf8Test, WhiteSpaceIsTheUnicodeProperty) {
  // Includes 0x85 and 0xA0 and the line and paragraph separators, which the trim test below also
  // relies on.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_TRUE(is_white_space(c));
  }
  // Zero-width and format characters, and C0 separators, are not white space.
  const char32_t not_white[] = {0x08,   0x1C,   0x1F,   0x21,   'a',   0x180E,
                                0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001};
  for (const char32_t c : not_white) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_FALSE(is_white_space(c));
  }
}

struct TrimCase {
  const char* name;
  std::string text;
  std::string start;
  std::string end;
  std::string both;
};

TEST(Utf8Test, TrimWhiteSpace) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string zwsp = "\xE2\x80\x8B";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string line_sep = "\xE2\x80\xA8";
  const std::string nel = "\xC2\x85";
  // Trimming decodes one character at a time and stops at the first one that is not white space or
  // not valid. In "stray lead before NBSP", trimming the start keeps everything, while trimming
  // the end still drops the valid NBSP and leaves the lone lead.
  const TrimCase cases[] = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t\r\n", "", "", ""},
      {"ascii", "  a b  ", "a b  ", "  a b", "a b"},
      {"control white space", "\t\v\f\r\na\r\n", "a\r\n", "\t\v\f\r\na", "a"},
      {"non-ascii", nbsp + "x" + ideographic, "x" + ideographic, nbsp + "x", "x"},
      {"separators", line_sep + nel + "x" + nel + line_sep, "x" + nel + line_sep,
       line_sep + nel + "x", "x"},
      {"zero width space kept", zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp,
       zwsp + "x" + zwsp},
      {"byte order mark kept", bom + " x", bom + " x", bom + " x", bom + " x"},
      {"inner white space kept", " a" + nbsp + "b ", "a" + nbsp + "b ", " a" + nbsp + "b",
       "a" + nbsp + "b"},
      // A lone 0xA0 is the tail of NBSP without its lead: not white space.
      {"invalid bytes stop trimming", " \xA0x\xA0 ", "\xA0x\xA0 ", " \xA0x\xA0", "\xA0x\xA0"},
      {"stray lead before NBSP", "\xC2" + nbsp, "\xC2" + nbsp, "\xC2", "\xC2"},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_start_white_space(c.text), c.start);
    EXPECT_EQ(trim_end_white_space(c.text), c.end);
    EXPECT_EQ(trim_white_space(c.text), c.both);
  }
}

TEST(Utf8Test, AsciiCaseHelpersLeaveOtherBytesAlone) {
  // Only A to Z change, so the bytes of the two-byte character pass through untouched.
  EXPECT_EQ(to_lower_ascii("HeLLo W\xC3\x84RLD 42 [@]"), "hello w\xC3\x84rld 42 [@]");
  EXPECT_EQ(to_lower_ascii(""), "");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  // "@" and "`" differ only in the bit that separates ASCII upper- and lower-case letters, so this
  // shows that only letters are folded. The row above shows that non-ASCII bytes compare exactly.
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));
}

}  // namespace
}  // namespace velmoran
