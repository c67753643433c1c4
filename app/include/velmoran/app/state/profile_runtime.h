// `ProfileRuntime`: the in-memory object of one loaded profile (an agent),
// and the folder every profile keeps under the application data folder.
//
// A profile folder is <data folder>/profiles/<id> and holds:
//   "workspace"   the work folder of the profile's default connection
//   "config.toml" the agent's settings file (made once, when absent)
//   "system.md"   the identity file (made once, when absent, from the
//                 template's system prompt)
//   "history", "skills", "agents", "memory.db"  made later by the engine and
//                 by the commands that save skills and sub-agents.
// Folders the application makes here are private (0700) and the settings
// file, which may hold API keys, is created 0600; files and folders that
// exist already keep their mode and are never rewritten by the layout step.
//
// A runtime holds no connection: live connections are in the connection
// registry of `AppState`, under "local:<id>" (the default connection) and
// "local:<id>/<project id>" (one per open project).
//
// Threading: a runtime is shared (`shared_ptr`) by the profile map of
// `AppState` and by every command or task working on it; its plain fields
// never change, the shared-memory flag is atomic, and the start locks and the
// history-watcher slot carry their own locks.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmoran/app/dto/profile_templates.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/app/profile/providers_file.h"
#include "velmoran/app/profile/settings_files.h"
#include "velmoran/app/state/history_watcher.h"

namespace velmoran::rag {
class LongTermMemory;
}

namespace velmoran::app {

// Folder and file names under the application data folder and inside a
// profile folder (the shared providers file's is kProvidersFileName).
inline constexpr std::string_view kProfilesFolder = "profiles";
inline constexpr std::string_view kWorkspaceFolder = "workspace";
inline constexpr std::string_view kSettingsFileName = "config.toml";
inline constexpr std::string_view kIdentityFileName = "system.md";

struct ProfileRuntime {
  // The id of the profile's row; never changes.
  std::string id;
  std::filesystem::path dir;             // <data folder>/profiles/<id>
  std::filesystem::path providers_file;  // <data folder>/providers.toml, shared by all
  // Always the first built-in template, whatever the row's template column
  // says (that column is only stored and reported).
  const ProfileTemplate* profile_template = &kBuiltInTemplates.front();
  // Whether this profile's agent gets the shared-memory tools: its own
  // reference-counted cell, so the tool source of a running connection sees a
  // switch at its next read. Never null.
  std::shared_ptr<std::atomic<bool>> shared_memory_enabled =
      std::make_shared<std::atomic<bool>>(false);
  // The store all agents share; null when it could not be opened.
  std::shared_ptr<rag::LongTermMemory> shared_memory;
  // One lock per connection id, held by the embedded start of that id so
  // concurrent starts run one after the other; entries are never removed.
  Mutex<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> start_locks;
  // The profile's one history watcher, made by the first embedded start that
  // finds the slot empty; it outlives the connections and goes with the
  // runtime.
  Mutex<std::unique_ptr<HistoryWatcher>> history_watcher;

  bool shares_memory() const { return shared_memory_enabled->load(); }
};

// A runtime for `profile_id` under `data_dir`; no file is touched. Never
// fails.
std::shared_ptr<ProfileRuntime> new_profile_runtime(
    const std::filesystem::path& data_dir, std::string profile_id,
    std::shared_ptr<rag::LongTermMemory> shared_memory, bool shared_memory_enabled);

// Makes sure of the profile folder, in this order, stopping at the first
// failure: "workspace" with every missing parent (private folders); when
// "config.toml" is absent (any failure to read its status counts as absent),
// a new settings file (`write_new_settings_file`); when "system.md" is
// absent, the template's system prompt. Existing entries, whatever they hold
// (a folder named "config.toml" included), are left alone and not parsed.
// Nothing written before a failure is undone. Errors: `app_error_from_io` of
// the failing folder or file operation, or the providers file's error.
// Blocks on the file system.
AppResult<void> ensure_profile_layout(const ProfileRuntime& profile);

// Makes the settings file of the profile folder `profile_dir`: the default
// settings text, created 0600 and never through a symbolic link, then the
// shared providers of `providers_file` (created from its seed when missing)
// mirrored into it in place. Nothing is undone after a failure: the file
// then holds the default text without providers. Errors: `app_error_from_io`
// of the write; those of `load_providers_file` and of the mirror. Blocks.
AppResult<void> write_new_settings_file(const std::filesystem::path& profile_dir,
                                        const std::filesystem::path& providers_file);

// The profile to select at start-up: `stored` when some row has exactly that
// id, else the first (oldest) row's, else none.
template <class Row>
std::optional<std::string> choose_active_profile(const std::optional<std::string>& stored,
                                                 const std::vector<Row>& rows) {
  if (stored) {
    for (const Row& row : rows) {
      if (row.id == *stored) return row.id;
    }
  }
  if (rows.empty()) return std::nullopt;
  return rows.front().id;
}

// The first runtime whose id equals `id`; null for none and for no id.
std::shared_ptr<ProfileRuntime> find_profile_by_id(
    const std::vector<std::shared_ptr<ProfileRuntime>>& profiles,
    const std::optional<std::string>& id);

}  // namespace velmoran::app
