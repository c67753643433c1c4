// The setup step's data part: everything the application keeps for the life
// of the process, prepared once at start-up and published as `AppState`.
//
// The shell's setup callback calls `setup_app_state` with the application
// data folder (`app_data_dir`), after registering its events and before the
// window's page can call any command. In order:
//  1. the folder "profiles" in the data folder, with every missing parent
//     (which creates the data folder itself at first start);
//  2. the app database "app.db", opened and migrated (app_db.h);
//  3. the shared memory store "shared/memory.db" (optional: when it cannot be
//     opened, one line "shared memory unavailable: <error>" goes to standard
//     error and the application runs without it);
//  4. the profile rows, oldest first, each with its runtime: its shared-memory
//     flag read from "profile.<id>.shared_memory" (on only for exactly "1")
//     and its folder layout made sure of;
//  5. the active profile: "profiles.active" when a profile has exactly that
//     id, else the oldest profile, else none (the stored value is not
//     rewritten);
//  6. the usage-analytics client (install id, switch);
//  7. the active server: "servers.active" when a server has exactly that id,
//     else none (not rewritten).
// Every step but 3 is fatal: setup ends with its error and releases what was
// built so far.
//
// The background tasks that follow setup (the lifecycle report, the start of
// the active profile's agent, the idle watcher) belong to their own modules;
// each starts from the returned state.
//
// Threading: call once, on the main thread. Blocks on the file system and the
// database.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "velmoran/app/analytics/client.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// The application's identifier: the name of its data folder.
inline constexpr std::string_view kAppIdentifier = "dev.velmoran.studio";
// The shared memory store, under the data folder.
inline constexpr std::string_view kSharedFolder = "shared";
inline constexpr std::string_view kSharedMemoryFileName = "memory.db";
// The standard-error line of a shared memory store that could not be opened;
// the error's display text follows.
inline constexpr std::string_view kSharedMemoryUnavailable = "shared memory unavailable: ";
// `app_data_dir` without a home folder to fall back on.
inline constexpr std::string_view kNoDataFolder =
    "can't find the application data folder: neither XDG_DATA_HOME nor HOME is set";

// The application data folder: $XDG_DATA_HOME/dev.velmoran.studio when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/
// dev.velmoran.studio. Errors: Other kNoDataFolder. Reads the environment.
AppResult<std::filesystem::path> app_data_dir();

// Runs the steps above with this build's usage-analytics settings.
// Errors: the `AppError` of the first fatal step that failed (I/O errors
// through `app_error_from_io`, database errors through `app_error_from_db`).
// Events go to `events` (the window's shell), or nowhere when it is null.
AppResult<std::shared_ptr<AppState>> setup_app_state(const std::filesystem::path& data_dir,
                                                     std::shared_ptr<EventSink> events = nullptr);

// The same with explicit usage-analytics settings (tests point them at a
// loopback server).
AppResult<std::shared_ptr<AppState>> setup_app_state(const std::filesystem::path& data_dir,
                                                     AnalyticsSettings analytics_settings,
                                                     std::shared_ptr<EventSink> events = nullptr);

}  // namespace velmoran::app
