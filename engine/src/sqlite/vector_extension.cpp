#include "velmoran/sqlite/vector_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#ifndef VELMORAN_VEC0_DEFAULT_PATH
#define VELMORAN_VEC0_DEFAULT_PATH "vec0.so"
#endif

namespace velmoran::sqlite {

namespace {

constexpr const char* kEntryPoint = "sqlite3_vec_init";

std::string load_failed(const std::filesystem::path& path, std::string_view reason) {
  std::string message(kVec0LoadFailed);
  const auto first = message.find("{}");
  message.replace(first, 2, path.string());
  const auto second = message.find("{}", first + path.string().size());
  message.replace(second, 2, reason);
  return message;
}

SqlResult<void> load_and_register() {
  const std::filesystem::path path = vector_extension_path();
  // The library stays loaded for the life of the process: SQLite keeps
  // calling into it from every connection that has the module.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return SqliteError{SQLITE_ERROR, load_failed(path, reason != nullptr ? reason : "")};
  }
  void* entry = ::dlsym(library, kEntryPoint);
  if (entry == nullptr) {
    const char* reason = ::dlerror();
    return SqliteError{SQLITE_ERROR, load_failed(path, reason != nullptr ? reason : kEntryPoint)};
  }
  // SQLite stores entry points as void(*)(void) and calls them with the
  // extension signature; this is the documented way to register one.
  (void)sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
  return SqlResult<void>::ok();
}

}  // namespace

std::filesystem::path vector_extension_path() {
  const char* configured = std::getenv(std::string(kVec0PathVariable).c_str());
  if (configured != nullptr && *configured != '\0') return configured;
  return VELMORAN_VEC0_DEFAULT_PATH;
}

SqlResult<void> register_vector_extension() {
  static std::once_flag once;
  static std::optional<SqlResult<void>> outcome;
  std::call_once(once, [] { outcome.emplace(load_and_register()); });
  return *outcome;
}

}  // namespace velmoran::sqlite
