/*
 * Implements the data side that run uses. It turns setup errors into text, starts the work that
 * follows a successful setup, and registers every command group. If any command that cannot fail
 * was left without a body, registration stops the program at start.
 */
#include "app_data.h"

#include <cstdio>
#include <cstdlib>

#include "velmoran/app/analytics/commands.h"
#include "velmoran/app/commands/idle_watcher.h"
#include "velmoran/app/commands/lifecycle_report.h"
#include "velmoran/app/commands/profile_start.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/setup.h"

namespace velmoran::app {

std::string application_identifier() {
  return std::string(kAppIdentifier);
}

// The error is converted to its display text, so the caller only prints it.
Result<std::filesystem::path, std::string> application_data_folder() {
  auto folder = app_data_dir();
  if (!folder.has_value()) return folder.error().to_string();
  return std::move(folder).value();
}

Result<std::shared_ptr<AppState>, std::string> set_up_state(const std::filesystem::path& data_dir,
                                                            std::shared_ptr<EventSink> events) {
  auto state = setup_app_state(data_dir, std::move(events));
  if (!state.has_value()) return state.error().to_string();
  return std::move(state).value();
}

namespace {

// The active profile's default agent, started in the background; a broken
// state lock at this point means there is nothing sound to start.
void start_active_profile(const std::shared_ptr<AppState>& state) {
  // A failed start is only printed to stderr, and the rest of the background start-up still goes
  // ahead.
  if (auto started = spawn_active_profile_start(state); !started.has_value()) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
  }
}

}  // namespace

// The lifecycle report's result is discarded. The active profile then starts, and the idle watcher
// is spawned last.
void start_background_tasks(const std::shared_ptr<AppState>& state) {
  (void)spawn_lifecycle_report(state);
  start_active_profile(state);
  spawn_idle_watcher(state);
}

void flush_usage_events(AppState& state) {
  flush_analytics(state);
}

void register_commands(Dispatcher& dispatcher) {
  register_usage_commands(dispatcher);
  register_catalogue_commands(dispatcher);
  register_preference_commands(dispatcher);
  register_profile_commands(dispatcher);
  register_file_commands(dispatcher);
  register_connection_commands(dispatcher);
  register_server_commands(dispatcher);
  register_agent_settings_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_memory_commands(dispatcher);
  register_session_commands(dispatcher);
  // A command that cannot fail has no error to answer with in place of a body.
  for (const std::string_view name : dispatcher.missing_infallible_bodies()) {
    std::fprintf(stderr, "the command %.*s cannot fail but has no body\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

}  // namespace velmoran::app
