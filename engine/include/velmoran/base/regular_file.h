// Opening and reading files that must be ordinary files: the engine's own
// files in its data folder (identity, skills, sub-agent definitions,
// conversation files, leases) and the files the tools read.
//
// Anyone who can write the folder can leave a FIFO, a device or a socket at
// a name the engine reads. A plain blocking open of a FIFO waits for a writer
// that may never come, holding whatever the caller holds (a turn, its
// session's lease, the engine's build). So the type is checked before the
// open, which keeps devices from being opened at all, the open itself never
// blocks (a FIFO swapped in after the check opens at once), and the opened
// file is checked again. A folder fails with the system's "Is a directory"
// error, anything else that is not a regular file with `kNotRegularFileText`.
//
// Threading: plain blocking system calls; any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"

namespace velmoran {

// The I/O error text for a target, or a file to read, that exists but is
// neither a regular file nor a folder (a FIFO, a device, a socket).
inline constexpr std::string_view kNotRegularFileText =
    "not a regular file (a FIFO, device or socket)";

// Opens `name` (relative to the folder open as `dir_fd`, or to the current
// folder for AT_FDCWD; an absolute name ignores `dir_fd`) read-only, close-on-
// exec and non-blocking, refusing anything but a regular file as described
// at the top of this file. `extra_open_flags` are added to the open; with
// O_NOFOLLOW a symbolic link as the last component fails with the system's
// ELOOP error instead of being followed. `status` receives the opened file's
// status. Blocks on the file system only. Errors: Io (the system's error,
// `is_not_found()` for a missing file, or `kNotRegularFileText`).
Result<UniqueFd> open_regular_file_at(int dir_fd, const char* name, int extra_open_flags,
                                      struct stat& status);

// The whole content of the regular file at `path` (opened as
// open_regular_file_at does). Blocks on the file system only. Errors: Io, as
// above, or the system's error of a failed read.
Result<std::string> read_regular_file(const std::filesystem::path& path, int extra_open_flags = 0);

}  // namespace velmoran
