/*
 * Parses ignore-file text into rules and matches paths against them following git's rules. parse
 * drops comments and trailing spaces, takes off the `!`, trailing `/` and leading `/` markers, and
 * tokenizes the glob. It then picks the cheapest matcher: an exact, prefix or suffix comparison
 * when the glob is all literal bytes plus at most one leading or trailing `*`, otherwise an RE2
 * program built from the tokens. A glob git could never match is kept in order as a Never rule.
 * matched tries rules from last to first, so a later line overrides an earlier one.
 */
#include "velmoran/tools/gitignore.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <optional>

#include "velmoran/base/unique_fd.h"

namespace velmoran::tools {

namespace {

// One element of a glob, after escapes are resolved.
struct GlobToken {
  enum class Kind : std::uint8_t {
    Literal,  // one byte
    AnyByte,  // "?": one byte except "/"
    Set,      // "[...]": one byte of `set` ("/" never in it)
    Star,     // "*": any run of bytes except "/"
    AnyDirs,  // "**/": nothing, or any text ending in "/"
    AnyTail,  // "**" at the end: anything
  };
  Kind kind = Kind::Literal;
  // `byte` is used only by Literal and `set` only by Set; the set is already negated and has '/'
  // removed.
  unsigned char byte = 0;
  std::bitset<256> set;
};

// The ASCII-only character classes of git's own ctype (bytes from 0x80 on
// belong to none; "space" is git's: tab, line feed, carriage return, space).
std::optional<std::bitset<256>> posix_class(std::string_view name) {
  std::bitset<256> set;
  auto add_if = [&set](auto&& predicate) {
    for (int byte = 0; byte < 128; ++byte) {
      if (predicate(byte)) set.set(static_cast<std::size_t>(byte));
    }
  };
  auto is_upper = [](int c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](int c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  auto is_alpha = [&](int c) { return is_upper(c) || is_lower(c); };
  auto is_print = [](int c) { return c >= 0x20 && c <= 0x7e; };
  // Punctuation is every printable byte that is not a space, letter or digit, so '!' and '~' count
  // but 'a' and '5' do not.
  auto is_punct = [&](int c) { return is_print(c) && c != ' ' && !is_alpha(c) && !is_digit(c); };
  if (name == "alnum") {
    add_if([&](int c) { return is_alpha(c) || is_digit(c); });
  } else if (name == "alpha") {
    add_if(is_alpha);
  } else if (name == "blank") {
    add_if([](int c) { return c == ' ' || c == '\t'; });
  } else if (name == "cntrl") {
    add_if([](int c) { return c < 0x20 || c == 0x7f; });
  } else if (name == "digit") {
    add_if(is_digit);
  } else if (name == "graph") {
    add_if([&](int c) { return is_print(c) && c != ' '; });
  } else if (name == "lower") {
    add_if(is_lower);
  } else if (name == "print") {
    add_if(is_print);
  } else if (name == "punct") {
    add_if(is_punct);
  } else if (name == "space") {
    add_if([](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  } else if (name == "upper") {
    add_if(is_upper);
  } else if (name == "xdigit") {
    add_if([&](int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  } else {
    // An unknown class name yields nothing, which parse_set turns into a pattern that can never
    // match.
    return std::nullopt;
  }
  return set;
}

// Reads the set that starts just after the "[" at `pattern[position - 1]`,
// the way git's wildmatch does, and leaves `position` after its "]".
// Nothing when git would give up on the whole pattern.
std::optional<std::bitset<256>> parse_set(std::string_view pattern, std::size_t& position) {
  // Reading past the end yields 0, so lookahead needs no bounds check; the size tests below catch
  // the real end.
  auto at = [&](std::size_t index) -> unsigned char {
    return index < pattern.size() ? static_cast<unsigned char>(pattern[index]) : 0;
  };
  std::bitset<256> set;
  bool negated = false;
  // Both '!' and '^' negate. The flip happens only after all members are added.
  if (at(position) == '!' || at(position) == '^') {
    negated = true;
    ++position;
  }
  // The byte before a "-" that can start a range; 0 after a range or class,
  // so that "a-c-e" reads as a range, a "-" and an "e".
  unsigned char previous = 0;
  // The first byte belongs to the set even when it is "]".
  bool first = true;
  // The loop runs at least once, so in "[]a]" the first ']' is a member and the second one closes
  // the set.
  while (first || at(position) != ']') {
    first = false;
    unsigned char current = at(position);
    // A set with no closing ']' makes the whole pattern unmatchable.
    if (position >= pattern.size()) return std::nullopt;
    if (current == '\\') {
      ++position;
      if (position >= pattern.size()) return std::nullopt;
      current = at(position);
      // An escaped byte is always a literal member, and it can start a range because `previous`
      // takes it below.
      set.set(current);
    } else if (current == '-' && previous != 0 && position + 1 < pattern.size() &&
               at(position + 1) != ']') {
      // A '-' forms a range only after a member byte and before something other than ']', so
      // "[a-]" keeps '-' as a member. In "[a-c]", `previous` is 'a' and this step adds 'a', 'b'
      // and 'c'.
      ++position;
      unsigned char last = at(position);
      if (last == '\\') {
        ++position;
        if (position >= pattern.size()) return std::nullopt;
        last = at(position);
      }
      // A reversed range such as "[z-a]" adds nothing beyond the 'z' already set, since the loop
      // starts above `last`.
      for (unsigned byte = previous; byte <= last; ++byte)
        set.set(byte);
      current = 0;
    } else if (current == '[' && at(position + 1) == ':') {
      // A "[:" inside the set starts a class name that runs to the next ']'.
      const std::size_t name_start = position + 2;
      std::size_t close = name_start;
      while (close < pattern.size() && pattern[close] != ']')
        ++close;
      if (close >= pattern.size()) return std::nullopt;
      if (close == name_start || pattern[close - 1] != ':') {
        // No ":]": the "[" is an ordinary member and the scan goes on after it.
        set.set('[');
      } else {
        // The name leaves out the trailing ':', so "[[:digit:]]" looks up "digit". `position`
        // moves to the class's ']', and the loop's increment steps past it.
        auto members = posix_class(pattern.substr(name_start, close - 1 - name_start));
        if (!members) return std::nullopt;
        set |= *members;
        position = close;
        current = 0;
      }
    } else {
      set.set(current);
    }
    previous = current;
    ++position;
  }
  ++position;  // the closing "]"
  if (negated) set.flip();
  // '/' is cleared after negation, so even "[!a]" never matches a slash.
  set.reset('/');
  return set;
}

// The glob's tokens, or nothing when git can never match it.
std::optional<std::vector<GlobToken>> tokenize(std::string_view pattern) {
  std::vector<GlobToken> tokens;
  std::size_t position = 0;
  while (position < pattern.size()) {
    const char current = pattern[position];
    GlobToken token;
    // An escape makes the next byte a Literal; a lone trailing backslash makes the glob
    // unmatchable.
    if (current == '\\') {
      if (position + 1 >= pattern.size()) return std::nullopt;
      token.byte = static_cast<unsigned char>(pattern[position + 1]);
      position += 2;
    } else if (current == '?') {
      token.kind = GlobToken::Kind::AnyByte;
      ++position;
    } else if (current == '[') {
      ++position;
      auto set = parse_set(pattern, position);
      if (!set) return std::nullopt;
      token.kind = GlobToken::Kind::Set;
      token.set = *set;
    } else if (current == '*') {
      std::size_t run_end = position;
      while (run_end < pattern.size() && pattern[run_end] == '*')
        ++run_end;
      const bool starts_component = position == 0 || pattern[position - 1] == '/';
      const bool at_end = run_end == pattern.size();
      const bool before_slash = !at_end && pattern[run_end] == '/';
      const bool before_escaped_slash = !at_end && pattern[run_end] == '\\' &&
                                        run_end + 1 < pattern.size() && pattern[run_end + 1] == '/';
      if (run_end - position >= 2 && starts_component && at_end) {
        token.kind = GlobToken::Kind::AnyTail;
        position = run_end;
      } else if (run_end - position >= 2 && starts_component &&
                 (before_slash || before_escaped_slash)) {
        token.kind = GlobToken::Kind::AnyDirs;
        // An escaped slash after the stars is consumed too, which is two bytes instead of one.
        position = run_end + (before_slash ? 1 : 2);
      } else {
        token.kind = GlobToken::Kind::Star;
        position = run_end;
      }
    } else {
      token.byte = static_cast<unsigned char>(current);
      ++position;
    }
    tokens.push_back(token);
  }
  return tokens;
}

void append_byte(std::string& regex, unsigned char byte) {
  // Only ASCII letters and digits are written raw. Every other byte becomes a \x{hh} escape, so
  // RE2 never sees it as a metacharacter; '.' becomes \x{2e}.
  const bool plain =
      (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
  if (plain) {
    regex += static_cast<char>(byte);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  regex += "\\x{";
  regex += kHex[byte >> 4];
  regex += kHex[byte & 0x0f];
  regex += '}';
}

std::string set_regex(const std::bitset<256>& set) {
  std::string regex = "[";
  // Consecutive members collapse into ranges, so {'a','b','c','x'} becomes "[a-cx]".
  for (unsigned byte = 0; byte < 256;) {
    if (!set.test(byte)) {
      ++byte;
      continue;
    }
    unsigned last = byte;
    while (last + 1 < 256 && set.test(last + 1))
      ++last;
    append_byte(regex, static_cast<unsigned char>(byte));
    if (last > byte) {
      regex += '-';
      append_byte(regex, static_cast<unsigned char>(last));
    }
    byte = last + 1;
  }
  regex += ']';
  return regex;
}

bool has_no_slash(std::string_view text) {
  return text.find('/') == std::string_view::npos;
}

}  // namespace

struct Gitignore::Rule {
  // How the glob is matched: plain comparisons for the shapes that dominate
  // real ignore files, an RE2 program for everything else.
  enum class Kind : std::uint8_t {
    Never,   // git can never match it
    Exact,   // the whole subject equals `literal`
    Prefix,  // `literal` then a "*": starts with it, no "/" after
    Suffix,  // a "*" then `literal`: ends with it, no "/" before
    Regex,   // `regex` matches the whole subject
  };

  bool matches(std::string_view subject) const {
    switch (kind) {
      case Kind::Never:
        return false;
      case Kind::Exact:
        return subject == literal;
      case Kind::Prefix:
        // Prefix needs the text after `literal` to contain no '/', like a Star that never crosses
        // a slash: "foo*" matches "foobar" but not "foo/bar".
        return subject.size() >= literal.size() && subject.starts_with(literal) &&
               has_no_slash(subject.substr(literal.size()));
      case Kind::Suffix:
        return subject.size() >= literal.size() && subject.ends_with(literal) &&
               has_no_slash(subject.substr(0, subject.size() - literal.size()));
      case Kind::Regex:
        // The program was compiled for Latin-1, so each subject byte is one character and paths
        // that are not UTF-8 still match byte by byte.
        return RE2::FullMatch(re2::StringPiece(subject.data(), subject.size()), *regex);
    }
    return false;
  }

  Kind kind = Kind::Never;
  bool negated = false;
  bool dir_only = false;
  // No "/" in the pattern: it is matched against the path's last component.
  bool basename_only = false;
  // `literal` holds the bytes compared by Exact, Prefix and Suffix; `regex` is set only for Regex.
  std::string literal;
  std::unique_ptr<RE2> regex;
};

namespace {

// Git's trailing-space rule: spaces at the end go unless the first of them is
// escaped; a backslash always keeps the byte after it.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::optional<std::size_t> first_trailing_space;
  for (std::size_t index = 0; index < line.size(); ++index) {
    if (line[index] == ' ') {
      if (!first_trailing_space) first_trailing_space = index;
    } else if (line[index] == '\\') {
      ++index;
      // A backslash as the last byte leaves the line untouched.
      if (index >= line.size()) return line;
      first_trailing_space.reset();
    } else {
      first_trailing_space.reset();
    }
  }
  return first_trailing_space ? line.substr(0, *first_trailing_space) : line;
}

}  // namespace

Gitignore::Gitignore() = default;
Gitignore::Gitignore(Gitignore&&) noexcept = default;
Gitignore& Gitignore::operator=(Gitignore&&) noexcept = default;
Gitignore::~Gitignore() = default;

Gitignore Gitignore::parse(std::string_view text) {
  Gitignore ignore;
  // A UTF-8 byte-order mark at the very start is dropped before the first line is read.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Git reads each line as a C string.
    line = line.substr(0, line.find('\0'));
    // A line of spaces passes this test and is dropped at the empty check once it has been
    // trimmed.
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);

    Rule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    // Only one trailing '/' is removed. It limits the rule to directories but does not affect
    // basename_only, so "build/" still matches any last component named build.
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    // A bare "!" or "/" leaves nothing, and no rule is added.
    if (line.empty()) continue;
    rule.basename_only = has_no_slash(line);
    // A leading '/' only anchors the rule: basename_only stays false, so "/a" is compared with the
    // whole path rather than its last component.
    if (!rule.basename_only && line.front() == '/') line.remove_prefix(1);
    // "**/name" with no further "/" matches exactly what "name" matches.
    if (!rule.basename_only && line.starts_with("**/") && has_no_slash(line.substr(3))) {
      line.remove_prefix(3);
      rule.basename_only = true;
    }

    auto tokens = tokenize(line);
    // An unmatchable glob is kept as a Never rule in its place; since it never matches, it never
    // ignores or whitelists anything.
    if (!tokens) {
      ignore.rules_.push_back(std::move(rule));
      continue;
    }
    auto is_literal = [](const GlobToken& token) { return token.kind == GlobToken::Kind::Literal; };
    auto literal_of = [](auto first, auto last) {
      std::string literal;
      for (auto it = first; it != last; ++it)
        literal += static_cast<char>(it->byte);
      return literal;
    };
    // All-literal tokens give Exact. A leading Star plus literals gives Suffix ("*.o" keeps ".o").
    // Literals plus a trailing Star give Prefix ("tmp*" keeps "tmp"). A lone "*" is a Suffix with
    // an empty literal and matches any subject without a slash.
    const std::size_t literal_count =
        static_cast<std::size_t>(std::count_if(tokens->begin(), tokens->end(), is_literal));
    const bool first_is_star = !tokens->empty() && tokens->front().kind == GlobToken::Kind::Star;
    const bool last_is_star = !tokens->empty() && tokens->back().kind == GlobToken::Kind::Star;
    if (literal_count == tokens->size()) {
      rule.kind = Rule::Kind::Exact;
      rule.literal = literal_of(tokens->begin(), tokens->end());
    } else if (first_is_star && literal_count + 1 == tokens->size()) {
      rule.kind = Rule::Kind::Suffix;
      rule.literal = literal_of(tokens->begin() + 1, tokens->end());
    } else if (last_is_star && literal_count + 1 == tokens->size()) {
      rule.kind = Rule::Kind::Prefix;
      rule.literal = literal_of(tokens->begin(), tokens->end() - 1);
    } else {
      std::string regex;
      for (const GlobToken& token : *tokens) {
        switch (token.kind) {
          case GlobToken::Kind::Literal:
            append_byte(regex, token.byte);
            break;
          case GlobToken::Kind::AnyByte:
            regex += "[^/]";
            break;
          case GlobToken::Kind::Set:
            // A set left empty can match nothing. Clearing the regex stops the loop and skips
            // compilation, which leaves the rule as Never.
            if (token.set.none()) {
              regex.clear();
              break;
            }
            regex += set_regex(token.set);
            break;
          case GlobToken::Kind::Star:
            regex += "[^/]*";
            break;
          case GlobToken::Kind::AnyDirs:
            regex += "(?:.*/)?";
            break;
          case GlobToken::Kind::AnyTail:
            regex += ".*";
            break;
        }
        if (regex.empty()) break;
      }
      if (!regex.empty()) {
        RE2::Options options;
        // Latin-1 makes each \x{hh} stand for one byte, and dot_nl lets the ".*" of AnyDirs and
        // AnyTail cross newline bytes.
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_dot_nl(true);
        options.set_log_errors(false);
        auto compiled = std::make_unique<RE2>(regex, options);
        // A pattern that RE2 rejects leaves the rule as Never instead of failing the parse.
        if (compiled->ok()) {
          rule.kind = Rule::Kind::Regex;
          rule.regex = std::move(compiled);
        }
      }
    }
    ignore.rules_.push_back(std::move(rule));
  }
  return ignore;
}

Result<Gitignore, IoError> Gitignore::read_file(int dir_fd, const std::string& name,
                                                bool follow_link) {
  // O_NONBLOCK keeps a FIFO from stalling the open. Without follow_link, a final symlink is
  // refused.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd file(::openat(dir_fd, name.c_str(), flags));
  if (!file) return IoError::from_errno(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      // Interrupted reads are retried, and the whole file is read before it is parsed.
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return parse(text);
}

std::size_t Gitignore::size() const {
  return rules_.size();
}

bool Gitignore::empty() const {
  return rules_.empty();
}

IgnoreMatch Gitignore::matched(std::string_view path, bool is_dir) const {
  // A path with no slash is its own basename.
  const std::size_t last_slash = path.rfind('/');
  const std::string_view basename =
      last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  // Rules are tried from last to first and the first match decides. With "*.log" followed by
  // "!keep.log", the path keep.log is whitelisted.
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    // A directory-only rule is skipped for files without ending the search, so an earlier rule can
    // still match.
    if (rule->dir_only && !is_dir) continue;
    if (!rule->matches(rule->basename_only ? basename : path)) continue;
    return rule->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace velmoran::tools
