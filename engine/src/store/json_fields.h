// Field readers shared by the metadata and lease files.
#pragma once

#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/base/time.h"

namespace velmoran::store {

// What a timestamp field was expected to be, as read errors name it.
inline constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

// A JSON string holding an RFC 3339 date and time with any offset, held in
// UTC. Not a string: "invalid type: …, expected an RFC 3339 formatted date and
// time string"; a string that is no such time: the time parser's message
// ("input contains invalid characters", …). Fails with Json.
Result<Timestamp> read_timestamp(const json::Json& value);

// The written form: RFC 3339 in UTC ending in "Z", with 0, 3, 6 or 9
// fraction digits.
std::string write_timestamp(Timestamp instant);

}  // namespace velmoran::store
