/*
 * Checks ReadFileTool through the FileToolTest fixture. Local reads return a window of lines
 * bounded by offset, limit and a 102400-byte budget. When more follows, a note built from
 * kLinesShownNote gives the shown range, the total when counting stayed within kLineCountBudget,
 * and the offset to call again with. Other tests cover the definition JSON, argument and file
 * failures, fifos and sockets, relative paths from the session folder, and a client installed by
 * use_client, whose text is paged the same way without the disk being read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tools/file_tools_support.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/read_file_tool.h"

namespace velmoran::tools {
namespace {

using testing::FileToolTest;
using testing::io_text;
using testing::write_bytes;
namespace fs = std::filesystem;

// "line 1\n" ... "line N\n", lines `first` to `last`.
std::string numbered_lines(int first, int last) {
  std::string text;
  for (int number = first; number <= last; ++number)
    text += "line " + std::to_string(number) + "\n";
  return text;
}

// Each line is length bytes including its line feed, so length must be at least 1; lines_of(3000,
// 100) is 300000 bytes.
std::string lines_of(int count, std::size_t length) {
  std::string line(length - 1, 'x');
  line += '\n';
  std::string text;
  for (int number = 0; number < count; ++number)
    text += line;
  return text;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t index = 0; index < times; ++index)
    text += unit;
  return text;
}

// An empty total drops the total suffix, as the tool does when counting stopped at its budget or
// the text came from the client. next is the offset to call again with.
std::string lines_note(std::uint64_t first, std::uint64_t last, std::string_view total,
                       std::uint64_t next) {
  const std::string suffix =
      total.empty() ? std::string() : fill_placeholders(kTotalLinesSuffix, {total});
  return fill_placeholders(
      kLinesShownNote, {std::to_string(first), std::to_string(last), suffix, std::to_string(next)});
}

class ReadFileTest : public FileToolTest {
 protected:
  // A fresh tool per call, run against the fixture's context.
  Result<std::string> read(std::string_view arguments) {
    return ReadFileTool().execute(arguments, ctx());
  }
};

TEST_F(ReadFileTest, DefinitionAndTraits) {
  const ReadFileTool tool;
  EXPECT_EQ(
      json::to_compact(tool_definition_json(tool.definition())),
      R"({"type":"function","function":{"name":"read_file","description":"Read a text file. )"
      R"(Returns up to 100 KB; a longer file ends with a note giving the offset to call again )"
      R"(with. Use offset and limit to read a specific range of lines.","parameters":{"type":)"
      R"("object","properties":{"path":{"type":"string","description":"The path to the file )"
      R"(to read"},"offset":{"type":"integer","minimum":1,"description":"Line number to )"
      R"(start reading from (1-based). Defaults to 1."},"limit":{"type":"integer","minimum")"
      R"(:1,"description":"Maximum number of lines to read. Defaults to as many as fit in )"
      R"(100 KB."}},"required":["path"]}}})");
  EXPECT_EQ(tool.traits(), (ToolTraits{true, false, ToolKind::Read}));
}

TEST_F(ReadFileTest, WindowsOfLocalFiles) {
  const std::string long_first_line = std::string(200000, 'y') + "\n" + numbered_lines(2, 5);
  // 34133 three-byte characters and one byte of the next fill the budget.
  const std::string long_euro_line = repeated("\u20ac", 40000) + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::string arguments;
    std::string expected;
  };
  // Budget arithmetic: 1024 lines of 100 bytes are exactly 102400, so 3000 such lines stop at 1024
  // with next offset 1025, and a file of exactly 1024 lines gets no note. With 1000-byte lines,
  // 102 lines are 102000 bytes and the 103rd would reach 103000, so it is dropped whole. 34133
  // euro signs are 102399 bytes, and the next byte would start a character, so the cut stops
  // before it. Offset 11 on ten lines is already past the end. The array form is path, offset,
  // limit.
  const Case cases[] = {
      {"short file whole", numbered_lines(1, 250), R"({"path":"f.txt"})", numbered_lines(1, 250)},
      {"limit cuts with a note", numbered_lines(1, 250), R"({"path":"f.txt","limit":100})",
       numbered_lines(1, 100) + lines_note(1, 100, "250", 101)},
      {"last window has no note", numbered_lines(1, 250),
       R"({"path":"f.txt","offset":201,"limit":100})", numbered_lines(201, 250)},
      {"byte budget filled by whole lines", lines_of(3000, 100), R"({"path":"f.txt"})",
       lines_of(1024, 100) + lines_note(1, 1024, "3000", 1025)},
      {"budget ends inside a later line", lines_of(150, 1000), R"({"path":"f.txt"})",
       lines_of(102, 1000) + lines_note(1, 102, "150", 103)},
      {"exactly the budget and nothing more", lines_of(1024, 100), R"({"path":"f.txt"})",
       lines_of(1024, 100)},
      {"long first line is cut", long_first_line, R"({"path":"f.txt"})",
       std::string(102400, 'y') + "\n" +
           "[line 1 of 5 is longer than 102400 bytes; only its start is shown; call again with "
           "offset=2 for the lines after it]"},
      {"long only line", std::string(200000, 'y'), R"({"path":"f.txt"})",
       std::string(102400, 'y') + "\n" +
           "[line 1 of 1 is longer than 102400 bytes; only its start is shown]"},
      {"cut inside a character", long_euro_line, R"({"path":"f.txt"})",
       repeated("\u20ac", 34133) + "\n" +
           "[line 1 of 1 is longer than 102400 bytes; only its start is shown]"},
      {"offset 11 past ten lines", numbered_lines(1, 10), R"({"path":"f.txt","offset":11})",
       "[offset 11 is past the end of the file, which has 10 lines]"},
      {"offset 12 past ten lines", numbered_lines(1, 10), R"({"path":"f.txt","offset":12})",
       "[offset 12 is past the end of the file, which has 10 lines]"},
      {"empty file at offset 2", "", R"({"path":"f.txt","offset":2})",
       "[offset 2 is past the end of the file, which has 0 lines]"},
      {"empty file", "", R"({"path":"f.txt"})", ""},
      {"last line without line feed", "a\nb", R"({"path":"f.txt"})", "a\nb"},
      {"note after a last line without line feed", "a\nb\nc", R"({"path":"f.txt","limit":2})",
       "a\nb\n" + lines_note(1, 2, "3", 3)},
      {"carriage returns kept", "a\r\nb\r\n", R"({"path":"f.txt"})", "a\r\nb\r\n"},
      {"invalid byte in a skipped line", "\xff\nok\n", R"({"path":"f.txt","offset":2})", "ok\n"},
      {"invalid byte after the window", "ok\n\xff\n", R"({"path":"f.txt","limit":1})",
       "ok\n" + lines_note(1, 1, "2", 2)},
      {"array form", numbered_lines(1, 5), R"(["f.txt", 2, 2])",
       numbered_lines(2, 3) + lines_note(2, 3, "5", 4)},
      {"nulls mean absent", numbered_lines(1, 3), R"({"path":"f.txt","offset":null,"limit":null})",
       numbered_lines(1, 3)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    write_bytes(work() / "f.txt", row.content);
    const Result<std::string> result = read(row.arguments);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, row.expected);
  }
}

TEST_F(ReadFileTest, Failures) {
  // Split after \xff because 'd' is a hex digit and would otherwise join the escape.
  write_bytes(work() / "bad.txt",
              "ok\nb\xff"
              "d\n");
  fs::create_directory(work() / "folder");
  struct Case {
    const char* name;
    std::string arguments;
    EngineError::Kind kind;
    std::string expected;
  };
  // Offset zero and limit zero share this one message.
  const std::string zero = "Invalid argument: " + std::string(kOffsetAndLimitAtLeastOneText);
  // The limit-zero case names /etc/passwd yet gets InvalidArgument, not the outside-work-directory
  // error, so offset and limit are checked first. Offsets must fit u32: 4294967296 is 2^32, one
  // above the largest. "." resolves to the work directory and reads as EISDIR.
  const Case cases[] = {
      {"invalid byte inside the window", R"({"path":"bad.txt"})", EngineError::Kind::ToolExecution,
       "Tool execution error: the file is not valid UTF-8 text"},
      {"offset zero", R"({"path":"bad.txt","offset":0})", EngineError::Kind::InvalidArgument, zero},
      {"limit zero before the path is looked at", R"({"path":"/etc/passwd","limit":0})",
       EngineError::Kind::InvalidArgument, zero},
      {"negative offset", R"({"path":"a","offset":-1})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: invalid value: integer `-1`, expected u32"},
      {"offset above u32", R"({"path":"a","offset":4294967296})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: invalid value: integer `4294967296`, expected u32"},
      {"fractional limit", R"({"path":"a","limit":1.5})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: invalid type: floating point `1.5`, expected u32"},
      {"missing path", R"({"offset":1})", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: missing field `path`"},
      {"not JSON", "path=a", EngineError::Kind::Parse,
       "Parse error: failed to parse arguments: expected value at line 1 column 1"},
      {"missing file", R"({"path":"missing.txt"})", EngineError::Kind::Io, io_text(ENOENT)},
      {"folder", R"({"path":"folder"})", EngineError::Kind::Io, io_text(EISDIR)},
      {"the work directory itself", R"({"path":"."})", EngineError::Kind::Io, io_text(EISDIR)},
      {"outside", R"({"path":"../outside"})", EngineError::Kind::ToolExecution,
       "Tool execution error: " +
           fill_placeholders(kPathOutsideWorkDirText, {"../outside", work().native()})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> result = read(row.arguments);
    // Streaming *result prints the text if the call unexpectedly succeeded.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().to_string(), row.expected);
  }
}

TEST_F(ReadFileTest, FifoAndSocketAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((work() / "pipe").c_str(), 0600), 0);
  // A bound Unix socket leaves a socket file at work/sock for the tool to meet.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (work() / "sock").native();
  // sun_path is fixed-size and copy writes no terminator. The zeroed address supplies it, so the
  // path must be strictly shorter.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // Opening a fifo for reading waits for a writer, so a tool that opened it would hang this test.
  // With and without an offset, the error must be kNotRegularFileText.
  for (const char* name : {"pipe", "sock"}) {
    SCOPED_TRACE(name);
    for (const std::string& arguments : {R"({"path":")" + std::string(name) + R"("})",
                                         R"({"path":")" + std::string(name) + R"(","offset":3})"}) {
      const Result<std::string> result = read(arguments);
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().to_string(), "IO error: " + std::string(kNotRegularFileText));
    }
  }
  ::close(listener);
}

TEST_F(ReadFileTest, CountingStopsAtItsBudget) {
  // "a\n", then one line of zero bytes longer than the count budget; sparse,
  // so it costs no disk.
  const fs::path path = work() / "huge.txt";
  write_bytes(path, "a\n");
  // The file is 2 + kLineCountBudget + 1 bytes. Counting gives up before the end, so the note has
  // no total.
  fs::resize_file(path, 2 + kLineCountBudget + 1);
  const Result<std::string> result = read(R"({"path":"huge.txt","limit":1})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "a\n" + lines_note(1, 1, "", 2));
}

TEST_F(ReadFileTest, CountingWithinItsBudgetGivesTheTotal) {
  const fs::path path = work() / "big.txt";
  write_bytes(path, "a\n");
  // One byte under the budget, counting finishes: the zero-byte run is a second line without a
  // line feed, giving a total of 2.
  fs::resize_file(path, 2 + kLineCountBudget - 1);
  const Result<std::string> result = read(R"({"path":"big.txt","limit":1})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "a\n" + lines_note(1, 1, "2", 2));
}

TEST_F(ReadFileTest, RelativePathsStartAtTheSessionFolder) {
  fs::create_directory(work() / "sub");
  write_bytes(work() / "sub" / "f.txt", "in sub\n");
  ctx().cwd = work() / "sub";
  const Result<std::string> result = read(R"({"path":"f.txt"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "in sub\n");
}

TEST_F(ReadFileTest, ClientTextIsPagedWithoutTouchingTheDisk) {
  // use_client routes reads to the test client, which records each request's path, line and limit.
  auto client = use_client();
  struct Case {
    const char* name;
    std::string arguments;
    std::string client_text;
    std::string expected;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> limit;
  };
  // Offset and limit reach the client as given, and absent ones as nullopt. A full limit or budget
  // on client text leads to a note without a total. "a\nb" gets a line feed before the note. An
  // empty answer at offset 5 gives the nothing-at-offset message. The cut line offers offset=2
  // though the client text holds nothing after it.
  const Case cases[] = {
      {"whole text", R"({"path":"nowhere.txt"})", "one\ntwo\n", "one\ntwo\n", std::nullopt,
       std::nullopt},
      {"limit reached means truncated, without total", R"({"path":"nowhere.txt","limit":2})",
       "a\nb", "a\nb\n" + lines_note(1, 2, "", 3), std::nullopt, 2},
      {"offset is passed on and named in the note",
       R"({"path":"nowhere.txt","offset":5,"limit":1})", "five\n",
       "five\n" + lines_note(5, 5, "", 6), 5, 1},
      {"fewer lines than the limit", R"({"path":"nowhere.txt","offset":2,"limit":100})", "b\nc\n",
       "b\nc\n", 2, 100},
      {"nothing at the offset", R"({"path":"nowhere.txt","offset":5})", "",
       "[nothing at offset 5: the file ends before it]", 5, std::nullopt},
      {"long client line", R"({"path":"nowhere.txt"})", std::string(102401, 'z'),
       std::string(102400, 'z') + "\n" +
           "[line 1 is longer than 102400 bytes; only its start is shown; call again with "
           "offset=2 for the lines after it]",
       std::nullopt, std::nullopt},
      {"client text over the budget", R"({"path":"nowhere.txt"})", lines_of(2000, 100),
       lines_of(1024, 100) + lines_note(1, 1024, "", 1025), std::nullopt, std::nullopt},
  };
  std::size_t requests = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    client->read_answer = std::optional<std::string>(row.client_text);
    const Result<std::string> result = read(row.arguments);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, row.expected);
    const auto reads = client->reads();
    // requests counts all cases so far, so each case must add exactly one client read.
    ASSERT_EQ(reads.size(), ++requests);
    // The path sent is absolute: the work directory joined with the argument.
    EXPECT_EQ(reads.back().path, (work() / "nowhere.txt").native());
    EXPECT_EQ(reads.back().line, row.line);
    EXPECT_EQ(reads.back().limit, row.limit);
  }
  // The file was never created, so every answer above came from the client.
  EXPECT_FALSE(fs::exists(work() / "nowhere.txt"));
}

TEST_F(ReadFileTest, ClientFailureAndCancellation) {
  write_bytes(work() / "f.txt", "local\n");
  auto client = use_client();
  // The client's error comes back as the tool's own, with kind Internal and no prefix.
  client->read_answer =
      Result<std::optional<std::string>>(EngineError::internal("fs/read_text_file failed: denied"));
  Result<std::string> result = read(R"({"path":"f.txt"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Internal);
  EXPECT_EQ(result.error().to_string(), "fs/read_text_file failed: denied");

  // With no answer set, the read returns the file's contents on disk.
  client->read_answer.reset();
  result = read(R"({"path":"f.txt"})");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "local\n");

  // The token is cancelled while the request is pending, so the late answer is dropped and the
  // read fails as cancelled.
  client->cancel_while_pending = true;
  client->read_answer = std::optional<std::string>("late answer\n");
  result = read(R"({"path":"f.txt"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Tool execution error: file read cancelled");
}

}  // namespace
}  // namespace velmoran::tools
