/*
 * Looks up profile runtimes in the state's profile map, returning shared pointers so callers keep
 * a runtime alive on their own.
 */
#include "velmoran/app/state/profile_lookup.h"

#include <optional>
#include <utility>

#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

AppResult<std::shared_ptr<ProfileRuntime>> lookup_profile(const AppState& state,
                                                          const std::string& profile_id) {
  auto profiles = VELMORAN_TRY(state.profiles.read());
  const auto found = profiles->find(profile_id);
  // A missing id is a not-found error naming the id, never a null pointer.
  if (found == profiles->end())
    return AppError::not_found(fill_placeholders(kProfileNotFound, {profile_id}));
  return found->second;
}

AppResult<std::shared_ptr<ProfileRuntime>> active_profile(const AppState& state) {
  const std::optional<std::string> active = VELMORAN_TRY(get_active_profile_id(state));
  // No active id at all is its own not-found case, apart from an active id that matches no
  // profile.
  if (!active.has_value()) return AppError::not_found(std::string(kNoAgentYet));
  return lookup_profile(state, *active);
}

AppResult<std::vector<std::shared_ptr<ProfileRuntime>>> all_profiles(const AppState& state) {
  auto profiles = VELMORAN_TRY(state.profiles.read());
  std::vector<std::shared_ptr<ProfileRuntime>> out;
  out.reserve(profiles->size());
  for (const auto& [id, runtime] : *profiles)
    out.push_back(runtime);
  return out;
}

}  // namespace velmoran::app
