// The usage report that a session created in this run has received its first
// prompt ("session_started"), with the kind of provider and the model it runs
// on, completed from the connection's model catalogue.
//
// Threading: `report_session_started` may be called from any thread and
// returns at once; the report runs on the blocking pool, beside the turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/base/json.h"

namespace velmoran::app {

inline constexpr std::string_view kSessionStartedEvent = "session_started";

// The provider and model a pending session runs on, from what it was created
// with and the catalogue: a missing provider is the first (in name order)
// that lists the model, else the catalogue's default; a missing model is the
// provider's default model. A provider the catalogue does not list gives no
// default model. Pure.
PendingSession resolve_session_start(const PendingSession& entry, const ModelsDto& catalogue);

// The properties of "session_started": {"provider": its usage label or null,
// "model": the model, "custom" for a custom provider, or null}. Pure.
json::Json session_started_properties(const PendingSession& resolved);

// Starts the report on the blocking pool and returns without waiting: reads
// the connection's catalogue, resolves the entry and captures
// "session_started" (`analytics_capture`, which drops it when collection is
// off by then). `state` and `connection` are held until the report ends.
// Never fails.
void report_session_started(std::shared_ptr<AppState> state,
                            std::shared_ptr<AgentConnection> connection, PendingSession entry);

}  // namespace velmoran::app
