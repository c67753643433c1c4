/*
 * Reads text one line at a time through LineSource and builds the window that read_line_window
 * returns. LineSource keeps a view `pending_` into its buffer and refills the buffer only once
 * that view is empty. read_line_window skips to the first wanted line, then collects lines within
 * a line limit and byte budget. It checks the collected bytes for UTF-8 and, if asked, keeps
 * skipping to count the remaining lines. Each byte is consumed once, so counting continues exactly
 * where collecting stopped.
 */
#include "tools/line_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "velmoran/base/utf8.h"
#include "velmoran/tools/read_file_tool.h"

namespace velmoran::tools {

namespace {

// How many buffer refills pass between looks at the cancellation token.
constexpr std::size_t kReadsPerCancelCheck = 256;

// Passed to skip_line so that skipping to the first wanted line always consumes whole lines,
// however long.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// The prefix to show of a cut first line: all of it when valid, without the
// incomplete character the cut left at its end, or nothing when any other
// byte is not UTF-8.
std::optional<std::size_t> valid_length_of_cut_line(std::string_view text) {
  // An undecodable character is forgiven only when its lead byte can start a multi-byte character
  // and the length decode_utf8_at gives it reaches the end of the text. Its start index is then
  // the length to keep.
  std::size_t index = 0;
  while (index < text.size()) {
    const Utf8Char next = decode_utf8_at(text, index);
    if (next.valid) {
      index += next.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[index]);
    const bool starts_a_character = lead >= 0xC2 && lead <= 0xF4;
    if (starts_a_character && index + next.length == text.size()) return index;
    return std::nullopt;
  }
  return text.size();
}

}  // namespace

// Starts exhausted with the whole text pending, so fill never reads from the fd.
LineSource::LineSource(std::string_view text) : pending_(text), exhausted_(true) {}

LineSource::LineSource(int fd, std::size_t buffer_size, CancellationToken cancel)
    : fd_(fd),
      buffer_size_(buffer_size),
      buffer_(std::make_unique<char[]>(buffer_size)),
      cancel_(std::move(cancel)) {}

Result<void> LineSource::fill() {
  if (!pending_.empty() || exhausted_) return ok();
  // The token is checked before every 256th refill, not every read, which keeps the check off the
  // common path.
  if (++reads_ % kReadsPerCancelCheck == 0 && cancel_ && cancel_->is_cancelled()) {
    return TaskJoinError{TaskJoinError::Kind::Cancelled};
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), buffer_size_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    // After a 0-byte read `pending_` stays empty and exhausted_ is set, so has_more is false from
    // then on.
    if (got == 0) {
      exhausted_ = true;
    } else {
      pending_ = std::string_view(buffer_.get(), static_cast<std::size_t>(got));
    }
    return ok();
  }
}

Result<bool> LineSource::has_more() {
  VELMORAN_TRY(fill());
  return !pending_.empty();
}

// Searching for "\n" only within the remaining room splits a longer line over calls. E.g. with
// max_bytes 5 and pending "abcdefg\n", "abcde" is appended and "fg\n" stays. The loop continues
// across refills when a line spans buffer blocks.
Result<std::size_t> LineSource::append_line(std::string& out, std::size_t max_bytes) {
  std::size_t appended = 0;
  while (appended < max_bytes) {
    if (!VELMORAN_TRY(has_more())) break;
    const std::string_view room = pending_.substr(0, max_bytes - appended);
    const std::size_t line_feed = room.find('\n');
    const std::size_t take = line_feed == std::string_view::npos ? room.size() : line_feed + 1;
    out.append(pending_.data(), take);
    pending_.remove_prefix(take);
    appended += take;
    if (line_feed != std::string_view::npos) break;
  }
  return appended;
}

Result<LineSource::Skipped> LineSource::skip_line(std::size_t max_bytes) {
  Skipped skipped;
  while (skipped.bytes < max_bytes) {
    if (!VELMORAN_TRY(has_more())) {
      skipped.line_ended = true;
      return skipped;
    }
    const std::string_view room = pending_.substr(0, max_bytes - skipped.bytes);
    const std::size_t line_feed = room.find('\n');
    const std::size_t take = line_feed == std::string_view::npos ? room.size() : line_feed + 1;
    pending_.remove_prefix(take);
    skipped.bytes += take;
    if (line_feed != std::string_view::npos) {
      skipped.line_ended = true;
      return skipped;
    }
  }
  // Exactly max_bytes were consumed without a line feed. This peek, which may read, tells whether
  // the source ended right there.
  skipped.line_ended = !VELMORAN_TRY(has_more());
  return skipped;
}

Result<LineWindow> read_line_window(LineSource& source, std::uint64_t first_line,
                                    std::optional<std::uint64_t> line_limit,
                                    std::size_t byte_budget, bool count_total,
                                    std::size_t count_budget) {
  std::uint64_t lines_consumed = 0;
  // Skips first_line - 1 lines; a 0-byte skip means the source ended, and the window then comes
  // back empty.
  while (lines_consumed + 1 < first_line) {
    const LineSource::Skipped skipped = VELMORAN_TRY(source.skip_line(kUnlimited));
    if (skipped.bytes == 0) break;
    ++lines_consumed;
  }

  LineWindow window;
  bool budget_exhausted = false;
  for (;;) {
    if (line_limit && window.lines_returned >= *line_limit) break;
    // A budget filled exactly by whole lines is not exhausted: whether more
    // follows is then up to the source.
    const std::size_t room = byte_budget - window.text.size();
    if (room == 0) break;
    const std::size_t line_start = window.text.size();
    const std::size_t appended = VELMORAN_TRY(source.append_line(window.text, room));
    if (appended == 0) break;
    ++lines_consumed;
    // A line counts when it ends in "\n" or is the source's last line without one; otherwise the
    // budget cut it.
    if (window.text.back() == '\n' || !VELMORAN_TRY(source.has_more())) {
      ++window.lines_returned;
      continue;
    }
    // The budget ran out inside this line: a first line is shown cut, any
    // later one is left whole for the next call.
    if (window.lines_returned == 0) {
      window.first_line_cut = true;
    } else {
      // The cut line's bytes are already consumed and counted in lines_consumed, which the count
      // below relies on.
      window.text.resize(line_start);
    }
    budget_exhausted = true;
    break;
  }

  if (!is_valid_utf8(window.text)) {
    const std::optional<std::size_t> valid =
        window.first_line_cut ? valid_length_of_cut_line(window.text) : std::nullopt;
    if (!valid) return EngineError::tool_execution(std::string(kFileNotUtf8Text));
    window.text.resize(*valid);
  }

  window.more_follows = budget_exhausted || VELMORAN_TRY(source.has_more());

  if (count_total) {
    std::uint64_t total = lines_consumed;
    std::size_t scan_left = count_budget;
    bool known = true;
    // The budget cut a line that lines_consumed already counts, so its remainder is skipped first
    // without adding to total. If the remainder does not fit, the total stays unknown.
    if (budget_exhausted) {
      const LineSource::Skipped rest = VELMORAN_TRY(source.skip_line(scan_left));
      scan_left -= rest.bytes;
      known = rest.line_ended;
    }
    while (known) {
      if (!VELMORAN_TRY(source.has_more())) break;
      if (scan_left == 0) {
        known = false;
        break;
      }
      const LineSource::Skipped line = VELMORAN_TRY(source.skip_line(scan_left));
      scan_left -= line.bytes;
      if (!line.line_ended) {
        known = false;
        break;
      }
      ++total;
    }
    // Set only when every remaining line fitted count_budget; e.g. 3 lines shown of a 5-line file
    // gives 5.
    if (known) window.total_lines = total;
  }
  return window;
}

}  // namespace velmoran::tools
