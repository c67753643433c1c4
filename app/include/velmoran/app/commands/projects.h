// Projects: folders the user attaches to an agent, each with an agent
// instance of its own confined to the folder, under the connection id
// "local:<profile id>/<project id>".
//
// Rows live in the projects table; a project's folder is stored as the text
// of its canonical path as checked when it was added or relocated, and every
// reader uses that text as stored. A folder may become a project when it is
// an existing directory other than "/", does not overlap the application
// data folder (where agents keep their settings) and is not already a
// project of the same agent; other agents may share it (`alsoUsedBy`).
// Removing a project deletes its row only: its folder and the conversations
// recorded for it are left alone. Commands that change what a running
// project connection was started with stop it first, and refuse while a
// turn runs there.
//
// Errors (AppError): Invalid kChooseProjectFolder, kNotAFolder,
// kWholeDisk, kOverlapsDataFolder, kAlreadyProject, kProjectNeedsName,
// kProjectChatRunning; NotFound kCantOpenFolder, kProjectNotFound,
// kProfileNotFound, kProjectFolderMissing (agent_starts.h); Other for the database and
// broken locks; `open_project` also the embedded start's errors.
//
// Threading: the synchronous commands on the main thread; `open_project`
// and `start_project_connection` on any thread (they block for the engine
// start). Each lock is held for one step; file checks run under none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/dto/profile_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/app/state/profile_lookup.h"

namespace velmoran::app {

inline constexpr std::string_view kChooseProjectFolder = "choose a folder for the project";
// The path as typed (trimmed) and the system's error.
inline constexpr std::string_view kCantOpenFolder = "can't open '{}': {}";
inline constexpr std::string_view kNotAFolder = "'{}' isn't a folder";
inline constexpr std::string_view kWholeDisk = "a project can't be the whole disk";
inline constexpr std::string_view kOverlapsDataFolder =
    "'{}' overlaps the app's own data folder, where agents keep their config";
// The canonical path and the existing project's name.
inline constexpr std::string_view kAlreadyProject = "'{}' is already the agent's project '{}'";
inline constexpr std::string_view kProjectNotFound = "project '{}' not found";
inline constexpr std::string_view kProjectNeedsName = "the project needs a name";
// The project's name.
inline constexpr std::string_view kProjectChatRunning =
    "'{}' has a chat running; try again once it finishes";
inline constexpr std::string_view kProjectAddedEvent = "project_added";
inline constexpr std::string_view kProjectOpenedEvent = "project_opened";

// A copy of the record with exactly `id`. Errors: NotFound kProjectNotFound.
AppResult<ProjectRecord> find_project(const std::vector<ProjectRecord>& records,
                                      std::string_view id);

// The records of `projects`, in order; `all` (every record) serves
// alsoUsedBy. Re-reads the profile rows, the registry and the folders.
AppResult<std::vector<ProjectDto>> project_dtos(AppState& state,
                                                const std::vector<ProjectRecord>& projects,
                                                const std::vector<ProjectRecord>& all);
// The record of the project `id`. Errors: NotFound kProjectNotFound.
AppResult<ProjectDto> project_dto(AppState& state, std::string_view id);

// The canonical path of a folder that may become a project of `profile_id`
// (tests and errors in that order, see the top of this file); `leave_out`
// is a project id the duplicate test skips.
AppResult<std::filesystem::path> check_project_folder(AppState& state, std::string_view profile_id,
                                                      std::string_view path_text,
                                                      std::optional<std::string_view> leave_out);

// Unregisters the project's live connection unless it is busy. Errors:
// Invalid kProjectChatRunning with the project's name.
AppResult<void> stop_project_connection(AppState& state, const ProjectRecord& project);

// The commands.
AppResult<std::vector<ProjectDto>> list_projects(AppState& state,
                                                 const std::optional<std::string>& profile_id);
AppResult<ProjectDto> add_project(AppState& state, std::string_view profile_id,
                                  const std::optional<std::string>& name, std::string_view path);
AppResult<ProjectDto> rename_project(AppState& state, std::string_view id, std::string_view name);
AppResult<void> remove_project(AppState& state, std::string_view id);
AppResult<ProjectDto> set_project_allow_shell(AppState& state, std::string_view id,
                                              std::optional<bool> allow_shell);
AppResult<ProjectDto> relocate_project(AppState& state, std::string_view id, std::string_view path);

// `open_project`: starts the project's connection, records when it was
// opened and reports "project_opened". Answers the connection id. Blocks.
AppResult<std::string> open_project(AppState& state, std::string_view id);

}  // namespace velmoran::app
