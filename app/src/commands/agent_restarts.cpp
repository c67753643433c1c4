/*
 * Restarts and starts agent connections one profile at a time. restart_profile restarts a
 * profile's registered connections and then starts its default connection.
 * restart_as_active_or_not uses that only for the active profile. restart_agent and
 * restart_all_agents choose the profiles and go through it.
 */
#include "velmoran/app/commands/agent_restarts.h"

#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/commands/files.h"
#include "velmoran/app/state/profile_lookup.h"

namespace velmoran::app {

namespace {

// The active profile gets its default connection back even when it never
// came up; another profile's agents that are not running stay down.
AppResult<void> restart_as_active_or_not(AppState& state,
                                         const std::shared_ptr<ProfileRuntime>& profile,
                                         const std::optional<std::string>& active_id,
                                         const CancellationToken& token) {
  // An optional compared with a string is false when no profile is active, so every profile then
  // takes the second path.
  if (active_id == profile->id) return restart_profile(state, profile, token);
  return restart_profile_connections(state.connections, profile->id, token);
}

}  // namespace

AppResult<void> restart_profile(AppState& state, const std::shared_ptr<ProfileRuntime>& profile,
                                const CancellationToken& token) {
  // A failed restart returns here, before the default connection is started.
  VELMORAN_TRY(restart_profile_connections(state.connections, profile->id, token));
  // Does nothing when the rebuild above found the default connection live.
  return start_default_connection(profile, state.events, state.connections);
}

AppResult<void> restart_agent(AppState& state, const std::optional<std::string>& profile_id,
                              const CancellationToken& token) {
  const auto profile = VELMORAN_TRY(profile_or_active(state, profile_id));
  const auto active_id = VELMORAN_TRY(get_active_profile_id(state));
  return restart_as_active_or_not(state, profile, active_id, token);
}

AppResult<void> restart_all_agents(AppState& state, const CancellationToken& token) {
  const auto active_id = VELMORAN_TRY(get_active_profile_id(state));
  const auto profiles = VELMORAN_TRY(all_profiles(state));
  std::optional<AppError> first_failure;
  // Every profile is tried even after one fails; only the first failure is returned.
  for (const auto& profile : profiles) {
    auto restarted = restart_as_active_or_not(state, profile, active_id, token);
    if (!restarted.has_value() && !first_failure) first_failure = std::move(restarted).error();
  }
  if (first_failure) return std::move(*first_failure);
  return AppResult<void>::ok();
}

AppResult<void> start_agent(AppState& state, const std::string& profile_id) {
  // An explicit id is required; there is no fallback to the active profile.
  const auto profile = VELMORAN_TRY(lookup_profile(state, profile_id));
  return start_default_connection(profile, state.events, state.connections);
}

}  // namespace velmoran::app
