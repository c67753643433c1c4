// Replacing a file's whole content so that a full disk, a crash or a killed
// process never leaves it half written.
//
// The new bytes go to a temporary file beside the target ("<name>.<pid>.<uuid>
// .tmp", the name part shortened so the whole stays a legal file name), which
// takes over the old file's owner and permission bits and is then renamed
// over the target: readers see the old content or the new one, never a mix.
// Nothing is flushed to the device, so after a power cut the file may be
// either version, but never a torn one of its own making.
//
// Where a rename would change what the file is, the bytes are written in place
// instead, after reserving the space so that a full disk fails before the
// first byte changes:
// - a file with more than one hard link (a rename would split the links);
// - a file whose owner or group this process may not give to a new file, or
//   in a folder where it may not create one (the rename would change the owner
//   or could not happen at all).
//
// A folder as target fails with the system's "Is a directory" error; a
// FIFO, device or socket with `kNotRegularFileText` (writing to one could
// block forever or reach hardware). A symbolic link as the final name is
// replaced by the new file, never followed: the rename swaps the link itself,
// unless the options ask to follow it (`AtomicWriteOptions::follow_symlink`).
//
// Threading: plain blocking system calls; any thread. Two writers of one file
// are not ordered against each other (the last rename wins).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "velmoran/base/regular_file.h"  // kNotRegularFileText
#include "velmoran/base/result.h"

namespace velmoran {

// How a file that holds secrets, or one reached through a link the user
// placed, is written.
struct AtomicWriteOptions {
  // Permission bits of a file that does not exist yet, before the umask; an
  // existing file keeps its own. Files holding keys pass 0600.
  mode_t new_file_mode = 0666;
  // A symbolic link as the final name: false replaces the link by the new
  // file; true writes the file the link (chain) points to, beside that file,
  // so the link stays and keeps pointing at the new content. A dangling link
  // creates its target. A chain longer than 40 links fails with ELOOP.
  bool follow_symlink = false;
};

// Writes `bytes` as the whole content of the entry `name` (one path
// component, no "/") of the folder open as `dir_fd` (an O_PATH descriptor is
// enough), as described at the top of this file. A new file gets the
// permission bits `options.new_file_mode` less the process's umask. Follows a
// symbolic link named `name` only with `options.follow_symlink`. Blocks on the file system. Errors:
// Io (the system's error, or `kNotRegularFileText`); a temporary file is removed again after a
// failure.
Result<void> write_file_atomically_at(int dir_fd, const std::string& name, std::string_view bytes,
                                      const AtomicWriteOptions& options = {});

// The same for a path: its parent folder is opened (following links there)
// and the final component written as above. Errors: Io.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

}  // namespace velmoran
