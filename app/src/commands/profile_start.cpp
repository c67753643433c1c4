/*
 * Starts a profile's default agent connection on a blocking worker so callers don't wait for it. A
 * failed start is printed to standard error and never returned.
 */
#include "velmoran/app/commands/profile_start.h"

#include <iostream>
#include <utility>

#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

BlockingTask<void> spawn_profile_start(std::shared_ptr<AppState> state,
                                       std::shared_ptr<ProfileRuntime> profile) {
  return spawn_blocking([state = std::move(state), profile = std::move(profile)] {
    // Both shared pointers are captured, so the state and the profile stay alive for the whole
    // start.
    auto started = start_default_connection(profile, state->events, state->connections);
    if (!started.has_value()) {
      std::cerr << fill_placeholders(kEmbeddedConnectionUnavailable,
                                     {profile->id, started.error().message()})
                << std::endl;
    }
  });
}

AppResult<void> spawn_active_profile_start(const std::shared_ptr<AppState>& state) {
  const std::optional<std::string> active = VELMORAN_TRY(get_active_profile_id(*state));
  // Having no active profile, or one that can't be looked up, is not an error; nothing is started.
  if (!active) return AppResult<void>::ok();
  auto profile = lookup_profile(*state, *active);
  if (!profile.has_value()) return AppResult<void>::ok();
  (void)spawn_profile_start(state, std::move(profile).value());
  // Success only means the start was launched. The returned task is not kept or awaited, and its
  // outcome reaches only standard error.
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
