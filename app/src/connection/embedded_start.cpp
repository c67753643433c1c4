/*
 * Starts an embedded agent connection for a profile once per connection id, then makes sure the
 * profile's history folder is watched and announces the connection as ready. A per-id mutex, kept
 * in the profile's shared start-lock map, serializes concurrent starts of the same id. Whoever
 * enters second finds the connection already registered and returns success. The engine is
 * connected before anything is registered, so a failed connect leaves the registry untouched.
 */
#include "velmoran/app/connection/embedded_start.h"

#include <iostream>
#include <system_error>
#include <utility>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/connection/embedded_connection.h"
#include "velmoran/app/connection/shared_memory_tools.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

// The start lock of `connection_id`, made on its first start.
AppResult<std::shared_ptr<std::mutex>> start_lock_of(ProfileRuntime& profile,
                                                     const std::string& connection_id) {
  // A poisoned map lock makes the whole start fail through the returned error.
  auto locks = VELMORAN_TRY(profile.start_locks.lock());
  auto& slot = (*locks)[connection_id];
  // The mutex is held by a shared pointer, so callers keep it alive after the map guard is
  // released, and later starts of the same id get this same mutex.
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Makes sure the profile's history folder is watched; a failure is written
// to standard error and the start goes on (the next start tries again).
void ensure_history_watched(ProfileRuntime& profile, const std::shared_ptr<EventSink>& events) {
  auto slot = profile.history_watcher.lock();
  // A poisoned slot is skipped quietly, just like a watcher that is already set.
  if (!slot.has_value() || **slot) return;
  auto watcher = HistoryWatcher::start(profile.dir / kHistoryFolder, [events, id = profile.id] {
    events->emit_event(SessionsChangedPayload{id});
  });
  if (!watcher.has_value()) {
    std::cerr << fill_placeholders(kHistoryWatcherUnavailable,
                                   {profile.id, watcher.error().message()})
              << '\n';
    return;
  }
  **slot = std::move(watcher).value();
}

}  // namespace

AppResult<void> start_embedded_connection(std::string connection_id, std::filesystem::path work_dir,
                                          const std::shared_ptr<ProfileRuntime>& profile,
                                          const std::shared_ptr<EventSink>& events,
                                          RwLock<ConnectionRegistry>& registry,
                                          const std::optional<ProjectStart>& project) {
  const std::shared_ptr<std::mutex> start_lock =
      VELMORAN_TRY(start_lock_of(*profile, connection_id));
  std::lock_guard started(*start_lock);
  // Returning success here makes a repeated start a no-op instead of an error.
  if (get_connection(registry, connection_id)) return AppResult<void>::ok();

  EmbeddedStartParams params{events,
                             connection_id,
                             profile->dir / kSettingsFileName,
                             std::move(work_dir),
                             project ? project->allow_shell : std::nullopt,
                             std::make_shared<PendingPermissionMap>(),
                             shared_memory_tools(*profile)};
  auto engine = connect_embedded_engine(params, CancellationToken());
  if (!engine.has_value()) return app_error_from_engine(std::move(engine).error());
  // The connection is registered before the ready event is emitted, so a listener reacting to that
  // event can already look it up.
  register_connection(registry, std::make_shared<EmbeddedConnection>(std::move(params), !project,
                                                                     std::move(engine).value()));
  ensure_history_watched(*profile, events);
  events->emit_event(EmbeddedReadyPayload{
      profile->id, project ? std::optional<std::string>(project->id) : std::nullopt,
      std::move(connection_id)});
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
