/*
 * Pins down how the Gitignore matcher reads one ignore text and answers for one path. A large
 * table parses a text and calls matched with a path and a directory flag, expecting None, Ignore
 * or Whitelist. Smaller tests check which lines parse keeps and that a malformed line leaves the
 * other lines working. The last test covers read_file, which opens a rules file by name relative
 * to a directory descriptor and refuses a symbolic link unless it is told to follow one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/search_test_support.h"
#include "velmoran/tools/gitignore.h"

namespace velmoran::tools {
namespace {

using testing::TempTree;

// Short aliases keep each row of the big table on one line.
constexpr IgnoreMatch kNone = IgnoreMatch::None;
constexpr IgnoreMatch kIgnore = IgnoreMatch::Ignore;
constexpr IgnoreMatch kWhitelist = IgnoreMatch::Whitelist;

// Every row was checked against `git check-ignore --no-index -v` on a real
// tree (rows where git's answer comes from an ignored parent directory are
// left out: this matcher answers for the path itself).
TEST(GitignoreTest, MatchesPathsTheWayGitDoes) {
  // Each row carries the whole ignore text that parse receives, a slash-separated relative path,
  // and is_dir. is_dir decides directory-only patterns: "foo/" ignores foo as a directory but
  // gives None for a file with that name.
  struct Case {
    const char* name;
    std::string text;
    std::string path;
    bool is_dir;
    IgnoreMatch expected;
  };
  // Matching works on bytes, not characters: "?" and a set each take one byte. The two-byte
  // "\xC3\xA9" therefore needs "\xC3\xA9*" and never matches a lone "?". Whitelist stays separate
  // from None, so a negated line that matches can be told apart from a text that has nothing to
  // say about the path.
  const Case cases[] = {
      {"a name matches itself", "foo\n", "foo", false, kIgnore},
      {"a name matches at any depth", "foo\n", "a/b/foo", false, kIgnore},
      {"a name is not a prefix", "foo\n", "foobar", false, kNone},
      {"a leading slash anchors", "/foo\n", "foo", false, kIgnore},
      {"an anchored name stays at the top", "/foo\n", "a/foo", false, kNone},
      {"a middle slash anchors", "a/foo\n", "a/foo", false, kIgnore},
      {"an anchored path is not found deeper", "a/foo\n", "x/a/foo", false, kNone},
      {"a trailing slash matches a directory", "foo/\n", "foo", true, kIgnore},
      {"a trailing slash skips a file", "foo/\n", "foo", false, kNone},
      {"a trailing slash alone does not anchor", "foo/\n", "a/foo", true, kIgnore},
      {"a leading and a trailing slash", "/a/b/\n", "a/b", true, kIgnore},
      {"star suffix at any depth", "*.log\n", "x/y.log", false, kIgnore},
      {"negation re-includes", "*.log\n!keep.log\n", "keep.log", false, kWhitelist},
      {"negation leaves others ignored", "*.log\n!keep.log\n", "other.log", false, kIgnore},
      {"the last matching line wins", "!keep.log\n*.log\n", "keep.log", false, kIgnore},
      {"double star prefix at the top", "**/build\n", "build", true, kIgnore},
      {"double star prefix deeper", "**/build\n", "a/b/build", false, kIgnore},
      {"double star prefix before a path", "**/a/b\n", "x/a/b", false, kIgnore},
      {"double star twice", "**/**/c\n", "a/b/c", false, kIgnore},
      {"trailing double star matches inside", "logs/**\n", "logs/a/b.txt", false, kIgnore},
      {"trailing double star spares the directory", "logs/**\n", "logs", true, kNone},
      {"trailing double star spares the directory (no slash)", "a/**\n", "a", true, kNone},
      {"middle double star matches zero directories", "a/**/b\n", "a/b", false, kIgnore},
      {"middle double star matches several", "a/**/b\n", "a/x/y/b", false, kIgnore},
      {"middle double star needs whole components", "a/**/b\n", "a/xb", false, kNone},
      {"double star inside a name is a star", "a**b\n", "x/acb", false, kIgnore},
      {"double star inside a name does not cross a slash", "a***b\n", "a/b", false, kNone},
      {"triple star alone matches everything", "***\n", "x", false, kIgnore},
      {"triple star at the end", "a/***\n", "a/b/c", false, kIgnore},
      {"double star alone", "**\n", "anything", false, kIgnore},
      {"double star directories only, a directory", "abc/**/\n", "abc/x", true, kIgnore},
      {"double star directories only, a file", "abc/**/\n", "abc/x", false, kNone},
      {"double star slash alone matches directories", "**/\n", "x", true, kIgnore},
      {"double star slash alone spares files", "**/\n", "x", false, kNone},
      {"star prefix", "foo*\n", "foobar", false, kIgnore},
      {"star prefix needs the prefix", "foo*\n", "fo", false, kNone},
      {"star alone matches the last component", "*\n", "x/y", false, kIgnore},
      {"star before a slash", "*/b\n", "a/b", false, kIgnore},
      {"star does not cross a slash", "*/b\n", "a/c/b", false, kNone},
      {"star in an anchored path", "doc/*.txt\n", "doc/a.txt", false, kIgnore},
      {"star in an anchored path stays in its component", "doc/*.txt\n", "doc/sub/a.txt", false,
       kNone},
      {"question mark is one byte", "?.txt\n", "a.txt", false, kIgnore},
      {"question mark is not two bytes", "?.txt\n", "ab.txt", false, kNone},
      {"question mark is a byte, not a character", "?\n", "\xC3\xA9", false, kNone},
      {"non-ASCII prefix", "\xC3\xA9*\n", "\xC3\xA9t\xC3\xA9", false, kIgnore},
      {"set", "[abc].txt\n", "b.txt", false, kIgnore},
      {"set misses", "[abc].txt\n", "d.txt", false, kNone},
      {"negated set with !", "[!abc].txt\n", "d.txt", false, kIgnore},
      {"negated set misses", "[!abc].txt\n", "a.txt", false, kNone},
      {"negated set with ^", "[^abc].txt\n", "d.txt", false, kIgnore},
      {"range", "[a-c]x\n", "bx", false, kIgnore},
      {"range misses", "[a-c]x\n", "dx", false, kNone},
      {"reversed range is empty", "[z-a]\n", "m", false, kNone},
      {"dash after a range is literal", "[a-c-e]\n", "-", false, kIgnore},
      {"byte after a literal dash", "[a-c-e]\n", "e", false, kIgnore},
      {"no second range from a range's end", "[a-c-e]\n", "d", false, kNone},
      {"dash at the end is literal", "[a-]\n", "-", false, kIgnore},
      {"bracket first is a member", "[]]\n", "]", false, kIgnore},
      {"bracket first after negation", "[!]]x\n", "ax", false, kIgnore},
      {"bracket first after negation is excluded", "[!]]x\n", "]x", false, kNone},
      {"escaped bracket in a set", "[\\]]x\n", "]x", false, kIgnore},
      {"set in a suffix", "*.[ch]\n", "m.h", false, kIgnore},
      {"a set never matches a slash", "x[/]y\n", "x/y", false, kNone},
      {"digit class", "[[:digit:]]*\n", "9lives", false, kIgnore},
      {"digit class misses", "[[:digit:]]*\n", "lives", false, kNone},
      {"space class", "x[[:space:]]\n", "x ", false, kIgnore},
      {"space class is git's (no vertical tab)", "x[[:space:]]\n", "x\v", false, kNone},
      {"punct class", "x[[:punct:]]\n", "x_", false, kIgnore},
      {"unknown class never matches", "[[:foo:]]\n", "f", false, kNone},
      {"a bracket colon without colon bracket is a set", "b[[:a]\n", "b:", false, kIgnore},
      {"... holding its letters", "b[[:a]\n", "ba", false, kIgnore},
      {"unclosed set never matches", "[abc\n", "[abc", false, kNone},
      {"escaped hash", "\\#notcomment\n", "#notcomment", false, kIgnore},
      {"comment", "#comment\n", "#comment", false, kNone},
      {"escaped bang", "\\!bang\n", "!bang", false, kIgnore},
      {"escaped star", "\\*star\n", "*star", false, kIgnore},
      {"escaped star is literal", "\\*star\n", "xstar", false, kNone},
      {"escaped slash anchors", "a\\/b\n", "a/b", false, kIgnore},
      {"trailing backslash never matches", "a\\\n", "a", false, kNone},
      {"trailing spaces are dropped", "trail   \n", "trail", false, kIgnore},
      {"an escaped trailing space stays", "trail\\ \n", "trail ", false, kIgnore},
      {"... and is needed", "trail\\ \n", "trail", false, kNone},
      {"a leading space is kept", " lead\n", " lead", false, kIgnore},
      {"... and is needed", " lead\n", "lead", false, kNone},
      {"a trailing tab is kept", "tab\t\n", "tab\t", false, kIgnore},
      {"carriage return before line feed", "crlf\r\n", "crlf", false, kIgnore},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "bom\n",
       "bom", false, kIgnore},
      {"no final line feed", "last", "last", false, kIgnore},
      {"a slash alone is nothing", "/\n", "x", true, kNone},
      {"a bang alone is nothing", "!\n", "x", false, kNone},
      {"blank lines are nothing", "\n   \n\n", "x", false, kNone},
      {"cut at a NUL byte", std::string("nul\0tail\n", 9), "nul", false, kIgnore},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row parses its own text, so rows share no state. Within one text the order of lines
    // matters, because the last matching line decides.
    const Gitignore ignore = Gitignore::parse(row.text);
    // The raw text and path are streamed into the failure message because some rows differ only in
    // bytes a name cannot show, such as trailing spaces, a tab or a NUL.
    EXPECT_EQ(ignore.matched(row.path, row.is_dir), row.expected) << row.text << " / " << row.path;
  }
}

TEST(GitignoreTest, KeepsOnlyPatternLines) {
  // Of the six lines, the comment, the empty line and the all-space line are dropped. That leaves
  // *.o, !keep.o and [broken.
  const Gitignore ignore = Gitignore::parse("# heading\n\n*.o\n   \n!keep.o\n[broken\n");
  // The broken pattern is kept (it matches nothing); comments and blanks are not.
  EXPECT_EQ(ignore.size(), 3u);
  // A text made only of comments and blank lines parses to a matcher that reports empty().
  EXPECT_TRUE(Gitignore::parse("# only a comment\n\n").empty());
}

TEST(GitignoreTest, ABrokenLineLeavesTheOthersWorking) {
  // The unclosed set on the middle line neither stops nor shifts the lines after it: build/ still
  // matches as a directory-only pattern.
  const Gitignore ignore = Gitignore::parse("*.tmp\n[oops\nbuild/\n");
  EXPECT_EQ(ignore.matched("a.tmp", false), kIgnore);
  EXPECT_EQ(ignore.matched("build", true), kIgnore);
  // The broken line does not fall back to matching its own text literally. An unclosed set matches
  // nothing, so even the name "[oops" gives None.
  EXPECT_EQ(ignore.matched("[oops", false), kNone);
}

TEST(GitignoreTest, ReadsAFileButNotThroughALinkUnlessAsked) {
  TempTree tree;
  tree.write("rules", "*.bak\n");
  tree.symlink("rules", "linked");
  // read_file takes a directory descriptor and a name relative to it. O_DIRECTORY makes the open
  // fail unless the root is a directory, and the descriptor is closed by hand at the end.
  const int dir = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);

  auto read = Gitignore::read_file(dir, "rules", false);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->matched("x.bak", false), kIgnore);

  // Without following, the link is refused with too_many_symbolic_link_levels (ELOOP), not a
  // not-found or permission error.
  auto through_link = Gitignore::read_file(dir, "linked", false);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().code(), std::errc::too_many_symbolic_link_levels);

  // Following the link reaches the same one-line rules file, so exactly one pattern is kept.
  auto followed = Gitignore::read_file(dir, "linked", true);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->size(), 1u);

  // A missing name comes back as an error that is_not_found recognises. This tells an absent rules
  // file apart from one that exists but fails to read.
  auto missing = Gitignore::read_file(dir, "absent", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  ::close(dir);
}

}  // namespace
}  // namespace velmoran::tools
