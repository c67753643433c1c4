// Filling the "{}" placeholders of the store's fixed texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmoran::store {

// `pattern` with each "{}" replaced by the next of `values`, in order; values
// are inserted verbatim.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  auto value = values.begin();
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    if (value != values.end() && pattern.substr(index, 2) == "{}") {
      text += *value++;
      ++index;
    } else {
      text += pattern[index];
    }
  }
  return text;
}

}  // namespace velmoran::store
