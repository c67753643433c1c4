#include "velmoran/app/profile_identity/identity_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velmoran/base/atomic_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/store/text_file.h"

namespace velmoran::app {
namespace {

// The system's own limit on links followed in one lookup.
constexpr int kMaxLinksFollowed = 40;

AppError app_error_from_engine_io(const EngineError& error) {
  if (const IoError* io = error.io()) return app_error_from_io(*io);
  return AppError::other(error.to_string());
}

// The file a write to `path` must replace: `path` itself unless it is a
// symbolic link, else what the chain of links ends at (which need not exist
// yet). Replacing the link itself would turn it into a plain file.
Result<std::filesystem::path, IoError> final_link_target(std::filesystem::path path) {
  for (int followed = 0; followed <= kMaxLinksFollowed; ++followed) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return path;
      return IoError::from_errno(errno);
    }
    if (!S_ISLNK(status.st_mode)) return path;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return IoError::from_error_code(error);
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return IoError::from_errno(ELOOP);
}

}  // namespace

std::string system_prompt_path(const std::filesystem::path& profile_dir) {
  return decode_lossy((profile_dir / kSystemPromptFileName).native());
}

AppResult<std::string> read_system_prompt(const std::filesystem::path& profile_dir) {
  auto text = store::read_text_file(profile_dir / kSystemPromptFileName);
  if (text) return std::move(text).value();
  const IoError* io = text.error().io();
  if (io && io->is_not_found()) return std::string(kDefaultSystemPrompt);
  return app_error_from_engine_io(text.error());
}

AppResult<void> save_system_prompt(const std::filesystem::path& profile_dir,
                                   std::string_view content) {
  std::error_code error;
  std::filesystem::create_directories(profile_dir, error);
  if (error) return app_error_from_io(IoError::from_error_code(error));
  auto target = final_link_target(profile_dir / kSystemPromptFileName);
  if (!target) return app_error_from_io(target.error());
  auto written = write_file_atomically(*target, content);
  if (!written) return app_error_from_engine_io(written.error());
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
