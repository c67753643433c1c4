/*
 * Tests the app database module on a real file in a temporary directory: key/value app state, the
 * profile, server and project listings with their orders, and behaviour when the lock is poisoned
 * or the file is locked elsewhere. Results are read back through the module and, where it matters,
 * through the sqlite3 command-line tool, which opens the file on its own connection. Each test
 * starts from a freshly opened database.
 */
#include "velmoran/app/app_db/app_db.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/sqlite_cli.h"
#include "support/temp_dir.h"

namespace velmoran::app {
namespace {

using testing::sqlite3_query;
using testing::TempDir;

class AppDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_app_db(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    db_ = std::make_unique<AppDb>(std::move(opened).value());
  }

  // Runs fixed SQL on the app's own connection, for rows the commands of
  // later modules would write.
  void run(const std::string& sql) {
    // Takes the module's own lock, so setup SQL never runs beside one of its operations; a failed
    // assertion here returns only from this helper.
    auto guard = lock_app_db(*db_);
    ASSERT_TRUE(guard.has_value());
    auto done = (*guard)->execute_script(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  std::string file() const { return dir_.file("app.db"); }

  TempDir dir_;
  std::unique_ptr<AppDb> db_;
};

// A missing key is a success holding `nullopt`, so callers can tell "unset" apart from a failed
// read.
TEST_F(AppDbTest, MissingKeyIsNoneNotAnError) {
  auto value = get_app_state_value(*db_, "analytics.enabled");
  ASSERT_TRUE(value.has_value()) << value.error().debug_string();
  EXPECT_EQ(*value, std::nullopt);
}

// Storing an unchanged value must still rewrite `updated_at`. The tool prints the columns joined
// by '|', and a single remaining row shows the later store replaced rather than added.
TEST_F(AppDbTest, SetInsertsThenReplacesAndRefreshesUpdatedAt) {
  ASSERT_TRUE(set_app_state_value(*db_, "profiles.active", "p1").has_value());
  EXPECT_EQ(get_app_state_value(*db_, "profiles.active").value(), "p1");

  // Back-date the row, then store the same value again: updated_at moves.
  run("UPDATE app_state SET updated_at = 5 WHERE key = 'profiles.active'");
  ASSERT_TRUE(set_app_state_value(*db_, "profiles.active", "p1").has_value());
  EXPECT_EQ(sqlite3_query(file(), "SELECT value, updated_at > 5 FROM app_state"), "p1|1\n");

  ASSERT_TRUE(set_app_state_value(*db_, "profiles.active", "p2").has_value());
  EXPECT_EQ(sqlite3_query(file(), "SELECT key, value FROM app_state"), "profiles.active|p2\n");
}

// The hostile text comes back unchanged and the table survives, which holds only if key and value
// are bound as parameters.
TEST_F(AppDbTest, KeysAndValuesTravelAsParameters) {
  const std::string hostile = "x'); DROP TABLE app_state; --";
  ASSERT_TRUE(set_app_state_value(*db_, hostile, hostile).has_value());
  EXPECT_EQ(get_app_state_value(*db_, hostile).value(), hostile);
}

// Only text values are accepted; the message names the column's position and name.
TEST_F(AppDbTest, NonTextValueIsATypeError) {
  run("INSERT INTO app_state (key, value) VALUES ('k', X'01')");
  auto value = get_app_state_value(*db_, "k");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(),
            AppError::other("app database: invalid column type Blob at index 0, name value"));
}

// Keys follow "profile.<id>.<suffix>".
TEST_F(AppDbTest, ProfileKeysFollowTheirPattern) {
  EXPECT_EQ(profile_key("p1", kSharedMemorySuffix), "profile.p1.shared_memory");
  EXPECT_EQ(profile_key("p1", kOnboardingCompletedAtSuffix), "profile.p1.onboarding.completed_at");
}

// Sorted by created_at ascending; "tie-b" precedes "tie-a" at 10 only because it was inserted
// first.
TEST_F(AppDbTest, ProfilesComeOldestFirstThenInInsertionOrder) {
  run("INSERT INTO profiles (id, name, template, created_at, description, icon, color) VALUES "
      "('late', 'Late', 'general', 30, 'd', 'i', 'c'),"
      "('tie-b', 'B', 'general', 10, '', 'ai-brain', ''),"
      "('tie-a', 'A', 'custom', 10, 'x', 'star', 'red')");
  auto rows = list_profile_rows(*db_);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  const std::vector<ProfileRow> expected = {
      {"tie-b", "general", 10, {"B", "", "ai-brain", ""}},
      {"tie-a", "custom", 10, {"A", "x", "star", "red"}},
      {"late", "general", 30, {"Late", "d", "i", "c"}},
  };
  EXPECT_EQ(*rows, expected);
}

// Missing columns take their defaults: an empty description and color, icon "ai-brain", and a
// created_at above 1,600,000,000.
TEST_F(AppDbTest, NewProfileGetsItsDefaults) {
  run("INSERT INTO profiles (id, name, template) VALUES ('p', 'P', 'general')");
  auto rows = list_profile_rows(*db_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].settings, (ProfileSettings{"P", "", "ai-brain", ""}));
  EXPECT_GT((*rows)[0].created_at, 1'600'000'000);
}

// One row with text in created_at fails the whole listing rather than returning a partial list.
TEST_F(AppDbTest, BadProfileColumnEndsTheRead) {
  run("INSERT INTO profiles (id, name, template, created_at) VALUES ('p', 'P', 'general', 'soon')");
  auto rows = list_profile_rows(*db_);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(),
            AppError::other("app database: invalid column type Text at index 3, name created_at"));
}

// A NULL auth_token becomes `nullopt`.
TEST_F(AppDbTest, ServersComeOldestFirstWithOptionalToken) {
  run("INSERT INTO servers (id, name, url, auth_token, created_at) VALUES "
      "('s2', 'Two', 'https://two', 'secret', 20),"
      "('s1', 'One', 'http://one', NULL, 10)");
  auto rows = list_server_rows(*db_);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  const std::vector<ServerRow> expected = {
      {"s1", "One", "http://one", std::nullopt, 10},
      {"s2", "Two", "https://two", "secret", 20},
  };
  EXPECT_EQ(*rows, expected);
}

// Order: last_opened_at descending with NULL last, then created_at descending, then the
// later-inserted first. So the two opened at 100 give "opened-early-tie" before "opened-early",
// and the never-opened pair at 30 give "never-new-tie" before "never-new". allow_shell NULL reads
// as `nullopt`, 0 as false, and 1 or 7 as true.
TEST_F(AppDbTest, ProjectsComeMostRecentlyOpenedFirstThenNewestThenLastInserted) {
  // Inserted out of order; never-opened projects go after every opened one.
  run("INSERT INTO projects (id, profile_id, name, path, created_at, last_opened_at, "
      "allow_shell) VALUES "
      "('never-old', 'p1', 'A', '/a', 10, NULL, NULL),"
      "('opened-early', 'p2', 'B', '/b', 50, 100, 1),"
      "('never-new', 'p1', 'C', '/c', 30, NULL, 0),"
      "('opened-late', 'p1', 'D', '/d', 5, 200, 7),"
      "('never-new-tie', 'p2', 'E', '/e', 30, NULL, NULL),"
      "('opened-early-tie', 'p1', 'F', '/f', 50, 100, NULL)");
  auto rows = query_projects(*db_);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  const std::vector<ProjectRecord> expected = {
      {"opened-late", "p1", "D", "/d", 5, 200, true},
      {"opened-early-tie", "p1", "F", "/f", 50, 100, std::nullopt},
      {"opened-early", "p2", "B", "/b", 50, 100, true},
      {"never-new-tie", "p2", "E", "/e", 30, std::nullopt, std::nullopt},
      {"never-new", "p1", "C", "/c", 30, std::nullopt, false},
      {"never-old", "p1", "A", "/a", 10, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*rows, expected);
  // The connection id is "local:" followed by profile id, '/', project id.
  EXPECT_EQ(project_connection_id(expected[2]), "local:p2/opened-early");
}

// The same path is allowed under another profile but not twice under p1; the error is SQLite's
// constraint text.
TEST_F(AppDbTest, ProjectPathIsUniquePerProfileOnly) {
  run("INSERT INTO projects (id, profile_id, name, path) VALUES ('j1', 'p1', 'A', '/src')");
  run("INSERT INTO projects (id, profile_id, name, path) VALUES ('j2', 'p2', 'A', '/src')");
  auto guard = lock_app_db(*db_);
  ASSERT_TRUE(guard.has_value());
  auto duplicate = (*guard)->execute_script(
      "INSERT INTO projects (id, profile_id, name, path) VALUES ('j3', 'p1', 'B', '/src')");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message,
            "UNIQUE constraint failed: projects.profile_id, projects.path");
}

// After a throw while the guard is held, every operation returns the poisoned-lock error, and the
// empty table shows the refused set never ran.
TEST_F(AppDbTest, BrokenLockRefusesEveryOperation) {
  try {
    auto guard = lock_app_db(*db_);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("a command failed while holding the database");
  } catch (const std::runtime_error&) {
  }
  const AppError broken = AppError::other(std::string(kPoisonedLock));
  EXPECT_EQ(lock_app_db(*db_).error(), broken);
  EXPECT_EQ(get_app_state_value(*db_, "k").error(), broken);
  EXPECT_EQ(set_app_state_value(*db_, "k", "v").error(), broken);
  EXPECT_EQ(list_profile_rows(*db_).error(), broken);
  EXPECT_EQ(list_server_rows(*db_).error(), broken);
  EXPECT_EQ(query_projects(*db_).error(), broken);
  // No statement ran.
  EXPECT_EQ(sqlite3_query(file(), "SELECT count(*) FROM app_state"), "0\n");
}

// The lowered busy time-out stays on the connection after the guard is released. A second
// connection holding an exclusive transaction makes the set fail with SQLite's text, and after its
// rollback the same connection writes and reads again.
TEST_F(AppDbTest, LockedFileFailsWithSqlitesTextAndTheConnectionStaysUsable) {
  {
    // Shortened so that the test does not wait the full five seconds.
    auto guard = lock_app_db(*db_);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->set_busy_timeout(std::chrono::milliseconds(1)).has_value());
  }
  auto other = sqlite::Database::open(file());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute_script("BEGIN EXCLUSIVE").has_value());

  auto stored = set_app_state_value(*db_, "k", "v");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), AppError::other("app database: database is locked"));

  ASSERT_TRUE(other->execute_script("ROLLBACK").has_value());
  EXPECT_TRUE(set_app_state_value(*db_, "k", "v").has_value());
  EXPECT_EQ(get_app_state_value(*db_, "k").value(), "v");
}

}  // namespace
}  // namespace velmoran::app
