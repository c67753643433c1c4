// STUB until the profiles module exists: `ProfileRuntime`, the in-memory
// object of one loaded profile, with only what the setup step needs.
//
// The profiles module replaces this file with the real runtime (the built-in
// template, live clients, the history watcher slot) and the full
// `ensure_profile_layout` (the default "config.toml" with the shared providers
// and the template's "system.md"). Until then the layout is only the
// "workspace" folder.
//
// Threading: a runtime is shared (`shared_ptr`) by the profile map of
// `AppState` and by whoever looked it up; its fields never change.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velmoran/app/error/app_error.h"

namespace velmoran::rag {
class LongTermMemory;
}

namespace velmoran::app {

// Folder and file names under the application data folder.
inline constexpr std::string_view kProfilesFolder = "profiles";
inline constexpr std::string_view kWorkspaceFolder = "workspace";
inline constexpr std::string_view kProvidersFileName = "providers.toml";

struct ProfileRuntime {
  std::string id;
  std::filesystem::path dir;             // <data folder>/profiles/<id>
  std::filesystem::path providers_file;  // <data folder>/providers.toml
  bool shared_memory_enabled = false;
  // The store all agents share; null when it could not be opened.
  std::shared_ptr<rag::LongTermMemory> shared_memory;
};

// A runtime for `profile_id` under `data_dir`. Never fails.
std::shared_ptr<ProfileRuntime> new_profile_runtime(
    const std::filesystem::path& data_dir, std::string profile_id,
    std::shared_ptr<rag::LongTermMemory> shared_memory, bool shared_memory_enabled);

// Creates the profile's "workspace" folder with every missing parent.
// Errors: `app_error_from_io` of the failing folder operation (for example
// when "workspace" exists as a plain file). Blocks on the file system.
AppResult<void> ensure_profile_layout(const ProfileRuntime& profile);

}  // namespace velmoran::app
