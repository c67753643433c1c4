// How the files that hold API keys are created and replaced: a profile's
// settings file and the providers file all profiles share.
//
// A new file is created 0600 and a new folder for one 0700 (before the
// umask), because a provider table may hold its key inline; an existing file
// or folder keeps its mode. Every write goes to a temporary file beside the
// file (beside a symbolic link's target, so the link stays) and is renamed
// over it, so a crash or a killed process leaves the old content or the new
// one, never a torn file. Writers of one file within this process take the
// file's lock (`lock_settings_file`) around their read, merge and write, so
// two commands never interleave on one file.
//
//   const auto held = lock_settings_file(path);
//   VELMORAN_TRY(write_settings_text(path, text));  // the caller holds the lock
//
// Threading: any thread; the file functions block on file I/O.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "velmoran/app/error/app_error.h"

namespace velmoran::app {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// The lock of one settings or providers file, keyed by its absolute,
// lexically normal path; the same path always gives the same lock. Blocks
// until the lock is free; not re-entrant.
std::unique_lock<std::mutex> lock_settings_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents with kPrivateFolderMode; folders
// that exist keep their mode. Errors: `app_error_from_io` (not_found when a
// part of the path vanished, other for anything else, including a file
// where a folder should be).
AppResult<void> create_private_folders(const std::filesystem::path& folder);

// The whole text of a settings or providers file, following a symbolic link.
// Errors: `app_error_from_io`: not_found for a missing file; other for a
// folder, no permission, or text that is not UTF-8
// (`config::kNotUtf8`, "stream did not contain valid UTF-8").
AppResult<std::string> read_settings_text(const std::filesystem::path& path);

// Replaces the whole content of `path` with `text` as described at the top
// of this file; the parent folder is not created. The caller holds the
// file's lock. Errors: `app_error_from_io` (not_found for a missing parent).
AppResult<void> write_settings_text(const std::filesystem::path& path, std::string_view text);

}  // namespace velmoran::app
