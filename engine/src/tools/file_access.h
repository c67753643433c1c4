// What the file tools share: asking the turn's client for a file, and opening
// a local file for reading beneath the work directory.
//
// Threading: no state; any thread. Both block.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmoran/base/result.h"
#include "velmoran/base/unique_fd.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/tool.h"

namespace velmoran::tools {

// The path as the client and the model are shown it (invalid UTF-8 as U+FFFD).
std::string shown_path(const std::filesystem::path& path);

// The client's text of `path` (the window of `line` and `limit` when given),
// or nothing when the client can't read files. A turn cancelled by the time
// the client answers wins over the answer. Errors: `ToolExecution`
// kFileReadCancelledText; the client's own error.
Result<std::optional<std::string>> read_through_client(const ToolContext& ctx,
                                                       const std::filesystem::path& path,
                                                       std::optional<std::uint32_t> line,
                                                       std::optional<std::uint32_t> limit);

// Opens the confined target for reading, refusing anything but a regular
// file before it is opened (a folder with the system's EISDIR error, a FIFO,
// device or socket with kNotRegularFileText) and opening without blocking, so
// that a FIFO swapped in meanwhile cannot stall the call either. `status`
// receives the opened file's status. Errors: Io.
Result<UniqueFd> open_regular_file(const ConfinedPath& confined, struct stat& status);

}  // namespace velmoran::tools
