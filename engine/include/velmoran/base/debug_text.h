// Text as a debugging aid shows it: error texts and debug forms that quote a
// value the user wrote, so that a line never breaks or reads ambiguously.
#pragma once

#include <string>
#include <string_view>

namespace velmoran {

// `text` in double quotes with quotes and backslashes escaped, line feed,
// carriage return, tab and NUL as \n, \r, \t and \0, and every other control
// character as \u{hex}. Other bytes, UTF-8 included, stay as they are.
std::string debug_quoted(std::string_view text);

}  // namespace velmoran
