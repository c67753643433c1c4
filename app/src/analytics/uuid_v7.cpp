/*
 * Builds version-7 UUIDs by writing a millisecond timestamp over the front of random bytes and
 * then forcing the version and variant bits.
 */
#include "analytics/uuid_v7.h"

#include <chrono>

namespace velmoran::app {

Uuid uuid_v7_from(std::uint64_t unix_ms, const Uuid::Bytes& random) {
  Uuid::Bytes bytes = random;
  // Writes the low 48 bits big-endian: index 0 gets bits 47..40 and index 5 gets bits 7..0, so
  // byte order follows time order.
  for (int index = 0; index < 6; ++index) {
    bytes[static_cast<std::size_t>(index)] =
        static_cast<std::uint8_t>(unix_ms >> (8 * (5 - index)));
  }
  bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0f));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3f));
  return Uuid(bytes);
}

Uuid new_uuid_v7() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A version-4 UUID is 122 fresh random bits; the 74 we need come from it.
  return uuid_v7_from(static_cast<std::uint64_t>(unix_ms), Uuid::new_v4().bytes());
}

}  // namespace velmoran::app
