// UTF-8 helpers of the TOML reader and the settings loader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::toml::detail {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are not well-formed),
// or nothing when the whole text is UTF-8.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence replaced
// by U+FFFD, for showing text of unknown encoding.
std::string to_lossy_utf8(std::string_view text);

// Number of characters of a well-formed text (continuation bytes not counted).
std::size_t count_chars(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velmoran::toml::detail
