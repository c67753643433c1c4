// The folders the Files view and the identity commands work in: a project's
// folder or the active profile's "workspace", and the profile a command
// names (or the active one).
//
// Threading: any thread; each lookup takes one lock at a time. Blocks on the
// app database and the file system.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"

namespace velmoran::app {

// NotFound for a project id no project row has; the id fills "{}".
inline constexpr std::string_view kProjectNotFound = "project '{}' not found";

// The base folder of the Files view as stored: the folder of the project
// `project_id` (of any profile), or without one the active profile's
// "workspace". The artifacts functions resolve it (artifacts.h). Errors:
// NotFound kProjectNotFound, NotFound kNoAgentYet, the app database's error.
AppResult<std::filesystem::path> artifact_folder(AppState& state,
                                                 const std::optional<std::string>& project_id);

// The profile `profile_id` names, or the active one without it. Errors:
// those of `lookup_profile` and `active_profile`.
AppResult<std::shared_ptr<ProfileRuntime>> profile_or_active(
    const AppState& state, const std::optional<std::string>& profile_id);

}  // namespace velmoran::app
