/*
 * Tests of LineMatcher and LineSearcher. A pattern compiled with LineMatcher::compile is matched
 * against each line of a file read through a descriptor. The searcher reports each matching line's
 * 1-based number and text to a callback and ends with a SearchEnd that tells why it stopped. Cases
 * cover line anchors and line breaks, UTF-8 and byte-order marks, UTF-16 transcoding, NUL bytes
 * that mark a file as binary, stops by callback or stop token, read errors and bad patterns.
 * required_literal and the whole-text scan for_each_matching_line are checked separately.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tools/search_test_support.h"
#include "velmoran/tools/line_searcher.h"

namespace velmoran::tools {
namespace {

using testing::TempTree;

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

// One search's reported lines and how it ended; end stays Finished unless the search returns a
// value.
struct Searched {
  Lines lines;
  SearchEnd end = SearchEnd::Finished;
};

// Writes `bytes` to a file and searches it with a fresh searcher.
Searched search_bytes(std::string_view bytes, std::string_view pattern,
                      bool case_insensitive = false) {
  TempTree tree;
  tree.write("file", bytes);
  // The compile error, if any, is reported by the EXPECT below with the pattern.
  auto matcher = LineMatcher::compile(pattern, case_insensitive);
  EXPECT_TRUE(matcher.has_value()) << pattern;
  // The failure is already recorded; returning empty avoids using the missing matcher.
  if (!matcher) return {};
  const int fd = ::open(tree.path("file").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Searched searched;
  LineSearcher searcher;
  // Returning true keeps the search going; a false return ends it as Stopped.
  auto end = searcher.search(fd, *matcher, [&](std::uint64_t number, std::string_view line) {
    searched.lines.emplace_back(number, std::string(line));
    return true;
  });
  ::close(fd);
  // A failed search is recorded, and searched keeps the Finished default.
  EXPECT_TRUE(end.has_value()) << end.error().to_string();
  if (end) searched.end = *end;
  return searched;
}

TEST(LineSearcherTest, MatchesEachLineOnItsOwn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string pattern;
    Lines expected;
  };
  // Each line is matched alone. Anchors such as ^, $, \A and \z hold at the line's ends, and
  // nothing matches across a line feed. The line feed is not part of the line, but a carriage
  // return is. A last line without a line feed still counts, and an empty file has no lines at
  // all.
  const Case cases[] = {
      {"literal", "a\nfoo bar\nbaz foo\n", "foo", {{2, "foo bar"}, {3, "baz foo"}}},
      {"two matches on a line make one report", "aa\nb\n", "a", {{1, "aa"}}},
      {"^ is the line's start", "ab\nba\n", "^b", {{2, "ba"}}},
      {"$ is the line's end", "ba\nab\n", "a$", {{1, "ba"}}},
      {"\\A is the line's start", "ab\nba\n", "\\Ab", {{2, "ba"}}},
      {"\\z is the line's end", "ba\nab\n", "a\\z", {{1, "ba"}}},
      {"multi-line mode switched off keeps line anchors", "ab\nba\n", "(?-m)^b", {{2, "ba"}}},
      {"multi-line mode switched on", "ab\nba\n", "(?m)^b$|^ba", {{2, "ba"}}},
      {"$ does not match before a carriage return", "a\r\nb\n", "a$", {}},
      {"a carriage return stays in the line", "foo\r\nbar\r\n", "bar", {{2, "bar\r"}}},
      {"white space does not cross a line break", "a\nb\n", "a\\sb", {}},
      {"a negated class does not cross a line break", "a\nb\n", "a[^x]b", {}},
      {"a line feed in the pattern matches nothing", "a\nb\n", "\\n", {}},
      {"an optional line feed is left out", "ab\n", "a\\n?b", {{1, "ab"}}},
      {"dot-all does not reach the next line", "a\nb\n", "(?s)a.b", {}},
      {"the empty pattern matches every line", "a\n\nb\n", "", {{1, "a"}, {2, ""}, {3, "b"}}},
      {"the last line needs no line feed", "a\nend", "end", {{2, "end"}}},
      {"the empty pattern and no final line feed", "a\nb", "", {{1, "a"}, {2, "b"}}},
      {"a lone line feed is one empty line", "\n", "^$", {{1, ""}}},
      {"an empty file has no lines", "", "", {}},
      {"dot is one UTF-8 character", "\xC3\xA9\nab\n", "^.$", {{1, "\xC3\xA9"}}},
      {"word boundaries", "a word\nwordy\n", "\\bword\\b", {{1, "a word"}}},
      {"a leftmost candidate that fails on its own line",
       "xa\nab\n",
       "a\\z|^ab",
       {{1, "xa"}, {2, "ab"}}},
      {"empty matches at line ends", "a\n\nb\n", "^$", {{2, ""}}},
      {"invalid UTF-8 is searched as bytes",
       "\xFF"
       "abc\n",
       "abc",
       {{1,
         "\xFF"
         "abc"}}},
      {"a UTF-8 byte-order mark is dropped",
       "\xEF\xBB\xBF"
       "first\n",
       "^first$",
       {{1, "first"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Searched searched = search_bytes(row.bytes, row.pattern);
    EXPECT_EQ(searched.lines, row.expected);
    EXPECT_EQ(searched.end, SearchEnd::Finished);
  }
}

// The whole-run scan must find exactly the lines that matching each line on
// its own finds, whatever the pattern.
TEST(LineSearcherTest, TheWholeRunScanAgreesWithLineByLineMatching) {
  // The text mixes an empty line, a carriage return, blanks, upper case, non-ASCII bytes, digits
  // and a last line without a line feed, so the patterns meet each kind of line.
  const std::string text =
      "alpha beta\n\nbeta\r\n  gamma  \nALPHA\nab\nba\na\n\xC3\xA9t\xC3\xA9\n"
      "x1 y22 z333\nend without break";
  const char* patterns[] = {"a",           "^a",           "a$",          "^$",          "",
                            "\\s+$",       "[^a-z]",       "\\bbeta",     "(?i)alpha",   "a|^b",
                            "^.{2}$",      "\\d{2,}",      "\\w+ \\w+",   "x*",          "(?s).",
                            "$|a",         "\\pL\\pL\\pL", "^\\s*$",      "(?U)a.*?b",   "a\\C",
                            "[a-z]+ beta", ".lpha",        "\\d+ apples", "[a-z] and a", "x1 y2+2",
                            "(?:x|1) y22", "\\bbeta\\z",   "[\\n]|ba"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto matcher = LineMatcher::compile(pattern, false);
    ASSERT_TRUE(matcher.has_value());
    // for_each_matching_line reports 0-based indexes over the whole text and returns its count of
    // line feeds.
    std::vector<std::uint64_t> scanned;
    const auto line_breaks =
        matcher->for_each_matching_line(text, [&](std::uint64_t index, std::string_view) {
          scanned.push_back(index);
          return true;
        });
    // The returned count must equal the number of '\n' bytes in the text.
    EXPECT_EQ(line_breaks, std::count(text.begin(), text.end(), '\n'));
    std::vector<std::uint64_t> one_by_one;
    // Splitting on '\n' gives one more piece than there are line feeds, so the last line without a
    // break is matched too.
    const auto lines = testing::split(text, '\n');
    for (std::size_t index = 0; index < lines.size(); ++index) {
      if (matcher->is_match(lines[index])) one_by_one.push_back(index);
    }
    // Equal index lists mean the whole-run scan neither missed nor added a line for this pattern.
    EXPECT_EQ(scanned, one_by_one);
  }
}

TEST(LineMatcherTest, NamesALiteralEveryMatchHolds) {
  struct Case {
    const char* pattern;
    const char* literal;
  };
  // required_literal gives a run of plain text that every match must contain, or an empty string.
  // The rows show the longest run chosen (process_ne over dle_item) and two-byte runs giving
  // nothing (ab, abc{0,1}de). Alternation at the top, case folding and \Q...\E also give nothing.
  const Case cases[] = {
      {"[A-Z][a-z]+Error: [0-9]+", "Error: "},
      {"process_ne+dle_item", "process_ne"},
      {"abc*def", "def"},
      {"ab?cde", "cde"},
      {"abc{2}def", "abc"},
      {"abc{0,1}de", ""},
      {"a{b", ""},
      {"foo|barbaz", ""},
      {"(foo|bar)bazqux", "bazqux"},
      {"(?P<name>abc)defg", "defg"},
      {"(?i)hello", ""},
      {"(?s:.)hello(?-i)", ""},
      {"\\.config\\.json", ".config.json"},
      {"a.bcd", "bcd"},
      {"ab", ""},
      {"h\xC3\xA9llo w\xC3\xB6rld", "h\xC3\xA9llo w\xC3\xB6rld"},
      {"h\xC3\xA9+llo", "h\xC3\xA9"},
      {"abc\xC3\xA9?de", "abc"},
      {"[xyz]+abc\\d", "abc"},
      {"a[[:alpha:]]]bcd", "]bcd"},
      {"[]abc]xyz", "xyz"},
      {"\\x41BCD", "BCD"},
      {"\\x{263A}BCD", "BCD"},
      {"\\p{Greek}abc", "abc"},
      {"\\pLabc", "abc"},
      {"\\101BCD", "BCD"},
      {"\\Qa.b\\E", ""},
      {"^start$", "start"},
      {"x+?yzw", "yzw"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(required_literal(row.pattern), row.literal);
  }
}

TEST(LineSearcherTest, CaseInsensitiveMatchingFoldsUnicodeCase) {
  // The first two calls show that case folding happens only when asked for; the third checks
  // folding beyond ASCII.
  EXPECT_EQ(search_bytes("ERROR here\nfine\n", "error", true).lines, (Lines{{1, "ERROR here"}}));
  EXPECT_EQ(search_bytes("ERROR here\nfine\n", "error", false).lines, Lines{});
  EXPECT_EQ(search_bytes("\xC3\x89T\xC3\x89\n", "\xC3\xA9t\xC3\xA9", true).lines,
            (Lines{{1, "\xC3\x89T\xC3\x89"}}));
}

TEST(LineSearcherTest, CountsLinesAcrossBufferRefills) {
  std::string bytes;
  for (int line = 1; line <= 20000; ++line) {
    bytes += (line == 15000 || line == 19999) ? "needle " : "hay ";
    bytes += std::to_string(line) + "\n";
  }
  EXPECT_EQ(search_bytes(bytes, "needle").lines,
            (Lines{{15000, "needle 15000"}, {19999, "needle 19999"}}));
}

TEST(LineSearcherTest, GrowsTheBufferForALineLongerThanIt) {
  // Over 200 KiB without a line feed, more than the 64 KiB block read, so the line is only
  // reported whole if the buffer grows.
  const std::string long_line = "start" + std::string(200 * 1024, 'x') + "needle";
  const Searched searched = search_bytes("a\n" + long_line + "\nneedle after\n", "needle");
  ASSERT_EQ(searched.lines.size(), 2u);
  EXPECT_EQ(searched.lines[0].first, 2u);
  EXPECT_EQ(searched.lines[0].second, long_line);
  EXPECT_EQ(searched.lines[1], (std::pair<std::uint64_t, std::string>{3, "needle after"}));
}

TEST(LineSearcherTest, GivesUpAtTheFirstBlockHoldingANulByte) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines expected;
  };
  // 1000 lines of exactly 100 bytes: 99 from resize plus the line feed.
  std::string hundred_lines;
  for (int line = 1; line <= 1000; ++line) {
    std::string text = "match " + std::to_string(line) + " ";
    text.resize(99, 'x');
    hundred_lines += text + "\n";
  }
  std::string late_nul = hundred_lines;
  late_nul[90000] = '\0';
  // 64 KiB hold 655 whole lines of 100 bytes; the next read brings the NUL.
  Lines first_block;
  for (std::uint64_t line = 1; line <= 655; ++line) {
    std::string text = "match " + std::to_string(line) + " ";
    text.resize(99, 'x');
    first_block.emplace_back(line, text);
  }
  // Every row ends Binary. Matches in blocks read before the NUL's block stay reported, while
  // matches in that block and after it do not.
  const Case cases[] = {
      {"a NUL after the match in the first block", std::string("match\n\0rest\n", 12), {}},
      {"a NUL before the match", std::string("ab\0match\n", 9), {}},
      {"a NUL among the first three bytes", std::string("m\n\0", 3), {}},
      // The first three bytes are read alone (the byte-order-mark check), so
      // a line that ends within them is searched before the NUL's block.
      {"a line ending within the first three bytes", std::string("m\nb\0match\n", 10), {{1, "m"}}},
      {"a NUL after the first 64 KiB", late_nul, first_block},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Searched searched = search_bytes(row.bytes, "m");
    EXPECT_EQ(searched.lines, row.expected);
    EXPECT_EQ(searched.end, SearchEnd::Binary);
  }
}

// Writes the byte-order mark for the chosen order, then each 16-bit unit as two bytes. For example
// 'h', unit 0x0068, becomes 68 00 in little endian and 00 68 in big endian.
std::string utf16(std::u16string_view text, bool little_endian) {
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little_endian ? low : high;
    bytes += little_endian ? high : low;
  }
  return bytes;
}

TEST(LineSearcherTest, TranscodesUtf16WithAByteOrderMark) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string pattern;
    Lines expected;
  };
  std::u16string many;
  for (int line = 1; line <= 5000; ++line) {
    many += (line == 4321 ? u"needle " : u"hay ");
    for (char digit : std::to_string(line))
      many += static_cast<char16_t>(digit);
    many += u"\n";
  }
  const Case cases[] = {
      {"little endian", utf16(u"hi\nmatch \u00e9\n", true), "match", {{2, "match \xC3\xA9"}}},
      {"big endian", utf16(u"hi\nmatch \u00e9\n", false), "match", {{2, "match \xC3\xA9"}}},
      {"a surrogate pair",
       utf16(u"smile \U0001F600\n", true),
       "\\x{1F600}",
       {{1, "smile \xF0\x9F\x98\x80"}}},
      {"an unpaired surrogate", utf16(u"bad \xD800 x\n", true), "bad", {{1, "bad \xEF\xBF\xBD x"}}},
      {"a lone last byte", utf16(u"odd\n", true) + "A", "^\\x{FFFD}$", {{2, "\xEF\xBF\xBD"}}},
      {"the byte-order mark alone", "\xFF\xFE", "", {}},
      {"beyond the decoding buffer", utf16(many, true), "needle", {{4321, "needle 4321"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Searched searched = search_bytes(row.bytes, row.pattern);
    EXPECT_EQ(searched.lines, row.expected);
    EXPECT_EQ(searched.end, SearchEnd::Finished);
  }
  // A U+0000 decodes to a NUL byte: binary.
  EXPECT_EQ(search_bytes(utf16(std::u16string(u"a\n\0\n", 4), true), "a").end, SearchEnd::Binary);
}

TEST(LineSearcherTest, StopsWhenTheCallbackSaysSo) {
  TempTree tree;
  tree.write("file", "m1\nm2\nm3\n");
  auto matcher = LineMatcher::compile("m", false);
  ASSERT_TRUE(matcher.has_value());
  const int fd = ::open(tree.path("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineSearcher searcher;
  std::vector<std::uint64_t> seen;
  auto end = searcher.search(fd, *matcher, [&](std::uint64_t number, std::string_view) {
    seen.push_back(number);
    return seen.size() < 2;
  });
  ::close(fd);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, SearchEnd::Stopped);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

TEST(LineSearcherTest, AStopRequestEndsTheSearchBeforeTheNextRead) {
  struct Case {
    const char* name;
    // The line whose report requests the stop; 0: requested before the search.
    std::uint64_t stop_at;
    std::vector<std::uint64_t> expected;
  };
  // The first three bytes are a read of their own ("m1\n", line 1); every
  // later read brings a 64 KiB block of lines.
  const Case cases[] = {
      {"requested before the search", 0, {}},
      {"requested at the first line", 1, {1}},
  };
  TempTree tree;
  std::string lines;
  for (int line = 1; line <= 100000; ++line)
    lines += "m" + std::to_string(line) + "\n";
  tree.write("file", lines);
  auto matcher = LineMatcher::compile("m", false);
  ASSERT_TRUE(matcher.has_value());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const int fd = ::open(tree.path("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::stop_source stop;
    // Stop requested before the first read, so no line is reported.
    if (row.stop_at == 0) stop.request_stop();
    LineSearcher searcher;
    std::vector<std::uint64_t> seen;
    auto end = searcher.search(
        fd, *matcher,
        [&](std::uint64_t number, std::string_view) {
          seen.push_back(number);
          if (number == row.stop_at) stop.request_stop();
          return true;
        },
        stop.get_token());
    ::close(fd);
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, SearchEnd::Cancelled);
    EXPECT_EQ(seen, row.expected);
  }
}

TEST(LineSearcherTest, AReadErrorIsAnIoError) {
  TempTree tree;
  auto matcher = LineMatcher::compile("x", false);
  ASSERT_TRUE(matcher.has_value());
  // A directory opens read-only, but reading from it fails with EISDIR, which the searcher returns
  // as an Io error.
  const int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineSearcher searcher;
  auto end = searcher.search(fd, *matcher, [](std::uint64_t, std::string_view) { return true; });
  ::close(fd);
  ASSERT_FALSE(end.has_value());
  ASSERT_EQ(end.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(end.error().io()->code(), std::errc::is_a_directory);
}

TEST(LineMatcherTest, ReportsRe2sDescriptionOfABadPattern) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // The messages are RE2's own wording, returned as InvalidArgument errors; a{1001} is over RE2's
  // repetition limit of 1000.
  const Case cases[] = {
      {"(abc", "missing ): (abc"},
      {"a{1001}", "invalid repetition size: {1001}"},
      {"\\8", "invalid escape sequence: \\8"},
      {"[z-a]", "invalid character class range: z-a"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.pattern);
    auto matcher = LineMatcher::compile(row.pattern, false);
    ASSERT_FALSE(matcher.has_value());
    EXPECT_EQ(matcher.error().kind(), EngineError::Kind::InvalidArgument);
    EXPECT_EQ(matcher.error().message(), row.message);
  }
}

}  // namespace
}  // namespace velmoran::tools
