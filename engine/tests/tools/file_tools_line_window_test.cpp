/*
 * Checks read_line_window, which takes a LineSource, a first line, an optional line limit and a
 * byte budget, and returns the text, the whole lines returned, whether the first line was cut,
 * whether more follows and an optional total line count. A table runs each case through a
 * file-backed source and a memory-backed source and expects identical windows. A second test
 * cancels the token before the call and expects skipping through a file to fail with the
 * cancellation error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tools/file_tools_support.h"
#include "tools/line_window.h"
#include "velmoran/tools/read_file_tool.h"

namespace velmoran::tools {
namespace {

using testing::TempFolder;
using testing::write_bytes;

// The same window comes out of a text in memory and of a file read through a
// buffer far smaller than its lines, so refills inside a line are exercised.
TEST(LineWindowTest, MemoryAndFileSourcesAgree) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t first_line;
    std::optional<std::uint64_t> limit;
    std::size_t budget;
    std::string expected_text;
    std::uint64_t lines;
    bool cut;
    bool more;
    std::optional<std::uint64_t> total;
  };
  // Worked case: with budget 7, "aaaa\nbbbb\ncc\n" yields "aaaa\n" (5 bytes). Adding "bbbb\n"
  // would make 10, so that line is dropped whole, more_follows is set, and the total of 3 is still
  // counted. A first line longer than the budget instead comes out cut at 4 bytes, with zero lines
  // returned.
  const Case cases[] = {
      {"whole", "ab\ncd\n", 1, std::nullopt, 100, "ab\ncd\n", 2, false, false, 2},
      {"skip and limit", "a\nbb\nccc\ndddd\n", 2, 2, 100, "bb\nccc\n", 2, false, true, 4},
      {"budget drops a partial line", "aaaa\nbbbb\ncc\n", 1, std::nullopt, 7, "aaaa\n", 1, false,
       true, 3},
      {"cut first line", "aaaaaaaaaa\nb\n", 1, std::nullopt, 4, "aaaa", 0, true, true, 2},
      {"last line without line feed", "a\nlast", 1, std::nullopt, 100, "a\nlast", 2, false, false,
       2},
      {"offset past the end", "a\n", 5, std::nullopt, 100, "", 0, false, false, 1},
      {"budget exactly at the end", "abc\n", 1, std::nullopt, 4, "abc\n", 1, false, false, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    write_bytes(folder.path() / "f", row.text);
    const int fd = ::open((folder.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineSource file_source(fd, 3, CancellationToken());
    LineSource memory_source(row.text);
    for (LineSource* source : {&file_source, &memory_source}) {
      const Result<LineWindow> window =
          read_line_window(*source, row.first_line, row.limit, row.budget, true, 1000);
      ASSERT_TRUE(window.has_value()) << window.error().to_string();
      EXPECT_EQ(window->text, row.expected_text);
      EXPECT_EQ(window->lines_returned, row.lines);
      EXPECT_EQ(window->first_line_cut, row.cut);
      EXPECT_EQ(window->more_follows, row.more);
      EXPECT_EQ(window->total_lines, row.total);
    }
    ::close(fd);
  }
}

TEST(LineWindowTest, CancelledTurnStopsSkippingThroughAFile) {
  TempFolder folder;
  write_bytes(folder.path() / "f", std::string(8 * 1024 * 1024, 'x'));
  const int fd = ::open((folder.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CancellationToken cancel;
  // Cancelled before the call, so the call has to fail even though the file is readable.
  cancel.cancel();
  LineSource source(fd, kReadBufferSize, cancel);
  const Result<LineWindow> window =
      read_line_window(source, 2, std::nullopt, kReadByteBudget, true, kLineCountBudget);
  ::close(fd);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().to_string(), "Task join error: task was cancelled");
}

}  // namespace
}  // namespace velmoran::tools
