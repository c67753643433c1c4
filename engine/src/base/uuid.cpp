/*
 * Creates random UUIDs through libuuid, parses the common text forms, and prints the hyphenated
 * and plain lowercase hex forms. parse checks the length and the wrapper of each accepted form,
 * then hands the bare digits to parse_digits, which fills the bytes. The std::hash specialization
 * lets Uuid key unordered containers.
 */
#include "velmoran/base/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

#include "velmoran/base/utf8.h"

namespace velmoran {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kSimpleLength = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

// 32 hex digits, or 36 characters with hyphens exactly at the 8-4-4-4-12 seams.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  // Relies on parse for the length. Each even digit sets the high nibble of the next byte and each
  // odd digit ORs in the low nibble, so "a7" gives 0xA0, then 0xA7. Either letter case is
  // accepted.
  Uuid::Bytes bytes{};
  std::size_t digit_count = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (hyphenated && is_hyphen_position(index)) {
      if (text[index] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[index]);
    if (value < 0) return std::nullopt;
    auto& byte = bytes[digit_count / 2];
    byte = static_cast<std::uint8_t>(digit_count % 2 == 0 ? value << 4 : byte | value);
    ++digit_count;
  }
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::new_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  Bytes bytes;
  std::memcpy(bytes.data(), raw, bytes.size());
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Accepted forms are 32 digits, 36 hyphenated characters, the hyphenated form in braces, or the
  // hyphenated form after a "urn:uuid:" prefix matched in any ASCII case.
  if (text.size() == kSimpleLength) return parse_digits(text, false);
  if (text.size() == kHyphenatedLength) return parse_digits(text, true);
  if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, kHyphenatedLength), true);
  }
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength &&
      equals_ignore_ascii_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    return parse_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t index = 0; index < bytes_.size(); ++index) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (index == 4 || index == 6 || index == 8 || index == 10) out += '-';
    out += kHexDigits[bytes_[index] >> 4];
    out += kHexDigits[bytes_[index] & 0x0F];
  }
  return out;
}

std::string Uuid::to_simple() const {
  std::string out;
  out.reserve(kSimpleLength);
  for (const std::uint8_t byte : bytes_) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace velmoran

std::size_t std::hash<velmoran::Uuid>::operator()(const velmoran::Uuid& uuid) const noexcept {
  // The bytes are mostly random already; folding both halves keeps all of them.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), sizeof high);
  std::memcpy(&low, uuid.bytes().data() + sizeof high, sizeof low);
  // The two halves are read in host byte order. low is multiplied by a fixed constant before the
  // XOR, so the halves are not combined symmetrically.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
