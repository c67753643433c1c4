/*
 * Gives settings files a per-path lock within the process, private folder creation, a UTF-8
 * checked read and an atomic write. Locks come from one process-wide registry keyed by the
 * normalized absolute path. Callers hold the returned lock across their read, change and write.
 * Reads and writes map IO failures to app IO errors and anything else to a generic error.
 */
#include "velmoran/app/profile/settings_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>

#include "velmoran/base/atomic_file.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/settings_file.h"

namespace velmoran::app {

namespace {

// One mutex per file path for the life of the process; there are as many as
// profiles, plus the providers file.
class FileLocks {
 public:
  // The registry mutex guards only the map lookup and insert. Each path's mutex lives in its own
  // unique_ptr and entries are never removed, so the returned reference stays valid after the
  // guard is released.
  std::mutex& of(const std::string& key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::unique_ptr<std::mutex>& lock = locks_[key];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

FileLocks& file_locks() {
  static FileLocks locks;
  return locks;
}

// Falls back to the path as given when absolute fails. Lexical normalization folds "a/./b" and
// "a/x/../b" into "a/b", but links are not resolved, so a link and its target get separate locks.
std::string lock_key(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal().native();
}

}  // namespace

std::unique_lock<std::mutex> lock_settings_file(const std::filesystem::path& path) {
  // The lock is already held when this returns; releasing it is left to the returned unique_lock's
  // lifetime.
  return std::unique_lock<std::mutex>(file_locks().of(lock_key(path)));
}

AppResult<void> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  // Builds the path one component at a time from its start, creating each missing folder with the
  // private mode.
  for (const std::filesystem::path& part : folder.lexically_normal()) {
    built /= part;
    // Root, dot and dot-dot components are appended to the built path but never created.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), kPrivateFolderMode) == 0) continue;
    const int error = errno;
    struct stat status {};
    // An existing folder (or a link to one) keeps its mode.
    if (error == EEXIST && ::stat(built.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      continue;
    }
    // An existing entry that is not a folder is reported as ENOTDIR rather than EEXIST; any other
    // mkdir failure keeps its errno.
    return app_error_from_io(IoError::from_errno(error == EEXIST ? ENOTDIR : error));
  }
  return AppResult<void>::ok();
}

AppResult<std::string> read_settings_text(const std::filesystem::path& path) {
  Result<std::string> text = read_regular_file(path);
  if (!text) {
    const EngineError& error = text.error();
    if (const IoError* io = error.io()) return app_error_from_io(*io);
    return AppError::other(error.to_string());
  }
  // Text that is not valid UTF-8 is refused as an illegal byte sequence before any parsing sees
  // it.
  if (find_invalid_utf8(*text)) {
    return app_error_from_io(
        IoError::custom(std::errc::illegal_byte_sequence, std::string(config::kNotUtf8)));
  }
  return std::move(text).value();
}

AppResult<void> write_settings_text(const std::filesystem::path& path, std::string_view text) {
  // Asks for the private mode on a newly created file and for the symlink at the path to be
  // followed.
  const AtomicWriteOptions options{.new_file_mode = kPrivateFileMode, .follow_symlink = true};
  Result<void> written = write_file_atomically(path, text, options);
  if (!written) {
    const EngineError& error = written.error();
    if (const IoError* io = error.io()) return app_error_from_io(*io);
    return AppError::other(error.to_string());
  }
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
