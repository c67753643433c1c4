/*
 * Tests of the write_file tool run against the fixture's temporary work folder. Each case passes
 * JSON arguments to a fresh WriteFileTool through the helper write, then checks both the returned
 * text and what is on disk afterwards. Successes are compared with the wrote-file message filled
 * with the resolved path; failures are compared by error kind and display text. The last two tests
 * swap in the scripted client file access. They check that a client write takes the place of the
 * disk write and that a client "not handled" answer falls back to the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tools/file_tools_support.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::tools {
namespace {

using testing::FileToolTest;
using testing::io_text;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

class WriteFileTest : public FileToolTest {
 protected:
  // A new tool on each call, so no tool state carries between cases; the context is the fixture's,
  // so edits through ctx(), such as a new cwd, apply to the next write.
  Result<std::string> write(std::string_view arguments) {
    return WriteFileTool().execute(arguments, ctx());
  }

  // The success text expected for path, built from kWroteFileText rather than a literal, so the
  // check follows that text's wording.
  std::string wrote(const fs::path& path) {
    return fill_placeholders(kWroteFileText, {path.native()});
  }

  // The names in a folder, to see that no temporary file stayed behind.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().native());
    }
    // Sorted because directory_iterator yields entries in no fixed order, and the tests compare
    // whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The definition is compared as compact JSON text, so key order, required fields and every word of
// both descriptions are pinned.
TEST_F(WriteFileTest, DefinitionAndTraits) {
  const WriteFileTool tool;
  EXPECT_EQ(json::to_compact(tool_definition_json(tool.definition())),
            R"({"type":"function","function":{"name":"write_file","description":"Write content )"
            R"(to a file at the specified path. Creates the file if it doesn't exist.",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string",)"
            R"("description":"The path to the file to write"},"content":{"type":"string",)"
            R"("description":"The content to write to the file"}},"required":["path",)"
            R"("content"]}}})");
  // Expected traits: both flags false and kind Edit.
  EXPECT_EQ(tool.traits(), (ToolTraits{false, false, ToolKind::Edit}));
}

TEST_F(WriteFileTest, WritesAndReplacesWholeFiles) {
  // Written first so that rows two and three, which run in order, replace a longer content and
  // then empty the file.
  write_bytes(work() / "long.txt", "a much longer old content\n");
  struct Case {
    const char* name;
    std::string arguments;
    fs::path path;
    std::string content;
  };
  // Rows run in order on one folder: the second row cuts long.txt to "short" and the third empties
  // it, checking that a replacement never leaves old bytes past the new end.
  const Case cases[] = {
      {"new file below three new folders", R"({"path":"a/b/c/new.txt","content":"hello\n"})",
       work() / "a/b/c/new.txt", "hello\n"},
      {"longer file cut to the new length", R"({"path":"long.txt","content":"short"})",
       work() / "long.txt", "short"},
      {"empty content empties the file", R"({"path":"long.txt","content":""})", work() / "long.txt",
       ""},
      {"no final line feed added", R"({"path":"plain.txt","content":"x\r\ny"})",
       work() / "plain.txt", "x\r\ny"},
      {"array form", R"(["arr.txt", "by position"])", work() / "arr.txt", "by position"},
      {"absolute path inside",
       R"({"path":")" + (work() / "abs.txt").native() + R"(","content":"1"})", work() / "abs.txt",
       "1"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> result = write(row.arguments);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, wrote(row.path));
    EXPECT_EQ(read_bytes(row.path), row.content);
  }
  // Only the rows' own files and the new folder "a" remain, so no temporary file was left beside
  // any replaced file.
  EXPECT_EQ(names_in(work()),
            (std::vector<std::string>{"a", "abs.txt", "arr.txt", "long.txt", "plain.txt"}));
}

TEST_F(WriteFileTest, Failures) {
  // The regular file lets rows fail on a parent that is not a folder, and the folder lets a row
  // fail on a target that is one; the FIFO checks that a special file is refused with the
  // not-regular-file text.
  write_bytes(work() / "file.txt", "keep\n");
  fs::create_directory(work() / "folder");
  ASSERT_EQ(::mkfifo((work() / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string arguments;
    EngineError::Kind kind;
    std::string expected;
  };
  // File system failures carry the display text of the errno they fail with, argument errors are
  // Parse, and a path leaving the work directory is ToolExecution with the path as given and the
  // work directory filled in.
  const Case cases[] = {
      {"parent is a regular file", R"({"path":"file.txt/new.txt","content":"x"})",
       EngineError::Kind::Io, io_text(ENOTDIR)},
      {"deeper below a regular file", R"({"path":"file.txt/a/new.txt","content":"x"})",
       EngineError::Kind::Io, io_text(ENOTDIR)},
      {"existing folder", R"({"path":"folder","content":"x"})", EngineError::Kind::Io,
       io_text(EISDIR)},
      {"the work directory itself", R"({"path":".","content":"x"})", EngineError::Kind::Io,
       io_text(EISDIR)},
      {"a FIFO is not written", R"({"path":"pipe","content":"x"})", EngineError::Kind::Io,
       "IO error: " + std::string(kNotRegularFileText)},
      {"missing content", R"({"path":"never.txt"})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: missing field `content`"},
      {"content of the wrong type", R"({"path":"never.txt","content":3})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: invalid type: integer `3`, expected a string"},
      {"outside", R"({"path":"../outside/x.txt","content":"x"})", EngineError::Kind::ToolExecution,
       "Tool execution error: " +
           fill_placeholders(kPathOutsideWorkDirText, {"../outside/x.txt", work().native()})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> result = write(row.arguments);
    // On an unexpected success the streamed *result shows what the tool reported.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().to_string(), row.expected);
  }
  // Nothing changed on the way: file.txt keeps its content, no row created never.txt, outside
  // stays empty, and work holds only what the setup made.
  EXPECT_EQ(read_bytes(work() / "file.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(work() / "never.txt"));
  EXPECT_TRUE(fs::is_empty(outside()));
  EXPECT_EQ(names_in(work()), (std::vector<std::string>{"file.txt", "folder", "pipe"}));
}

TEST_F(WriteFileTest, RelativePathResultShowsTheResolvedPath) {
  // With cwd at work/sub, "../sub/./x.txt" resolves to work/sub/x.txt, and the result names that
  // normalized absolute path rather than the text given.
  fs::create_directory(work() / "sub");
  ctx().cwd = work() / "sub";
  const Result<std::string> result = write(R"({"path":"../sub/./x.txt","content":"x"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, wrote(work() / "sub" / "x.txt"));
}

TEST_F(WriteFileTest, LinkInsideWritesItsTargetAndStaysALink) {
  write_bytes(work() / "target.txt", "old");
  // The link target is relative, so alias resolves to work/target.txt.
  testing::make_link("target.txt", work() / "alias");
  const Result<std::string> result = write(R"({"path":"alias","content":"new"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The result names the link's target, and the link itself is still a link, not replaced by a
  // regular file.
  EXPECT_EQ(*result, wrote(work() / "target.txt"));
  EXPECT_TRUE(fs::is_symlink(work() / "alias"));
  EXPECT_EQ(read_bytes(work() / "target.txt"), "new");
}

TEST_F(WriteFileTest, ResultShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  // The file name holds a byte that is not valid UTF-8; the write goes to the raw name while the
  // result text shows U+FFFD in its place.
  write_bytes(work() / "bad\xff.txt", "old");
  testing::make_link("bad\xff.txt", work() / "alias");
  const Result<std::string> result = write(R"({"path":"alias","content":"new"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // A literal is used here instead of wrote(), since the expected text differs from the path's raw
  // bytes.
  EXPECT_EQ(*result, "Successfully wrote to " + work().native() + "/bad\uFFFD.txt");
  EXPECT_EQ(read_bytes(work() / "bad\xff.txt"), "new");
}

TEST_F(WriteFileTest, ReplacementKeepsModeAndHardLinksStayJoined) {
  const fs::path kept = work() / "mode.sh";
  write_bytes(kept, "old");
  // 0750 differs from the usual creation mode, so a replacement made with default permissions
  // would fail the check below.
  ASSERT_EQ(::chmod(kept.c_str(), 0750), 0);
  ASSERT_TRUE(write(R"({"path":"mode.sh","content":"new"})").has_value());
  struct stat status {};
  ASSERT_EQ(::stat(kept.c_str(), &status), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(status.st_mode & 07777, 0750u);

  const fs::path linked = work() / "linked.txt";
  write_bytes(linked, "old");
  // Two names for one inode: the test expects the write to update that inode, so the other name
  // sees the new content and the link count stays 2.
  fs::create_hard_link(linked, work() / "other_name.txt");
  ASSERT_TRUE(write(R"({"path":"linked.txt","content":"shared"})").has_value());
  EXPECT_EQ(read_bytes(work() / "other_name.txt"), "shared");
  EXPECT_EQ(fs::hard_link_count(linked), 2u);
}

TEST_F(WriteFileTest, ClientWritesWithoutTouchingTheDisk) {
  auto client = use_client();
  // With the client answering Written, the tool reports success and writes nothing locally.
  client->write_answer = Result<ClientWrite>(ClientWrite::Written);
  const Result<std::string> result = write(R"({"path":"new/dir/f.txt","content":"via client"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, wrote(work() / "new/dir/f.txt"));
  const auto writes = client->writes();
  ASSERT_EQ(writes.size(), 1u);
  // The client receives the absolute resolved path, not the relative argument.
  EXPECT_EQ(writes[0].path, (work() / "new/dir/f.txt").native());
  EXPECT_EQ(writes[0].content, "via client");
  // The missing parent folders were not created on disk either.
  EXPECT_FALSE(fs::exists(work() / "new"));
}

TEST_F(WriteFileTest, ClientFailureAndCancellation) {
  auto client = use_client();
  // A client error comes back unchanged, with no fallback to the disk.
  client->write_answer =
      Result<ClientWrite>(EngineError::internal("fs/write_text_file failed: read-only"));
  Result<std::string> result = write(R"({"path":"f.txt","content":"x"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "fs/write_text_file failed: read-only");
  EXPECT_FALSE(fs::exists(work() / "f.txt"));

  // NotHandled makes the tool write to disk itself.
  client->write_answer = Result<ClientWrite>(ClientWrite::NotHandled);
  result = write(R"({"path":"f.txt","content":"local"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_bytes(work() / "f.txt"), "local");

  // The token is cancelled during the client call; even though the client then answers Written,
  // the tool reports cancellation and writes nothing.
  client->cancel_while_pending = true;
  client->write_answer = Result<ClientWrite>(ClientWrite::Written);
  result = write(R"({"path":"g.txt","content":"x"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Tool execution error: file write cancelled");
  EXPECT_FALSE(fs::exists(work() / "g.txt"));
}

}  // namespace
}  // namespace velmoran::tools
