// Filling the "{}" placeholder of a fixed text (the standard library of our
// compiler has no std::format yet).
#pragma once

#include <string>
#include <string_view>

namespace velmoran::llm {

// `pattern` with its first "{}" replaced by `value`; unchanged when it has none.
inline std::string fill_placeholder(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  if (std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace velmoran::llm
