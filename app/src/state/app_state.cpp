/*
 * Builds and reads the shared application state. build_app_state turns the list of profile
 * runtimes into a map keyed by profile id and passes every service to the AppState constructor,
 * which supplies a discarding event sink when none is given. The free functions below read or
 * change that state through its read-write locks. They return lock failures through AppResult
 * where the signature allows it, and otherwise yield an empty result.
 */
#include "velmoran/app/state/app_state.h"

#include <utility>

#include "velmoran/app/dto/connection_records.h"

namespace velmoran::app {

// events is never left null: a missing sink is replaced by one that discards, so callers can send
// events without checking.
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
    // The id is copied out before the profile pointer is moved into the map, because the move
    // leaves profile null. When two profiles share an id, the later one in the list wins.
    std::string id = profile->id;
    by_id.insert_or_assign(std::move(id), std::move(profile));
  }
  return std::make_shared<AppState>(std::move(data_dir), std::move(analytics), std::move(db),
                                    std::move(shared_memory), std::move(by_id),
                                    std::move(active_profile_id), std::move(active_server_id),
                                    std::move(events));
}

AppResult<std::optional<std::string>> get_active_profile_id(const AppState& state) {
  // Returns a copy of the optional taken under the read lock; a failed lock comes back as the
  // error.
  auto guard = VELMORAN_TRY(state.active_profile_id.read());
  return *guard;
}

AppResult<void> register_profile(AppState& state, std::shared_ptr<ProfileRuntime> profile) {
  auto profiles = VELMORAN_TRY(state.profiles.write());
  std::string id = profile->id;
  // A profile whose id is already registered is replaced.
  profiles->insert_or_assign(std::move(id), std::move(profile));
  return AppResult<void>::ok();
}

// True when the id is the local prefix, then the profile id, then either the end or a '/'. With
// prefix P, "Pwork" and "Pwork/1" match profile "work" but "Pworkshop" does not, so a profile id
// that is a prefix of another never picks up that profile's connections.
bool is_profile_connection_id(std::string_view connection_id, std::string_view profile_id) {
  if (!connection_id.starts_with(kLocalConnectionPrefix)) return false;
  const std::string_view rest = connection_id.substr(kLocalConnectionPrefix.size());
  if (!rest.starts_with(profile_id)) return false;
  const std::string_view tail = rest.substr(profile_id.size());
  return tail.empty() || tail.front() == '/';
}

std::vector<std::shared_ptr<AgentConnection>> profile_connections(
    const RwLock<ConnectionRegistry>& registry, std::string_view profile_id) {
  std::vector<std::shared_ptr<AgentConnection>> out;
  // A failed lock yields an empty list rather than an error. The shared pointers are copied out so
  // the caller can keep using them after the lock is released.
  auto connections = registry.read();
  if (!connections.has_value()) return out;
  for (const auto& [id, connection] : **connections) {
    if (is_profile_connection_id(id, profile_id)) out.push_back(connection);
  }
  return out;
}

void flush_analytics(AppState& state) {
  // Only shuts the analytics client down; nothing here resets or recreates it.
  state.analytics->client->shutdown();
}

}  // namespace velmoran::app
