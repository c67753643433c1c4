#include "velmoran/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "velmoran/base/unique_fd.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran {

namespace {

// Leaves room for ".<pid>.<uuid>.tmp" (at most 52 bytes) within NAME_MAX.
constexpr std::size_t kTemporaryNamePrefixMax = 200;

std::string temporary_name_for(const std::string& name) {
  std::string temporary(name.substr(0, floor_char_boundary(name, kTemporaryNamePrefixMax)));
  temporary += '.';
  temporary += std::to_string(::getpid());
  temporary += '.';
  temporary += Uuid::new_v4().to_string();
  temporary += ".tmp";
  return temporary;
}

Result<void> pwrite_all(int fd, std::string_view bytes) {
  off_t offset = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return ok();
}

// Overwrites the file itself: the links, owner, mode and inode stay. The
// space is reserved first so that a full disk or quota fails before the old
// content is touched; file systems without reservation go ahead unreserved.
Result<void> write_in_place(int dir_fd, const std::string& name, std::string_view bytes) {
  // O_NONBLOCK: a FIFO swapped in since the type check must not block the open.
  UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return IoError::from_errno(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(status.st_mode)) {
    return IoError::custom(std::errc::invalid_argument, std::string(kNotRegularFileText));
  }
  const auto size = static_cast<off_t>(bytes.size());
  // Growing the file through fallocate itself also meets the file-size limit
  // before any byte changes; a file that shrinks or keeps its size only needs
  // the blocks reserved.
  const int reserve_mode = size > status.st_size ? 0 : FALLOC_FL_KEEP_SIZE;
  if (size > 0 && ::fallocate(file.get(), reserve_mode, 0, size) != 0) {
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return IoError::from_errno(errno);
  }
  VELMORAN_TRY(pwrite_all(file.get(), bytes));
  if (::ftruncate(file.get(), size) != 0) return IoError::from_errno(errno);
  return file.close();
}

// Removes the temporary file on every way out unless the rename consumed it.
class TemporaryEntry {
 public:
  TemporaryEntry(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  ~TemporaryEntry() {
    if (!renamed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  void mark_renamed() { renamed_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  bool renamed_ = false;
};

enum class Outcome : std::uint8_t { Replaced, NeedsInPlace };

// Writes through a temporary sibling and renames it over `name`. `old` is the
// replaced file's status, or null for a new file. Asks for an in-place write
// when the new file could not carry the old owner or could not be created.
Result<Outcome> replace_through_rename(int dir_fd, const std::string& name, const struct stat* old,
                                       std::string_view bytes, mode_t new_file_mode) {
  // An existing file's replacement starts private and takes over the old
  // mode only once it belongs to the old owner, so it is never readable by
  // more people than the original.
  const mode_t creation_mode = old != nullptr ? 0600 : new_file_mode;
  const std::string temporary_name = temporary_name_for(name);
  UniqueFd file(::openat(dir_fd, temporary_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode));
  if (!file) {
    if (old != nullptr && (errno == EACCES || errno == EPERM)) return Outcome::NeedsInPlace;
    return IoError::from_errno(errno);
  }
  TemporaryEntry temporary(dir_fd, temporary_name);
  if (old != nullptr) {
    struct stat created {};
    if (::fstat(file.get(), &created) != 0) return IoError::from_errno(errno);
    if (created.st_uid != old->st_uid || created.st_gid != old->st_gid) {
      if (::fchown(file.get(), old->st_uid, old->st_gid) != 0) {
        if (errno == EPERM) return Outcome::NeedsInPlace;
        return IoError::from_errno(errno);
      }
    }
    // After fchown, which clears set-user-id and set-group-id bits.
    if (::fchmod(file.get(), old->st_mode & 07777) != 0) return IoError::from_errno(errno);
  }
  VELMORAN_TRY(pwrite_all(file.get(), bytes));
  VELMORAN_TRY(file.close());
  if (::renameat(dir_fd, temporary.name().c_str(), dir_fd, name.c_str()) != 0) {
    return IoError::from_errno(errno);
  }
  temporary.mark_renamed();
  return Outcome::Replaced;
}

// The same limit as the kernel's for one path lookup.
constexpr int kMaxLinkHops = 40;

// The text of the link `name` in the folder `dir_fd`.
Result<std::string> read_link_at(int dir_fd, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t length = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (length < 0) return IoError::from_errno(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The folder and name a link points to: its target's parent opened relative
// to the link's own folder (an absolute target ignores it), and the target's
// last component.
Result<std::pair<UniqueFd, std::string>> open_link_target(int dir_fd, const std::string& link) {
  const std::filesystem::path target = VELMORAN_TRY(read_link_at(dir_fd, link));
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return IoError::from_errno(EISDIR);
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd folder(::openat(dir_fd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return IoError::from_errno(errno);
  return std::pair(std::move(folder), std::move(name));
}

Result<void> write_entry(int dir_fd, const std::string& name, std::string_view bytes,
                         const AtomicWriteOptions& options, int hops_left) {
  struct stat old {};
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return IoError::from_errno(errno);
    VELMORAN_TRY(replace_through_rename(dir_fd, name, nullptr, bytes, options.new_file_mode));
    return ok();
  }
  if (S_ISDIR(old.st_mode)) return IoError::from_errno(EISDIR);
  if (S_ISLNK(old.st_mode)) {
    if (options.follow_symlink) {
      if (hops_left == 0) return IoError::from_errno(ELOOP);
      auto [folder, target] = VELMORAN_TRY(open_link_target(dir_fd, name));
      return write_entry(folder.get(), target, bytes, options, hops_left - 1);
    }
    VELMORAN_TRY(replace_through_rename(dir_fd, name, nullptr, bytes, options.new_file_mode));
    return ok();
  }
  if (!S_ISREG(old.st_mode)) {
    return IoError::custom(std::errc::invalid_argument, std::string(kNotRegularFileText));
  }
  if (old.st_nlink > 1) return write_in_place(dir_fd, name, bytes);
  const Outcome outcome =
      VELMORAN_TRY(replace_through_rename(dir_fd, name, &old, bytes, options.new_file_mode));
  if (outcome == Outcome::NeedsInPlace) return write_in_place(dir_fd, name, bytes);
  return ok();
}

}  // namespace

Result<void> write_file_atomically_at(int dir_fd, const std::string& name, std::string_view bytes,
                                      const AtomicWriteOptions& options) {
  return write_entry(dir_fd, name, bytes, options, kMaxLinkHops);
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
  const std::string name = target.filename().native();
  // "/" and "dir/" name a folder, which cannot be replaced by a file.
  if (name.empty() || name == "." || name == "..") return IoError::from_errno(EISDIR);
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return IoError::from_errno(errno);
  return write_file_atomically_at(folder.get(), name, bytes, options);
}

}  // namespace velmoran
