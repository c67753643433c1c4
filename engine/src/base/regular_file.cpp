#include "velmoran/base/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmoran {

namespace {

IoError not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
  return IoError::custom(std::errc::invalid_argument, std::string(kNotRegularFileText));
}

}  // namespace

Result<UniqueFd> open_regular_file_at(int dir_fd, const char* name, int extra_open_flags,
                                      struct stat& status) {
  const bool follow_link = (extra_open_flags & O_NOFOLLOW) == 0;
  if (::fstatat(dir_fd, name, &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return IoError::from_errno(errno);
  }
  // A link seen here without following it is left to the O_NOFOLLOW open,
  // which refuses it with the system's own error.
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return not_regular(status.st_mode);
  UniqueFd file(
      ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_open_flags));
  if (!file) return IoError::from_errno(errno);
  // The name may have been replaced between the check and the open.
  if (::fstat(file.get(), &status) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(status.st_mode)) return not_regular(status.st_mode);
  return file;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, int extra_open_flags) {
  struct stat status {};
  const UniqueFd file =
      VELMORAN_TRY(open_regular_file_at(AT_FDCWD, path.c_str(), extra_open_flags, status));
  std::string bytes;
  // The size is a hint only: the file may grow or shrink while it is read.
  std::size_t capacity = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 4096;
  bytes.resize(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace velmoran
