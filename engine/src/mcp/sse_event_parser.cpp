/*
 * Turns a server-sent events byte stream into SseEvent records. feed cuts the bytes into lines at
 * CR, LF or CR LF and buffers any unfinished line. take_line applies each line's field to the
 * pending event, and a blank line makes dispatch append that event to the caller's vector. All
 * state carries across feed calls, so chunks may split anywhere, even inside a CR LF pair.
 */
#include "velmoran/mcp/sse_event_parser.h"

#include <algorithm>
#include <limits>

#include "velmoran/base/utf8.h"

namespace velmoran::mcp {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDefaultType = "message";

std::string as_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return decode_lossy(bytes);
}

}  // namespace

void SseEventParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  while (!bytes.empty()) {
    if (after_cr_) {
      // CR LF is one line end; the CR already ended the line.
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_.append(bytes);
      break;
    }
    // This flag is kept so that an LF starting the next pass or the next chunk does not end a
    // second, empty line, which would dispatch an event.
    after_cr_ = bytes[end] == '\r';
    if (line_.empty()) {
      take_line(bytes.substr(0, end), out);
    } else {
      line_.append(bytes.substr(0, end));
      // A moved-from string has unspecified contents, hence the clear before the next fragment is
      // appended.
      std::string line = std::move(line_);
      line_.clear();
      take_line(line, out);
    }
    bytes.remove_prefix(end + 1);
  }
}

void SseEventParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (at_start_) {
    at_start_ = false;
    // Only the stream's first line may lose a leading byte order mark; later lines keep it as
    // text.
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;

  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "event") {
    type_ = as_text(value);
  } else if (field == "data") {
    // "data: a" then "data: b" give "a\nb"; has_data_ tells a first empty data line apart from no
    // data line at all.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    // An id holding NUL is ignored, so a stream cannot plant one in a
    // Last-Event-ID header.
    if (value.find('\0') == std::string_view::npos) last_id_ = as_text(value);
  } else if (field == "retry") {
    const bool digits_only = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digits_only) {
      std::uint64_t milliseconds = 0;
      for (char digit : value) {
        const auto add = static_cast<std::uint64_t>(digit - '0');
        // This saturates instead of wrapping, so a value too large for 64 bits becomes the
        // maximum.
        if (milliseconds > (std::numeric_limits<std::uint64_t>::max() - add) / 10) {
          milliseconds = std::numeric_limits<std::uint64_t>::max();
          break;
        }
        milliseconds = milliseconds * 10 + add;
      }
      retry_ms_ = milliseconds;
    }
  }
  // Any other field is ignored.
}

void SseEventParser::dispatch(std::vector<SseEvent>& out) {
  // A block without data emits nothing but still drops its type; last_id_ is never reset, so later
  // events reuse the latest id.
  if (!has_data_) {
    type_.clear();
    return;
  }
  SseEvent event;
  event.type = type_.empty() ? std::string(kDefaultType) : std::move(type_);
  event.data = as_text(data_);
  event.id = last_id_;
  out.push_back(std::move(event));
  type_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace velmoran::mcp
