#include "velmoran/llm/sse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Sixteen bytes at a time, OR-ed together with no early exit: most stream
// lines are plain ASCII, and checking them this way keeps decoding far
// cheaper than receiving.
bool is_ascii(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t index = 0;
#if defined(__SSE2__)
  __m128i seen_blocks = _mm_setzero_si128();
  for (; index + 16 <= size; index += 16) {
    seen_blocks =
        _mm_or_si128(seen_blocks, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index)));
  }
  if (_mm_movemask_epi8(seen_blocks) != 0) return false;
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::uint64_t seen = 0;
  for (; index + 8 <= size; index += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + index, 8);
    seen |= word;
  }
  for (; index < size; ++index)
    seen |= static_cast<unsigned char>(data[index]);
  return (seen & kHighBits) == 0;
}

// An ASCII byte that is not white space: text that starts or ends with one
// has nothing to trim at that end (a multi-byte character never starts or
// ends with an ASCII byte).
bool is_plain_ascii(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && byte != ' ' && (byte < '\t' || byte > '\r');
}

}  // namespace

std::optional<std::string_view> data_line_payload(std::string_view line, std::string& scratch) {
  // The field name is ASCII, so matching it on the raw bytes is the same as
  // matching it on the decoded line; a comment (":") fails the match too.
  std::string_view rest;
  if (line.starts_with("data: ")) {
    rest = line.substr(6);
  } else if (line.starts_with("data:")) {
    rest = line.substr(5);
  } else {
    return std::nullopt;
  }
  if (is_ascii(rest) || is_valid_utf8(rest)) {
    if (!rest.empty() && is_plain_ascii(rest.front()) && is_plain_ascii(rest.back())) return rest;
    return trim_white_space(rest);
  }
  // The prefix ends on a character boundary, so decoding the rest alone gives
  // the same text as decoding the whole line.
  scratch = decode_lossy(rest);
  return trim_white_space(scratch);
}

std::optional<std::string> next_sse_data_line(LineBuffer& buffer) {
  std::string scratch;
  while (auto raw = buffer.take_line()) {
    if (auto payload = data_line_payload(*raw, scratch)) return std::string(*payload);
  }
  return std::nullopt;
}

}  // namespace velmoran::llm
