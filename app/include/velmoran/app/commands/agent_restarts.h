// Making saved settings take effect without restarting the application, and
// bringing an agent up on request: the page's `restart_agent`,
// `restart_all_agents` and `start_agent`.
//
// Only a profile's embedded connections ("local:<id>" and "local:<id>/...")
// are rebuilt; a remote server's agent never reads the local settings file,
// so remote connections are left alone whatever is selected. A rebuild reads
// the settings file as stored now; a connection whose new engine cannot be
// built keeps its old one. A restart does not wait for turns in flight: their
// engine is stopped, and each such turn ends with an error to its caller.
//
// Threading: any thread but the main one. The profile map, the active id and
// the registry are read under their locks only long enough to copy handles
// out; nothing is held while a connection is rebuilt. Profiles, and the
// connections of one profile, are handled one after the other. Every function
// blocks for every rebuild and start it makes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/base/cancellation.h"

namespace velmoran::app {

// Rebuilds the profile's live connections, then starts its default
// connection if it is not live (it may never have come up). Errors: the
// first failed rebuild (the default connection then is not started); those
// of `start_default_connection`.
AppResult<void> restart_profile(AppState& state, const std::shared_ptr<ProfileRuntime>& profile,
                                const CancellationToken& token);

// The profile `profile_id` names, or the active one without it: the active
// profile is restarted with `restart_profile`; any other only has its live
// connections rebuilt (one that is not running reads the settings when it
// starts). Errors: NotFound kProfileNotFound; NotFound kNoAgentYet; Other
// kPoisonedLock; the restart's.
AppResult<void> restart_agent(AppState& state, const std::optional<std::string>& profile_id,
                              const CancellationToken& token);

// Every loaded profile as `restart_agent` treats it. Every profile is tried,
// whatever failed before; the first failure is the result. Errors: Other
// kPoisonedLock (before anything is restarted); the first restart's.
AppResult<void> restart_all_agents(AppState& state, const CancellationToken& token);

// Starts the default connection of the profile `profile_id`, active or not,
// unless it is live. Errors: NotFound kProfileNotFound; Other kPoisonedLock;
// those of `start_default_connection`.
AppResult<void> start_agent(AppState& state, const std::string& profile_id);

}  // namespace velmoran::app
