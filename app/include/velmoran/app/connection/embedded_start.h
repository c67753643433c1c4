// Starting an embedded connection: the engine of a profile (its default
// connection, working in the profile's "workspace") or of one of its
// projects, built, joined to the application's ACP client, registered and
// announced to the page with "embedded:ready".
//
// Concurrent starts of one connection id run one after the other (the
// profile's start lock of that id): the later one finds the connection
// registered and does nothing, so one id never gets two engines nor two
// "embedded:ready" events. A start that fails leaves nothing registered and
// emits nothing.
//
// Threading: any thread; blocks for the whole start (the engine build
// starts MCP servers).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/connection/engine_handle.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/app/state/profile_runtime.h"

namespace velmoran::app {

inline constexpr std::string_view kHistoryFolder = "history";
// The profile id and the error's message.
inline constexpr std::string_view kHistoryWatcherUnavailable =
    "history watcher unavailable for profile '{}': {}";

// The project a connection is started for.
struct ProjectStart {
  std::string id;
  // The project's own allow_shell; none keeps the profile's setting.
  std::optional<bool> allow_shell;
};

// Starts (or finds running) the connection `connection_id` working in
// `work_dir` for `profile` and, when given, its `project`, and registers it
// in `registry`. Success means the connection is registered. Errors:
// `AppError` other kPoisonedLock; `app_error_from_engine` of the connect's
// failure (the settings file's, the engine builder's, the ACP client's).
AppResult<void> start_embedded_connection(std::string connection_id, std::filesystem::path work_dir,
                                          const std::shared_ptr<ProfileRuntime>& profile,
                                          const std::shared_ptr<EventSink>& events,
                                          RwLock<ConnectionRegistry>& registry,
                                          const std::optional<ProjectStart>& project);

}  // namespace velmoran::app
