// HTTP status codes as messages show them: "404 Not Found", or the code and
// "<unknown status code>" for a code without a standard reason phrase.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::tools {

// Shown in place of the reason phrase of a code that has none.
inline constexpr std::string_view kUnknownStatusReason = "<unknown status code>";

// The standard reason phrase of `status` (IANA's registry, as HTTP libraries
// spell it: "Non Authoritative Information", "I'm a teapot"), or nothing.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

// "301 Moved Permanently", "599 <unknown status code>".
std::string http_status_text(std::uint16_t status);

}  // namespace velmoran::tools
