// The identity file of an agent: "system.md" directly in its profile folder,
// the standing instructions the engine reads afresh before every prompt, so
// a saved change counts from the next message on without a restart.
//
//   std::string text = VELMORAN_TRY(read_system_prompt(profile->dir));
//   VELMORAN_TRY(save_system_prompt(profile->dir, edited));
//
// Saving replaces the whole file through a temporary file beside it and a
// rename, so a crash or a full disk mid-write never leaves the agent with
// half its instructions. A "system.md" that is a symbolic link stays one: the
// file it leads to is the one replaced (beside itself), and a replaced file
// keeps its permission bits and owner.
//
// Threading: no state; any thread. Every function but
// `system_prompt_path` blocks on the file system; none holds a lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmoran/app/dto/profile_templates.h"
#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

// The identity file's name inside the profile folder.
inline constexpr std::string_view kSystemPromptFileName = "system.md";
// What an agent without an identity file is told: the built-in template's
// own system prompt.
inline constexpr std::string_view kDefaultSystemPrompt = kBuiltInTemplates.front().system_prompt;

// The identity file's full path as text (invalid UTF-8 as U+FFFD). The file is
// not touched and need not exist. Never fails.
std::string system_prompt_path(const std::filesystem::path& profile_dir);

// The identity file's text, unchanged (an empty file gives ""), or
// kDefaultSystemPrompt when there is no such file; reading never creates it.
// A FIFO, device or socket in its place is refused, never waited on. Errors:
// `app_error_from_io` (Other for no permission, a folder in its place or bytes
// that are not UTF-8).
AppResult<std::string> read_system_prompt(const std::filesystem::path& profile_dir);

// Makes `content` the identity file's whole text: creates the profile folder
// with any missing parents (0777 less the umask), then replaces the file as
// the top of this file describes. Errors: `app_error_from_io` (NotFound for an
// I/O "not found", else Other); after a failure the old file is unchanged.
AppResult<void> save_system_prompt(const std::filesystem::path& profile_dir,
                                   std::string_view content);

}  // namespace velmoran::app
