// The patterns of one ignore file (.gitignore, .ignore, a repository's
// info/exclude, the user's global git ignore file) and the question whether
// they ignore a path.
//
// The syntax is git's (gitignore(5)), byte for byte and case-sensitive:
//
// - A line is cut at "\n"; a "\r" before it is dropped. A UTF-8 byte-order
//   mark at the very start of the text is skipped.
// - Blank lines match nothing. A line starting with "#" is a comment; "\#"
//   starts a pattern with a literal "#".
// - Trailing spaces are dropped unless escaped ("foo\ " keeps one space);
//   tabs and leading spaces are part of the pattern.
// - A leading "!" negates the pattern: a path it matches is re-included
//   (`IgnoreMatch::Whitelist`). "\!" starts a pattern with a literal "!".
// - A trailing "/" (one) makes the pattern match directories only; it is not
//   part of the glob.
// - A pattern holding a "/" at its start or in its middle is anchored: it is
//   matched against the whole path relative to the ignore file's directory
//   (a leading "/" is dropped first). A pattern without one is matched
//   against the last component of the path, at any depth.
// - Globs: "*" matches any run of bytes except "/"; "?" one byte except "/";
//   "[...]" one byte of a set, never "/": ranges "a-z", negation by "!" or
//   "^" right after "[", "]" first in the set stands for itself, "\" escapes
//   inside the set, and the POSIX classes [:alnum:] [:alpha:] [:blank:]
//   [:cntrl:] [:digit:] [:graph:] [:lower:] [:print:] [:punct:] [:space:]
//   [:upper:] [:xdigit:] (ASCII only). "\x" matches x literally.
// - "**" is special only as a whole component: "**/" at the start or after a
//   "/" matches zero or more directories ("**/foo", "a/**/b"), "/**" at the
//   end matches everything inside ("abc/**"), and "**" alone matches every
//   name. Anywhere else "**" is an ordinary "*".
// - A pattern git cannot match (an unclosed "[", an unknown "[:class:]", a
//   trailing unescaped "\") matches nothing; the other lines still work.
// - Among the patterns that match, the last one in the file decides.
//
// Whether a path inside an ignored directory is itself ignored is not this
// matcher's question: the walker never enters an ignored directory, so a file
// below one cannot be re-included (git's rule).
//
// Threading: immutable after `parse`; share it as `shared_ptr<const
// Gitignore>` and match from any thread. Matching never blocks and runs in
// time linear in the path for each pattern (globs are RE2 programs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"

namespace re2 {
class RE2;
}

namespace velmoran::tools {

// What the last matching pattern says about a path.
enum class IgnoreMatch : std::uint8_t {
  None,       // no pattern matches
  Ignore,     // a plain pattern matches: leave the path out
  Whitelist,  // a negated ("!") pattern matches: keep the path
};

class Gitignore {
 public:
  // The patterns of `text`, an ignore file's contents. Never fails: lines git
  // cannot match match nothing.
  static Gitignore parse(std::string_view text);

  // Reads the file at `dir_fd`/`name` (an absolute `name` ignores `dir_fd`)
  // and parses it. A link as the last component is followed only with
  // `follow_link`: git reads in-tree ignore files without following links,
  // the exclude and global files through them. Blocks on the read. Errors: Io
  // with the system's error (ENOENT for a missing file, ELOOP for a link not
  // followed).
  static Result<Gitignore, IoError> read_file(int dir_fd, const std::string& name,
                                              bool follow_link);

  Gitignore();
  Gitignore(Gitignore&&) noexcept;
  Gitignore& operator=(Gitignore&&) noexcept;
  Gitignore(const Gitignore&) = delete;
  Gitignore& operator=(const Gitignore&) = delete;
  ~Gitignore();

  // Asks the patterns about `path`, relative to the ignore file's directory:
  // names joined by "/", no leading "/" or "./", not empty. `is_dir` says
  // whether the path is a directory (a link to one is not). The last
  // matching pattern decides.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;

  // The number of patterns kept (comments and blank lines are not kept).
  std::size_t size() const;
  bool empty() const;

 private:
  struct Rule;
  std::vector<Rule> rules_;
};

}  // namespace velmoran::tools
