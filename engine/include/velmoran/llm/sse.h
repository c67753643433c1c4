// Reading server-sent events from a streamed response body.
//
// The provider clients append each chunk of a body to a `LineBuffer` and take
// "data" payloads out of it with `next_sse_data_line`. Only data lines matter:
// event names, ids, retry fields, comments and empty lines are skipped, and
// payloads spread over several data lines are not joined.
//
// Threading: a LineBuffer belongs to one stream call; not shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::llm {

// At most this many bytes may wait in a line buffer without a line feed.
inline constexpr std::size_t kMaxUnterminatedLine = 1048576;

class LineBuffer {
 public:
  void append(std::string_view bytes);

  // Takes the next complete line (without its line feed) off the front, or
  // nothing when no line feed is buffered.
  std::optional<std::string_view> take_line();

  // Bytes still buffered (after the reader has taken every complete line, the
  // unterminated rest).
  std::size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }

 private:
  std::string data_;
  std::size_t start_ = 0;
  // Everything in [start_, scanned_) is known to hold no line feed, so a long
  // line arriving in small pieces is scanned once, not once per piece.
  std::size_t scanned_ = 0;
};

// The payload of one line (given without its line feed) when it is a data
// line, else nothing. The line is read as lossily decoded UTF-8: a valid line
// yields a view into `line` without copying; an invalid one is decoded into
// `scratch` and yields a view into it. Either view lives as long as its source.
std::optional<std::string_view> data_line_payload(std::string_view line, std::string& scratch);

// The payload of the next data line in the buffer, or nothing when no complete
// data line is left. Every line looked at is removed, data or not. The payload
// is decoded lossily as UTF-8 and trimmed of Unicode white space.
std::optional<std::string> next_sse_data_line(LineBuffer& buffer);

}  // namespace velmoran::llm
