#include "velmoran/tools/line_searcher.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmoran/base/utf8.h"

namespace velmoran::tools {

namespace {

constexpr std::string_view kLineTooLongText = "a line is longer than the line buffer allows";

// The number of "\n" in [first, last). A plain loop the compiler turns into
// vector code: lines are short, so one memchr call per line would cost more.
std::uint64_t count_line_breaks(const char* first, const char* last) {
  std::uint64_t count = 0;
  for (; first < last; ++first)
    count += *first == '\n' ? 1 : 0;
  return count;
}

// True when whole-run matching could miss a line that matching one line at a
// time finds: "\A" and "\z" mean the line's ends only when a line is the
// whole text, and a flag group that names "m" could switch off the
// line-break meaning of "^" and "$". Erring towards true only costs speed.
bool needs_line_by_line(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos) return true;
  if (pattern.find("\\z") != std::string_view::npos) return true;
  for (std::size_t group = pattern.find("(?"); group != std::string_view::npos;
       group = pattern.find("(?", group + 2)) {
    for (std::size_t index = group + 2; index < pattern.size(); ++index) {
      const char flag = pattern[index];
      if (flag == 'm') return true;
      if (flag != 'i' && flag != 's' && flag != 'U' && flag != '-') break;
    }
  }
  return false;
}

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the UTF-8 character whose first byte is `lead` (1 for ASCII
// and for bytes that start nothing).
std::size_t character_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

constexpr std::size_t kNoEnd = std::string_view::npos;

// Where the "{...}" starting at `open` ends (after its "}"), or kNoEnd.
std::size_t after_braces(std::string_view pattern, std::size_t open) {
  const std::size_t close = pattern.find('}', open);
  return close == std::string_view::npos ? kNoEnd : close + 1;
}

// Where the escape starting at `position` (a backslash) ends; kNoEnd when
// unsure.
std::size_t after_escape(std::string_view pattern, std::size_t position) {
  if (position + 1 >= pattern.size()) return kNoEnd;
  const char kind = pattern[position + 1];
  const bool braced = position + 2 < pattern.size() && pattern[position + 2] == '{';
  if (kind == 'x') return braced ? after_braces(pattern, position + 2) : position + 4;
  if (kind == 'p' || kind == 'P')
    return braced ? after_braces(pattern, position + 2) : position + 3;
  if (kind >= '0' && kind <= '7') {
    std::size_t end = position + 2;
    while (end < pattern.size() && end < position + 4 && pattern[end] >= '0' && pattern[end] <= '7')
      ++end;
    return end;
  }
  return position + 2;
}

// Where the class starting at `open` (a "[") ends, after its "]"; kNoEnd
// when unsure.
std::size_t after_class(std::string_view pattern, std::size_t open) {
  std::size_t position = open + 1;
  if (position < pattern.size() && pattern[position] == '^') ++position;
  if (position < pattern.size() && pattern[position] == ']') ++position;
  while (position < pattern.size() && pattern[position] != ']') {
    if (pattern[position] == '\\') {
      position = after_escape(pattern, position);
      if (position == kNoEnd) return kNoEnd;
    } else if (pattern.substr(position).starts_with("[:")) {
      const std::size_t close = pattern.find(":]", position + 2);
      position = close == std::string_view::npos ? position + 1 : close + 2;
    } else {
      ++position;
    }
  }
  return position < pattern.size() ? position + 1 : kNoEnd;
}

}  // namespace

std::string required_literal(std::string_view pattern) {
  constexpr std::size_t kMinLength = 3;
  std::string best;
  std::string run;
  // Where the last literal character of `run` starts; kNoEnd when the last
  // atom was something else.
  std::size_t last_atom = kNoEnd;
  int depth = 0;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last_atom = kNoEnd;
  };
  // A quantifier that allows zero takes the last character out of the run.
  auto drop_last_atom = [&] {
    if (last_atom != kNoEnd) run.resize(last_atom);
    end_run();
  };
  std::size_t position = 0;
  while (position < pattern.size()) {
    const char current = pattern[position];
    if (current == '\\') {
      if (position + 1 >= pattern.size() || pattern[position + 1] == 'Q') return {};
      const char escaped = pattern[position + 1];
      if (depth == 0 && is_ascii_punctuation(escaped)) {
        last_atom = run.size();
        run += escaped;
        position += 2;
        continue;
      }
      if (depth == 0) end_run();
      position = after_escape(pattern, position);
      if (position == kNoEnd) return {};
      continue;
    }
    if (current == '[') {
      if (depth == 0) end_run();
      position = after_class(pattern, position);
      if (position == kNoEnd) return {};
      continue;
    }
    if (current == '(') {
      if (pattern.substr(position).starts_with("(?")) {
        for (std::size_t flag = position + 2; flag < pattern.size(); ++flag) {
          const char name = pattern[flag];
          if (name == 'i') return {};
          if (name != 'm' && name != 's' && name != 'U' && name != '-') break;
        }
      }
      if (depth == 0) end_run();
      ++depth;
      ++position;
      continue;
    }
    if (current == ')') {
      if (depth == 0) return {};
      --depth;
      ++position;
      continue;
    }
    if (current == '|') {
      if (depth == 0) return {};
      ++position;
      continue;
    }
    if (depth > 0) {
      ++position;
      continue;
    }
    if (current == '*' || current == '?') {
      drop_last_atom();
      ++position;
      continue;
    }
    if (current == '+') {
      end_run();
      ++position;
      continue;
    }
    if (current == '{') {
      // {n}, {n,} or {n,m}: the run ends, without its last character when n is 0.
      std::size_t digits_end = position + 1;
      while (digits_end < pattern.size() && is_ascii_digit(pattern[digits_end]))
        ++digits_end;
      const std::size_t close = pattern.find('}', position);
      if (digits_end == position + 1 || close == std::string_view::npos) return {};
      if (pattern.substr(position + 1, digits_end - position - 1).find_first_not_of('0') ==
          std::string_view::npos) {
        drop_last_atom();
      } else {
        end_run();
      }
      position = close + 1;
      continue;
    }
    if (current == '.' || current == '^' || current == '$') {
      end_run();
      ++position;
      continue;
    }
    const std::size_t length = character_length(static_cast<unsigned char>(current));
    last_atom = run.size();
    run.append(pattern.substr(position, length));
    position += length;
  }
  if (depth != 0) return {};
  end_run();
  return best.size() >= kMinLength ? best : std::string();
}

LineMatcher::LineMatcher() = default;
LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

Result<LineMatcher> LineMatcher::compile(std::string_view pattern, bool case_insensitive) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  LineMatcher matcher;
  matcher.line_regex_ =
      std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!matcher.line_regex_->ok())
    return EngineError::invalid_argument(matcher.line_regex_->error());

  if (!needs_line_by_line(pattern)) {
    options.set_never_nl(true);
    std::string scan_pattern = "(?m)";
    scan_pattern += pattern;
    auto scan = std::make_unique<RE2>(scan_pattern, options);
    // Should the wider program not compile, one line at a time still works.
    if (scan->ok()) matcher.scan_regex_ = std::move(scan);
    // A scan match cannot hold a "\n", so it lies within one line and sees
    // the same neighbours there; only "\C" (any byte) can reach across a line
    // break, so only then must the candidate line be confirmed on its own.
    matcher.confirm_candidates_ = pattern.find("\\C") != std::string_view::npos;
  }
  // RE2 already skips ahead to a literal the expression starts with; an
  // inner one is left to memmem.
  if (!case_insensitive) {
    std::string literal = required_literal(pattern);
    if (!literal.empty() && !pattern.starts_with(literal)) {
      matcher.required_literal_ = std::move(literal);
    }
  }
  return matcher;
}

bool LineMatcher::is_match(std::string_view line) const {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_regex_);
}

std::optional<std::uint64_t> LineMatcher::for_each_matching_line(
    std::string_view text,
    const std::function<bool(std::uint64_t line_index, std::string_view line)>& on_line) const {
  const char* const begin = text.data();
  const char* const end = text.data() + text.size();
  const char* position = begin;
  // The "\n" before `position`, which is also the index of the line there.
  std::uint64_t line_breaks = 0;
  auto line_end_from = [end](const char* from) {
    const void* found = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
    return found == nullptr ? end : static_cast<const char*>(found);
  };
  auto step_past = [&](const char* line_end) {
    if (line_end == end) {
      position = end;
    } else {
      ++line_breaks;
      position = line_end + 1;
    }
  };

  if (!required_literal_.empty()) {
    // Only lines holding the literal can match; each is matched on its own.
    while (position < end) {
      const void* hit = ::memmem(position, static_cast<std::size_t>(end - position),
                                 required_literal_.data(), required_literal_.size());
      if (hit == nullptr) break;
      const char* found = static_cast<const char*>(hit);
      const void* previous_break =
          ::memrchr(position, '\n', static_cast<std::size_t>(found - position));
      const char* line_start =
          previous_break == nullptr ? position : static_cast<const char*>(previous_break) + 1;
      line_breaks += count_line_breaks(position, line_start);
      const char* line_end = line_end_from(found);
      const std::string_view line(line_start, static_cast<std::size_t>(line_end - line_start));
      if (is_match(line) && !on_line(line_breaks, line)) return std::nullopt;
      step_past(line_end);
    }
    return line_breaks + count_line_breaks(position, end);
  }

  if (!scan_regex_) {
    while (position < end) {
      const char* line_end = line_end_from(position);
      const std::string_view line(position, static_cast<std::size_t>(line_end - position));
      if (is_match(line) && !on_line(line_breaks, line)) return std::nullopt;
      step_past(line_end);
    }
    return line_breaks;
  }

  while (position < end) {
    const re2::StringPiece rest(position, static_cast<std::size_t>(end - position));
    re2::StringPiece found;
    if (!scan_regex_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &found, 1)) break;
    const char* candidate = found.data();
    // An empty match just after the last "\n" lies on no line.
    if (candidate == end && end > begin && end[-1] == '\n') break;
    // The candidate's line: it starts after the last "\n" before the match
    // (a match starting at a "\n" is an empty one at its line's end).
    const void* previous_break =
        ::memrchr(position, '\n', static_cast<std::size_t>(candidate - position));
    const char* line_start =
        previous_break == nullptr ? position : static_cast<const char*>(previous_break) + 1;
    line_breaks += count_line_breaks(position, line_start);
    const char* line_end = line_end_from(candidate);
    const std::string_view line(line_start, static_cast<std::size_t>(line_end - line_start));
    if ((!confirm_candidates_ || is_match(line)) && !on_line(line_breaks, line)) {
      return std::nullopt;
    }
    step_past(line_end);
  }
  return line_breaks + count_line_breaks(position, end);
}

// Where the searcher's bytes come from: the file's bytes as they are, or
// transcoded from UTF-16 when a byte-order mark says so. The first read
// returns only the bytes looked at for the mark.
class LineSearcher::Source {
 public:
  Source(int fd, std::vector<char>& raw) : fd_(fd), raw_(raw) {}

  // Up to `capacity` (at least 1) bytes into `out`; 0 at the end.
  Result<std::size_t> read(char* out, std::size_t capacity) {
    if (!sniffed_) VELMORAN_TRY(sniff());
    if (encoding_ == Encoding::Bytes) {
      if (peeked_used_ < peeked_.size()) {
        const std::size_t count = std::min(capacity, peeked_.size() - peeked_used_);
        std::memcpy(out, peeked_.data() + peeked_used_, count);
        peeked_used_ += count;
        return count;
      }
      return read_raw(out, capacity);
    }
    return read_decoded(out, capacity);
  }

 private:
  enum class Encoding : std::uint8_t { Bytes, Utf16Le, Utf16Be };

  Result<std::size_t> read_raw(char* out, std::size_t capacity) {
    for (;;) {
      const ssize_t count = ::read(fd_, out, capacity);
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return IoError::from_errno(errno);
    }
  }

  Result<void> sniff() {
    sniffed_ = true;
    char head[3];
    std::size_t filled = 0;
    while (filled < sizeof head) {
      const std::size_t count = VELMORAN_TRY(read_raw(head + filled, sizeof head - filled));
      if (count == 0) break;
      filled += count;
    }
    const std::string_view bytes(head, filled);
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
      encoding_ = bytes[0] == '\xFF' ? Encoding::Utf16Le : Encoding::Utf16Be;
      raw_.resize(kDecodeBufferSize);
      raw_end_ = filled - 2;
      if (raw_end_ > 0) raw_[0] = head[2];
    } else if (bytes != "\xEF\xBB\xBF") {
      peeked_.assign(bytes);
    }
    return ok();
  }

  // Appends the next scalar's UTF-8 bytes to `carry_`; false when the raw
  // buffer needs more bytes first.
  bool decode_one() {
    const std::size_t available = raw_end_ - raw_begin_;
    auto unit_at = [&](std::size_t index) -> std::uint32_t {
      const auto first = static_cast<unsigned char>(raw_[index]);
      const auto second = static_cast<unsigned char>(raw_[index + 1]);
      return encoding_ == Encoding::Utf16Le ? (first | (second << 8)) : ((first << 8) | second);
    };
    if (available < 2) {
      if (!raw_eof_ || available == 0) return false;
      raw_begin_ = raw_end_;  // a lone last byte
      append_utf8(carry_, kReplacementCharacter);
      return true;
    }
    const std::uint32_t unit = unit_at(raw_begin_);
    char32_t scalar = static_cast<char32_t>(unit);
    std::size_t used = 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (available < 4 && !raw_eof_) return false;
      const std::uint32_t low = available >= 4 ? unit_at(raw_begin_ + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        scalar = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        used = 4;
      } else {
        scalar = kReplacementCharacter;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      scalar = kReplacementCharacter;
    }
    raw_begin_ += used;
    append_utf8(carry_, scalar);
    return true;
  }

  Result<std::size_t> read_decoded(char* out, std::size_t capacity) {
    for (;;) {
      std::size_t produced = 0;
      for (;;) {
        if (carry_used_ < carry_.size()) {
          const std::size_t count = std::min(capacity - produced, carry_.size() - carry_used_);
          std::memcpy(out + produced, carry_.data() + carry_used_, count);
          produced += count;
          carry_used_ += count;
          if (produced == capacity) return produced;
        }
        carry_.clear();
        carry_used_ = 0;
        if (!decode_one()) break;
      }
      if (produced > 0) return produced;
      if (raw_eof_) return std::size_t{0};
      // Keep the unfinished code unit and read the next raw block after it.
      std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
      raw_end_ -= raw_begin_;
      raw_begin_ = 0;
      const std::size_t count =
          VELMORAN_TRY(read_raw(raw_.data() + raw_end_, raw_.size() - raw_end_));
      if (count == 0) raw_eof_ = true;
      raw_end_ += count;
    }
  }

  int fd_;
  std::vector<char>& raw_;
  bool sniffed_ = false;
  Encoding encoding_ = Encoding::Bytes;
  std::string peeked_;
  std::size_t peeked_used_ = 0;
  std::size_t raw_begin_ = 0;
  std::size_t raw_end_ = 0;
  bool raw_eof_ = false;
  // Transcoded bytes that did not fit the last read.
  std::string carry_;
  std::size_t carry_used_ = 0;
};

LineSearcher::LineSearcher() = default;
LineSearcher::~LineSearcher() = default;

Result<SearchEnd> LineSearcher::search(
    int fd, const LineMatcher& matcher,
    const std::function<bool(std::uint64_t line_number, std::string_view line)>& on_match,
    const std::stop_token& stop) {
  if (buffer_.size() != kBufferSize) {
    buffer_.assign(kBufferSize, '\0');
    buffer_.shrink_to_fit();
  }
  Source source(fd, decode_buffer_);
  // The buffer holds [begin, end); [begin, lines_end) are whole lines not yet
  // searched, [lines_end, end) the start of an unfinished one.
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t first_line_number = 1;
  const auto on_line = [&](std::uint64_t line_index, std::string_view line) {
    return on_match(first_line_number + line_index, line);
  };

  for (;;) {
    // Move the unfinished line to the front and read until a line ends.
    std::memmove(buffer_.data(), buffer_.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    std::size_t lines_end = 0;
    bool at_eof = false;
    for (;;) {
      if (end == buffer_.size()) {
        if (buffer_.size() >= kMaxBufferSize) {
          return EngineError::invalid_argument(std::string(kLineTooLongText));
        }
        buffer_.resize(std::min(buffer_.size() * 2, kMaxBufferSize));
      }
      if (stop.stop_requested()) return SearchEnd::Cancelled;
      const std::size_t count =
          VELMORAN_TRY(source.read(buffer_.data() + end, buffer_.size() - end));
      if (count == 0) {
        at_eof = true;
        lines_end = end;
        break;
      }
      const char* block = buffer_.data() + end;
      end += count;
      if (std::memchr(block, '\0', count) != nullptr) return SearchEnd::Binary;
      const void* last_break = ::memrchr(block, '\n', count);
      if (last_break != nullptr) {
        lines_end =
            static_cast<std::size_t>(static_cast<const char*>(last_break) - buffer_.data()) + 1;
        break;
      }
    }
    if (lines_end == begin) return SearchEnd::Finished;

    const std::string_view lines(buffer_.data() + begin, lines_end - begin);
    const auto line_breaks = matcher.for_each_matching_line(lines, on_line);
    if (!line_breaks) return SearchEnd::Stopped;
    first_line_number += *line_breaks;
    begin = lines_end;
    if (at_eof) return SearchEnd::Finished;
  }
}

}  // namespace velmoran::tools
