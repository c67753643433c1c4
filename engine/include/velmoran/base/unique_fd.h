// An owned file descriptor, closed on every path out of a scope.
//
//   UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return IoError::from_errno(errno);
//   ... ::read(file.get(), ...) ...
//
// Threading: owned by one thread at a time; movable, not copyable.
#pragma once

#include "velmoran/base/result.h"

namespace velmoran {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Negative when nothing is owned.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor (ignoring the result) and owns nothing.
  void reset();

  // Closes now and reports the failure a late write error shows up as (an
  // interrupted close counts as closed). Owns nothing afterwards. Errors: Io.
  Result<void> close();

 private:
  int fd_ = -1;
};

}  // namespace velmoran
