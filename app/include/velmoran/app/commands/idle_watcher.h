// The idle watcher: releases the agents of projects nobody has used for a
// while. Each open project holds an engine with its providers, tools and MCP
// server processes; once a minute every live project connection that is not
// busy and was last active kProjectIdleLimit or more ago is unregistered and
// announced with "project:stopped". A later command naming the project starts
// it afresh. Profile connections ("local:<id>") and remote ones are never
// stopped here.
//
// Both measures use the monotonic clock, which stands still while the
// machine sleeps, so a laptop closed overnight does not stop every project.
//
// Threading: `stop_idle_project_connections` runs on any thread and blocks
// on each connection's busy check; the watcher runs on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

inline constexpr std::chrono::seconds kProjectIdleLimit{900};
inline constexpr std::chrono::seconds kIdleCheckPeriod{60};

// One check at `now`: every live project connection that answers a last
// activity at least kProjectIdleLimit (in whole seconds) before `now` is
// unregistered, then announced; a busy one, or one whose activity lies after
// `now`, stays. Answers the stopped ids in the order they were found. The
// registry's lock is never held while a connection is asked or an event
// emitted; a broken lock stops nothing that tick.
std::vector<std::string> stop_idle_project_connections(RwLock<ConnectionRegistry>& registry,
                                                       EventSink& events, ActivityInstant now);

// Starts the watcher: a first check at once, then one every
// kIdleCheckPeriod (missed checks run back to back). It holds the state only
// during a check and ends at the first check after the state is gone.
// Returns at once.
void spawn_idle_watcher(const std::shared_ptr<AppState>& state);

}  // namespace velmoran::app
