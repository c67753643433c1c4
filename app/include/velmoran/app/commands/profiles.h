// The profile commands: listing, creating, editing, selecting and deleting
// agents, and the operations they share (a profile's record, checking the
// settings the user typed, deleting a profile's rows).
//
// A new profile's id is a slug of its name ("My Agent!" → "my-agent"; a name
// with no ASCII letter or digit → "agent"), made unique against the profile
// rows and against anything left under "profiles" by adding "-2", "-3", ...
// Creating a profile makes its folder (profile_runtime.h), inserts its row
// and puts its runtime into the profile map; a failure on the way undoes the
// row, its app_state keys and the folder. Creating neither selects the
// profile nor starts its agent; selecting (`set_active_profile`) starts its
// default connection in the background.
//
// Deleting removes, after every check: the rows (profile, its projects, its
// "profile.<id>." app_state keys) in one transaction, the runtime, its live
// connections from the registry, then the profile folder. The removal stays
// inside the folder: a symbolic link in it is removed as a link, never
// followed, and a profile id that is not one plain folder name removes no
// folder at all. Project folders are never touched.
//
// Errors (AppError): Invalid kUnknownTemplate, kAgentNeedsName,
// kSwitchBeforeDeleting, kAgentChatRunning; NotFound kProfileNotFound,
// kNoAgentYet; Other for the database (kAppDatabasePrefix), broken locks
// (kPoisonedLock) and file operations (`app_error_from_io`).
//
// Threading: the commands run on the main thread, one at a time; each lock
// (profile map, active ids, app database, registry) is held for one step.
// They block on SQLite and the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/dto/profile_commands.h"
#include "velmoran/app/dto/profile_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/app/state/profile_lookup.h"

namespace velmoran::app {

inline constexpr std::string_view kUnknownTemplate = "unknown agent template '{}'";
inline constexpr std::string_view kAgentNeedsName = "the agent needs a name";
inline constexpr std::string_view kSwitchBeforeDeleting =
    "switch to another agent before deleting this one";
inline constexpr std::string_view kAgentChatRunning =
    "this agent has a chat running; try again once it finishes";
// The id of a profile whose name gives no slug.
inline constexpr std::string_view kFallbackProfileId = "agent";
// The usage event of a new profile, with "template" and "shared_memory".
inline constexpr std::string_view kAgentCreatedEvent = "agent_created";

// The slug of `name` before uniqueness: ASCII letters lower-cased, ASCII
// digits kept, every other character one "-" (never leading or doubled),
// trailing "-" removed; kFallbackProfileId when nothing is left.
std::string profile_slug_base(std::string_view name);

// The id of a new profile named `name`: the base, or the base followed by
// "-2", "-3", ... until no row has it and nothing exists at
// <data_dir>/profiles/<candidate>.
std::string profile_slug(std::string_view name, const std::vector<ProfileRow>& rows,
                         const std::filesystem::path& data_dir);

// The settings with all four texts trimmed. Errors: Invalid kAgentNeedsName
// for a blank name.
AppResult<ProfileSettings> validate_profile_settings(ProfileSettings settings);

// The record of one row; its runtime must be loaded. Errors: NotFound
// kProfileNotFound; those of the lookups and the database.
AppResult<ProfileDto> profile_dto(AppState& state, const ProfileRow& row);
// The record of the row with `id`. Errors: NotFound kProfileNotFound.
AppResult<ProfileDto> profile_dto_by_id(AppState& state, std::string_view id);

// In one transaction: the profiles row, its projects rows and every app_state
// key beginning "profile.<id>." (those of a profile "ab" stay when "a" goes).
// Rolled back on failure.
AppResult<void> delete_profile_records(AppDb& db, std::string_view id);

// Stores (or, without an id, deletes) "servers.active", then the in-memory
// active server id. The database is written first.
AppResult<void> set_active_server_id(AppState& state, std::optional<std::string> server_id);

// `list_profiles`: every profile, oldest first; no partial list.
AppResult<std::vector<ProfileDto>> list_profiles(AppState& state);
// `create_profile`.
AppResult<ProfileDto> create_profile(AppState& state, CreateProfile::Args args);
// `update_profile`: the row's name, description, icon and colour only.
AppResult<ProfileDto> update_profile(AppState& state, std::string_view id,
                                     ProfileSettings settings);
// `set_active_profile`: stores and sets the active id, deselects any server
// and starts the profile's default connection in the background.
AppResult<ProfileDto> set_active_profile(AppState& state, std::string_view id);
// `delete_profile`.
AppResult<void> delete_profile(AppState& state, std::string_view id);

// Removes `folder` with everything in it, without following any symbolic
// link (a link is removed as a link). Nothing there counts as success.
// Errors: `app_error_from_io`. Blocks.
AppResult<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace velmoran::app
