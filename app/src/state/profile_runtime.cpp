#include "velmoran/app/state/profile_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "velmoran/app/profile/config_writer.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/config/default_config_template.h"

namespace velmoran::app {

namespace {

// The identity file holds no secret.
constexpr mode_t kPlainFileMode = 0666;

// Whether anything can be found at `path`, following links; a failure to
// read its status counts as nothing there.
bool entry_exists(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Creates or truncates `path` with `mode` (for a new file) and writes
// `bytes`. A symbolic link as the final name is refused, never followed.
AppResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file) return app_error_from_io(IoError::from_errno(errno));
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return app_error_from_io(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return AppResult<void>::ok();
}

}  // namespace

std::shared_ptr<ProfileRuntime> new_profile_runtime(
    const std::filesystem::path& data_dir, std::string profile_id,
    std::shared_ptr<rag::LongTermMemory> shared_memory, bool shared_memory_enabled) {
  auto runtime = std::make_shared<ProfileRuntime>();
  runtime->dir = data_dir / kProfilesFolder / profile_id;
  runtime->providers_file = data_dir / kProvidersFileName;
  runtime->id = std::move(profile_id);
  runtime->shared_memory_enabled->store(shared_memory_enabled);
  runtime->shared_memory = std::move(shared_memory);
  return runtime;
}

AppResult<void> write_new_settings_file(const std::filesystem::path& profile_dir,
                                        const std::filesystem::path& providers_file) {
  // Created here rather than by the settings writer, which writes through a
  // link: a new file is always a file of its own, private from the start.
  VELMORAN_TRY(write_new_file(profile_dir / kSettingsFileName, config::kDefaultConfigTemplate,
                              kPrivateFileMode));
  const ProvidersMap providers = VELMORAN_TRY(load_providers_file(providers_file));
  return write_providers_into_config(profile_dir, providers);
}

AppResult<void> ensure_profile_layout(const ProfileRuntime& profile) {
  VELMORAN_TRY(create_private_folders(profile.dir / kWorkspaceFolder));
  const std::filesystem::path settings_file = profile.dir / kSettingsFileName;
  if (!entry_exists(settings_file)) {
    VELMORAN_TRY(write_new_settings_file(profile.dir, profile.providers_file));
  }
  const std::filesystem::path identity_file = profile.dir / kIdentityFileName;
  if (!entry_exists(identity_file)) {
    VELMORAN_TRY(
        write_new_file(identity_file, profile.profile_template->system_prompt, kPlainFileMode));
  }
  return AppResult<void>::ok();
}

std::shared_ptr<ProfileRuntime> find_profile_by_id(
    const std::vector<std::shared_ptr<ProfileRuntime>>& profiles,
    const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& profile : profiles) {
    if (profile->id == *id) return profile;
  }
  return nullptr;
}

}  // namespace velmoran::app
