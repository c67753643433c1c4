/*
 * Builds the application state at startup from the data folder and its database. setup_app_state
 * creates the profiles folder and opens the database and the optional shared memory store. It then
 * loads a runtime for each profile row, with its files put in place. Finally it picks the active
 * profile and server from stored values and hands everything to build_app_state. app_data_dir
 * chooses the data folder from the environment.
 */
#include "velmoran/app/state/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/rag/long_term_memory.h"
#include "velmoran/rag/memory_store.h"

namespace velmoran::app {

namespace {

// The shared memory store, or null after one line on standard error.
std::shared_ptr<rag::LongTermMemory> open_shared_memory(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / kSharedFolder;
  // A failure here leaves shared memory off rather than stopping startup; the caller gets a null
  // store.
  if (auto created = create_private_folders(folder); !created) {
    std::cerr << kSharedMemoryUnavailable << created.error().to_string() << std::endl;
    return nullptr;
  }
  auto store = rag::open_memory_store(folder / kSharedMemoryFileName);
  if (!store) {
    std::cerr << kSharedMemoryUnavailable << store.error().to_string() << std::endl;
    return nullptr;
  }
  return rag::wrap_memory_store(std::move(store).value());
}

AppResult<std::vector<std::shared_ptr<ProfileRuntime>>> load_profiles(
    AppDb& db, const std::filesystem::path& data_dir, const std::vector<ProfileRow>& rows,
    const std::shared_ptr<rag::LongTermMemory>& shared_memory) {
  std::vector<std::shared_ptr<ProfileRuntime>> runtimes;
  for (const ProfileRow& row : rows) {
    // The shared-memory flag is per profile; an absent value means off.
    auto flag = VELMORAN_TRY(get_app_state_value(db, profile_key(row.id, kSharedMemorySuffix)));
    auto runtime =
        new_profile_runtime(data_dir, row.id, shared_memory, flag.has_value() && is_flag_on(*flag));
    // Any profile whose folder or default files cannot be made fails the whole load.
    VELMORAN_TRY(ensure_profile_layout(*runtime));
    runtimes.push_back(std::move(runtime));
  }
  return runtimes;
}

// The stored id while some row still has it, else `fallback`.
template <class Row>
std::optional<std::string> choose_stored_id(const std::optional<std::string>& stored,
                                            const std::vector<Row>& rows,
                                            std::optional<std::string> fallback) {
  if (stored) {
    for (const Row& row : rows) {
      // Example: stored "b" with rows a and b gives "b"; stored "c", a row since deleted, gives
      // the fallback.
      if (row.id == *stored) return row.id;
    }
  }
  return fallback;
}

}  // namespace

AppResult<std::filesystem::path> app_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the base directory
  // convention says.
  if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) {
    return std::filesystem::path(data_home) / kAppIdentifier;
  }
  // An unset, empty or relative XDG_DATA_HOME lands here; an empty HOME is treated like an unset
  // one.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return AppError::other(std::string(kNoDataFolder));
}

AppResult<std::shared_ptr<AppState>> setup_app_state(const std::filesystem::path& data_dir,
                                                     std::shared_ptr<EventSink> events) {
  // Same as the full overload, with analytics settings from build_analytics_settings.
  return setup_app_state(data_dir, build_analytics_settings(), std::move(events));
}

AppResult<std::shared_ptr<AppState>> setup_app_state(const std::filesystem::path& data_dir,
                                                     AnalyticsSettings analytics_settings,
                                                     std::shared_ptr<EventSink> events) {
  VELMORAN_TRY(create_private_folders(data_dir / kProfilesFolder));
  auto db = std::make_unique<AppDb>(VELMORAN_TRY(open_app_db(data_dir)));
  // Opened before the profiles load because each runtime is given this pointer, possibly null.
  auto shared_memory = open_shared_memory(data_dir);

  const auto profile_rows = VELMORAN_TRY(list_profile_rows(*db));
  auto profiles = VELMORAN_TRY(load_profiles(*db, data_dir, profile_rows, shared_memory));

  const auto stored_profile = VELMORAN_TRY(get_app_state_value(*db, kActiveProfileKey));
  auto active_profile_id = choose_active_profile(stored_profile, profile_rows);

  auto analytics = VELMORAN_TRY(init_analytics(*db, std::move(analytics_settings)));

  const auto server_rows = VELMORAN_TRY(list_server_rows(*db));
  const auto stored_server = VELMORAN_TRY(get_app_state_value(*db, kActiveServerKey));
  // A stale or absent server id falls back to no active server.
  auto active_server_id = choose_stored_id(stored_server, server_rows, std::nullopt);

  return build_app_state(data_dir, std::move(db), std::move(shared_memory), std::move(analytics),
                         std::move(profiles), std::move(active_profile_id),
                         std::move(active_server_id), std::move(events));
}

}  // namespace velmoran::app
