// What `run` needs of the application's data side: the data folder, the
// setup step's state, the usage flush at exit and the commands that exist so
// far. One seam, so the start-up code does not depend on how the state is
// built.
//
// Threading: main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/app/state/event_sink.h"
#include "velmoran/base/result.h"

namespace velmoran::app {

// The application identifier: the data folder's name, the single-instance
// bus name's stem.
std::string application_identifier();

// The application data folder. Errors: the reason as text.
Result<std::filesystem::path, std::string> application_data_folder();

// The setup step's data part: folders, app database, profiles, usage client.
// Errors: the error's display text.
// Events go to `events`.
Result<std::shared_ptr<AppState>, std::string> set_up_state(const std::filesystem::path& data_dir,
                                                            std::shared_ptr<EventSink> events);

// Starts, without waiting for them, the work that follows a successful setup:
// the lifecycle usage report, the start of the active profile's default agent
// and the idle watcher.
void start_background_tasks(const std::shared_ptr<AppState>& state);

// Delivers the usage events still queued (bounded by the client's deadline)
// and stops the client. Blocks.
void flush_usage_events(AppState& state);

// Registers the body of every command built so far; the others answer that
// they are not available yet (dispatcher.h).
void register_commands(Dispatcher& dispatcher);

// The usage switch, the view report and feedback.
void register_usage_commands(Dispatcher& dispatcher);
// The Files view and the identity file.
void register_file_commands(Dispatcher& dispatcher);
// Onboarding state and notification settings.
void register_preference_commands(Dispatcher& dispatcher);
// Profiles and projects: listing, creating, editing, selecting, deleting and
// opening them.
void register_profile_commands(Dispatcher& dispatcher);
// The fixed catalogues (known providers, profile templates) and the live
// connection list.
void register_catalogue_commands(Dispatcher& dispatcher);
// The per-connection commands answered by the resolved connection itself.
void register_connection_commands(Dispatcher& dispatcher);
// The remote servers: the list, dialing, dropping and selecting them.
void register_server_commands(Dispatcher& dispatcher);
// An agent's skills, sub-agents and MCP servers, and agent restarts.
void register_agent_settings_commands(Dispatcher& dispatcher);
// An agent's engine settings file and the providers all agents share.
void register_settings_commands(Dispatcher& dispatcher);
// Shared memory: the per-profile switch and the store's statistics.
void register_memory_commands(Dispatcher& dispatcher);
// Chat sessions: listing, opening, settings, prompt turns and deleting.
void register_session_commands(Dispatcher& dispatcher);

}  // namespace velmoran::app
