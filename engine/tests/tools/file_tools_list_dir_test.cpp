/*
 * Checks ListDirTool through the FileToolTest fixture: its JSON definition and traits, which
 * folder is listed when no path is given, how each kind of entry is shown and sorted, the
 * 500-entry cap with its omission note, cancellation, and the error kind and text of each failure.
 * Each call builds a fresh tool and runs it against the fixture's context, so changing ctx()
 * beforehand steers it. fill creates numbered empty files in reverse, so a sorted result cannot
 * come from the directory's own order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/file_tools_support.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/list_dir_tool.h"

namespace velmoran::tools {
namespace {

using testing::FileToolTest;
using testing::io_text;
using testing::make_link;
using testing::write_bytes;
namespace fs = std::filesystem;

// "f0000" ... for `count` empty files.
std::string file_name(int number) {
  // %04d pads to four digits, so names sort by number: f0009 comes before f0010. 16 bytes leave
  // room for the five-character names used here and the terminator.
  char name[16];
  std::snprintf(name, sizeof name, "f%04d", number);
  return name;
}

// Joins without a final line feed, matching listings, whose last entry has none.
std::string joined_names(int first, int last) {
  std::string lines;
  for (int number = first; number <= last; ++number) {
    if (!lines.empty()) lines += '\n';
    lines += file_name(number);
  }
  return lines;
}

class ListDirTest : public FileToolTest {
 protected:
  Result<std::string> list(std::string_view arguments) {
    return ListDirTool().execute(arguments, ctx());
  }

  void fill(const fs::path& folder, int count) {
    fs::create_directory(folder);
    // Created in reverse so the directory's own order is not the sorted one.
    for (int number = count - 1; number >= 0; --number)
      write_bytes(folder / file_name(number), "");
  }
};

TEST_F(ListDirTest, DefinitionAndTraits) {
  const ListDirTool tool;
  EXPECT_EQ(json::to_compact(tool_definition_json(tool.definition())),
            R"({"type":"function","function":{"name":"list_dir","description":"List the )"
            R"(immediate contents of a directory (not recursive). Directories are suffixed with )"
            R"('/' and symlinks are shown as 'name -> target'. Defaults to the current working )"
            R"(directory if no path is given.","parameters":{"type":"object","properties":)"
            R"({"path":{"type":"string","description":"The directory to list. Defaults to the )"
            R"(current working directory if omitted."}}}}})");
  EXPECT_EQ(tool.traits(), (ToolTraits{true, false, ToolKind::Read}));
}

TEST_F(ListDirTest, AbsentPathListsTheSessionFolder) {
  fs::create_directory(work() / "sub");
  write_bytes(work() / "sub" / "only.txt", "");
  ctx().cwd = work() / "sub";
  // None of these forms carries a usable path: an empty object, a null path, an empty array, an
  // array holding null, and an object with only an unknown field, which is ignored rather than
  // refused. All of them list ctx().cwd, the sub folder, not the work root.
  for (const char* arguments : {"{}", R"({"path":null})", "[]", "[null]", R"({"other":1})"}) {
    SCOPED_TRACE(arguments);
    const Result<std::string> result = list(arguments);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, "only.txt");
  }
}

TEST_F(ListDirTest, EntryLinesAndOrder) {
  const fs::path folder = work() / "mixed";
  fs::create_directory(folder);
  fs::create_directory(folder / "src");
  fs::create_directory(folder / "Z");
  write_bytes(folder / "B.txt", "");
  write_bytes(folder / "a.txt", "");
  write_bytes(folder / "a", "");
  write_bytes(folder / ".hidden", "");
  write_bytes(folder /
                  "bad\xff"
                  "name",
              "");
  make_link("../x", folder / "cur");
  make_link("src", folder / "dir_link");
  make_link("/nowhere/\xfe", folder / "odd_link");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  const Result<std::string> result = list(R"({"path":"mixed"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Order is by bytes: ".hidden" first, uppercase before lowercase, "a" before "a.txt". Folders
  // get '/'. Links show their stored target unresolved: a link to a folder gets no '/', and a
  // dangling one is still listed. The fifo has no suffix. Each invalid UTF-8 byte in a name or
  // target becomes U+FFFD.
  EXPECT_EQ(*result,
            ".hidden\n"
            "B.txt\n"
            "Z/\n"
            "a\n"
            "a.txt\n"
            "bad\uFFFDname\n"
            "cur -> ../x\n"
            "dir_link -> src\n"
            "odd_link -> /nowhere/\uFFFD\n"
            "pipe\n"
            "src/");
}

TEST_F(ListDirTest, ListingLimit) {
  struct Case {
    int count;
    std::string expected;
  };
  // The cap is 500 lines. 501 entries show f0000..f0499 and a note of 1 omitted; 1234 show the
  // same 500 and 1234 - 500 = 734 omitted. An empty folder gives kEmptyDirectoryText instead of an
  // empty string.
  const Case cases[] = {
      {0, std::string(kEmptyDirectoryText)},
      {1, "f0000"},
      {500, joined_names(0, 499)},
      {501, joined_names(0, 499) + "\n... [1 more entries omitted]"},
      {1234, joined_names(0, 499) + "\n... [734 more entries omitted]"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.count);
    // Each case gets its own folder, so earlier cases add no entries.
    const std::string name = "n" + std::to_string(row.count);
    fill(work() / name, row.count);
    const Result<std::string> result = list(R"({"path":")" + name + R"("})");
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, row.expected);
  }
}

TEST_F(ListDirTest, CancelledTurnEndsALongListing) {
  fill(work() / "long", 5000);
  // The token is cancelled before the call, so the 5000-entry listing yields the cancellation
  // error instead of any output.
  ctx().cancel_token.cancel();
  const Result<std::string> result = list(R"({"path":"long"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Task join error: task was cancelled");
}

TEST_F(ListDirTest, Failures) {
  write_bytes(work() / "file.txt", "");
  write_bytes(outside() / "secret.txt", "");
  // A link inside the work directory whose target is outside. It is refused like the direct path,
  // and the message names the argument as given, not the resolved target.
  make_link("../outside", work() / "out_link");
  struct Case {
    const char* name;
    std::string arguments;
    EngineError::Kind kind;
    std::string expected;
  };
  // ENOTDIR and ENOENT come back as Io errors. A duplicated field and a wrong type are parse
  // errors. A bare JSON string is refused, while the array form is accepted.
  const Case cases[] = {
      {"regular file", R"({"path":"file.txt"})", EngineError::Kind::Io, io_text(ENOTDIR)},
      {"missing folder", R"({"path":"missing"})", EngineError::Kind::Io, io_text(ENOENT)},
      {"outside", R"({"path":"../outside"})", EngineError::Kind::ToolExecution,
       "Tool execution error: " +
           fill_placeholders(kPathOutsideWorkDirText, {"../outside", work().native()})},
      {"link to outside", R"({"path":"out_link"})", EngineError::Kind::ToolExecution,
       "Tool execution error: " +
           fill_placeholders(kPathOutsideWorkDirText, {"out_link", work().native()})},
      {"path twice", R"({"path":"a","path":"b"})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: duplicate field `path`"},
      {"path of the wrong type", R"({"path":1})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: invalid type: integer `1`, expected a string"},
      {"neither object nor array", R"("src")", EngineError::Kind::Parse,
       R"(Parse error: failed to parse arguments: invalid type: string "src", expected struct ListDirArgs)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> result = list(row.arguments);
    // Streaming *result prints the listing if the call unexpectedly succeeded.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().to_string(), row.expected);
  }
}

}  // namespace
}  // namespace velmoran::tools
