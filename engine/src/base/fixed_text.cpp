/*
 * Builds a string by replacing each "{}" in a pattern, in order, with the next given value.
 */
#include "velmoran/base/fixed_text.h"

namespace velmoran {

std::string fill_placeholders(std::string_view pattern,
                              std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  auto next_value = values.begin();
  std::size_t position = 0;
  while (position < pattern.size()) {
    const std::size_t marker = pattern.find("{}", position);
    // Once values run out, the remaining markers are kept as text, so ("{}-{}", {"a"}) gives
    // "a-{}"; extra values are ignored.
    if (marker == std::string_view::npos || next_value == values.end()) break;
    out.append(pattern.substr(position, marker - position));
    out.append(*next_value++);
    position = marker + 2;
  }
  out.append(pattern.substr(position));
  return out;
}

}  // namespace velmoran
