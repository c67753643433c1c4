#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "artifacts/artifact_paths.h"
#include "velmoran/app/artifacts/artifacts.h"
#include "velmoran/base/unique_fd.h"

namespace velmoran::app {
namespace {

// The names in the folder open as `folder_fd` (not "." and ".."), read before
// anything is removed so the removals can't disturb the reading.
Result<std::vector<std::string>, IoError> folder_names(int folder_fd) {
  UniqueFd listing(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return IoError::from_errno(errno);
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return IoError::from_errno(errno);
  listing.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return IoError::from_errno(read_error);
  return names;
}

// Removes the folder `name` of `parent_fd` with everything in it. Every step
// works relative to a descriptor of the folder it acts in and never follows
// a link: a link met anywhere is removed as a link, and a folder swapped for
// a link during the removal fails (ELOOP, ENOTDIR) instead of being entered.
Result<void, IoError> remove_folder_at(int parent_fd, const char* name) {
  UniqueFd folder(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return IoError::from_errno(errno);
  auto names = folder_names(folder.get());
  if (!names) return std::move(names).error();
  for (const std::string& child : *names) {
    struct stat status {};
    if (::fstatat(folder.get(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed by someone else meanwhile
      return IoError::from_errno(errno);
    }
    if (S_ISDIR(status.st_mode)) {
      auto removed = remove_folder_at(folder.get(), child.c_str());
      if (!removed) return removed;
    } else if (::unlinkat(folder.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return IoError::from_errno(errno);
    }
  }
  folder.reset();
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return IoError::from_errno(errno);
  return Result<void, IoError>::ok();
}

}  // namespace

AppResult<void> delete_artifact(const std::filesystem::path& base_folder, std::string_view path) {
  const std::filesystem::path base = VELMORAN_TRY(resolve_artifact_root(base_folder));
  if (path.empty()) return AppError::invalid(std::string(kPathMustNotBeEmpty));
  std::vector<std::string> pieces = VELMORAN_TRY(artifacts_detail::split_relative_path(path));
  if (pieces.empty()) return AppError::invalid(std::string(kPathMustNotBeEmpty));
  // Only the folders on the way are resolved: resolving the last component
  // too would make a link stand for its target (possibly the base folder).
  const std::string name = std::move(pieces.back());
  pieces.pop_back();
  const ResolvedArtifactPath parent =
      VELMORAN_TRY(artifacts_detail::resolve_pieces(base, pieces, path));
  auto parent_fd =
      tools::open_confined(artifacts_detail::confined_route(base, parent), O_PATH | O_DIRECTORY);
  if (!parent_fd) return artifacts_detail::app_error_from_engine_io(parent_fd.error());

  struct stat status {};
  if (::fstatat(parent_fd->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return app_error_from_io(IoError::from_errno(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    auto removed = remove_folder_at(parent_fd->get(), name.c_str());
    if (!removed) return app_error_from_io(removed.error());
  } else if (::unlinkat(parent_fd->get(), name.c_str(), 0) != 0) {
    return app_error_from_io(IoError::from_errno(errno));
  }
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
