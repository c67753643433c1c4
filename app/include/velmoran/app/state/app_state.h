// `AppState`: everything the back end keeps for the life of the process,
// built once by the setup step (setup.h) and shared with every command
// handler, watcher and report.
//
// Its maps and ids change while the application runs, each behind its own
// lock; the accessors take one lock at a time, copy what they need (an id, a
// shared handle) and release it before they return. A lock whose holder
// failed while holding it answers `AppError` other kPoisonedLock.
//
// Threading: shared (`shared_ptr`) by the shell, every command and every
// background task; every member is safe to use from any thread through its
// lock (`analytics` has its own rules, analytics.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/app/state/event_sink.h"
#include "velmoran/app/state/profile_runtime.h"

namespace velmoran::rag {
class LongTermMemory;
}

namespace velmoran::app {

// A live agent connection (connection/agent_connection.h).
class AgentConnection;

// Live connections by connection id ("local:<profile>", "local:<profile>/
// <project>", "remote:<server>"). Values are shared: a caller that looked one
// up keeps using it after it was removed. Looked up and changed through
// `get_connection` and `register_connection` (connection/agent_connection.h).
using ConnectionRegistry = std::unordered_map<std::string, std::shared_ptr<AgentConnection>>;
// Loaded profiles by profile id.
using ProfileMap = std::unordered_map<std::string, std::shared_ptr<ProfileRuntime>>;

// The message of a command that acts on the active profile when none exists.
inline constexpr std::string_view kNoAgentYet = "there's no agent yet";

// Always made by `build_app_state` (a shared handle), so a command holding a
// reference can hand a further one to a task that outlives it.
struct AppState : std::enable_shared_from_this<AppState> {
  AppState(std::filesystem::path data_folder, std::unique_ptr<Analytics> usage,
           std::unique_ptr<AppDb> database, std::shared_ptr<rag::LongTermMemory> shared_store,
           ProfileMap profile_map, std::optional<std::string> active_profile,
           std::optional<std::string> active_server,
           std::shared_ptr<EventSink> event_sink = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The application data folder; never changes.
  const std::filesystem::path data_dir;
  // The usage-analytics record; never null.
  const std::unique_ptr<Analytics> analytics;
  // The only connection to "app.db"; never null.
  const std::unique_ptr<AppDb> db;
  RwLock<ConnectionRegistry> connections;
  // The store all agents share; null when it could not be opened. Never changes.
  const std::shared_ptr<rag::LongTermMemory> shared_memory;
  RwLock<ProfileMap> profiles;
  // None only while no profile exists.
  RwLock<std::optional<std::string>> active_profile_id;
  // None while the local agent is selected.
  RwLock<std::optional<std::string>> active_server_id;
  // Where events to the page go: the window's shell at run time, a
  // `DiscardingEventSink` when none was given. Never null; never changes.
  const std::shared_ptr<EventSink> events;
};

// Builds the state with an empty connection registry and the profile map
// filled from `profiles` (each under its own id; a later runtime with an id
// already seen replaces the earlier one); events go to `events`, or nowhere
// when it is null. Never fails.
std::shared_ptr<AppState> build_app_state(std::filesystem::path data_dir, std::unique_ptr<AppDb> db,
                                          std::shared_ptr<rag::LongTermMemory> shared_memory,
                                          std::unique_ptr<Analytics> analytics,
                                          std::vector<std::shared_ptr<ProfileRuntime>> profiles,
                                          std::optional<std::string> active_profile_id,
                                          std::optional<std::string> active_server_id,
                                          std::shared_ptr<EventSink> events = nullptr);

// An owned copy of the active profile id. Errors: Other kPoisonedLock.
AppResult<std::optional<std::string>> get_active_profile_id(const AppState& state);

// Puts `profile` into the profile map under its id (replacing one with the
// same id). Errors: Other kPoisonedLock.
AppResult<void> register_profile(AppState& state, std::shared_ptr<ProfileRuntime> profile);

// Whether `connection_id` names a connection of the profile `profile_id`:
// exactly "local:<id>" (its default connection) or "local:<id>/..." (one of
// its projects). So "local:ab" is not one of profile "a"'s.
bool is_profile_connection_id(std::string_view connection_id, std::string_view profile_id);

// References to the live connections of the profile `profile_id`, in no
// particular order; the registry's read lock is held only while they are
// collected. A broken registry lock yields none. Never fails.
std::vector<std::shared_ptr<AgentConnection>> profile_connections(
    const RwLock<ConnectionRegistry>& registry, std::string_view profile_id);

// Shuts the usage-analytics client down: delivers what is still queued,
// bounded by its flush deadline (3000 ms), and waits for its delivery thread
// to end. The exit handler calls it on the main thread; later calls only wait
// for the thread to have ended. Blocks; never fails.
void flush_analytics(AppState& state);

}  // namespace velmoran::app
