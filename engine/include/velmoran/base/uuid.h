// UUIDs (RFC 9562): session ids, tool-call ids and the like.
//
// A `Uuid` is 16 bytes in network order. New ones are random (version 4).
// Text is read in the four forms RFC 9562 and common libraries know, with hex
// digits in either case:
//   67e55044-10b1-426f-9247-bb680e5fe0c8            hyphenated, 8-4-4-4-12
//   67e5504410b1426f9247bb680e5fe0c8                simple, 32 digits
//   {67e55044-10b1-426f-9247-bb680e5fe0c8}          braced
//   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8   URN (prefix in any case)
// and written lowercase, hyphenated (to_string) or simple (to_simple).
//
// Threading: a plain value; new_v4 may be called from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero bits).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the system's random source (libuuid).
  static Uuid new_v4();

  // The UUID in one of the four text forms above, or nullopt for anything
  // else: another length, a hyphen out of place, a non-hex digit, braces or a
  // prefix around the simple form, white space anywhere.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return bytes_ == Bytes{}; }

  // The version field (the high four bits of byte 6): 4 for new_v4.
  int version() const { return bytes_[6] >> 4; }

  // 36 characters: lowercase hex digits grouped 8-4-4-4-12 by hyphens.
  std::string to_string() const;
  // 32 lowercase hex digits.
  std::string to_simple() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace velmoran

template <>
struct std::hash<velmoran::Uuid> {
  std::size_t operator()(const velmoran::Uuid& uuid) const noexcept;
};
