// The bodies of the onboarding and notification-settings commands.
#include "app_data.h"
#include "velmoran/app/commands/notifications.h"
#include "velmoran/app/commands/onboarding.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// Notification settings are read and written straight through the app database. The onboarding
// functions take the whole state instead.
void register_preference_commands(Dispatcher& dispatcher) {
  dispatcher.handle<GetNotificationSettings>(
      [](AppState& state, NoArgs) { return get_notification_settings(*state.db); });
  dispatcher.handle<SaveNotificationSettings>(
      [](AppState& state, SaveNotificationSettings::Args args) {
        // The settings are passed on as given, and the answer is empty or the save's error.
        return nothing_or_error(save_notification_settings(*state.db, args.settings));
      });
  dispatcher.handle<GetOnboardingState>(
      [](AppState& state, NoArgs) { return get_onboarding_state(state); });
  dispatcher.handle<SetOnboardingStep>([](AppState& state, SetOnboardingStep::Args args) {
    return nothing_or_error(set_onboarding_step(state, args.step));
  });
  dispatcher.handle<CompleteOnboarding>(
      [](AppState& state, NoArgs) { return nothing_or_error(complete_onboarding(state)); });
  dispatcher.handle<ResetOnboarding>(
      [](AppState& state, NoArgs) { return nothing_or_error(reset_onboarding(state)); });
}

}  // namespace velmoran::app
