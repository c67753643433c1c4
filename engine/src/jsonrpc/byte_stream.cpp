#include "velmoran/jsonrpc/byte_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velmoran::jsonrpc {

namespace {

IoError cancelled() {
  return IoError::custom(std::errc::operation_canceled, std::string(kStreamCallCancelled));
}

bool is_readable(const pollfd& entry) {
  return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// write(2) on a pipe whose reader is gone raises SIGPIPE, which would end the
// whole program. While this guard lives the signal is blocked for the calling
// thread; a SIGPIPE raised meanwhile is taken back before unblocking, so the
// caller sees EPIPE and nothing else happens. One guard covers a whole
// `write_all`, so the mask costs two calls per batch, not per write.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  ~SigpipeBlocked() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  // Records that a write failed with EPIPE, which raised the signal.
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

Result<std::unique_ptr<FdReader>> FdReader::create(int fd) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int error = errno;
    ::close(fd);
    return IoError::from_errno(error);
  }
  return std::unique_ptr<FdReader>(new FdReader(fd, wake_fd));
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

void FdReader::shutdown() {
  const std::uint64_t one = 1;
  // Failure is impossible short of overflowing the counter; the descriptor
  // stays readable either way.
  [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
}

Result<std::size_t> FdReader::read_some(std::span<char> buffer, const CancellationToken& token) {
  if (buffer.empty()) return std::size_t{0};
  const int cancel_fd = VELMORAN_TRY(token.event_fd());
  for (;;) {
    pollfd entries[3] = {{wake_fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(entries, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    // A shut-down reader is at its end whatever else is pending.
    if (entries[0].revents != 0) return std::size_t{0};
    if (entries[1].revents != 0) return cancelled();
    if (!is_readable(entries[2])) continue;
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR || errno == EAGAIN) continue;
    return IoError::from_errno(errno);
  }
}

FdWriter::FdWriter(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  blocking_ = flags < 0 || (flags & O_NONBLOCK) == 0;
}

FdWriter::~FdWriter() {
  close();
}

void FdWriter::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

Result<void> FdWriter::write_all(std::string_view bytes, const CancellationToken& token) {
  if (fd_ < 0) return IoError::from_errno(EBADF);
  const int cancel_fd = VELMORAN_TRY(token.event_fd());
  SigpipeBlocked guard;
  while (!bytes.empty()) {
    pollfd entries[2] = {{cancel_fd, POLLIN, 0}, {fd_, POLLOUT, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (entries[0].revents != 0) return cancelled();
    if (entries[1].revents == 0) continue;
    // On a blocking descriptor only PIPE_BUF bytes are sure not to block once
    // poll says there is room; a larger write could wait for the peer past a
    // cancellation.
    const std::size_t chunk =
        blocking_ ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t count = ::write(fd_, bytes.data(), chunk);
    if (count < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN) continue;
      if (error == EPIPE) guard.note_broken_pipe();
      return IoError::from_errno(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return ok();
}

LineReader::LineReader(ByteReader& reader) : reader_(reader) {}

Result<std::optional<std::string>> LineReader::next_line(const CancellationToken& token) {
  for (;;) {
    if (const std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
      std::size_t length = end;
      if (length > 0 && buffer_[length - 1] == '\r') --length;
      std::string line = buffer_.substr(0, length);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string last = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(last));
    }
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kBufferSize);
    auto count = reader_.read_some(std::span<char>(buffer_.data() + old_size, kBufferSize), token);
    buffer_.resize(old_size + (count ? *count : 0));
    if (!count) return std::move(count).error();
    if (*count == 0) ended_ = true;
  }
}

}  // namespace velmoran::jsonrpc
