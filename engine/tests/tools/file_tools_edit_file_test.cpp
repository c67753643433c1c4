/*
 * Tests EditFileTool, which reads a whole file, replaces an exact text and writes the result back,
 * either on disk or through a client file system. Each test runs the tool on JSON arguments and
 * compares the returned message with the bytes left in the file. The cases fix how matches are
 * counted and which argument forms parse. They also fix the order and text of every refusal, the
 * inclusive size limit, the refusal of a FIFO, and that a client read and write replace disk
 * access.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tools/file_tools_support.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/edit_file_tool.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/read_file_tool.h"

namespace velmoran::tools {
namespace {

using testing::FileToolTest;
using testing::io_text;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

// Refusals raised by the tool itself come back with this prefix in to_string.
std::string tool_error(std::string_view text) {
  return "Tool execution error: " + std::string(text);
}

class EditFileTest : public FileToolTest {
 protected:
  Result<std::string> edit(std::string_view arguments) {
    return EditFileTool().execute(arguments, ctx());
  }

  // The message takes the path, the count and a plural suffix: "" for a count of 1, "s" for any
  // other count.
  std::string edited(const fs::path& path, std::size_t count) {
    return fill_placeholders(kEditedFileText,
                             {path.native(), std::to_string(count), count == 1 ? "" : "s"});
  }
};

// This JSON is the exact definition the tool emits, so any wording change in the tool must be
// mirrored here.
TEST_F(EditFileTest, DefinitionAndTraits) {
  const EditFileTool tool;
  EXPECT_EQ(
      json::to_compact(tool_definition_json(tool.definition())),
      R"({"type":"function","function":{"name":"edit_file","description":"Edit a file by )"
      R"(replacing an exact occurrence of old_string with new_string, without rewriting the )"
      R"(whole file. old_string must match the file's existing content exactly (including )"
      R"(whitespace/indentation) and must be unique in the file unless replace_all is set. Use )"
      R"(write_file instead to create a new file or replace a file's entire contents.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":)"
      R"("The path to the file to edit"},"old_string":{"type":"string","description":"The )"
      R"(exact text to replace. Must be unique in the file unless replace_all is set."},)"
      R"("new_string":{"type":"string","description":"The text to replace old_string with"},)"
      R"("replace_all":{"type":"boolean","description":"Replace every occurrence of )"
      R"(old_string instead of requiring exactly one. Defaults to false."}},"required":)"
      R"(["path","old_string","new_string"]}}})");
  EXPECT_EQ(tool.traits(), (ToolTraits{false, false, ToolKind::Edit}));
}

TEST_F(EditFileTest, Replacements) {
  struct Case {
    const char* name;
    std::string content;
    std::string arguments;
    std::string expected_content;
    std::size_t count;
  };
  // Matches are found left to right without overlap. "aa" occurs once in "aaa". With replace_all,
  // "aaaa" yields two matches, each becoming "aab", and the inserted text is not searched again. A
  // null replace_all counts as false. The array form gives path, old_string, new_string and
  // replace_all in that order. CR LF is matched byte for byte.
  const Case cases[] = {
      {"single occurrence", "alpha beta gamma",
       R"({"path":"f.txt","old_string":"beta","new_string":"BETA"})", "alpha BETA gamma", 1},
      {"all five", "alpha beta gamma",
       R"({"path":"f.txt","old_string":"a","new_string":"A","replace_all":true})",
       "AlphA betA gAmmA", 5},
      {"aa once in aaa", "aaa", R"({"path":"f.txt","old_string":"aa","new_string":"b"})", "ba", 1},
      {"aa twice in aaaa, without overlap", "aaaa",
       R"({"path":"f.txt","old_string":"aa","new_string":"aab","replace_all":true})", "aabaab", 2},
      {"replace_all with one occurrence", "one two",
       R"({"path":"f.txt","old_string":"two","new_string":"2","replace_all":true})", "one 2", 1},
      {"null replace_all is false", "x y",
       R"({"path":"f.txt","old_string":"y","new_string":"z","replace_all":null})", "x z", 1},
      {"array form", "left right", R"(["f.txt", "right", "left", false])", "left left", 1},
      {"replacement may be empty", "keep drop",
       R"({"path":"f.txt","old_string":" drop","new_string":""})", "keep", 1},
      {"carriage returns matched exactly", "a\r\nb",
       R"({"path":"f.txt","old_string":"a\r\nb","new_string":"c"})", "c", 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    write_bytes(work() / "f.txt", row.content);
    const Result<std::string> result = edit(row.arguments);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, edited(work() / "f.txt", row.count));
    EXPECT_EQ(read_bytes(work() / "f.txt"), row.expected_content);
  }
}

TEST_F(EditFileTest, RefusalsLeaveTheFileUnchanged) {
  struct Case {
    const char* name;
    std::string content;
    std::string arguments;
    EngineError::Kind kind;
    std::string expected;
  };
  // Every refusal leaves the file's bytes as they were. The uniqueness refusal reports the match
  // count, for example 5 for "a" in "alpha beta gamma". Identical strings are refused even when
  // the text is absent, so that check comes before the search. Invalid UTF-8 anywhere in the file
  // refuses the edit. Argument type errors are Parse errors. "." names the work directory and
  // fails as Io with EISDIR.
  const Case cases[] = {
      {"several occurrences", "alpha beta gamma",
       R"({"path":"f.txt","old_string":"a","new_string":"A","replace_all":false})",
       EngineError::Kind::ToolExecution,
       tool_error(fill_placeholders(kOldStringNotUniqueText, {"5"}))},
      {"aa twice in aaaa", "aaaa", R"({"path":"f.txt","old_string":"aa","new_string":"b"})",
       EngineError::Kind::ToolExecution,
       tool_error(fill_placeholders(kOldStringNotUniqueText, {"2"}))},
      {"empty old_string", "text", R"({"path":"f.txt","old_string":"","new_string":"x"})",
       EngineError::Kind::ToolExecution, tool_error(kOldStringEmptyText)},
      {"identical strings before any search", "text",
       R"({"path":"f.txt","old_string":"absent","new_string":"absent"})",
       EngineError::Kind::ToolExecution, tool_error(kOldStringUnchangedText)},
      {"not found", "text", R"({"path":"f.txt","old_string":"absent","new_string":"x"})",
       EngineError::Kind::ToolExecution, tool_error(kOldStringNotFoundText)},
      {"bare line feed against CR LF", "a\r\nb",
       R"({"path":"f.txt","old_string":"a\nb","new_string":"c"})", EngineError::Kind::ToolExecution,
       tool_error(kOldStringNotFoundText)},
      {"invalid UTF-8 anywhere", "fine\n\xfe",
       R"({"path":"f.txt","old_string":"fine","new_string":"x"})", EngineError::Kind::ToolExecution,
       tool_error(kFileNotUtf8Text)},
      {"replace_all as a string", "text",
       R"({"path":"f.txt","old_string":"t","new_string":"x","replace_all":"yes"})",
       EngineError::Kind::Parse,
       R"(Parse error: failed to parse arguments: invalid type: string "yes", expected a boolean)"},
      {"missing old_string", "text", R"({"path":"f.txt","new_string":"x"})",
       EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: missing field `old_string`"},
      {"the work directory", "text", R"({"path":".","old_string":"a","new_string":"b"})",
       EngineError::Kind::Io, io_text(EISDIR)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    write_bytes(work() / "f.txt", row.content);
    const Result<std::string> result = edit(row.arguments);
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().to_string(), row.expected);
    EXPECT_EQ(read_bytes(work() / "f.txt"), row.content);
  }
}

// An empty old_string would be refused, yet ENOENT comes back, so the file is read before the
// strings are checked. No file is created.
TEST_F(EditFileTest, MissingFileReportsTheReadBeforeTheStringChecks) {
  const Result<std::string> result =
      edit(R"({"path":"missing.txt","old_string":"","new_string":"x"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(result.error().to_string(), io_text(ENOENT));
  EXPECT_FALSE(fs::exists(work() / "missing.txt"));
}

// A file of exactly kWholeFileReadLimit bytes is edited. One byte more is refused with size
// 10485761 against limit 10485760, and the file keeps its leading X.
TEST_F(EditFileTest, ReadLimitIsInclusive) {
  std::string content(kWholeFileReadLimit, 'a');
  content[0] = 'X';
  write_bytes(work() / "limit.txt", content);
  Result<std::string> result = edit(R"({"path":"limit.txt","old_string":"X","new_string":"Y"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_bytes(work() / "limit.txt").substr(0, 2), "Ya");

  content += 'a';
  write_bytes(work() / "over.txt", content);
  result = edit(R"({"path":"over.txt","old_string":"X","new_string":"Y"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            tool_error(fill_placeholders(kFileTooLargeText, {"10485761", "10485760"})));
  EXPECT_EQ(read_bytes(work() / "over.txt").substr(0, 1), "X");
}

// A plain read of a FIFO would wait for a writer. The tool refuses it as Io with the
// not-regular-file text instead.
TEST_F(EditFileTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((work() / "pipe").c_str(), 0600), 0);
  const Result<std::string> result = edit(R"({"path":"pipe","old_string":"a","new_string":"b"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "IO error: " + std::string(kNotRegularFileText));
}

// With a client attached, the file is read once with no line or limit, edited in memory and
// written back through the client. Nothing is created on disk.
TEST_F(EditFileTest, ClientReadsAndWritesWithoutTouchingTheDisk) {
  auto client = use_client();
  client->read_answer = std::optional<std::string>("client alpha");
  client->write_answer = Result<ClientWrite>(ClientWrite::Written);
  const Result<std::string> result =
      edit(R"({"path":"remote.txt","old_string":"alpha","new_string":"beta"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, edited(work() / "remote.txt", 1));
  const auto reads = client->reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].path, (work() / "remote.txt").native());
  EXPECT_EQ(reads[0].line, std::nullopt);
  EXPECT_EQ(reads[0].limit, std::nullopt);
  const auto writes = client->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].content, "client beta");
  EXPECT_FALSE(fs::exists(work() / "remote.txt"));
}

// The size limit also applies to text from the client, and a refused edit sends no write.
TEST_F(EditFileTest, ClientTextOverTheLimitIsRefused) {
  auto client = use_client();
  client->read_answer = std::optional<std::string>(std::string(kWholeFileReadLimit + 1, 'a'));
  const Result<std::string> result = edit(R"({"path":"r.txt","old_string":"a","new_string":"b"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            tool_error(fill_placeholders(kFileTooLargeText, {"10485761", "10485760"})));
  EXPECT_TRUE(client->writes().empty());
}

// The client cancels while the read is pending. The tool returns the cancelled-read text, and
// neither the client nor the file on disk is written.
TEST_F(EditFileTest, CancelledClientRead) {
  write_bytes(work() / "f.txt", "alpha");
  auto client = use_client();
  client->cancel_while_pending = true;
  client->read_answer = std::optional<std::string>("alpha");
  const Result<std::string> result =
      edit(R"({"path":"f.txt","old_string":"alpha","new_string":"beta"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), tool_error(kFileReadCancelledText));
  EXPECT_TRUE(client->writes().empty());
  EXPECT_EQ(read_bytes(work() / "f.txt"), "alpha");
}

}  // namespace
}  // namespace velmoran::tools
