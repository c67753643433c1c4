// The text of a TOML error: where in the file, then what.
//
//   TOML parse error at line 3, column 18
//     |
//   3 | max_iterations = -1
//     |                  ^^
//   invalid value: integer `-1`, expected u64
//
// Threading: pure function.
#pragma once

#include <string>
#include <string_view>

#include "velmoran/config/toml/document.h"

namespace velmoran::toml {

// Builds the error text for a fault at `span` of `source`. Lines and columns
// count from 1, columns in characters. With `quote_line` false the place is
// given by line and column only, for lines that hold secrets. Bytes of the
// quoted line that are not UTF-8 show as U+FFFD.
std::string describe_error(std::string_view source, Span span, std::string_view message,
                           bool quote_line = true);

}  // namespace velmoran::toml
