#include "app_data.h"

#include "velmoran/app/analytics/commands.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/setup.h"

namespace velmoran::app {

std::string application_identifier() {
  return std::string(kAppIdentifier);
}

Result<std::filesystem::path, std::string> application_data_folder() {
  auto folder = app_data_dir();
  if (!folder.has_value()) return folder.error().to_string();
  return std::move(folder).value();
}

Result<std::shared_ptr<AppState>, std::string> set_up_state(const std::filesystem::path& data_dir) {
  auto state = setup_app_state(data_dir);
  if (!state.has_value()) return state.error().to_string();
  return std::move(state).value();
}

void flush_usage_events(AppState& state) {
  flush_analytics(state);
}

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_analytics_enabled", CommandRuns::Sync,
                 [](AppState& state, shell::CommandCall& call) {
                   call.responder.resolve(get_analytics_enabled(*state.analytics));
                 });
  dispatcher.add("set_analytics_enabled", CommandRuns::Sync,
                 [](AppState& state, shell::CommandCall& call) {
                   const auto enabled = required_argument<bool>(call, "enabled");
                   if (!enabled) return;
                   auto stored = set_analytics_enabled(*state.analytics, *state.db, *enabled);
                   if (!stored.has_value()) {
                     call.responder.reject(app_error_to_json(std::move(stored).error()));
                     return;
                   }
                   call.responder.resolve(nullptr);
                 });
}

}  // namespace velmoran::app
