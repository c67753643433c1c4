/*
 * Tracks each profile's onboarding progress in the app-state table, using keys built with
 * profile_key from the profile id. One key holds the current step and another holds the Unix time
 * onboarding was completed. A profile counts as onboarded exactly when its completed-at key
 * exists. Reaching a step and completing onboarding are reported to analytics with first_agent,
 * which tells whether no other loaded profile had finished onboarding.
 */
#include "velmoran/app/commands/onboarding.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "velmoran/app/analytics/analytics.h"

namespace velmoran::app {

namespace {

AppResult<std::vector<std::string>> loaded_profile_ids(AppState& state) {
  // The ids are copied out so the profiles read lock is released before the database is queried
  // for each one.
  auto profiles = VELMORAN_TRY(state.profiles.read());
  std::vector<std::string> ids;
  ids.reserve(profiles->size());
  for (const auto& [id, runtime] : *profiles)
    ids.push_back(id);
  return ids;
}

// True when no loaded profile other than `active` has completed onboarding.
AppResult<bool> is_first_agent(AppState& state, const std::optional<std::string>& active) {
  const std::vector<std::string> ids = VELMORAN_TRY(loaded_profile_ids(state));
  for (const std::string& id : ids) {
    // The active profile is skipped, so its own completion, stored just before by
    // complete_onboarding, does not make it look like a later agent.
    if (active.has_value() && id == *active) continue;
    // The loop stops at the first onboarded profile; a database error ends the check and is
    // returned.
    if (VELMORAN_TRY(profile_onboarded(*state.db, id))) return false;
  }
  return true;
}

AppResult<std::string> require_active_profile(AppState& state) {
  std::optional<std::string> active = VELMORAN_TRY(get_active_profile_id(state));
  // Completing or resetting needs an active profile and fails as not found without one, unlike the
  // read path.
  if (!active.has_value()) return AppError::not_found(std::string(kNoAgentYet));
  return std::move(*active);
}

AppResult<std::int64_t> unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch is refused rather than stored as a negative time.
  if (since_epoch.count() < 0) return AppError::other(std::string(kClockBeforeEpoch));
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

AppResult<bool> profile_onboarded(AppDb& db, std::string_view profile_id) {
  const auto stored =
      VELMORAN_TRY(get_app_state_value(db, profile_key(profile_id, kOnboardingCompletedAtSuffix)));
  // Only presence matters; the stored timestamp is never parsed.
  return stored.has_value();
}

AppResult<OnboardingStateDto> get_onboarding_state(AppState& state) {
  const std::optional<std::string> active = VELMORAN_TRY(get_active_profile_id(state));
  OnboardingStateDto onboarding;
  // With no active profile, the default-constructed DTO is returned.
  if (!active.has_value()) return onboarding;
  onboarding.completed = VELMORAN_TRY(profile_onboarded(*state.db, *active));
  onboarding.step =
      VELMORAN_TRY(get_app_state_value(*state.db, profile_key(*active, kOnboardingStepSuffix)));
  return onboarding;
}

AppResult<void> set_onboarding_step(AppState& state, std::string_view step) {
  const std::optional<std::string> active = VELMORAN_TRY(get_active_profile_id(state));
  // With no active profile the step is not stored, but the analytics event is still captured, and
  // every loaded profile is then checked for first_agent.
  if (active.has_value()) {
    VELMORAN_TRY(set_app_state_value(*state.db, profile_key(*active, kOnboardingStepSuffix), step));
  }
  const bool first_agent = VELMORAN_TRY(is_first_agent(state, active));
  analytics_capture(*state.analytics, kOnboardingStepReachedEvent,
                    json::Json{{"step", std::string(step)}, {"first_agent", first_agent}});
  return AppResult<void>::ok();
}

AppResult<void> complete_onboarding(AppState& state) {
  const std::string active = VELMORAN_TRY(require_active_profile(state));
  const std::int64_t now = VELMORAN_TRY(unix_seconds_now());
  // The completion time is written before the step is cleared. If a later step fails, the call
  // returns an error even though the profile already counts as onboarded.
  VELMORAN_TRY(set_app_state_value(*state.db, profile_key(active, kOnboardingCompletedAtSuffix),
                                   std::to_string(now)));
  VELMORAN_TRY(clear_app_state_key(*state.db, profile_key(active, kOnboardingStepSuffix)));
  const bool first_agent = VELMORAN_TRY(is_first_agent(state, active));
  analytics_capture(*state.analytics, kOnboardingCompletedEvent,
                    json::Json{{"first_agent", first_agent}});
  return AppResult<void>::ok();
}

AppResult<void> reset_onboarding(AppState& state) {
  const std::string active = VELMORAN_TRY(require_active_profile(state));
  // Clearing both keys makes get_onboarding_state report not completed and no step again.
  VELMORAN_TRY(clear_app_state_key(*state.db, profile_key(active, kOnboardingCompletedAtSuffix)));
  VELMORAN_TRY(clear_app_state_key(*state.db, profile_key(active, kOnboardingStepSuffix)));
  return AppResult<void>::ok();
}

}  // namespace velmoran::app
