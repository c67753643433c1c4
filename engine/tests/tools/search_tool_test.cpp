/*
 * Tests of the search tool, driven both through its JSON arguments and through `run_search`
 * directly. The fixture gives each test a fresh work directory that is also the working directory.
 * Tests write files with TempTree, run `SearchTool().execute` through `call` or `found`, and
 * compare the whole result text. That text is "path:line: text" lines joined by line feeds,
 * followed by a note line when a result or file limit stopped the search. Cancellation, the file
 * limit and concurrent use are checked separately.
 */
#include "velmoran/tools/search_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tools/search_test_support.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::tools {
namespace {

using testing::numbered_name;
using testing::ScopedEnvironment;
using testing::TempTree;

// A work directory that is also the session's working directory, with a home
// of its own so that the user's global git ignore file stays out.
class SearchToolTest : public ::testing::Test {
 protected:
  // Unsetting XDG_CONFIG_HOME as well as setting HOME keeps a value inherited from the shell
  // running the tests out of the global ignore lookup; the old values come back when environment_
  // is destroyed.
  SearchToolTest() {
    environment_.set("HOME", home_.root());
    environment_.set("XDG_CONFIG_HOME", std::nullopt);
    ctx_.work_dir = work_.root();
    ctx_.cwd = work_.root();
    ctx_.client_fs = std::make_shared<NoClientFs>();
  }

  // A new SearchTool for each call, all sharing one ctx_; ConcurrentCallsShareNothing calls this
  // from eight threads at once on the same context.
  Result<std::string> call(std::string_view arguments) const {
    return SearchTool().execute(arguments, ctx_);
  }
  // The result text of a call that must succeed.
  std::string found(std::string_view arguments) const {
    // On failure the test is marked failed, and an empty string is returned so the caller's
    // comparison still runs and reports.
    auto result = call(arguments);
    EXPECT_TRUE(result.has_value()) << arguments << ": " << result.error().to_string();
    return result ? *result : std::string();
  }

  // Declared before environment_, so it is destroyed after it: HOME is restored before this folder
  // is removed.
  TempTree home_;
  ScopedEnvironment environment_;
  TempTree work_;
  ToolContext ctx_;
};

// `count` copies of `text`, each ended by a line feed; (3, "hit") gives "hit\nhit\nhit\n".
std::string numbered_lines(int count, std::string_view text) {
  std::string lines;
  for (int line = 1; line <= count; ++line)
    lines += std::string(text) + "\n";
  return lines;
}

// The output expected for `count` matching lines of one file, numbered from 1 and joined without a
// final line feed; ("f.txt", 2, "hit") gives "f.txt:1: hit\nf.txt:2: hit".
std::string expected_results(std::string_view path, int count, std::string_view text) {
  std::string results;
  for (int line = 1; line <= count; ++line) {
    if (!results.empty()) results += '\n';
    results += std::string(path) + ":" + std::to_string(line) + ": " + std::string(text);
  }
  return results;
}

TEST_F(SearchToolTest, DefinitionAndTraits) {
  const ToolDefinition definition = SearchTool().definition();
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.name, "search");
  EXPECT_EQ(definition.description,
            "Search files under a path for lines matching a regex pattern (ripgrep-style). "
            "Respects .gitignore and skips hidden and binary files. Returns matches as "
            "'path:line: content', capped at 200 results.");
  EXPECT_EQ(json::to_compact(definition.parameters),
            R"({"type":"object","properties":{"pattern":{"type":"string","description":)"
            R"("The regex pattern to search for"},"path":{"type":"string","description":)"
            R"("The file or directory to search. Defaults to the current working directory )"
            R"(if omitted."},"case_insensitive":{"type":"boolean","description":)"
            R"("Match case-insensitively. Defaults to false."}},"required":["pattern"]})");
  // The three trait fields are compared as one aggregate, so a change to any of them fails here.
  EXPECT_EQ(SearchTool().traits(), (ToolTraits{true, false, ToolKind::Search}));
}

// Every unreadable input ends in a Parse error, with the reader's own message placed into
// kArgumentsParseFailedText. The array form must have one to three elements, and a repeated field
// is refused rather than letting the last one win.
TEST_F(SearchToolTest, RefusesUnreadableArgumentsWithTheReadersMessage) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "missing field `pattern`"},
      {R"({"pattern": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"pattern": "a", "path": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"pattern": "a", "case_insensitive": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"pattern": "a", "pattern": "b"})", "duplicate field `pattern`"},
      {R"(["a", ".", true, 1])", "invalid length 4, expected struct SearchArgs with 3 elements"},
      {"[]", "invalid length 0, expected struct SearchArgs with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct SearchArgs"},
      {R"({"pattern": "a"} x)", "trailing characters at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.arguments);
    auto result = call(row.arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Parse);
    EXPECT_EQ(result.error().message(),
              fill_placeholders(kArgumentsParseFailedText, {row.message}));
  }
}

// Unknown fields such as "extra" are ignored, and a null path or flag counts as omitted. In the
// last call the null flag leaves matching case-sensitive, so "needle" misses "Needle".
TEST_F(SearchToolTest, AcceptsTheObjectAndTheArrayForms) {
  work_.write("a.txt", "Needle\n");
  const std::string hit = "a.txt:1: Needle";
  EXPECT_EQ(found(R"({"pattern": "Needle", "extra": [1, 2]})"), hit);
  EXPECT_EQ(found(R"({"pattern": "needle", "path": null, "case_insensitive": true})"), hit);
  EXPECT_EQ(found(R"(["Needle"])"), hit);
  EXPECT_EQ(found(R"(["needle", ".", true])"), hit);
  EXPECT_EQ(found(R"(["needle", null, null])"), std::string(kNoMatchesText));
}

TEST_F(SearchToolTest, APatternMatchingNothingFindsNothing) {
  work_.write("a.txt", "alpha\nbeta\n");
  EXPECT_EQ(found(R"({"pattern": "gamma"})"), "(no matches found)");
}

// Paths are shown relative to the searched directory: the same file is "docs/notes.md" from the
// root and "notes.md" from docs.
TEST_F(SearchToolTest, ListsRelativePathsLineNumbersAndText) {
  work_.write("docs/notes.md", "one\ntwo\n  TODO: fix the build\nfour\n");
  EXPECT_EQ(found(R"({"pattern": "TODO"})"), "docs/notes.md:3:   TODO: fix the build");
  EXPECT_EQ(found(R"({"pattern": "TODO", "path": "docs"})"), "notes.md:3:   TODO: fix the build");
}

// A file named as the search root is shown by its absolute path, with "docs/../docs" resolved.
TEST_F(SearchToolTest, ASingleFileIsShownByItsFullResolvedPath) {
  work_.write("docs/notes.md", "a\nb\nmatch here\n");
  EXPECT_EQ(found(R"({"pattern": "match", "path": "docs/../docs/notes.md"})"),
            work_.path("docs/notes.md") + ":3: match here");
}

// The trailing spaces, the CR and the ideographic space U+3000 are all trimmed, but the leading
// tab is kept. A line with three matches is still listed once.
TEST_F(SearchToolTest, TrimsTrailingWhiteSpaceAndReportsALineOnce) {
  work_.write("a.txt",
              "\tmatch with spaces   \r\n"
              "match match match\n"
              "match then ideographic space\xE3\x80\x80\n");
  EXPECT_EQ(found(R"({"pattern": "match"})"),
            "a.txt:1: \tmatch with spaces\n"
            "a.txt:2: match match match\n"
            "a.txt:3: match then ideographic space");
}

TEST_F(SearchToolTest, NeverShortensALongLine) {
  const std::string line = "match" + std::string(10000, 'y');
  work_.write("long.txt", line + "\n");
  EXPECT_EQ(found(R"({"pattern": "match"})"), "long.txt:1: " + line);
}

TEST_F(SearchToolTest, StopsAtTwoHundredResultsWithANote) {
  struct Case {
    const char* name;
    int matching_lines;
    std::string expected;
  };
  // At exactly 200 matching lines the note already appears, so the note is added when the count
  // reaches the limit, not only when a 201st match exists.
  const Case cases[] = {
      {"199 lines: no note", 199, expected_results("many.txt", 199, "hit")},
      {"200 lines: the note", 200,
       expected_results("many.txt", 200, "hit") + "\n... [results truncated at 200 matches]"},
      {"201 lines: 200 and the note", 201,
       expected_results("many.txt", 200, "hit") + "\n... [results truncated at 200 matches]"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    work_.write("many.txt", numbered_lines(row.matching_lines, "hit"));
    EXPECT_EQ(found(R"({"pattern": "hit"})"), row.expected);
  }
}

// Five files of 60 lines make 300 matches. The output is 200 hits plus the note, 201 lines in all,
// so the limit stops the walk partway through the fourth file.
TEST_F(SearchToolTest, TheResultLimitEndsTheWalkAcrossFiles) {
  for (int file = 0; file < 5; ++file) {
    work_.write(numbered_name("f", file, ".txt"), numbered_lines(60, "hit"));
  }
  const std::string text = found(R"({"pattern": "hit"})");
  const auto lines = testing::split(text, '\n');
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), "... [results truncated at 200 matches]");
}

TEST_F(SearchToolTest, TheFileLimitEndsTheWalkBeforeTheNextFile) {
  SearchOptions options;
  options.max_files = 3;
  options.walker.global_git_ignore = std::filesystem::path();
  struct Case {
    const char* name;
    int files;
    const char* content;
    std::string expected;
  };
  // Three files under a limit of 3 end the walk with no note. A fourth file gives the "stopped"
  // suffix on the no-match text.
  const Case cases[] = {
      {"exactly the limit: the walk ends by itself", 3, "nothing\n", "(no matches found)"},
      {"one more: stopped, nothing found", 4, "nothing\n",
       "(no matches found; search stopped after 3 files)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempTree tree;
    for (int file = 0; file < row.files; ++file) {
      tree.write(numbered_name("f", file), row.content);
    }
    auto result = run_search("hit", tree.root(), false, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, row.expected);
  }

  // With five matching files, the walk stops after three: three ":1: hit" lines and then the note,
  // four lines in all.
  TempTree tree;
  for (int file = 0; file < 5; ++file)
    tree.write(numbered_name("f", file), "hit\n");
  auto result = run_search("hit", tree.root(), false, options);
  ASSERT_TRUE(result.has_value());
  auto lines = testing::split(*result, '\n');
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "... [search stopped after 3 files]");
  lines.pop_back();
  for (const std::string& line : lines)
    EXPECT_TRUE(line.ends_with(":1: hit")) << line;
}

// An RE2 compile failure is a ToolExecution error. The second check pins the filled template's
// exact wording.
TEST_F(SearchToolTest, AnInvalidPatternFailsWithRe2sDescription) {
  work_.write("a.txt", "x\n");
  auto result = call(R"({"pattern": "(unclosed"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(result.error().message(),
            fill_placeholders(kInvalidPatternText, {"(unclosed", "missing ): (unclosed"}));
  EXPECT_EQ(result.error().message(), "Invalid pattern '(unclosed': missing ): (unclosed");
}

// The first call proves the tree matches, so the later failures come from cancellation alone.
TEST_F(SearchToolTest, ACancelledTurnsSearchStopsWithoutResults) {
  work_.write("a.txt", "hit\n");
  ASSERT_EQ(found(R"({"pattern":"hit"})"), "a.txt:1: hit");
  const std::string cancelled = TaskJoinError{TaskJoinError::Kind::Cancelled}.to_string();

  // The body looks at its token before the first entry, so nothing is opened.
  std::stop_source stop;
  stop.request_stop();
  // Called directly, run_search reports the cancellation as a TaskJoin error of kind Cancelled.
  auto body = run_search("hit", work_.root(), false, SearchOptions(), stop.get_token());
  ASSERT_FALSE(body.has_value());
  ASSERT_EQ(body.error().kind(), EngineError::Kind::TaskJoin);
  EXPECT_EQ(body.error().task_join()->to_string(), cancelled);

  // The tool runs its body on the turn's token.
  ctx_.cancel_token.cancel();
  // Through the tool, the same cancellation turns into a ToolExecution error whose message wraps
  // the cancelled join error in kSearchTaskPanickedText.
  auto result = call(R"({"pattern":"hit"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(result.error().message(), fill_placeholders(kSearchTaskPanickedText, {cancelled}));
}

TEST_F(SearchToolTest, AnEmptyPatternMatchesEveryLine) {
  work_.write("a.txt", "one\n\nthree\n");
  // The empty second line is listed as "a.txt:2: ", with the space after the colon kept.
  EXPECT_EQ(found(R"({"pattern": ""})"), "a.txt:1: one\na.txt:2: \na.txt:3: three");
}

TEST_F(SearchToolTest, CaseInsensitiveOnlyWhenAsked) {
  work_.write("log.txt", "ERROR: disk full\n");
  EXPECT_EQ(found(R"({"pattern": "error", "case_insensitive": true})"),
            "log.txt:1: ERROR: disk full");
  EXPECT_EQ(found(R"({"pattern": "error"})"), "(no matches found)");
  EXPECT_EQ(found(R"({"pattern": "error", "case_insensitive": false})"), "(no matches found)");
}

// Every file under repo except kept.txt is left out. The reasons are the .git directory, the
// hidden .env, build/ and *.log from .gitignore, local.txt from repo/.ignore, deep.txt from
// sub/.ignore, and parent-ignored.txt from the .ignore above the searched directory.
TEST_F(SearchToolTest, LeavesOutWhatTheWalkerFilters) {
  // The parent of the searched directory holds a .ignore too.
  work_.write(".ignore", "parent-ignored.txt\n");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"repo/.git/HEAD", "needle in git\n"},
      {"repo/.env", "needle=secret\n"},
      {"repo/.gitignore", "build/\n*.log\n"},
      {"repo/build/out.txt", "needle built\n"},
      {"repo/app.log", "needle logged\n"},
      {"repo/.ignore", "local.txt\n"},
      {"repo/local.txt", "needle local\n"},
      {"repo/sub/.ignore", "deep.txt\n"},
      {"repo/sub/deep.txt", "needle deep\n"},
      {"repo/parent-ignored.txt", "needle parent\n"},
      {"repo/kept.txt", "needle kept\n"},
      {"plain/.gitignore", "*.txt\n"},
      {"plain/outside-repo.txt", "needle outside\n"},
  };
  for (const auto& [path, content] : files)
    work_.write(path, content);
  EXPECT_EQ(found(R"({"pattern": "needle", "path": "repo"})"), "kept.txt:1: needle kept");
  // plain has no .git, so its .gitignore "*.txt" is not applied and outside-repo.txt is still
  // searched.
  EXPECT_EQ(found(R"({"pattern": "needle", "path": "plain"})"),
            "outside-repo.txt:1: needle outside");
}

TEST_F(SearchToolTest, SkipsBinaryFilesAndReadsUtf16) {
  // The NUL at byte 6 makes the file binary, so its matching first line is never reported.
  work_.write("bin/blob", std::string("needle\0binary\n", 14));
  // A UTF-16LE byte-order mark and seven two-byte units, 16 bytes in all, are decoded and searched
  // as text.
  work_.write("wide/utf16.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0\n\0", 16));
  EXPECT_EQ(found(R"({"pattern": "needle", "path": "bin"})"), "(no matches found)");
  EXPECT_EQ(found(R"({"pattern": "needle", "path": "wide"})"), "utf16.txt:1: needle");
}

TEST_F(SearchToolTest, FollowsNoSymbolicLinks) {
  work_.write("tree/real.txt", "needle\n");
  work_.write("elsewhere/inner.txt", "needle\n");
  work_.symlink("real.txt", "tree/link-to-file");
  work_.symlink("../elsewhere", "tree/link-to-dir");
  // Neither the link to a file nor the link to a directory is followed; only real.txt is listed.
  EXPECT_EQ(found(R"({"pattern": "needle", "path": "tree"})"), "real.txt:1: needle");
}

TEST_F(SearchToolTest, ALineThatIsNotUtf8EndsItsFile) {
  work_.write("mixed.txt", "match one\nmatch \xFF two\nmatch three\n");
  EXPECT_EQ(found(R"({"pattern": "match"})"), "mixed.txt:1: match one");
}

TEST_F(SearchToolTest, ShowsPathBytesThatAreNotUtf8AsReplacementCharacters) {
  work_.write("bad\xFFname.txt", "needle\n");
  // The 0xFF in the file name is shown as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(found(R"({"pattern": "needle"})"), "bad\xEF\xBF\xBDname.txt:1: needle");
}

TEST_F(SearchToolTest, AMissingPathInsideFindsNothingAndOneOutsideIsRefused) {
  // A missing path inside the work directory gives the no-match text, not an error.
  EXPECT_EQ(found(R"({"pattern": "x", "path": "no/such/dir"})"), "(no matches found)");
  // An absolute path outside the work directory is refused, and the message names both the path
  // and the work directory.
  auto outside = call(R"({"pattern": "x", "path": "/etc"})");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(outside.error().message(),
            fill_placeholders(kPathOutsideWorkDirText, {"/etc", work_.root()}));
}

TEST_F(SearchToolTest, ConcurrentCallsShareNothing) {
  // Directory dN holds N+1 matching lines, so each thread's expected result differs from every
  // other's.
  for (int dir = 0; dir < 8; ++dir) {
    work_.write(numbered_name("d", dir, "/f.txt"), numbered_lines(dir + 1, "hit"));
  }
  std::vector<std::string> results(8);
  std::vector<std::thread> callers;
  for (int dir = 0; dir < 8; ++dir) {
    callers.emplace_back([&, dir] {
      auto result = call(numbered_name(R"({"pattern": "hit", "path": "d)", dir, "\"}"));
      // Each thread writes only its own slot, and the slots are read only after every join.
      results[static_cast<std::size_t>(dir)] = result ? *result : result.error().to_string();
    });
  }
  for (std::thread& caller : callers)
    caller.join();
  for (int dir = 0; dir < 8; ++dir) {
    EXPECT_EQ(results[static_cast<std::size_t>(dir)], expected_results("f.txt", dir + 1, "hit"));
  }
}

}  // namespace
}  // namespace velmoran::tools
