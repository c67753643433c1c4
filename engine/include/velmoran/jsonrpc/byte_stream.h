// Byte streams and the line framing of JSON-RPC over them.
//
// A JSON-RPC peer on a byte stream (a child's standard input and output, one
// end of an in-memory pipe pair) writes each message as one line of compact
// JSON ended by a line feed. `LineReader` cuts the incoming bytes back into
// lines: a carriage return right before a line feed is dropped with it, a line
// may be of any length (it is collected across as many reads as it takes), and
// text after the last line feed is handed out as a last line at the end.
//
//   FdReader input(child_stdout);               // takes ownership of the fd
//   LineReader lines(input);
//   while (auto line = VELMORAN_TRY(lines.next_line(token))) handle(**line);
//
// Reads and writes on descriptors poll the descriptor together with the
// token's eventfd, so a cancelled token ends a blocked call at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"

namespace velmoran::jsonrpc {

// The text of the `Io` error a byte stream call returns when its token was
// cancelled (kind std::errc::operation_canceled).
inline constexpr std::string_view kStreamCallCancelled = "stream operation cancelled";

// The incoming half of a byte stream.
//
// Threading: one thread reads at a time; `shutdown()` may be called from any
// thread, also while a read is blocked.
class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Blocks until at least one byte has arrived and copies up to
  // `buffer.size()` bytes into it; returns how many, 0 at the end of the
  // stream (and after `shutdown()`). Errors: `Io` from the system, or `Io`
  // kStreamCallCancelled when `token` is cancelled.
  virtual Result<std::size_t> read_some(std::span<char> buffer, const CancellationToken& token) = 0;

  // Ends the stream for this reader: a blocked read returns 0 at once, and so
  // does every later one. Idempotent. Never blocks.
  virtual void shutdown() = 0;
};

// The outgoing half of a byte stream.
//
// Threading: one thread writes at a time, and `close()` must not overlap a
// write (call it after the last write has returned).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;

  // Blocks until every byte has been handed on (a full pipe waits for the
  // peer to read). Errors: `Io` from the system (a peer that is gone gives
  // EPIPE, never a SIGPIPE), `Io` kStreamCallCancelled when `token` is
  // cancelled (part of the bytes may then have been written).
  virtual Result<void> write_all(std::string_view bytes, const CancellationToken& token) = 0;

  // Ends the stream: the peer sees the end of its input. Later writes fail.
  // Idempotent. Never blocks.
  virtual void close() = 0;
};

// A reader over a file descriptor (a pipe, a socket), which it owns and closes
// when destroyed. The descriptor may be blocking or not.
class FdReader final : public ByteReader {
 public:
  // Takes ownership of `fd`. Fails with `Io` when the wake-up descriptor
  // cannot be made (`fd` is closed then).
  static Result<std::unique_ptr<FdReader>> create(int fd);
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() override;

  Result<std::size_t> read_some(std::span<char> buffer, const CancellationToken& token) override;
  void shutdown() override;

 private:
  FdReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  int fd_;
  // An eventfd made readable by `shutdown()`, polled beside `fd_`.
  int wake_fd_;
};

// A writer over a file descriptor, which it owns; `close()` (or destruction)
// closes it.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd);
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override;

  Result<void> write_all(std::string_view bytes, const CancellationToken& token) override;
  void close() override;

 private:
  int fd_;
  bool blocking_ = true;
};

// Lines out of a byte stream, read through a buffer of `kBufferSize` bytes.
//
// Threading: one thread at a time.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Borrows `reader`, which must outlive this object.
  explicit LineReader(ByteReader& reader);

  // The next line without its line feed (and without a carriage return right
  // before it), or nothing once the stream has ended and every line was handed
  // out. Blocks while no complete line is buffered. Errors: the reader's; a
  // failed call may be retried (what was buffered is kept).
  Result<std::optional<std::string>> next_line(const CancellationToken& token);

 private:
  ByteReader& reader_;
  std::string buffer_;
  // Bytes in buffer_ before this offset are known to hold no line feed, so a
  // long line arriving in pieces is scanned once.
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace velmoran::jsonrpc
