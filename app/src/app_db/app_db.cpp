/*
 * Opens, migrates and queries the app's SQLite database. The schema version is kept in SQLite's
 * user_version. migrate_app_db applies each missing script from kMigrationScripts in its own
 * transaction, and open_app_db runs it on every open. All reads and writes after opening go
 * through lock_app_db, which holds the database's mutex for the length of one query. Each SQL
 * failure is turned into an AppError at the public edge by app_error_from_db.
 */
#include "velmoran/app/app_db/app_db.h"

#include <array>
#include <string>
#include <utility>

#include "velmoran/app/dto/connection_records.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

using sqlite::Database;
using sqlite::SqliteError;
using sqlite::SqlResult;
using sqlite::Statement;

// Element i takes the schema from version i to version i + 1.
constexpr std::array<std::string_view, kAppDbVersion> kMigrationScripts = {
    // 1
    "CREATE TABLE app_state ("
    "key TEXT PRIMARY KEY NOT NULL, "
    "value TEXT NOT NULL, "
    "updated_at INTEGER NOT NULL DEFAULT (unixepoch()));",
    // 2: the onboarding keys became per profile.
    "CREATE TABLE profiles ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "name TEXT NOT NULL, "
    "template TEXT NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (unixepoch()));"
    "DELETE FROM app_state WHERE key IN ('onboarding.completed_at', 'onboarding.step');",
    // 3
    "CREATE TABLE servers ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "name TEXT NOT NULL, "
    "url TEXT NOT NULL, "
    "auth_token TEXT, "
    "created_at INTEGER NOT NULL DEFAULT (unixepoch()));",
    // 4
    "CREATE TABLE projects ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "profile_id TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "created_at INTEGER NOT NULL DEFAULT (unixepoch()), "
    "last_opened_at INTEGER, "
    "UNIQUE (profile_id, path));",
    // 5
    "ALTER TABLE projects ADD COLUMN allow_shell INTEGER;",
    // 6
    "ALTER TABLE profiles ADD COLUMN description TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE profiles ADD COLUMN icon TEXT NOT NULL DEFAULT 'ai-brain';"
    "UPDATE profiles SET description = 'A general-purpose assistant.' WHERE template = 'general';",
    // 7
    "ALTER TABLE profiles ADD COLUMN color TEXT NOT NULL DEFAULT '';",
};

// A new database reports 0 here, so every script runs from the first.
constexpr std::string_view kReadVersion = "PRAGMA user_version";
constexpr std::string_view kSelectValue = "SELECT value FROM app_state WHERE key = ?1";
// A new row takes updated_at from the column default, and a conflicting key refreshes both value
// and updated_at.
constexpr std::string_view kUpsertValue =
    "INSERT INTO app_state (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = unixepoch()";
constexpr std::string_view kDeleteValue = "DELETE FROM app_state WHERE key = ?1";
// created_at holds whole seconds from unixepoch(), so rows made in the same second are put in
// insertion order by rowid.
constexpr std::string_view kSelectProfiles =
    "SELECT id, name, template, created_at, description, icon, color "
    "FROM profiles ORDER BY created_at, rowid";
// Projects opened most recently come first, rows with a NULL last_opened_at come last, and ties
// fall back to the newest created.
constexpr std::string_view kSelectProjects =
    "SELECT id, profile_id, name, path, created_at, last_opened_at, allow_shell FROM projects "
    "ORDER BY last_opened_at DESC NULLS LAST, created_at DESC, rowid DESC";
constexpr std::string_view kSelectServers =
    "SELECT id, name, url, auth_token, created_at FROM servers "
    "ORDER BY created_at, rowid";

// The rollback's own failure is ignored: the first error is the one reported.
void roll_back_if_open(Database& db) {
  // Not being in autocommit mode means a transaction is still open, for example when the failure
  // came before COMMIT.
  if (!db.is_autocommit()) (void)db.execute_script("ROLLBACK");
}

// The script and the user_version bump commit together. A failed migration therefore leaves the
// version at number - 1, and the next open retries it. For example, number 3 runs
// kMigrationScripts[2] and sets user_version to 3.
SqlResult<void> run_migration(Database& db, int number) {
  VELMORAN_TRY(db.execute_script("BEGIN DEFERRED"));
  auto steps = [&]() -> SqlResult<void> {
    VELMORAN_TRY(db.execute_script(kMigrationScripts[static_cast<std::size_t>(number - 1)]));
    VELMORAN_TRY(db.execute_script("PRAGMA user_version = " + std::to_string(number)));
    return db.execute_script("COMMIT");
  };
  auto done = steps();
  if (!done) roll_back_if_open(db);
  return done;
}

// Column indexes follow the SELECT list of kSelectProfiles, so the two must change together.
SqlResult<ProfileRow> read_profile_row(const Statement& row) {
  ProfileRow profile;
  profile.id = VELMORAN_TRY(row.column_text(0));
  profile.settings.name = VELMORAN_TRY(row.column_text(1));
  profile.template_id = VELMORAN_TRY(row.column_text(2));
  profile.created_at = VELMORAN_TRY(row.column_int64(3));
  profile.settings.description = VELMORAN_TRY(row.column_text(4));
  profile.settings.icon = VELMORAN_TRY(row.column_text(5));
  profile.settings.color = VELMORAN_TRY(row.column_text(6));
  return profile;
}

SqlResult<ProjectRecord> read_project_row(const Statement& row) {
  ProjectRecord project;
  project.id = VELMORAN_TRY(row.column_text(0));
  project.profile_id = VELMORAN_TRY(row.column_text(1));
  project.name = VELMORAN_TRY(row.column_text(2));
  project.path = VELMORAN_TRY(row.column_text(3));
  project.created_at = VELMORAN_TRY(row.column_int64(4));
  // A NULL column leaves the optional field unset instead of failing the read.
  if (row.column_type(5) != sqlite::ColumnType::Null) {
    project.last_opened_at = VELMORAN_TRY(row.column_int64(5));
  }
  if (row.column_type(6) != sqlite::ColumnType::Null) {
    // Any nonzero integer reads as true, and NULL stays unset, which is a third state distinct
    // from false.
    project.allow_shell = VELMORAN_TRY(row.column_int64(6)) != 0;
  }
  return project;
}

SqlResult<ServerRow> read_server_row(const Statement& row) {
  ServerRow server;
  server.id = VELMORAN_TRY(row.column_text(0));
  server.name = VELMORAN_TRY(row.column_text(1));
  server.url = VELMORAN_TRY(row.column_text(2));
  if (row.column_type(3) != sqlite::ColumnType::Null) {
    server.auth_token = VELMORAN_TRY(row.column_text(3));
  }
  server.created_at = VELMORAN_TRY(row.column_int64(4));
  return server;
}

// Every row of `query`, read with `read_row`, under the lock.
template <class Row, class ReadRow>
AppResult<std::vector<Row>> read_all_rows(AppDb& db, std::string_view query, ReadRow read_row) {
  // The guard lives until this function returns, so the statement is prepared, stepped and read
  // while the lock is held.
  auto guard = VELMORAN_TRY(lock_app_db(db));
  auto rows = [&]() -> SqlResult<std::vector<Row>> {
    auto statement = VELMORAN_TRY(guard->prepare(query));
    std::vector<Row> out;
    // step() yields true for each row and false when rows run out. An error from step or read_row
    // abandons the whole list.
    while (VELMORAN_TRY(statement.step()))
      out.push_back(VELMORAN_TRY(read_row(statement)));
    return out;
  }();
  if (!rows) return app_error_from_db(rows.error());
  return std::move(rows).value();
}

}  // namespace

std::string profile_key(std::string_view profile_id, std::string_view suffix) {
  return fill_placeholders(kProfileKeyPattern, {profile_id, suffix});
}

sqlite::SqlResult<int> read_schema_version(Database& db) {
  auto statement = VELMORAN_TRY(db.prepare(kReadVersion));
  // No row gives 0, and a negative stored version is also treated as 0.
  if (!VELMORAN_TRY(statement.step())) return 0;
  const std::int64_t version = VELMORAN_TRY(statement.column_int64(0));
  return version < 0 ? 0 : static_cast<int>(version);
}

sqlite::SqlResult<void> migrate_app_db(Database& db, int target) {
  const int current = VELMORAN_TRY(read_schema_version(db));
  // Runs versions current + 1 up to the smaller of target and kAppDbVersion. With current 4 and
  // target 7 it runs 5, 6 and 7. A database already at or above the bound is left untouched.
  for (int number = current + 1; number <= target && number <= kAppDbVersion; ++number) {
    VELMORAN_TRY(run_migration(db, number));
  }
  return SqlResult<void>::ok();
}

AppResult<Database> open_app_db(const std::filesystem::path& data_dir) {
  // The file name is joined onto data_dir with the platform separator.
  const std::string path = (data_dir / kAppDbFileName).string();
  // SQLite reads the name up to its first NUL byte, which would open another
  // file than the one asked for.
  if (path.find('\0') != std::string::npos) {
    return AppError::other(std::string(kAppDatabasePrefix) + std::string(kPathHasNul));
  }
  auto opened = [&]() -> SqlResult<Database> {
    auto db = VELMORAN_TRY(Database::open(path));
    // The busy timeout is set before migrating, so a migration waits for a lock held elsewhere
    // instead of failing at once.
    VELMORAN_TRY(db.set_busy_timeout(kAppDbBusyTimeout));
    VELMORAN_TRY(migrate_app_db(db));
    return db;
  }();
  if (!opened) return app_error_from_db(opened.error());
  return std::move(opened).value();
}

// Locking returns an AppResult, so a caller must handle a failure before touching the database.
AppResult<MutexGuard<Database>> lock_app_db(AppDb& db) {
  return db.lock();
}

AppResult<std::optional<std::string>> get_app_state_value(AppDb& db, std::string_view key) {
  auto guard = VELMORAN_TRY(lock_app_db(db));
  auto value = [&]() -> SqlResult<std::optional<std::string>> {
    auto statement = VELMORAN_TRY(guard->prepare(kSelectValue));
    VELMORAN_TRY(statement.bind_text(1, key));
    // No matching row gives an empty optional, which callers can tell apart from a stored empty
    // string.
    if (!VELMORAN_TRY(statement.step())) return std::optional<std::string>();
    return std::optional<std::string>(VELMORAN_TRY(statement.column_text(0)));
  }();
  if (!value) return app_error_from_db(value.error());
  return std::move(value).value();
}

AppResult<void> set_app_state_value(AppDb& db, std::string_view key, std::string_view value) {
  auto guard = VELMORAN_TRY(lock_app_db(db));
  auto stored = [&]() -> SqlResult<void> {
    auto statement = VELMORAN_TRY(guard->prepare(kUpsertValue));
    VELMORAN_TRY(statement.bind_text(1, key));
    VELMORAN_TRY(statement.bind_text(2, value));
    return statement.run();
  }();
  if (!stored) return app_error_from_db(stored.error());
  return AppResult<void>::ok();
}

AppResult<void> clear_app_state_key(AppDb& db, std::string_view key) {
  auto guard = VELMORAN_TRY(lock_app_db(db));
  auto deleted = [&]() -> SqlResult<void> {
    auto statement = VELMORAN_TRY(guard->prepare(kDeleteValue));
    VELMORAN_TRY(statement.bind_text(1, key));
    return statement.run();
  }();
  if (!deleted) return app_error_from_db(deleted.error());
  return AppResult<void>::ok();
}

AppResult<std::vector<ProfileRow>> list_profile_rows(AppDb& db) {
  return read_all_rows<ProfileRow>(db, kSelectProfiles, read_profile_row);
}

AppResult<std::vector<ServerRow>> list_server_rows(AppDb& db) {
  return read_all_rows<ServerRow>(db, kSelectServers, read_server_row);
}

AppResult<std::vector<ProjectRecord>> query_projects(AppDb& db) {
  return read_all_rows<ProjectRecord>(db, kSelectProjects, read_project_row);
}

// The id is the local prefix, then the profile id, a "/", and the project id.
std::string project_connection_id(const ProjectRecord& project) {
  return std::string(kLocalConnectionPrefix) + project.profile_id + "/" + project.id;
}

}  // namespace velmoran::app
