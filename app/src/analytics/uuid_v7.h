// Time-ordered UUIDs (RFC 9562 version 7) for the identifiers of usage events:
// 48 bits of Unix time in milliseconds, the version and variant bits, and 74
// random bits, so that events sort by the moment they were made.
//
// Threading: pure functions (`new_uuid_v7` reads the clock and the system's
// random source); any thread.
#pragma once

#include <cstdint>

#include "velmoran/base/uuid.h"

namespace velmoran::app {

// The version-7 UUID of `unix_ms` (its low 48 bits) whose random bits are
// taken from `random`.
Uuid uuid_v7_from(std::uint64_t unix_ms, const Uuid::Bytes& random);

// A version-7 UUID of the current time with fresh random bits.
Uuid new_uuid_v7();

}  // namespace velmoran::app
