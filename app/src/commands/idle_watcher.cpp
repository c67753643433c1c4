/*
 * Stops project connections that have been idle for at least kProjectIdleLimit. A detached thread
 * wakes every kIdleCheckPeriod and takes a snapshot of the registry's project-form connections.
 * For each one that is idle long enough, it unregisters the connection, emits a project-stopped
 * event and drops every reference it holds.
 */
#include "velmoran/app/commands/idle_watcher.h"

#include <thread>
#include <utility>

#include "velmoran/app/commands/connections.h"
#include "velmoran/app/dto/events.h"

namespace velmoran::app {

namespace {

std::vector<std::shared_ptr<AgentConnection>> live_project_connections(
    const RwLock<ConnectionRegistry>& registry) {
  std::vector<std::shared_ptr<AgentConnection>> found;
  auto connections = registry.read();
  // If the read lock can't be taken, no candidates are returned and this round stops nothing.
  if (!connections.has_value()) return found;
  for (const auto& [id, connection] : **connections) {
    if (classify_connection_id(id) == ConnectionIdForm::Project) found.push_back(connection);
  }
  return found;
}

bool idle_long_enough(AgentConnection& connection, ActivityInstant now) {
  const std::optional<ActivityInstant> last = connection.is_busy();
  // An empty result means the connection is working, so it never counts as idle. A last-activity
  // time later than now is also treated as not idle.
  if (!last || *last > now) return false;
  // The difference is truncated to whole seconds, so an idle time half a second short of the limit
  // does not qualify.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kProjectIdleLimit;
}

}  // namespace

std::vector<std::string> stop_idle_project_connections(RwLock<ConnectionRegistry>& registry,
                                                       EventSink& events, ActivityInstant now) {
  std::vector<std::string> stopped;
  // The scan works on a copy whose read guard was released when live_project_connections returned,
  // so unregister_connection can take the registry's write lock here.
  for (auto& candidate : live_project_connections(registry)) {
    if (!idle_long_enough(*candidate, now)) continue;
    std::string id = candidate->id();
    // Our own reference goes last, outside the registry's lock: the
    // connection's teardown joins its threads.
    std::shared_ptr<AgentConnection> removed = unregister_connection(registry, id);
    events.emit_event(ProjectStoppedPayload{id});
    removed.reset();
    candidate.reset();
    stopped.push_back(std::move(id));
  }
  return stopped;
}

void spawn_idle_watcher(const std::shared_ptr<AppState>& state) {
  std::thread([weak = std::weak_ptr<AppState>(state)] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        // Only a weak reference is captured, so the app state can still be destroyed; the thread
        // ends at its first check after that. The strong reference is dropped before sleeping, so
        // the state is never kept alive during the wait.
        const std::shared_ptr<AppState> held = weak.lock();
        if (!held) return;
        stop_idle_project_connections(held->connections, *held->events,
                                      std::chrono::steady_clock::now());
      }
      // Each deadline is advanced from the previous one rather than from now, which keeps the
      // schedule fixed. After a sweep that overruns, sleep_until returns at once.
      next += kIdleCheckPeriod;
      std::this_thread::sleep_until(next);
    }
  }).detach();
}

}  // namespace velmoran::app
