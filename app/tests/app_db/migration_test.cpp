// Files left by every earlier build (schema versions 0 to 6), a newer one and
// failing migrations, each opened through the app and read back with the
// sqlite3 command-line tool.
#include <gtest/gtest.h>

#include <string>

#include "support/sqlite_cli.h"
#include "support/temp_dir.h"
#include "velmoran/app/app_db/app_db.h"

namespace velmoran::app {
namespace {

using testing::sqlite3_query;
using testing::TempDir;

// A file at schema version `version`, built by running our own migrations up
// to there, holding the rows an older build would have written.
void build_file_at_version(const std::string& file, int version) {
  auto db = sqlite::Database::open(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto migrated = migrate_app_db(*db, version);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  std::string rows;
  if (version >= 1) {
    rows +=
        "INSERT INTO app_state (key, value) VALUES ('profiles.active', 'p1');"
        "INSERT INTO app_state (key, value) VALUES ('onboarding.step', 'agent');"
        "INSERT INTO app_state (key, value) VALUES ('onboarding.completed_at', '17');";
  }
  if (version >= 2) {
    rows +=
        "INSERT INTO profiles (id, name, template, created_at) VALUES ('p1', 'One', 'general', 10);"
        "INSERT INTO profiles (id, name, template, created_at) VALUES ('p2', 'Two', 'custom', 20);";
  }
  if (version >= 3) {
    rows +=
        "INSERT INTO servers (id, name, url, auth_token) VALUES ('s1', 'Box', 'http://box', NULL);";
  }
  if (version >= 4) {
    rows +=
        "INSERT INTO projects (id, profile_id, name, path) VALUES ('j1', 'p1', 'Site', '/src');";
  }
  if (!rows.empty()) {
    auto inserted = db->execute_script(rows);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }
}

// Opens the app database in `dir` through the app and closes it again, so
// that the command-line tool reads the file alone: "ok" or the error's debug
// form.
std::string open_and_close(const std::filesystem::path& dir) {
  auto db = open_app_db(dir);
  return db.has_value() ? "ok" : db.error().debug_string();
}

// What every upgraded file must read back as, whatever version it came from.
struct Expected {
  std::string version = "7\n";
  std::string tables = "app_state\nprofiles\nprojects\nservers\n";
};

TEST(AppDbMigrationTest, EveryEarlierVersionReachesSevenKeepingItsRows) {
  for (int version = 0; version < kAppDbVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const std::string file = dir.file("app.db");
    build_file_at_version(file, version);
    ASSERT_EQ(sqlite3_query(file, "PRAGMA user_version"), std::to_string(version) + "\n");

    ASSERT_EQ(open_and_close(dir.path()), "ok");

    Expected expected;
    EXPECT_EQ(sqlite3_query(file, "PRAGMA user_version"), expected.version);
    EXPECT_EQ(sqlite3_query(file,
                            "SELECT name FROM sqlite_schema WHERE type = 'table' "
                            "ORDER BY name"),
              expected.tables);
    // Every column of version 7, in declaration order.
    EXPECT_EQ(
        sqlite3_query(file, "SELECT group_concat(name, ',') FROM pragma_table_info('profiles')"),
        "id,name,template,created_at,description,icon,color\n");
    EXPECT_EQ(
        sqlite3_query(file, "SELECT group_concat(name, ',') FROM pragma_table_info('projects')"),
        "id,profile_id,name,path,created_at,last_opened_at,allow_shell\n");

    // The rows the older build wrote survive; migration 2 dropped the global
    // onboarding keys when it ran.
    EXPECT_EQ(sqlite3_query(file, "SELECT key, value FROM app_state ORDER BY key"),
              version >= 1 ? (version >= 2 ? "onboarding.completed_at|17\nonboarding.step|agent\n"
                                             "profiles.active|p1\n"
                                           : "profiles.active|p1\n")
                           : "");
    // Migration 6 describes the profiles made from "general" that exist when
    // it runs; rows written after it keep the column's default.
    const char* profiles = version < 2 ? ""
                           : version < 6
                               ? "p1|A general-purpose assistant.|ai-brain|\np2||ai-brain|\n"
                               : "p1||ai-brain|\np2||ai-brain|\n";
    EXPECT_EQ(sqlite3_query(file, "SELECT id, description, icon, color FROM profiles ORDER BY id"),
              profiles);
    EXPECT_EQ(sqlite3_query(file, "SELECT id, url, auth_token IS NULL FROM servers"),
              version >= 3 ? "s1|http://box|1\n" : "");
    EXPECT_EQ(sqlite3_query(file, "SELECT id, profile_id, path, allow_shell IS NULL FROM projects"),
              version >= 4 ? "j1|p1|/src|1\n" : "");
  }
}

TEST(AppDbMigrationTest, NewerVersionIsUsedAsItIs) {
  TempDir dir;
  const std::string file = dir.file("app.db");
  ASSERT_EQ(sqlite3_query(file, "PRAGMA user_version = 9; CREATE TABLE later (x);"), "");

  ASSERT_EQ(open_and_close(dir.path()), "ok");

  EXPECT_EQ(sqlite3_query(file, "PRAGMA user_version"), "9\n");
  EXPECT_EQ(sqlite3_query(file, "SELECT name FROM sqlite_schema"), "later\n");
}

TEST(AppDbMigrationTest, NegativeVersionCountsAsZero) {
  TempDir dir;
  const std::string file = dir.file("app.db");
  ASSERT_EQ(sqlite3_query(file, "PRAGMA user_version = -3;"), "");

  ASSERT_EQ(open_and_close(dir.path()), "ok");
  EXPECT_EQ(sqlite3_query(file, "PRAGMA user_version"), "7\n");
}

TEST(AppDbMigrationTest, FailingMigrationFiveLeavesVersionFourAndNothingOfFive) {
  TempDir dir;
  const std::string file = dir.file("app.db");
  build_file_at_version(file, 4);
  // Another tool already added the column migration 5 adds.
  ASSERT_EQ(sqlite3_query(file, "ALTER TABLE projects ADD COLUMN allow_shell INTEGER;"), "");

  auto opened = open_app_db(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), AppError::other("app database: duplicate column name: allow_shell"));

  EXPECT_EQ(sqlite3_query(file, "PRAGMA user_version"), "4\n");
  // Nothing of migrations 5 to 7 took place.
  EXPECT_EQ(
      sqlite3_query(file, "SELECT group_concat(name, ',') FROM pragma_table_info('profiles')"),
      "id,name,template,created_at\n");
  // And no transaction was left open: the file can be written at once.
  EXPECT_EQ(sqlite3_query(file, "INSERT INTO app_state (key, value) VALUES ('k', 'v');"), "");
}

TEST(AppDbMigrationTest, FailingMigrationRollsBackItsEarlierStatements) {
  TempDir dir;
  const std::string file = dir.file("app.db");
  build_file_at_version(file, 5);
  // Migration 6 adds "description" and then "icon"; "icon" exists already, so
  // its second statement fails after the first succeeded.
  ASSERT_EQ(sqlite3_query(file, "ALTER TABLE profiles ADD COLUMN icon TEXT;"), "");

  auto opened = open_app_db(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), AppError::other("app database: duplicate column name: icon"));

  EXPECT_EQ(sqlite3_query(file, "PRAGMA user_version"), "5\n");
  EXPECT_EQ(
      sqlite3_query(file, "SELECT group_concat(name, ',') FROM pragma_table_info('profiles')"),
      "id,name,template,created_at,icon\n");
}

TEST(AppDbMigrationTest, RetryAfterFailureResumesFromTheLastCommittedVersion) {
  TempDir dir;
  const std::string file = dir.file("app.db");
  build_file_at_version(file, 4);
  ASSERT_EQ(sqlite3_query(file, "ALTER TABLE projects ADD COLUMN allow_shell INTEGER;"), "");
  ASSERT_FALSE(open_app_db(dir.path()).has_value());

  // The user repairs the file; the next start goes on from version 4.
  ASSERT_EQ(sqlite3_query(file, "ALTER TABLE projects DROP COLUMN allow_shell;"), "");
  ASSERT_EQ(open_and_close(dir.path()), "ok");
  EXPECT_EQ(sqlite3_query(file, "PRAGMA user_version"), "7\n");
}

TEST(AppDbMigrationTest, NewFileIsPrivate) {
  TempDir dir;
  ASSERT_TRUE(open_app_db(dir.path()).has_value());
  const auto perms = std::filesystem::status(dir / "app.db").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(AppDbMigrationTest, PathWithNulIsRefused) {
  TempDir dir;
  auto opened = open_app_db(dir.path() / std::string("a\0b", 3));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            AppError::other(std::string(kAppDatabasePrefix) + std::string(kPathHasNul)));
}

TEST(AppDbMigrationTest, UnopenableFileFails) {
  TempDir dir;
  std::filesystem::create_directory(dir / "app.db");
  auto opened = open_app_db(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), AppError::other("app database: unable to open database file"));
}

}  // namespace
}  // namespace velmoran::app
