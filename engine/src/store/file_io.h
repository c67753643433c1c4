// File helpers shared by the conversation files, the leases, the host
// identity and the skill lookup: whole-file reads of regular files checked as
// UTF-8, full writes, replacement through a temporary sibling, and path tests
// by component.
//
// Threading: plain blocking system calls; any thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"

namespace velmoran::store {

// The text of the I/O error for a file that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

// The whole regular file as UTF-8 text (read as read_regular_file does, so a
// FIFO or device at the name is refused, never waited on). Fails with Io: the
// system's error, kNotRegularFileText, or kInvalidUtf8Stream when the bytes
// are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path, int extra_open_flags = 0);

// Writes every byte of `bytes` to `fd`, repeating short writes and retrying
// after interruptions. Fails with Io.
Result<void> write_all(int fd, std::string_view bytes);

// Writes `bytes` to `temporary` (created or truncated, permission bits 0666
// before the umask) and renames it over `target`. When `target` already
// exists the new file takes over its permission bits and, where the process
// may, its owner, so a rewrite never widens or narrows who can read it.
// Nothing is flushed to the device. Fails with Io; a temporary file left by a
// failed rename is not removed.
Result<void> replace_through(const std::filesystem::path& target,
                             const std::filesystem::path& temporary, std::string_view bytes);

// "<target>.<pid>.<uuid>.tmp": a temporary name beside `target` that no
// other process or call uses.
std::filesystem::path unique_temporary_sibling(const std::filesystem::path& target);

// The file name's extension as the stores read it: the text after the last
// ".", where a name whose only "." is its first character has none.
std::optional<std::string_view> file_extension(std::string_view file_name);

// The parts of `path` the way paths are compared here: the root, then each
// name; repeated separators, a trailing separator and "." after the first
// part add nothing, so "a//b/", "a/./b" and "a/b" are the same path.
std::vector<std::string> path_components(const std::filesystem::path& path);

// True when the two paths have the same components (see path_components).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `root` or lies below it, by whole components.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velmoran::store
