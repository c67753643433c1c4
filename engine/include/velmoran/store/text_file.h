// Reading the engine's own text files (identity, settings beside the
// conversation store) whole, as the store reads its files.
//
// Threading: a blocking read without shared state; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "velmoran/base/result.h"

namespace velmoran::store {

// The whole file as UTF-8 text, unchanged. Fails with Io: the system's error
// (`IoError::is_not_found()` for a missing file), kNotRegularFileText for a
// FIFO, device or socket (refused, never waited on), or "stream did not
// contain valid UTF-8". Blocking.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace velmoran::store
