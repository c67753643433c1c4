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
// `AppState` and by whoever looked it up; its plain fields never change, the
// start locks and the history-watcher slot carry their own locks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmoran/app/error/app_error.h"
#include "velmoran/app/error/locks.h"

namespace velmoran::rag {
class LongTermMemory;
}

namespace velmoran::app {

// Folder and file names under the application data folder.
inline constexpr std::string_view kProfilesFolder = "profiles";
inline constexpr std::string_view kWorkspaceFolder = "workspace";
inline constexpr std::string_view kProvidersFileName = "providers.toml";

// STUB until the history watcher exists: what the profile's one watcher of
// its "history" folder will be. It records the folder it was made for and
// watches nothing.
struct HistoryWatcherStub {
  std::filesystem::path folder;
};

struct ProfileRuntime {
  std::string id;
  std::filesystem::path dir;             // <data folder>/profiles/<id>
  std::filesystem::path providers_file;  // <data folder>/providers.toml
  bool shared_memory_enabled = false;
  // The store all agents share; null when it could not be opened.
  std::shared_ptr<rag::LongTermMemory> shared_memory;
  // One lock per connection id, held by the embedded start of that id so
  // concurrent starts run one after the other; entries are never removed.
  Mutex<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> start_locks;
  // The profile's one history watcher, made by the first embedded start that
  // finds the slot empty.
  Mutex<std::optional<HistoryWatcherStub>> history_watcher;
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
