#include "velmoran/app/state/profile_runtime.h"

#include <system_error>

namespace velmoran::app {

std::shared_ptr<ProfileRuntime> new_profile_runtime(
    const std::filesystem::path& data_dir, std::string profile_id,
    std::shared_ptr<rag::LongTermMemory> shared_memory, bool shared_memory_enabled) {
  auto runtime = std::make_shared<ProfileRuntime>();
  runtime->dir = data_dir / kProfilesFolder / profile_id;
  runtime->providers_file = data_dir / kProvidersFileName;
  runtime->id = std::move(profile_id);
  runtime->shared_memory_enabled = shared_memory_enabled;
  runtime->shared_memory = std::move(shared_memory);
  return runtime;
}

AppResult<void> ensure_profile_layout(const ProfileRuntime& profile) {
  std::error_code error;
  std::filesystem::create_directories(profile.dir / kWorkspaceFolder, error);
  if (error) return app_error_from_io(IoError::from_error_code(error));
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
