// The line-by-line reading behind read_file: a byte source read one line at a
// time (a text in memory, or a file behind a fixed buffer) and the window of
// lines cut from it.
//
// A line is the bytes up to and including a line feed, or the bytes after
// the last line feed when the source does not end with one; an empty source
// has no lines.
//
// Threading: a source belongs to one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"

namespace velmoran::tools {

class LineSource {
 public:
  // A text in memory (borrowed; it must outlive the source).
  explicit LineSource(std::string_view text);
  // The open file `fd` (borrowed), read `buffer_size` bytes at a time. Between
  // reads the source watches `cancel` now and then, so that skipping through
  // a huge file ends soon after the turn is cancelled.
  LineSource(int fd, std::size_t buffer_size, CancellationToken cancel);

  // True when at least one more byte can be read. Errors: Io; TaskJoin
  // Cancelled once `cancel` fired.
  Result<bool> has_more();

  // Appends the current line's bytes, up to and including its line feed, to
  // `out`, at most `max_bytes` of them; the rest of the line stays for the
  // next call. Returns how many bytes were appended: 0 only at the end of the
  // source (or for `max_bytes` 0). Errors as `has_more`.
  Result<std::size_t> append_line(std::string& out, std::size_t max_bytes);

  struct Skipped {
    std::size_t bytes = 0;
    // The line's end was reached: its line feed was consumed, or the source
    // ended right after the consumed bytes.
    bool line_ended = false;
  };
  // Consumes at most `max_bytes` of the current line without keeping them.
  // Errors as `has_more`.
  Result<Skipped> skip_line(std::size_t max_bytes);

 private:
  // Refills the buffer when it is empty; leaves it empty at the end.
  Result<void> fill();

  std::string_view pending_;
  int fd_ = -1;
  std::size_t buffer_size_ = 0;
  std::unique_ptr<char[]> buffer_;
  bool exhausted_ = false;
  std::optional<CancellationToken> cancel_;
  std::size_t reads_ = 0;
};

// What `read_line_window` collected and the facts the notes need.
struct LineWindow {
  std::string text;
  std::uint64_t lines_returned = 0;
  // The first line did not fit the byte budget and is shown cut.
  bool first_line_cut = false;
  // The byte budget ran out, or bytes remain after the collected lines.
  bool more_follows = false;
  // The source's number of lines, when counted within the count budget.
  std::optional<std::uint64_t> total_lines;
};

// Skips to the 1-based `first_line`, collects whole lines while `line_limit`
// and `byte_budget` allow (a first line longer than the budget is kept cut,
// at a character boundary), and, with `count_total`, counts the remaining
// lines reading at most `count_budget` further bytes. Errors: `ToolExecution`
// kFileNotUtf8Text when the collected bytes are not UTF-8 (an incomplete
// character at the end of a cut first line excepted), otherwise the source's.
Result<LineWindow> read_line_window(LineSource& source, std::uint64_t first_line,
                                    std::optional<std::uint64_t> line_limit,
                                    std::size_t byte_budget, bool count_total,
                                    std::size_t count_budget);

}  // namespace velmoran::tools
