// Skill files: the Markdown files of the agent's skills folder that sessions
// name and whose text goes whole into the system prompt.
//
// Skill names come from outside the engine (the client creating a session,
// the settings' default skills), so a lookup never reads a file outside the
// skills folder: the name must be one plain path component, and the file,
// with every symbolic link resolved, must lie inside the folder (compared by
// whole components). Nothing is cached: every call reads the file again, so
// an edited skill applies at the next turn.
//
//   std::string text = VELMORAN_TRY(store::resolve_skill_path(skills_dir, "rust"));
//
// Threading: blocking file reads without shared state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"

namespace velmoran::store {

// The fixed texts of the lookup's errors (EngineError::Other); "{}" is the
// name as received, then the skill file's path.
inline constexpr std::string_view kInvalidSkillName =
    "Invalid skill name '{}': must be a single path component without '..'";
inline constexpr std::string_view kSkillNotFound = "Skill '{}' not found at {}";
inline constexpr std::string_view kSkillOutsideFolder =
    "Skill '{}' resolves outside the skills directory";
// What a skill file's name adds to the skill's name.
inline constexpr std::string_view kSkillFileExtension = ".md";

// Checks that `name` can name a skill: taken as a path it is exactly one
// ordinary component (not empty, not the root, ".", ".." or "a/b"; a single
// trailing "/" adds no component), holds no ".." anywhere and no zero byte.
// Fails with Other kInvalidSkillName. Never blocks.
Result<void> validate_skill_name(std::string_view name);

// The whole text of the skill `name` ("<skills_dir>/<name>.md"), unchanged:
// nothing trimmed, front matter kept. Errors: Other kInvalidSkillName;
// Other kSkillNotFound when the file's status cannot be read; Io when the
// folder or the file cannot be made canonical; Other kSkillOutsideFolder
// when the file resolves outside the folder (a symbolic link to a file
// elsewhere); Io when it cannot be read, is not a regular file (a FIFO is
// refused with kNotRegularFileText, never waited on) or is not UTF-8. The
// checked file is opened without following a link in its last component, so
// swapping the file for a link after the check is refused too. Blocking.
Result<std::string> resolve_skill_path(const std::filesystem::path& skills_dir,
                                       std::string_view name);

}  // namespace velmoran::store
