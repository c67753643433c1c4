// The bodies of the usage commands: thin adapters from the command table to
// the analytics module.
#include "app_data.h"
#include "velmoran/app/analytics/commands.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

void register_usage_commands(Dispatcher& dispatcher) {
  dispatcher.handle<GetAnalyticsEnabled>(
      [](AppState& state, NoArgs) { return get_analytics_enabled(*state.analytics); });
  dispatcher.handle<SetAnalyticsEnabled>([](AppState& state, SetAnalyticsEnabled::Args args) {
    return nothing_or_error(set_analytics_enabled(*state.analytics, *state.db, args.enabled));
  });
  dispatcher.handle<TrackViewOpened>([](AppState& state, TrackViewOpened::Args args) {
    track_view_opened(*state.analytics, args.view);
  });
  dispatcher.handle<SendFeedback>([](AppState& state, SendFeedback::Args args) {
    return nothing_or_error(send_feedback(*state.analytics, args.kind, args.message, args.email));
  });
}

}  // namespace velmoran::app
