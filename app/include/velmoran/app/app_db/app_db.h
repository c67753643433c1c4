// The app database: "app.db" in the application data folder, the
// application's own records (a key/value table of settings, the profiles,
// remote servers and projects).
//
// `open_app_db` opens the file once at start-up and brings its schema up to
// `kAppDbVersion` (the SQLite header's user_version): each migration past the
// stored version runs in its own transaction together with the version bump,
// so a failed migration leaves the file at the last one that committed and the
// next start retries from there. A file from a newer build (a higher version)
// is used as it is.
//
// From then on the one connection lives behind `AppDb`'s lock; every
// operation below takes the lock for its own statement and releases it before
// it returns. Statements are fixed text; values only ever travel as bound
// parameters.
//
// Errors: `AppError` other, kAppDatabasePrefix and SQLite's own text
// (`app_error_from_db`), or kPoisonedLock when an earlier holder of the lock
// failed while holding it. The connection stays usable after a failed
// statement.
//
// Threading: any thread; the lock serialises all use. Every operation blocks
// on SQLite, up to kAppDbBusyTimeout when another process holds the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/dto/profile_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/sqlite/database.h"

namespace velmoran::app {

// The file's name inside the application data folder.
inline constexpr std::string_view kAppDbFileName = "app.db";
// The schema version every migration together reaches.
inline constexpr int kAppDbVersion = 7;
// How long a statement waits for a lock another process holds on the file.
inline constexpr std::chrono::milliseconds kAppDbBusyTimeout{5000};
// `open_app_db`'s failure for a data folder whose path holds a NUL byte,
// which SQLite cannot be given.
inline constexpr std::string_view kPathHasNul = "path contains a NUL byte";

// The app_state keys of this module's callers.
inline constexpr std::string_view kActiveProfileKey = "profiles.active";
inline constexpr std::string_view kActiveServerKey = "servers.active";
inline constexpr std::string_view kInstallIdKey = "analytics.install_id";
inline constexpr std::string_view kAnalyticsEnabledKey = "analytics.enabled";
inline constexpr std::string_view kReportedVersionKey = "analytics.reported_version";
inline constexpr std::string_view kTurnFinishedKey = "notifications.turn_finished";
inline constexpr std::string_view kApprovalNeededKey = "notifications.approval_needed";
// Per-profile keys: "profile.{}.{}" with the profile id and one of the suffixes.
inline constexpr std::string_view kProfileKeyPattern = "profile.{}.{}";
inline constexpr std::string_view kOnboardingStepSuffix = "onboarding.step";
inline constexpr std::string_view kOnboardingCompletedAtSuffix = "onboarding.completed_at";
inline constexpr std::string_view kSharedMemorySuffix = "shared_memory";

// "profile." + id + "." + suffix.
std::string profile_key(std::string_view profile_id, std::string_view suffix);

// A flag stored in app_state counts as on only for exactly the text "1".
inline bool is_flag_on(std::string_view stored) {
  return stored == "1";
}

// The one connection to the app database and the lock around it.
using AppDb = Mutex<sqlite::Database>;

struct ProfileRow {
  std::string id;
  std::string template_id;      // the built-in template the profile was made from
  std::int64_t created_at = 0;  // Unix seconds
  ProfileSettings settings;
  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

struct ServerRow {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> auth_token;  // NULL: no token
  std::int64_t created_at = 0;            // Unix seconds
  friend bool operator==(const ServerRow&, const ServerRow&) = default;
};

// One row of the projects table.
struct ProjectRecord {
  std::string id;
  std::string profile_id;
  std::string name;
  std::string path;                            // the folder, as stored
  std::int64_t created_at = 0;                 // Unix seconds
  std::optional<std::int64_t> last_opened_at;  // Unix seconds; none until first opened
  std::optional<bool> allow_shell;             // none keeps the agent's own setting
  friend bool operator==(const ProjectRecord&, const ProjectRecord&) = default;
};

// Opens (creating it when missing, mode 0600) kAppDbFileName in `data_dir`
// and migrates it to kAppDbVersion. Errors: Other kAppDatabasePrefix + the
// failure of the open (kPathHasNul for a path SQLite cannot be given), of
// reading the version or of a migration. Blocks.
AppResult<sqlite::Database> open_app_db(const std::filesystem::path& data_dir);

// The schema version stored in the file's header; a negative value reads as 0.
sqlite::SqlResult<int> read_schema_version(sqlite::Database& db);

// Runs, in order, each migration numbered above the stored version and not
// above `target` (kAppDbVersion unless a test builds an older file). Each one
// runs between "BEGIN DEFERRED" and "COMMIT" with its version bump; on a
// failure it is rolled back and the error returned. Blocks.
sqlite::SqlResult<void> migrate_app_db(sqlite::Database& db, int target = kAppDbVersion);

// The held lock, or Other kPoisonedLock (the lock is released again then).
AppResult<MutexGuard<sqlite::Database>> lock_app_db(AppDb& db);

// The value stored under `key`, or nothing when no row has it.
AppResult<std::optional<std::string>> get_app_state_value(AppDb& db, std::string_view key);

// Inserts the row, or replaces its value and sets updated_at to now (also
// when the value is unchanged).
AppResult<void> set_app_state_value(AppDb& db, std::string_view key, std::string_view value);

// Deletes the row of `key`; a key without a row is no error.
AppResult<void> clear_app_state_key(AppDb& db, std::string_view key);

// Every profile, oldest first (created_at, then insertion order).
AppResult<std::vector<ProfileRow>> list_profile_rows(AppDb& db);

// Every remote server, oldest first (created_at, then insertion order).
AppResult<std::vector<ServerRow>> list_server_rows(AppDb& db);

// Every project of every profile: most recently opened first, never-opened
// ones after all opened ones, ties by newer creation and then by later
// insertion. Filtering by profile is the caller's.
AppResult<std::vector<ProjectRecord>> query_projects(AppDb& db);

// The id the project's connection has, or will have once it is opened:
// "local:" + profile id + "/" + project id. Never stored.
std::string project_connection_id(const ProjectRecord& project);

}  // namespace velmoran::app
