#include "velmoran/app/state/app_state.h"

#include <utility>

namespace velmoran::app {

AppState::AppState(std::filesystem::path data_folder, std::unique_ptr<Analytics> usage,
                   std::unique_ptr<AppDb> database,
                   std::shared_ptr<rag::LongTermMemory> shared_store, ProfileMap profile_map,
                   std::optional<std::string> active_profile,
                   std::optional<std::string> active_server, std::shared_ptr<EventSink> event_sink)
    : data_dir(std::move(data_folder)),
      analytics(std::move(usage)),
      db(std::move(database)),
      shared_memory(std::move(shared_store)),
      profiles(std::move(profile_map)),
      active_profile_id(std::move(active_profile)),
      active_server_id(std::move(active_server)),
      events(event_sink ? std::move(event_sink) : std::make_shared<DiscardingEventSink>()) {}

std::shared_ptr<AppState> build_app_state(std::filesystem::path data_dir, std::unique_ptr<AppDb> db,
                                          std::shared_ptr<rag::LongTermMemory> shared_memory,
                                          std::unique_ptr<Analytics> analytics,
                                          std::vector<std::shared_ptr<ProfileRuntime>> profiles,
                                          std::optional<std::string> active_profile_id,
                                          std::optional<std::string> active_server_id,
                                          std::shared_ptr<EventSink> events) {
  ProfileMap by_id;
  for (auto& profile : profiles) {
    std::string id = profile->id;
    by_id.insert_or_assign(std::move(id), std::move(profile));
  }
  return std::make_shared<AppState>(std::move(data_dir), std::move(analytics), std::move(db),
                                    std::move(shared_memory), std::move(by_id),
                                    std::move(active_profile_id), std::move(active_server_id),
                                    std::move(events));
}

AppResult<std::optional<std::string>> get_active_profile_id(const AppState& state) {
  auto guard = VELMORAN_TRY(state.active_profile_id.read());
  return *guard;
}

void flush_analytics(AppState& state) {
  state.analytics->client->shutdown();
}

}  // namespace velmoran::app
