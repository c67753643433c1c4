#include "velmoran/app/commands/profile_start.h"

#include <iostream>
#include <utility>

#include "velmoran/app/connection/embedded_start.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

std::string default_connection_id(std::string_view profile_id) {
  return "local:" + std::string(profile_id);
}

AppResult<void> start_default_connection(AppState& state,
                                         const std::shared_ptr<ProfileRuntime>& profile) {
  return start_embedded_connection(default_connection_id(profile->id),
                                   profile->dir / kWorkspaceFolder, profile, state.events,
                                   state.connections, std::nullopt);
}

BlockingTask<void> spawn_profile_start(std::shared_ptr<AppState> state,
                                       std::shared_ptr<ProfileRuntime> profile) {
  return spawn_blocking([state = std::move(state), profile = std::move(profile)] {
    auto started = start_default_connection(*state, profile);
    if (!started.has_value()) {
      std::cerr << fill_placeholders(kEmbeddedConnectionUnavailable,
                                     {profile->id, started.error().message()})
                << std::endl;
    }
  });
}

AppResult<void> spawn_active_profile_start(const std::shared_ptr<AppState>& state) {
  const std::optional<std::string> active = VELMORAN_TRY(get_active_profile_id(*state));
  if (!active) return AppResult<void>::ok();
  auto profile = lookup_profile(*state, *active);
  if (!profile.has_value()) return AppResult<void>::ok();
  (void)spawn_profile_start(state, std::move(profile).value());
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
