/*
 * Lists one folder below the artifact base. It resolves the base and the requested folder, opens
 * that folder confined to the base, and reads it with readdir. Each entry is stat'ed through the
 * open folder and filtered against ListingIgnoreRules, which is built once per listing. The result
 * is sorted with folders first and then by name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "artifacts/artifact_paths.h"
#include "artifacts/ignore_rules.h"
#include "velmoran/app/artifacts/artifacts.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/base/utf8.h"

namespace velmoran::app {
namespace {

using artifacts_detail::ListingIgnoreRules;

// Milliseconds since the epoch, or nothing before 1970 or past what fits.
std::optional<std::int64_t> modified_ms(const struct timespec& time) {
  // Negative seconds (before 1970) give no value.
  if (time.tv_sec < 0) return std::nullopt;
  std::int64_t millis = 0;
  // Example: tv_sec 1700000000 with tv_nsec 250000000 gives 1700000000250; an overflow in either
  // step gives nothing.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(time.tv_sec), std::int64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, static_cast<std::int64_t>(time.tv_nsec / 1000000), &millis)) {
    return std::nullopt;
  }
  return millis;
}

// Closes the stream (and with it the descriptor it took over) on every path.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

AppResult<DirStream> open_listed_folder(const std::filesystem::path& base,
                                        const ResolvedArtifactPath& listed) {
  auto fd =
      tools::open_confined(artifacts_detail::confined_route(base, listed), O_RDONLY | O_DIRECTORY);
  if (!fd) {
    const IoError* io = fd.error().io();
    // O_DIRECTORY makes a target that is not a folder fail with not_a_directory, which is reported
    // as invalid input rather than as an I/O error.
    if (io && io->code() == std::errc::not_a_directory) {
      return AppError::invalid(std::string(kNotAFolder));
    }
    return artifacts_detail::app_error_from_engine_io(fd.error());
  }
  // The release comes only after fdopendir succeeds; on failure, fd still owns the descriptor and
  // closes it.
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return app_error_from_io(IoError::from_errno(errno));
  fd->release();
  return DirStream(dir);
}

bool listed_before(const ArtifactEntryDto& left, const ArtifactEntryDto& right) {
  // Folders sort before files, and names within each group compare as bytes.
  if (left.is_dir != right.is_dir) return left.is_dir;
  return left.name < right.name;
}

}  // namespace

AppResult<std::vector<ArtifactEntryDto>> list_artifacts(const std::filesystem::path& base_folder,
                                                        std::optional<std::string_view> dir) {
  const std::filesystem::path base = VELMORAN_TRY(resolve_artifact_root(base_folder));
  const ResolvedArtifactPath listed =
      VELMORAN_TRY(resolve_artifact_path(base, dir.value_or(std::string_view()), true));
  DirStream stream = VELMORAN_TRY(open_listed_folder(base, listed));
  const ListingIgnoreRules rules(base, listed.below_base);
  // Entry paths are relative to the base: a bare name when the base itself is listed, otherwise
  // the listed folder's path plus '/'.
  const std::string path_prefix = listed.below_base.empty() ? "" : listed.below_base + '/';

  std::vector<ArtifactEntryDto> entries;
  for (;;) {
    // Cleared so that a null return can be told apart: end of stream leaves errno at 0, while a
    // read failure sets it.
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return app_error_from_io(IoError::from_errno(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == kGitFolderName) continue;
    struct stat status {};
    // Followed, so a link shows what it leads to; a dangling link or one
    // that vanished since the folder was read drops out.
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &status, 0) != 0) continue;
    const bool is_dir = S_ISDIR(status.st_mode);
    // is_dir describes the followed target, so a link to a folder is matched against folder
    // patterns.
    if (rules.is_ignored(name, is_dir)) continue;
    entries.push_back(
        ArtifactEntryDto{decode_lossy(path_prefix + std::string(name)), decode_lossy(name), is_dir,
                         static_cast<std::uint64_t>(status.st_size), modified_ms(status.st_mtim)});
  }
  // The sort happens after reading because readdir gives no order.
  std::sort(entries.begin(), entries.end(), listed_before);
  return entries;
}

}  // namespace velmoran::app
