// The sqlite-vec extension (the vec0 virtual table), loaded once per process.
//
// sqlite-vec ships as a shared library, vec0.so, from the npm package
// sqlite-vec-linux-x64. `register_vector_extension` loads it and registers its
// entry point `sqlite3_vec_init` with SQLite's automatic-extension list, so
// that every connection the process opens from then on, whoever opens it, has
// the vec0 module. Connections opened before the first call do not.
//
// Where the library is found: the environment variable VELMORAN_VEC0_PATH
// when it is set and not empty (installed builds point it at their copy),
// otherwise the path the build recorded.
//
// Threading: any thread; concurrent first calls load the library exactly once
// and all wait until it is done.
#pragma once

#include <filesystem>
#include <string_view>

#include "velmoran/sqlite/database.h"

namespace velmoran::sqlite {

inline constexpr std::string_view kVec0PathVariable = "VELMORAN_VEC0_PATH";
// The library could not be loaded; the path, then the loader's reason.
inline constexpr std::string_view kVec0LoadFailed = "cannot load sqlite-vec from {}: {}";

// The library's path as described above. Reads the environment.
std::filesystem::path vector_extension_path();

// Loads and registers sqlite-vec on the first call; every later call returns
// the first call's outcome without trying again. Errors: kVec0LoadFailed
// (SQLITE_ERROR) when the library or its entry point cannot be found. The
// registration's own result code is not checked: SQLite only refuses it when
// out of memory, and a connection then simply lacks vec0.
SqlResult<void> register_vector_extension();

}  // namespace velmoran::sqlite
