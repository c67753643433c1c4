#include "velmoran/llm/sse.h"

#include <algorithm>

#include "velmoran/base/utf8.h"

namespace velmoran::llm {

void LineBuffer::append(std::string_view bytes) {
  // Drop consumed bytes once they outweigh the live rest, keeping appends
  // amortised linear.
  if (start_ > 0 && start_ >= data_.size() - start_) {
    data_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  data_.append(bytes);
}

std::optional<std::string_view> LineBuffer::take_line() {
  std::size_t line_feed = data_.find('\n', std::max(scanned_, start_));
  if (line_feed == std::string::npos) {
    scanned_ = data_.size();
    return std::nullopt;
  }
  std::string_view line(data_.data() + start_, line_feed - start_);
  start_ = line_feed + 1;
  scanned_ = start_;
  return line;
}

std::optional<std::string> next_sse_data_line(LineBuffer& buffer) {
  while (auto raw = buffer.take_line()) {
    std::string line = decode_lossy(*raw);
    std::string_view view = line;
    if (view.starts_with(':')) continue;
    if (view.starts_with("data: ")) {
      view.remove_prefix(6);
    } else if (view.starts_with("data:")) {
      view.remove_prefix(5);
    } else {
      continue;
    }
    return std::string(trim_white_space(view));
  }
  return std::nullopt;
}

}  // namespace velmoran::llm
