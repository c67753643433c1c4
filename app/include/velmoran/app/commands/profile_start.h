// Starting a profile's default agent connection: "local:<id>", working in the
// profile's "workspace" folder, without a project.
//
// The setup step starts the active profile's default connection once the
// state is published, and `set_active_profile` starts the newly selected
// one; both through `spawn_profile_start`, a detached task whose failure is
// only the kEmbeddedConnectionUnavailable line on standard error. Starting a
// connection that is live already is a no-op (the embedded start's
// per-connection lock makes concurrent starts of one id build it once).
//
// Threading: any thread; `spawn_profile_start` returns at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/base/blocking_pool.h"

namespace velmoran::app {

// The standard-error line of a failed background start: the profile id and
// the error's message fill the two "{}".
inline constexpr std::string_view kEmbeddedConnectionUnavailable =
    "embedded connection unavailable for profile '{}': {}";

// Runs `start_default_connection` (agent_starts.h) on the blocking pool, holding references
// to the state and the runtime until it ends; a failure is written as one
// kEmbeddedConnectionUnavailable line to standard error. Dropping the
// returned handle detaches the task (tests join it). Never blocks.
BlockingTask<void> spawn_profile_start(std::shared_ptr<AppState> state,
                                       std::shared_ptr<ProfileRuntime> profile);

// The setup step's start: `spawn_profile_start` for the active profile, if
// any. Nothing without an active profile. Errors: Other kPoisonedLock (no
// task is started).
AppResult<void> spawn_active_profile_start(const std::shared_ptr<AppState>& state);

}  // namespace velmoran::app
