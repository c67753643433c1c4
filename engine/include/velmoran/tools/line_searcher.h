// A line-oriented text searcher: it streams one file through a line buffer
// and reports each line a regular expression matches.
//
//   auto matcher = VELMORAN_TRY(LineMatcher::compile("TODO|FIXME", false));
//   LineSearcher searcher;
//   auto end = searcher.search(fd, matcher, [&](std::uint64_t number, std::string_view line) {
//     std::printf("%llu: %.*s\n", number, int(line.size()), line.data());
//     return true;   // false stops with this file
//   });
//
// Matching. The expression is RE2's syntax and semantics (linear time,
// bounded memory, UTF-8 aware). Lines end at "\n"; each line is matched on
// its own, without its "\n" (a "\r" before it stays part of the line), so
// "^" and "$" mean the line's start and end, nothing matches across a line
// break, and an expression that can only match "\n" matches nothing. A line
// that holds several matches is reported once. Line numbers count from 1.
//
// Reading. The file is read, never mapped, into a 64 KiB buffer; after the
// complete lines in it are searched, the unfinished last line moves to the
// front and the rest of the buffer is filled by the next read. The buffer
// grows (doubling) only while one line does not fit, up to 64 MiB: a longer
// line ends the file's search with an error.
//
// Binary files. Every block that a read returns is checked for a NUL byte;
// the first block that holds one, and everything after it, is not searched
// (lines reported from earlier blocks stand). Since a fresh buffer takes the
// first 64 KiB in one read, a NUL near the start of a file means no lines.
// The first three bytes of a file are read on their own, to look for a
// byte-order mark, so they form a block of their own.
//
// Encodings. A file starting with a UTF-16 byte-order mark (FF FE little
// endian, FE FF big endian) is transcoded to UTF-8 through an 8 KiB buffer
// before it is searched; unpaired surrogates and a lone last byte become
// U+FFFD. A UTF-8 byte-order mark is dropped. Any other file is searched as
// the bytes it holds, valid UTF-8 or not.
//
// Threading: a LineMatcher is immutable after `compile` and may be shared by
// threads. A LineSearcher (which owns its buffers) belongs to one thread at a
// time; `search` blocks on the file's reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"

namespace re2 {
class RE2;
}

namespace velmoran::tools {

class LineMatcher {
 public:
  // Compiles `pattern` as one RE2 expression, exactly as given; with
  // `case_insensitive` letters match regardless of case (Unicode simple case
  // folding). No other option is set. Errors: InvalidArgument whose message
  // is RE2's description of the fault ("missing ): (abc").
  static Result<LineMatcher> compile(std::string_view pattern, bool case_insensitive);

  LineMatcher(LineMatcher&&) noexcept;
  LineMatcher& operator=(LineMatcher&&) noexcept;
  ~LineMatcher();

  // True when the expression matches somewhere in `line` (given without its
  // "\n").
  bool is_match(std::string_view line) const;

  // Reports each matching line of `text` in order: a run of whole lines,
  // each ended by "\n" except perhaps the last. `on_line` gets the line's
  // index in `text` (0 for the first) and its bytes without the "\n", and
  // returns false to stop. Returns the number of "\n" in `text`, or nothing
  // when stopped.
  std::optional<std::uint64_t> for_each_matching_line(
      std::string_view text,
      const std::function<bool(std::uint64_t line_index, std::string_view line)>& on_line) const;

 private:
  LineMatcher();

  // Matches one line at a time.
  std::unique_ptr<re2::RE2> line_regex_;
  // The same expression over a whole run of lines ("^" and "$" at line
  // breaks, never matching "\n"): a match points at a matching line. Null
  // when the expression holds absolute anchors or switches multi-line mode
  // itself; lines are then matched one by one.
  std::unique_ptr<re2::RE2> scan_regex_;
  // Whether a line the scan points at must be confirmed by `line_regex_`.
  bool confirm_candidates_ = false;
  // Bytes inside every match (`required_literal`), when the expression does
  // not start with them: lines holding them are found with memmem and only
  // those are matched. Empty when unused.
  std::string required_literal_;
};

// A run of at least 3 bytes that every match of `pattern` (RE2 syntax, case
// matters) contains, taken from the pattern's top level: its longest run of
// literal characters outside groups and classes, with characters a "?", "*"
// or "{0,...}" makes optional left out and a run ended at any other
// quantifier. Empty when the pattern has a top-level "|", an "i" flag or
// "\Q", or no such run. Never wrong in the other direction: a byte run it
// names is in every match.
std::string required_literal(std::string_view pattern);

// How the search of one file ended.
enum class SearchEnd : std::uint8_t {
  Finished,   // every line was searched
  Stopped,    // the callback asked to stop
  Binary,     // a NUL byte ended the search
  Cancelled,  // the stop token fired before the next read
};

class LineSearcher {
 public:
  // The initial size of the line buffer, and the most one read asks for.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  // The line buffer never grows beyond this.
  static constexpr std::size_t kMaxBufferSize = 64 * 1024 * 1024;
  // The size of the buffer that holds UTF-16 before it is transcoded.
  static constexpr std::size_t kDecodeBufferSize = 8 * 1024;

  LineSearcher();
  LineSearcher(const LineSearcher&) = delete;
  LineSearcher& operator=(const LineSearcher&) = delete;
  ~LineSearcher();

  // Reads `fd` from its current offset to its end and calls `on_match` with
  // the number and bytes (no "\n") of each line `matcher` matches, in order;
  // `on_match` returns false to stop. Does not close `fd`. Blocks on the
  // reads. `stop` is looked at before every read, so a request to stop ends
  // the search within one buffer of lines (`SearchEnd::Cancelled`); a huge
  // file then costs no more than that. Errors: Io with the system's error
  // for a failed read; InvalidArgument for a line longer than
  // kMaxBufferSize. Lines reported before an error or a stop stand.
  Result<SearchEnd> search(
      int fd, const LineMatcher& matcher,
      const std::function<bool(std::uint64_t line_number, std::string_view line)>& on_match,
      const std::stop_token& stop = {});

 private:
  class Source;
  std::vector<char> buffer_;
  std::vector<char> decode_buffer_;
};

}  // namespace velmoran::tools
