#include "velmoran/app/commands/shared_memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/commands/profiles.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/app/profile/settings_files.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/rag/long_term_memory.h"

namespace velmoran::app {

namespace {

// Whether anything can be found at `path`; a failure to read its status
// counts as nothing there.
bool entry_exists(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool names_skill(const std::vector<std::string>& skills) {
  return std::find(skills.begin(), skills.end(), kSharedMemorySkillName) != skills.end();
}

// Writes the skill's file unless something is there already: a user's edits
// to the skill survive every later switch.
AppResult<void> install_skill_file(const ProfileRuntime& profile) {
  const std::filesystem::path folder = profile.dir / kProfileSkillsFolder;
  const std::filesystem::path file = folder / (std::string(kSharedMemorySkillName) + ".md");
  if (entry_exists(file)) return AppResult<void>::ok();
  VELMORAN_TRY(create_private_folders(folder));
  auto written = write_file_atomically(file, kSharedMemorySkill);
  if (written.has_value()) return AppResult<void>::ok();
  // The writer fails with Io only; anything else still reaches the caller.
  if (const IoError* io = written.error().io()) return app_error_from_io(*io);
  return app_error_from_engine(std::move(written).error());
}

// The settings are read once to decide whether they change at all, so a
// profile whose list is already right keeps its file untouched; the edit
// itself reads them again under the file's lock and repeats the test.
AppResult<void> add_default_skill(const ProfileRuntime& profile) {
  const config::Config settings = VELMORAN_TRY(load_config_file(profile.dir));
  if (names_skill(settings.default_skills)) return AppResult<void>::ok();
  return update_config_document(profile.dir, [](config::Config& edited) {
    if (!names_skill(edited.default_skills))
      edited.default_skills.emplace_back(kSharedMemorySkillName);
  });
}

AppResult<void> remove_default_skill(const ProfileRuntime& profile) {
  const config::Config settings = VELMORAN_TRY(load_config_file(profile.dir));
  if (!names_skill(settings.default_skills)) return AppResult<void>::ok();
  return update_config_document(profile.dir, [](config::Config& edited) {
    std::erase(edited.default_skills, kSharedMemorySkillName);
  });
}

}  // namespace

AppResult<void> set_up_shared_memory_skill(const ProfileRuntime& profile) {
  VELMORAN_TRY(install_skill_file(profile));
  return add_default_skill(profile);
}

AppResult<void> set_shared_memory_flag(AppDb& db, std::string_view profile_id, bool enabled) {
  const std::string key = profile_key(profile_id, kSharedMemorySuffix);
  if (enabled) return set_app_state_value(db, key, "1");
  return clear_app_state_key(db, key);
}

AppResult<ProfileDto> set_profile_shared_memory(AppState& state, std::string_view profile_id,
                                                bool enabled, const CancellationToken& token) {
  if (state.shared_memory == nullptr) {
    return AppError::other(std::string(kSharedMemoryNotOpened));
  }
  const auto profile = VELMORAN_TRY(lookup_profile(state, std::string(profile_id)));
  if (enabled) {
    VELMORAN_TRY(set_up_shared_memory_skill(*profile));
  } else {
    VELMORAN_TRY(remove_default_skill(*profile));
  }
  VELMORAN_TRY(set_shared_memory_flag(*state.db, profile->id, enabled));
  profile->shared_memory_enabled->store(enabled);
  VELMORAN_TRY(restart_profile_connections(state.connections, profile->id, token));
  return profile_dto_by_id(state, profile->id);
}

AppResult<SharedMemoryStatsDto> shared_memory_stats(const AppState& state) {
  if (state.shared_memory == nullptr) return SharedMemoryStatsDto{false, 0};
  auto stats = spawn_blocking([store = state.shared_memory->store()] {
                 return store->memory_stats();
               }).join();
  if (!stats.has_value()) return app_error_from_engine(std::move(stats).error());
  return SharedMemoryStatsDto{true, stats->notes};
}

}  // namespace velmoran::app
