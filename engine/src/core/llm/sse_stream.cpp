#include "velmoran/llm/sse_stream.h"

#include <cstring>
#include <string>

#include "velmoran/base/fixed_text.h"
#include "velmoran/llm/sse.h"

namespace velmoran::llm {

Result<SseStreamEnd> read_sse_stream(HttpResponse& response, const CancellationToken& token,
                                     const SsePayloadHandler& on_payload) {
  return read_sse_stream([&] { return response.next_chunk(token); }, on_payload);
}

// The line buffer of the procedure, kept lean: complete lines are read in
// place in each piece, and only an unterminated rest is carried over to the
// next piece. The outcome is that of appending every piece to a LineBuffer and
// draining it with next_sse_data_line, without copying or allocating per line.
Result<SseStreamEnd> read_sse_stream(const BodyChunkSource& next_chunk,
                                     const SsePayloadHandler& on_payload) {
  std::string carry;    // the unterminated start of a line from earlier pieces
  std::string scratch;  // decoded text of a line that is not valid UTF-8
  // Hands over the payload of one complete line; false when the handler stops.
  auto take_line = [&](std::string_view line) -> Result<bool> {
    if (auto payload = data_line_payload(line, scratch)) return on_payload(*payload);
    return true;
  };
  for (;;) {
    auto chunk = VELMORAN_TRY(next_chunk());
    if (!chunk) {
      // The end of the body ends a last line that has no line feed.
      if (!carry.empty() && !VELMORAN_TRY(take_line(carry))) {
        return SseStreamEnd::StoppedByHandler;
      }
      return SseStreamEnd::BodyEnded;
    }
    std::string_view piece = *chunk;
    const char* line_feed = static_cast<const char*>(std::memchr(piece.data(), '\n', piece.size()));
    if (line_feed == nullptr) {
      carry.append(piece);
    } else {
      std::size_t end = static_cast<std::size_t>(line_feed - piece.data());
      if (!carry.empty()) {
        carry.append(piece.substr(0, end));
        if (!VELMORAN_TRY(take_line(carry))) return SseStreamEnd::StoppedByHandler;
        carry.clear();
      } else if (!VELMORAN_TRY(take_line(piece.substr(0, end)))) {
        return SseStreamEnd::StoppedByHandler;
      }
      std::size_t start = end + 1;
      while ((line_feed = static_cast<const char*>(
                  std::memchr(piece.data() + start, '\n', piece.size() - start))) != nullptr) {
        end = static_cast<std::size_t>(line_feed - piece.data());
        if (!VELMORAN_TRY(take_line(piece.substr(start, end - start)))) {
          return SseStreamEnd::StoppedByHandler;
        }
        start = end + 1;
      }
      carry.assign(piece.substr(start));
    }
    // Checked only once every complete line is out, so the limit bounds the
    // unterminated rest, not the length of a line.
    if (carry.size() > kMaxUnterminatedLine) {
      return EngineError::parse(
          fill_placeholders(kStreamLineTooLong, {std::to_string(kMaxUnterminatedLine)}));
    }
  }
}

}  // namespace velmoran::llm
