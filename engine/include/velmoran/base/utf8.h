// UTF-8 text helpers.
//
// The engine keeps every text as UTF-8 bytes in std::string / std::string_view.
// These helpers check and repair such bytes, cut text without splitting a
// character, count characters (Unicode scalar values) and trim Unicode white
// space. They need no Unicode tables beyond the small White_Space set; case
// mapping beyond ASCII is not offered here.
//
//   std::string text = decode_lossy(body_bytes);   // never fails
//   std::string_view title = truncate_to_scalar_values(text, 80);
//   std::string_view key = trim_white_space(raw_key);
//
// Functions that say "valid UTF-8 assumed" never read out of bounds on other
// input, but their result on it is only loosely defined (documented per
// function).
//
// Threading: pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran {

// U+FFFD, which stands in for bytes that are not UTF-8.
inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding: the character at a position, or the invalid bytes there.
struct Utf8Char {
  // The scalar value; kReplacementCharacter when `valid` is false.
  char32_t scalar = kReplacementCharacter;
  // Bytes consumed: the whole character, or the maximal subpart of an invalid
  // sequence (the longest run that starts like a valid character but does not
  // finish as one), at least 1.
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character that starts at `index`, which must be below
// bytes.size(). Follows the well-formed byte sequences of Unicode's Table 3-7:
// overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are
// invalid, and a sequence cut off by the end of `bytes` is invalid.
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t index);

// True when `bytes` is entirely well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view bytes);

// Offset of the first byte that does not start a well-formed sequence, or
// nothing when `bytes` is entirely UTF-8.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: every maximal invalid subpart (see Utf8Char::length)
// becomes one U+FFFD, so "\xF0\x9F\x98" gives one U+FFFD and "\xF0\x80\x80"
// three. This is the practice of Unicode, WHATWG and most libraries. Valid
// input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `scalar`. A surrogate or a value above
// U+10FFFF is not a scalar value and appends U+FFFD instead.
void append_utf8(std::string& out, char32_t scalar);

// True when `index` is 0, text.size(), or the position of a byte that starts
// a character (not a continuation byte 0x80..0xBF). Positions past the end are
// not boundaries.
bool is_char_boundary(std::string_view text, std::size_t index);

// The largest character boundary not above `index` (text.size() when `index`
// is beyond the end). Valid UTF-8 assumed: it steps back over at most three
// continuation bytes.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

// The longest prefix of at most `max_bytes` bytes that does not split a
// character. Valid UTF-8 assumed.
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding the first `max_scalar_values` characters (the whole text
// when it has no more). Valid UTF-8 assumed.
std::string_view truncate_to_scalar_values(std::string_view text, std::size_t max_scalar_values);

// The number of characters (Unicode scalar values). Valid UTF-8 assumed: it
// counts the bytes that are not continuation bytes.
std::size_t count_scalar_values(std::string_view text);

// True for the characters of Unicode's White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Not U+200B (zero width space) nor U+FEFF.
bool is_white_space(char32_t c);

// `text` without the White_Space characters at its start, end or both. Invalid
// bytes are not white space, so trimming stops at them.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// `text` with A..Z replaced by a..z; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// True when the two texts are equal after to_lower_ascii.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace velmoran
