#include "velmoran/base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace velmoran {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> UniqueFd::close() {
  const int fd = release();
  if (fd < 0) return ok();
  // Linux releases the descriptor even when close is interrupted, so EINTR
  // must not lead to a second close of a number another thread may reuse.
  if (::close(fd) != 0 && errno != EINTR) return IoError::from_errno(errno);
  return ok();
}

}  // namespace velmoran
