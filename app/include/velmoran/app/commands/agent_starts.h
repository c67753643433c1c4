// Bringing up the embedded agent of a profile (its default connection,
// "local:" + profile id, working in the profile's "workspace" folder) or of
// one of its projects ("local:" + profile id + "/" + project id, working in
// the project's folder).
//
// Both start nothing when the connection is live already, and two starts of
// one id never build twice: the second waits for the first, then finds it
// registered (the embedded start's per-connection lock). A successful start
// registers the connection and emits "embedded:ready".
//
// Threading: any thread but the main one; blocks for the whole start (the
// engine build starts the agent's MCP servers).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// NotFound for a project whose folder is gone or is no folder; the project's
// name and its stored path fill "{}".
inline constexpr std::string_view kProjectFolderMissing =
    "the folder of project '{}' is missing: {}";

// "local:" + the profile's id.
std::string default_connection_id(const ProfileRuntime& profile);

// Starts the profile's default agent unless it is live. Errors: those of
// `start_embedded_connection` (the settings file's, the engine's, the ACP
// link's; Other kPoisonedLock).
AppResult<void> start_default_connection(const std::shared_ptr<ProfileRuntime>& profile,
                                         const std::shared_ptr<EventSink>& events,
                                         RwLock<ConnectionRegistry>& registry);

// Starts the agent of `project` (a project of `profile`) unless it is live,
// and answers its connection id. The project's own allow_shell, when set,
// replaces the agent's for this connection. Errors: NotFound
// kProjectFolderMissing, checked first, so it fails even while the project's
// connection is still registered; those of `start_embedded_connection`.
AppResult<std::string> start_project_connection(const std::shared_ptr<ProfileRuntime>& profile,
                                                const std::shared_ptr<EventSink>& events,
                                                RwLock<ConnectionRegistry>& registry,
                                                const ProjectRecord& project);

// Rebuilds each live connection of the profile `profile_id` from its
// settings file, one after the other, stopping at the first failure (the
// connections after it keep their old engine). Connections that are not
// running stay so. Errors: `app_error_from_engine` of the failing restart.
// Blocks for every rebuild.
AppResult<void> restart_profile_connections(const RwLock<ConnectionRegistry>& registry,
                                            std::string_view profile_id,
                                            const CancellationToken& token);

}  // namespace velmoran::app
