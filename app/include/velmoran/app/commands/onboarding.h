// The first-run setup state of each agent: the step the user last reached
// ("profile.{id}.onboarding.step") and whether the agent completed it
// ("profile.{id}.onboarding.completed_at", Unix seconds; the row's presence
// alone counts). All four commands act on the active profile; two report
// usage events that say whether this was the first agent ever set up.
//
// Errors: the app database's `AppError`; Other kPoisonedLock for a broken
// state lock; NotFound kNoAgentYet where a command needs an active profile.
// The statements of one command are separate: what an earlier step wrote
// stays when a later one fails.
// Threading: main thread (synchronous commands); blocks on SQLite.
#pragma once

#include <string_view>

#include "velmoran/app/dto/app_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

inline constexpr std::string_view kOnboardingStepReachedEvent = "onboarding_step_reached";
inline constexpr std::string_view kOnboardingCompletedEvent = "onboarding_completed";
// A system clock set before 1970.
inline constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";

// Whether the profile's completed_at row exists.
AppResult<bool> profile_onboarded(AppDb& db, std::string_view profile_id);

// `get_onboarding_state`: without an active profile {completed: false,
// step: null}; else whether it completed and the stored step as stored.
AppResult<OnboardingStateDto> get_onboarding_state(AppState& state);

// `set_onboarding_step`: stores `step` for the active profile (nothing without
// one) and reports "onboarding_step_reached" with {"step", "first_agent"}.
AppResult<void> set_onboarding_step(AppState& state, std::string_view step);

// `complete_onboarding`: stores the current time as completed_at, deletes the
// step row and reports "onboarding_completed" with {"first_agent"}.
AppResult<void> complete_onboarding(AppState& state);

// `reset_onboarding`: deletes completed_at, then the step row. Reports nothing.
AppResult<void> reset_onboarding(AppState& state);

}  // namespace velmoran::app
