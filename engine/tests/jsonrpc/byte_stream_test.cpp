/*
 * Tests the byte-stream layer: LineReader splits what a ByteReader returns into lines, and
 * FdReader and FdWriter move bytes through file descriptors. PieceReader hands out prepared
 * chunks, so line splitting can be checked against any cut of the input. The pipe tests check that
 * a blocked read or write ends on cancellation or shutdown, and that writing into a pipe with no
 * reader fails with broken_pipe and leaves no SIGPIPE pending.
 */
#include "velmoran/jsonrpc/byte_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "velmoran/base/task.h"

namespace velmoran::jsonrpc {
namespace {

using namespace std::chrono_literals;

// A reader that hands out prepared pieces, one per read, as a transport cuts
// a stream.
class PieceReader final : public ByteReader {
 public:
  explicit PieceReader(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}

  // Serves at most one piece per call, copying no more than the buffer holds. A piece longer than
  // the buffer is trimmed from the front and finished on later calls, and an empty deque returns 0
  // as end of stream. reads_ counts every call, including the one that returns 0.
  Result<std::size_t> read_some(std::span<char> buffer, const CancellationToken&) override {
    ++reads_;
    if (pieces_.empty()) return std::size_t{0};
    std::string& piece = pieces_.front();
    const std::size_t count = std::min(buffer.size(), piece.size());
    std::copy_n(piece.begin(), count, buffer.begin());
    piece.erase(0, count);
    if (piece.empty()) pieces_.pop_front();
    return count;
  }
  // Dropping the remaining pieces makes the next read report end of stream.
  void shutdown() override { pieces_.clear(); }

  int reads() const { return reads_; }

 private:
  std::deque<std::string> pieces_;
  int reads_ = 0;
};

// next_line yields a Result holding an optional line. The loop stops at an empty optional, which
// means end of stream, and also stops on an error after failing the check.
std::vector<std::string> read_all_lines(std::vector<std::string> pieces) {
  PieceReader reader(std::move(pieces));
  LineReader lines(reader);
  std::vector<std::string> out;
  CancellationToken token;
  for (;;) {
    auto line = lines.next_line(token);
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    out.push_back(std::move(**line));
  }
  return out;
}

// A CR right before LF is dropped even when the two arrive in separate reads, but a lone CR is
// kept. A last line without LF is still returned. No input gives no lines, and a lone LF gives one
// empty line.
TEST(LineReader, CutsBytesIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"two lines in one read", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"a line split over reads", {"{\"a\"", ":1", "}\n"}, {"{\"a\":1}"}},
      {"CR before LF dropped", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"CR and LF in separate reads", {"one\r", "\ntwo\n"}, {"one", "two"}},
      {"a lone CR stays", {"a\rb\n"}, {"a\rb"}},
      {"empty lines kept", {"\n\nx\n"}, {"", "", "x"}},
      {"last line without LF", {"x\ny"}, {"x", "y"}},
      {"nothing at all", {}, {}},
      {"only a line feed", {"\n"}, {""}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_all_lines(row.pieces), row.lines);
  }
}

// A 300 KiB line in 1000-byte pieces must come back whole, so line length is not capped at any
// buffer size.
TEST(LineReader, ReadsALineOfSeveralHundredKilobytes) {
  const std::string long_line(300 * 1024, 'x');
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < long_line.size(); at += 1000)
    pieces.push_back(long_line.substr(at, 1000));
  pieces.push_back("\nshort\n");
  EXPECT_EQ(read_all_lines(pieces), (std::vector<std::string>{long_line, "short"}));
}

TEST(LineReader, ReadsThroughAnEightKilobyteBuffer) {
  // One piece holds the whole line, so the number of reads depends only on how much LineReader
  // asks for per read, and no further read is needed once the LF has arrived.
  PieceReader reader({std::string(20000, 'y') + "\n"});
  LineReader lines(reader);
  CancellationToken token;
  auto line = lines.next_line(token);
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ((*line)->size(), 20000u);
  // 20001 bytes through 8192-byte reads take three of them.
  EXPECT_EQ(reader.reads(), 3);
}

// Both ends are created close-on-exec; each test decides which object takes each descriptor.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  int read_end = -1;
  int write_end = -1;
};

TEST(FdStreams, CarryLinesThroughAPipe) {
  Pipe pipe;
  auto reader = FdReader::create(pipe.read_end);
  ASSERT_TRUE(reader.has_value());
  FdWriter writer(pipe.write_end);
  CancellationToken token;
  // The text fits in the pipe, so writing before anyone reads does not block. Closing the writer
  // gives the reader end of stream, which ends the loop below.
  ASSERT_TRUE(writer.write_all("first\r\nsecond\n", token).has_value());
  writer.close();
  LineReader lines(**reader);
  std::vector<std::string> seen;
  while (auto line = lines.next_line(token)) {
    if (!*line) break;
    seen.push_back(**line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(FdStreams, ACancelledTokenEndsABlockedRead) {
  Pipe pipe;
  auto reader = FdReader::create(pipe.read_end);
  ASSERT_TRUE(reader.has_value());
  // Holding the write end open keeps the read blocked instead of seeing end of stream; the sleep
  // gives the read time to block before the token is cancelled.
  FdWriter keep_open(pipe.write_end);
  CancellationToken token;
  auto read = spawn([&] {
    char buffer[16];
    return (*reader)->read_some(buffer, token);
  });
  std::this_thread::sleep_for(50ms);
  token.cancel();
  auto result = read.join();
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().io(), nullptr);
  EXPECT_EQ(result.error().io()->code(), std::errc::operation_canceled);
  // Cancellation is reported as an IO error with operation_canceled, not as end of stream.
  EXPECT_EQ(result.error().to_string(), "IO error: " + std::string(kStreamCallCancelled));
}

TEST(FdStreams, ShutdownEndsABlockedReadAsEndOfStream) {
  Pipe pipe;
  auto reader = FdReader::create(pipe.read_end);
  ASSERT_TRUE(reader.has_value());
  FdWriter keep_open(pipe.write_end);
  CancellationToken token;
  auto read = spawn([&] {
    char buffer[16];
    return (*reader)->read_some(buffer, token);
  });
  std::this_thread::sleep_for(50ms);
  (*reader)->shutdown();
  auto result = read.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0u);
}

TEST(FdStreams, WritingToAPipeWithoutReaderFailsWithoutSigpipe) {
  Pipe pipe;
  ::close(pipe.read_end);
  FdWriter writer(pipe.write_end);
  CancellationToken token;
  // With SIGPIPE at its default action the test process would die here.
  auto written = writer.write_all("lost\n", token);
  ASSERT_FALSE(written.has_value());
  ASSERT_NE(written.error().io(), nullptr);
  EXPECT_EQ(written.error().io()->code(), std::errc::broken_pipe);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(FdStreams, ACancelledTokenEndsAWriteIntoAFullPipe) {
  Pipe pipe;
  FdWriter writer(pipe.write_end);
  CancellationToken token;
  // 1 MiB cannot fit in the pipe and nothing reads it, so write_all blocks until the token is
  // cancelled.
  auto write = spawn([&] { return writer.write_all(std::string(1 << 20, 'z'), token); });
  std::this_thread::sleep_for(50ms);
  token.cancel();
  auto result = write.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().io()->code(), std::errc::operation_canceled);
  ::close(pipe.read_end);
}

}  // namespace
}  // namespace velmoran::jsonrpc
