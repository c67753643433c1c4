// Writing a profile's settings file: the text a new one starts with, the
// canonical text of a configuration, and the writer that stores a whole
// configuration by editing the document on disk, so that comments, blank
// lines, key order and the written form of every unchanged setting survive.
//
// `write_config_document` merges table by table (current file T, new
// canonical text N, canonical text of what the file held before P):
//   1. keys of T that N lacks go, with the comment lines above them (settings
//      no longer set, and every key the settings do not know);
//   2. for each entry of N in order: a key T lacks is added unless P holds
//      the same entry (a default that reading filled in stays out of the
//      file); two tables (header, dotted or inline, in any mix) are merged
//      the same way; a table facing a value, or an array of tables, is
//      replaced whole; two values are compared by written form (blanks,
//      comments and array layout aside; 0x10 and 16 differ) and a changed one
//      is replaced keeping the blanks and comment around it.
// Added lines go after the last line of their table, added tables after the
// table that precedes them in key order; comment lines after the file's last
// entry stay last. A file that is missing, unreadable, not TOML or not valid
// settings is replaced by the canonical text (its comments are lost).
//
// Afterwards `load_config_file` of the folder yields the written settings.
// Files are created 0600 and replaced through a rename under the file's lock
// (settings_files.h).
//
//   config::Config settings = VELMORAN_TRY(load_config_file(dir));
//   settings.max_iterations = 40;
//   VELMORAN_TRY(write_config_document(dir, settings));
//
// Threading: any thread; the file functions block on file I/O and take the
// settings file's lock for their whole read, merge and write.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/profile/providers_file.h"
#include "velmoran/base/result.h"
#include "velmoran/config/config.h"
#include "velmoran/config/default_config_template.h"

namespace velmoran::app {

// The serializer's message for a path that is not UTF-8.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Why a configuration has no canonical text.
struct SerializeError {
  std::string message;
};

// The text a new settings file starts with (33 lines; the engine's template).
inline constexpr std::string_view kDefaultConfigTemplate = config::kDefaultConfigTemplate;

// The canonical text of `settings`: the top-level lines default_provider,
// max_iterations, default_skills, work_dir, allow_shell,
// always_allowed_tools, data_dir (optional ones when set); then, each after
// an empty line, [tui], one [providers.<name>] per provider, one
// [mcp_servers.<name>] per server followed by its env and headers tables,
// and [memory] when set. A table with sub-tables and no lines of its own gets
// no header; one with neither gets its header alone. Errors: the message
// kPathNotUtf8 for a path that is not UTF-8. Pure.
Result<std::string, SerializeError> serialize_config(const config::Config& settings);

// Writes the template into the profile's new settings file (0600), replacing
// whatever is there. Errors: `app_error_from_io` (not_found for a missing
// folder). Blocks; takes the file's lock.
AppResult<void> write_default_config(const std::filesystem::path& profile_dir);

// Stores `settings` in the profile's settings file as described at the top
// of this file. Errors: AppError other with the serializer's message (the
// file untouched); `app_error_from_io` of the write (not_found for a missing
// profile folder; nothing is created then). Blocks; takes the file's lock.
AppResult<void> write_config_document(const std::filesystem::path& profile_dir,
                                      const config::Config& settings);

// Reads the profile's settings (`load_config_file`), lets `change` edit
// them and stores them with `write_config_document`, all under the file's
// lock, so that concurrent changes of one profile all take effect. Errors:
// those of `load_config_file` (nothing written) and of the write. Blocks.
AppResult<void> update_config_document(const std::filesystem::path& profile_dir,
                                       const std::function<void(config::Config&)>& change);

// As `update_config_document`, for a change that may refuse or find nothing
// to do: `change` answers true to have the settings written, false to leave
// the file untouched, or the error that ends the update (nothing written).
// The decision is taken under the file's lock, on the file's current
// content. Errors: those of `load_config_file`, `change`'s, the write's.
// Blocks.
AppResult<void> update_config_document_if(
    const std::filesystem::path& profile_dir,
    const std::function<AppResult<bool>(config::Config&)>& change);

// Replaces the profile's providers, all of them, with `providers` (an empty
// map removes every provider table) through `update_config_document`.
AppResult<void> write_providers_into_config(const std::filesystem::path& profile_dir,
                                            const ProvidersMap& providers);

// The env or headers map of an MCP server as it is stored: each key trimmed
// of white space (Unicode White_Space) at both ends, entries whose key is
// then empty dropped, values unchanged. Keys that trim alike give one entry
// holding one of their values. Never fails.
std::unordered_map<std::string, std::string> hash_map_from_entries(
    std::map<std::string, std::string> entries);

}  // namespace velmoran::app
