// An agent's skills and sub-agent definitions: Markdown files in the
// profile's "skills" and "agents" folders, listed, read, written and deleted
// for the agent settings view.
//
// The skill or sub-agent called N is the file "N.md" in its folder. Every
// user-given name passes `named_markdown_path` before a file is touched, so a
// name can never reach outside its folder. Neither folder needs to exist until
// something is saved into it. Skill files are never parsed here; sub-agent
// files only for the listing, through the engine's own reader.
//
// Writing a file restarts nothing: the engine reads a skill when a prompt
// uses it and the sub-agent definitions when it is built. Only `delete_skill`
// restarts agents, and only when it removed a default skill from the settings,
// because a running engine keeps the default_skills it was built with.
//
// Threading: any thread; every function blocks on file I/O and holds no lock
// of its own around the files. `delete_skill` also blocks on each restart.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/dto/connection_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/base/cancellation.h"

namespace velmoran::app {

// Invalid: a skill or sub-agent name that is not one plain path component,
// holds ".." anywhere or holds a NUL; the name as given fills "{}".
inline constexpr std::string_view kInvalidMarkdownName =
    "Invalid name '{}': must be a single path component without '..'";

// The folders of a profile folder that hold its skills and its sub-agents.
inline constexpr std::string_view kSkillsFolder = "skills";
inline constexpr std::string_view kAgentsFolder = "agents";

// The file "<name>.md" inside `folder`. The name is used as given (not
// trimmed); spaces, single dots, non-ASCII letters and a trailing ".md" are
// accepted ("notes.md" names "notes.md.md"). Errors: Invalid
// kInvalidMarkdownName, by the engine's own skill-name rule. Never blocks.
AppResult<std::filesystem::path> named_markdown_path(const std::filesystem::path& folder,
                                                     std::string_view name);

// The valid sub-agent definitions in the profile's "agents" folder, sorted by
// name (bytes); a missing folder gives an empty list, and files that are not
// "*.md", not UTF-8 or not valid definitions are left out silently. Errors:
// Other "IO error: ..." when the folder cannot be listed.
AppResult<std::vector<SubagentDto>> list_subagents(const std::filesystem::path& profile_dir);

// The whole text of "<name>.md" in `folder` ("skills" or "agents" of a
// profile folder). Errors: kInvalidMarkdownName; `app_error_from_io` (NotFound
// for a missing file; Other for anything else, text that is not UTF-8
// included).
AppResult<std::string> read_markdown_file(const std::filesystem::path& folder,
                                          std::string_view name);

// Writes `content` as the whole of "<name>.md" in `folder`, making the
// folder (and its missing parents) first; the file is replaced atomically.
// An invalid name creates nothing. Errors: kInvalidMarkdownName;
// `app_error_from_io`.
AppResult<void> save_markdown_file(const std::filesystem::path& folder, std::string_view name,
                                   std::string_view content);

// Removes "<name>.md" from `folder`. Errors: kInvalidMarkdownName;
// `app_error_from_io` (NotFound for a missing file).
AppResult<void> delete_markdown_file(const std::filesystem::path& folder, std::string_view name);

// Deletes the profile's skill `name`; when the profile's default_skills lists
// it, removes the first such entry from its settings file (comments and
// layout kept) and restarts each of the profile's live agents in turn,
// stopping at the first failure. Nothing is rolled back: a later failure
// leaves the file deleted and the settings written. Errors: those of
// `delete_markdown_file` (nothing else changes); those of `load_config_file`
// and of the settings write; the first failed restart's
// (`app_error_from_engine`).
AppResult<void> delete_skill(const RwLock<ConnectionRegistry>& registry,
                             const ProfileRuntime& profile, std::string_view name,
                             const CancellationToken& token);

}  // namespace velmoran::app
