// The search against ripgrep: random trees (ignore files at several depths,
// repositories nested in each other, an info/exclude, a global ignore file, a
// .ignore above the searched directory, hidden entries, links, binary files
// with the NUL early and past 64 KiB, UTF-16 and UTF-8 byte-order marks, CRLF
// lines), searched by `run_search` and by `rg -j1 --no-mmap` with the same
// patterns. The (file, line, text) lists must be equal, in the same order
// (both walk depth first in the order the directory lists its entries).
//
// Deliberate differences, kept out of the generated trees and patterns:
// - RE2's \w, \d, \s and \b are ASCII, ripgrep's Unicode: patterns use
//   explicit classes.
// - A matching line that is not UTF-8 ends our search of its file; ripgrep
//   prints it: the text is UTF-8 throughout.
// - A hidden entry re-included by a "!" rule is walked by ripgrep, never by
//   us: no negated pattern names a hidden entry.
// - Anchored patterns of the global ignore file: ripgrep matches them against
//   the path as it was searched, we against the path below the repository's
//   top (git's reading): the global file holds unanchored patterns only.
// - .jj directories make a repository for us, not for ripgrep 13; .rgignore
//   files are ripgrep's alone: neither is generated.
// - An ignore file that is a symbolic link: ripgrep reads through it, we (like
//   git) do not: none is generated.
// - A literal line feed in a pattern is an error for ripgrep and matches
//   nothing here: not generated.
// - ripgrep searches a file named as the search root even when it is binary;
//   we apply the NUL rule to it too: only directories are searched.
// - Our text drops trailing white space; ripgrep's is trimmed the same way
//   before comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tools/search_test_support.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/search_tool.h"

namespace velmoran::tools {
namespace {

using testing::run_shell;
using testing::shell_quote;
using testing::TempTree;

using Hit = std::tuple<std::string, std::uint64_t, std::string>;

const std::vector<std::string> kLines = {"alpha",
                                         "beta gamma",
                                         "TODO: fix the build",
                                         "  indented alpha",
                                         "tabs\tand alpha",
                                         "crlf line\r",
                                         "\xC3\xBCn\xC3\xAF"
                                         "c\xC3\xB6"
                                         "d\xC3\xA9 ERROR",
                                         "error: lower",
                                         "Error: title",
                                         "12 apples and 345 pears",
                                         "trailing   ",
                                         "",
                                         "fixme later",
                                         "a.c and abc",
                                         "Stra\xC3\x9F"
                                         "e",
                                         "end$dollar",
                                         "(parens) [brackets]",
                                         "x\xE3\x80\x80"};
const std::vector<std::string> kDirectoryNames = {"src", "build", "lib",    "doc",   "vendor",
                                                  "sub", "gen",   ".cache", "nested"};
const std::vector<std::string> kFileNames = {"main.c", "notes.md", "a.txt", "b.log",   "x.gen",
                                             "data",   "README",   ".env",  "keep.log"};
const std::vector<std::string> kIgnorePatterns = {
    "*.log", "!keep.log", "build/",   "/vendor", "gen/**", "*.gen",  "doc/*.md", "**/lib",
    "data",  "!data",     "[ab].txt", "sub/",    "!sub/",  "README", "*.c",      "# note"};
const std::vector<std::string> kGlobalPatterns = {"*.md", "x.gen", "lib/", "*.tmp", "data"};
// Each pattern with its case-insensitive flag.
const std::vector<std::pair<std::string, bool>> kPatterns = {
    {"alpha", false},
    {"^beta", false},
    {"alpha$", false},
    {"TODO|fixme", false},
    {"[0-9]+ [a-z]+", false},
    {"error", true},
    {"a.c", false},
    {"", false},
    {"\xC3\xBCn", true},
    {"\\$dollar", false},
    {"^\\s*$", false},
    {"[\\[\\]]", false},
    {"[a-z]+ alpha", false},
    {"[0-9]+ apples and", false},
    {"(?i)stra\xC3\x9F"
     "e",
     false},
};

template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& choices) {
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

int roll(std::mt19937& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

std::string text_file(std::mt19937& random) {
  std::string text;
  const int lines = roll(random, 0, 12);
  for (int line = 0; line < lines; ++line)
    text += pick(random, kLines) + "\n";
  // Sometimes no line feed after the last line.
  if (!text.empty() && roll(random, 0, 3) == 0) text.pop_back();
  return text;
}

std::string utf16_file(const std::string& utf8, bool little_endian) {
  std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (std::size_t index = 0; index < utf8.size();) {
    const Utf8Char decoded = decode_utf8_at(utf8, index);
    index += decoded.length;
    auto put = [&](char16_t unit) {
      const char low = static_cast<char>(unit & 0xFF);
      const char high = static_cast<char>(unit >> 8);
      bytes += little_endian ? low : high;
      bytes += little_endian ? high : low;
    };
    put(static_cast<char16_t>(decoded.scalar));
  }
  return bytes;
}

std::string special_file(std::mt19937& random) {
  switch (roll(random, 0, 5)) {
    case 0:
      return "alpha\n" + std::string(1, '\0') + "alpha\n";
    case 1: {
      std::string big;
      while (big.size() < 100000)
        big += pick(random, kLines) + " alpha\n";
      big[static_cast<std::size_t>(roll(random, 70000, 99000))] = '\0';
      return big;
    }
    case 2:
      return utf16_file(text_file(random), true);
    case 3:
      return utf16_file(text_file(random), false);
    case 4:
      return "\xEF\xBB\xBF" + text_file(random);
    default: {
      std::string big;
      while (big.size() < 150000)
        big += pick(random, kLines) + "\n";
      return big;
    }
  }
}

// Builds the tree below `tree`/w (its parent holds a .ignore) and the global
// ignore file in `home`.
void generate(std::mt19937& random, const TempTree& tree, const TempTree& home) {
  tree.write(".ignore", "parent-ignored.txt\n");
  std::vector<std::string> directories = {"w/"};
  for (int count = 0; count < 10; ++count) {
    const std::string& parent = pick(random, directories);
    if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
    const std::string directory = parent + pick(random, kDirectoryNames) + "/";
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  for (const std::string& directory : directories) {
    tree.mkdir(directory);
    for (int index = roll(random, 1, 5); index > 0; --index) {
      const std::string file = directory + pick(random, kFileNames);
      if (std::find(directories.begin(), directories.end(), file + "/") != directories.end()) {
        continue;
      }
      tree.write(file, roll(random, 0, 6) == 0 ? special_file(random) : text_file(random));
    }
    if (roll(random, 0, 9) == 0) tree.write(directory + "parent-ignored.txt", "alpha\n");
    if (roll(random, 0, 3) == 0) tree.mkdir(directory + ".git/info");
    if (roll(random, 0, 2) == 0) {
      std::string text;
      for (int line = roll(random, 1, 4); line > 0; --line)
        text += pick(random, kIgnorePatterns) + "\n";
      tree.write(directory + (roll(random, 0, 1) == 0 ? ".gitignore" : ".ignore"), text);
    }
    if (roll(random, 0, 5) == 0) tree.symlink("../" + pick(random, kFileNames), directory + "link");
  }
  tree.mkdir("w/.git/info");
  tree.write("w/.git/info/exclude", pick(random, kIgnorePatterns) + "\n");
  tree.symlink("..", "w/up");
  std::string global;
  for (int line = roll(random, 0, 2); line > 0; --line)
    global += pick(random, kGlobalPatterns) + "\n";
  home.write(".config/git/ignore", global);
}

// "path:line: text" lines back into hits; the paths hold no ":".
std::vector<Hit> parse_ours(const std::string& text) {
  std::vector<Hit> hits;
  if (text == kNoMatchesText) return hits;
  for (const std::string& line : testing::split(text, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(": ", first + 1);
    EXPECT_NE(second, std::string::npos) << line;
    if (second == std::string::npos) continue;
    hits.emplace_back(line.substr(0, first),
                      std::stoull(line.substr(first + 1, second - first - 1)),
                      line.substr(second + 2));
  }
  return hits;
}

// rg's "path\0line:text" lines into hits, its text trimmed as ours is.
std::vector<Hit> parse_rg(const std::string& output) {
  std::vector<Hit> hits;
  for (std::string_view line : testing::split(output, '\n')) {
    const std::size_t nul = line.find('\0');
    const std::size_t colon = line.find(':', nul);
    EXPECT_NE(colon, std::string_view::npos) << line;
    if (nul == std::string_view::npos || colon == std::string_view::npos) continue;
    std::string_view path = line.substr(0, nul);
    if (path.starts_with("./")) path.remove_prefix(2);
    hits.emplace_back(std::string(path),
                      std::stoull(std::string(line.substr(nul + 1, colon - nul - 1))),
                      std::string(trim_end_white_space(line.substr(colon + 1))));
  }
  return hits;
}

TEST(SearchRipgrepDifferentialTest, FindsTheLinesRipgrepFinds) {
  ASSERT_TRUE(testing::have_program("rg")) << "ripgrep not found: run scripts/install-deps.sh";
  SearchOptions options;
  options.max_results = 1'000'000;
  std::size_t total_hits = 0;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempTree tree;
    TempTree home;
    generate(random, tree, home);
    options.walker.global_git_ignore = home.path(".config/git/ignore");
    // Six patterns per tree, a different six each time: every pattern meets
    // several trees without a process start for each pair.
    for (std::size_t turn = 0; turn < 6; ++turn) {
      const auto& [pattern, case_insensitive] = kPatterns[(seed * 6 + turn) % kPatterns.size()];
      SCOPED_TRACE(pattern);
      auto ours = run_search(pattern, tree.path("w"), case_insensitive, options);
      ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
      const auto rg = run_shell(
          "cd " + shell_quote(tree.path("w")) + " && HOME=" + shell_quote(home.root()) +
          " XDG_CONFIG_HOME= rg -j1 --no-mmap --no-config --no-messages"
          " --line-number --no-heading --with-filename --null --color never" +
          std::string(case_insensitive ? " -i" : "") + " -e " + shell_quote(pattern) + " .");
      ASSERT_TRUE(rg.exit_code == 0 || rg.exit_code == 1) << "rg failed";
      const std::vector<Hit> expected = parse_rg(rg.out);
      EXPECT_EQ(parse_ours(*ours), expected);
      total_hits += expected.size();
    }
  }
  // The trees must give the comparison something to compare.
  EXPECT_GT(total_hits, 250u);
}

}  // namespace
}  // namespace velmoran::tools
