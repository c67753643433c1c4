// Turning a profile id, or the lack of one, into the loaded profile: the
// first step of every command that works on one agent.
//
// Each function takes the profile map's read lock (and the active-profile
// lock) for one lookup or copy and releases it before it returns.
//
// Threading: any thread; never blocks beyond the locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// NotFound for a profile id that no loaded profile has; the id fills "{}".
inline constexpr std::string_view kProfileNotFound = "agent profile '{}' not found";

// The loaded profile `profile_id` (exact text). Errors: NotFound
// kProfileNotFound; Other kPoisonedLock.
AppResult<std::shared_ptr<ProfileRuntime>> lookup_profile(const AppState& state,
                                                          const std::string& profile_id);

// The active profile. Errors: NotFound kNoAgentYet when none is active;
// those of `get_active_profile_id` and `lookup_profile`.
AppResult<std::shared_ptr<ProfileRuntime>> active_profile(const AppState& state);

// A reference to every loaded profile, in no particular order. Errors: Other
// kPoisonedLock.
AppResult<std::vector<std::shared_ptr<ProfileRuntime>>> all_profiles(const AppState& state);

}  // namespace velmoran::app
