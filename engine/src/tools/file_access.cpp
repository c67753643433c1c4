#include "tools/file_access.h"

#include <fcntl.h>

#include <cerrno>

#include "velmoran/base/atomic_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/read_file_tool.h"

namespace velmoran::tools {

namespace {

IoError type_error(mode_t mode) {
  if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
  return IoError::custom(std::errc::invalid_argument, std::string(kNotRegularFileText));
}

}  // namespace

std::string shown_path(const std::filesystem::path& path) {
  return decode_lossy(path.native());
}

Result<std::optional<std::string>> read_through_client(const ToolContext& ctx,
                                                       const std::filesystem::path& path,
                                                       std::optional<std::uint32_t> line,
                                                       std::optional<std::uint32_t> limit) {
  Result<std::optional<std::string>> answer =
      ctx.client_fs->read_text_file(path.native(), line, limit, ctx.cancel_token);
  if (ctx.cancel_token.is_cancelled()) {
    return EngineError::tool_execution(std::string(kFileReadCancelledText));
  }
  return answer;
}

Result<UniqueFd> open_regular_file(const ConfinedPath& confined, struct stat& status) {
  const ConfinedEntry entry = VELMORAN_TRY(open_confined_entry(confined, false));
  if (::fstatat(entry.folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return IoError::from_errno(errno);
  }
  // A link here was swapped in after the check; the O_NOFOLLOW open refuses it.
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return type_error(status.st_mode);
  UniqueFd file(::openat(entry.folder.get(), entry.name.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return IoError::from_errno(errno);
  if (::fstat(file.get(), &status) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(status.st_mode)) return type_error(status.st_mode);
  return file;
}

}  // namespace velmoran::tools
