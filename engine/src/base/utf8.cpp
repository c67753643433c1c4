/*
 * Validates, decodes, repairs, trims and cuts UTF-8 text. decode_utf8_at reads one sequence under
 * the lead-byte rules of classify_lead, and the validator, the lossy decoder and the trimmers all
 * walk text by calling it. The boundary, truncation and counting helpers only test whether a byte
 * is a continuation byte, so on invalid text each stray lead byte counts as one character.
 * append_utf8 encodes in the other direction.
 */
#include "velmoran/base/utf8.h"

#include <algorithm>

namespace velmoran {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// What a lead byte promises: the sequence length, the allowed range of the
// second byte (which is where overlongs, surrogates and values past U+10FFFF
// are excluded), and the value bits the lead byte carries.
struct LeadByte {
  std::size_t length;  // 0 when the byte cannot start a character
  unsigned char second_min;
  unsigned char second_max;
  char32_t bits;
};

// Bytes not matched here (continuation bytes, 0xC0, 0xC1, and 0xF5 and up) get length 0. E0 and F0
// raise the second-byte minimum to exclude overlong forms. ED caps it to exclude surrogates, and
// F4 caps it so nothing decodes past U+10FFFF.
LeadByte classify_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF, static_cast<char32_t>(lead & 0x1F)};
  if (lead == 0xE0) return {3, 0xA0, 0xBF, 0};
  if (lead == 0xED) return {3, 0x80, 0x9F, 0x0D};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF, static_cast<char32_t>(lead & 0x0F)};
  if (lead == 0xF0) return {4, 0x90, 0xBF, 0};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF, static_cast<char32_t>(lead & 0x07)};
  if (lead == 0xF4) return {4, 0x80, 0x8F, 4};
  return {0, 0, 0, 0};
}

}  // namespace

// Requires index < bytes.size(). On failure the length counts the bytes examined before the
// mismatch, at least 1, so callers resume at the offending byte: E2 82 41 gives invalid with
// length 2, and 0x41 is read next. Success example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, length
// 2.
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t index) {
  const auto lead = static_cast<unsigned char>(bytes[index]);
  if (lead < 0x80) return {lead, 1, true};

  const LeadByte info = classify_lead(lead);
  if (info.length == 0) return {kReplacementCharacter, 1, false};

  const std::size_t available = bytes.size() - index;
  char32_t value = info.bits;
  for (std::size_t offset = 1; offset < info.length; ++offset) {
    // Text that ends mid-sequence is invalid, and the length covers only the bytes that exist.
    if (offset >= available) return {kReplacementCharacter, offset, false};
    const auto byte = static_cast<unsigned char>(bytes[index + offset]);
    const bool in_range =
        offset == 1 ? (byte >= info.second_min && byte <= info.second_max) : is_continuation(byte);
    if (!in_range) return {kReplacementCharacter, offset, false};
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, info.length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  return !find_invalid_utf8(bytes).has_value();
}

std::optional<std::size_t> find_invalid_utf8(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    if (static_cast<unsigned char>(bytes[index]) < 0x80) {
      ++index;
      continue;
    }
    const Utf8Char decoded = decode_utf8_at(bytes, index);
    if (!decoded.valid) return index;
    index += decoded.length;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // This is only a hint, because each invalid piece becomes one encoded replacement character,
  // which may be longer than the piece.
  out.reserve(bytes.size());
  std::size_t index = 0;
  while (index < bytes.size()) {
    const Utf8Char decoded = decode_utf8_at(bytes, index);
    if (decoded.valid) {
      out.append(bytes.substr(index, decoded.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    index += decoded.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t scalar) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced first. Example:
  // U+20AC takes the three-byte branch and becomes E2 82 AC.
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacementCharacter;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[index]));
}

// Steps back at most three bytes, the most a valid character has after its lead. On a longer run
// of stray continuation bytes it returns index - 3, which is still inside the run. Example: in 61
// C3 A9, index 2 moves back to 1.
std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  const std::size_t lowest = index >= 3 ? index - 3 : 0;
  while (index > lowest && !is_char_boundary(text, index))
    --index;
  return index;
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

// Returns the prefix ending just before the (max + 1)th character start. A limit of 0 gives an
// empty view, and text with fewer starts comes back whole.
std::string_view truncate_to_scalar_values(std::string_view text, std::size_t max_scalar_values) {
  std::size_t seen = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (is_continuation(static_cast<unsigned char>(text[index]))) continue;
    if (seen == max_scalar_values) return text.substr(0, index);
    ++seen;
  }
  return text;
}

std::size_t count_scalar_values(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<unsigned char>(c));
  }));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Char decoded = decode_utf8_at(text, start);
    // An invalid sequence ends the trim, so broken bytes at the front are kept.
    if (!decoded.valid || !is_white_space(decoded.scalar)) break;
    start += decoded.length;
  }
  return text.substr(start);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the byte that should start the last character; a character
    // has at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    // Decoding within a view cut at end keeps the decoder inside the candidate. Trimming stops
    // unless that character is valid, ends exactly at end and is white space. Example: 61 E3 80 80
    // steps back to 1, decodes U+3000 of length 3, and leaves 61.
    const Utf8Char decoded = decode_utf8_at(text.substr(0, end), start);
    if (!decoded.valid || start + decoded.length != end || !is_white_space(decoded.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Only A to Z change; every byte of a multi-byte character is copied unchanged.
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace velmoran
