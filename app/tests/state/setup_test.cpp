// The setup step on real folders and a real app database.
#include "velmoran/app/state/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/sqlite_cli.h"
#include "support/temp_dir.h"
#include "velmoran/app/analytics/commands.h"

namespace velmoran::app {
namespace {

using testing::sqlite3_query;
using testing::TempDir;

// The data folder inside a temporary folder, so that setup creates it.
class SetupTest : public ::testing::Test {
 protected:
  // The data folder lies inside the temporary root and does not exist until seed or setup creates
  // it.
  std::filesystem::path data_dir() const { return *root_ / "data"; }
  // Starts over in a new, empty folder (for tables of cases).
  void fresh_folder() { root_ = std::make_unique<TempDir>(); }
  // Kept as a string because sqlite3_query takes the file name as text.
  std::string db_file() const { return (data_dir() / "app.db").string(); }

  // A data folder holding an app database with these rows, made the way an
  // earlier run would have left it.
  void seed(const std::string& sql) {
    std::filesystem::create_directories(data_dir());
    {
      // Opening the app database once creates its tables. The handle is closed at the closing
      // brace, before the command-line tool writes to the same file.
      auto db = open_app_db(data_dir());
      ASSERT_TRUE(db.has_value()) << db.error().debug_string();
    }
    // An empty output is expected from statements that print nothing.
    ASSERT_EQ(sqlite3_query(db_file(), sql), "");
  }

  std::shared_ptr<AppState> setup() {
    auto state = setup_app_state(data_dir(), AnalyticsSettings{});
    // The failure is non-fatal here and nullptr is returned, so each caller stops itself with
    // ASSERT_TRUE(state).
    EXPECT_TRUE(state.has_value()) << state.error().debug_string();
    return state.has_value() ? std::move(state).value() : nullptr;
  }

  static std::vector<std::string> profile_ids(const AppState& state) {
    std::vector<std::string> ids;
    for (const auto& [id, runtime] : **state.profiles.read())
      ids.push_back(id);
    // Sorted so comparisons do not depend on the map's iteration order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Each test starts with its own empty root. fresh_folder replaces it, which drops the previous
  // TempDir.
  std::unique_ptr<TempDir> root_ = std::make_unique<TempDir>();
};

TEST_F(SetupTest, FirstStartWithAnEmptyFolder) {
  auto state = setup();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, data_dir());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "profiles"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "shared"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "shared" / "memory.db"));
  // 7 is the schema version a new database is brought to.
  EXPECT_EQ(sqlite3_query(db_file(), "PRAGMA user_version"), "7\n");
  EXPECT_TRUE(profile_ids(*state).empty());
  // An empty folder has no profiles, so there is no active profile and no fallback either.
  EXPECT_EQ(get_active_profile_id(*state).value(), std::nullopt);
  EXPECT_EQ(**state->active_server_id.read(), std::nullopt);
  EXPECT_TRUE((*state->connections.read())->empty());
  EXPECT_NE(state->shared_memory, nullptr);
  EXPECT_EQ(state->analytics->install_id.size(), 36U);
  EXPECT_TRUE(get_analytics_enabled(*state->analytics));
}

TEST_F(SetupTest, FoldersItCreatesArePrivate) {
  ASSERT_TRUE(setup());
  for (const auto& folder : {data_dir(), data_dir() / "profiles", data_dir() / "shared"}) {
    SCOPED_TRACE(folder.string());
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // Masks to 0777, unlike mode_of in the state tests, so only the permission bits are compared.
    EXPECT_EQ(status.st_mode & 0777, 0700U);
  }
}

// The shared-memory flags are stored as text. Only '1' turns the flag on, while 'true', '11' and a
// missing row all leave it off. Every runtime still holds the state's shared-memory pointer,
// whatever its flag.
TEST_F(SetupTest, ProfilesAreLoadedWithTheirLayoutAndSharedMemoryFlag) {
  seed(
      "INSERT INTO profiles (id, name, template, created_at) VALUES "
      "('on', 'On', 'general', 1), ('text', 'T', 'general', 2), ('eleven', 'E', 'general', 3),"
      "('none', 'N', 'general', 4);"
      "INSERT INTO app_state (key, value) VALUES ('profile.on.shared_memory', '1'),"
      "('profile.text.shared_memory', 'true'), ('profile.eleven.shared_memory', '11');");
  auto state = setup();
  ASSERT_TRUE(state);
  EXPECT_EQ(profile_ids(*state), (std::vector<std::string>{"eleven", "none", "on", "text"}));
  auto profiles = state->profiles.read();
  ASSERT_TRUE(profiles.has_value());
  const std::vector<std::pair<std::string, bool>> flags = {
      {"on", true}, {"text", false}, {"eleven", false}, {"none", false}};
  for (const auto& [id, flag] : flags) {
    SCOPED_TRACE(id);
    const auto& runtime = (*profiles)->at(id);
    EXPECT_EQ(runtime->id, id);
    EXPECT_EQ(runtime->dir, data_dir() / "profiles" / id);
    // The providers file is one file in the data folder shared by all profiles, not one per
    // profile.
    EXPECT_EQ(runtime->providers_file, data_dir() / "providers.toml");
    EXPECT_EQ(runtime->shares_memory(), flag);
    EXPECT_EQ(runtime->shared_memory, state->shared_memory);
    EXPECT_TRUE(std::filesystem::is_directory(runtime->dir / "workspace"));
  }
}

TEST_F(SetupTest, ActiveProfileIsTheStoredOneWhileItExistsElseTheOldest) {
  struct Row {
    const char* name;
    const char* stored;  // null: nothing stored
    std::optional<std::string> active;
  };
  // young was created at 50, while old-first and old-second share created_at 10. The tie resolves
  // to old-first, the row inserted first. "YOUNG" does not match "young", so the comparison is
  // case-sensitive and it falls back to old-first.
  const std::vector<Row> rows = {
      {"stored and present", "young", "young"},
      {"stored but deleted", "gone", "old-first"},
      {"stored with other case", "YOUNG", "old-first"},
      {"nothing stored", nullptr, "old-first"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_folder();
    std::string sql =
        "INSERT INTO profiles (id, name, template, created_at) VALUES "
        "('young', 'Y', 'general', 50), ('old-first', 'A', 'general', 10),"
        "('old-second', 'B', 'general', 10);";
    if (row.stored) {
      sql += "INSERT INTO app_state (key, value) VALUES ('profiles.active', '" +
             std::string(row.stored) + "');";
    }
    seed(sql);
    auto state = setup();
    ASSERT_TRUE(state);
    EXPECT_EQ(get_active_profile_id(*state).value(), row.active);
    // The stored value is never rewritten.
    EXPECT_EQ(sqlite3_query(db_file(), "SELECT value FROM app_state WHERE key = 'profiles.active'"),
              row.stored ? std::string(row.stored) + "\n" : "");
  }
}

// Unlike the active profile, the active server has no fallback. A stored id that is not in servers
// gives nullopt rather than the first server.
TEST_F(SetupTest, ActiveServerIsTheStoredOneOnlyWhileItExists) {
  struct Row {
    const char* name;
    const char* stored;
    std::optional<std::string> active;
  };
  const std::vector<Row> rows = {
      {"present", "s2", "s2"},
      {"removed", "s9", std::nullopt},
      {"nothing stored", nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_folder();
    std::string sql =
        "INSERT INTO servers (id, name, url) VALUES ('s1', 'A', 'http://a'), ('s2', 'B', "
        "'http://b');";
    if (row.stored) {
      sql += "INSERT INTO app_state (key, value) VALUES ('servers.active', '" +
             std::string(row.stored) + "');";
    }
    seed(sql);
    auto state = setup();
    ASSERT_TRUE(state);
    EXPECT_EQ(**state->active_server_id.read(), row.active);
    EXPECT_EQ(sqlite3_query(db_file(), "SELECT value FROM app_state WHERE key = 'servers.active'"),
              row.stored ? std::string(row.stored) + "\n" : "");
  }
}

TEST_F(SetupTest, UnopenableSharedMemoryIsReportedAndSetupGoesOn) {
  seed(
      "INSERT INTO profiles (id, name, template) VALUES ('p', 'P', 'general');"
      "INSERT INTO app_state (key, value) VALUES ('profile.p.shared_memory', '1');");
  // "shared" is a plain file, so no store can be made inside it.
  std::ofstream(data_dir() / "shared") << "not a folder";

  ::testing::internal::CaptureStderr();
  auto state = setup();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  // The notice is kSharedMemoryUnavailable followed directly by the OS error text, and setup still
  // succeeds.
  EXPECT_EQ(stderr_text, std::string(kSharedMemoryUnavailable) + "Not a directory (os error 20)\n");
  EXPECT_EQ(state->shared_memory, nullptr);
  auto profiles = state->profiles.read();
  const auto& runtime = (*profiles)->at("p");
  // The profile keeps its flag, but its shared-memory pointer is null like the state's.
  EXPECT_TRUE(runtime->shares_memory());
  EXPECT_EQ(runtime->shared_memory, nullptr);
}

TEST_F(SetupTest, ProfileWhoseLayoutCannotBeMadeFailsTheSetup) {
  seed("INSERT INTO profiles (id, name, template) VALUES ('p', 'P', 'general');");
  std::filesystem::create_directories(data_dir() / "profiles" / "p");
  // workspace exists as a file, so the layout for profile p cannot make its folder, and that
  // failure fails the whole setup with the OS error text.
  std::ofstream(data_dir() / "profiles" / "p" / "workspace") << "a file, not a folder";

  auto state = setup_app_state(data_dir(), AnalyticsSettings{});
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), AppError::other("Not a directory (os error 20)"));
}

TEST_F(SetupTest, ProfilesFolderThatCannotBeMadeFailsTheSetup) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "profiles") << "a file";
  auto state = setup_app_state(data_dir(), AnalyticsSettings{});
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), AppError::other("Not a directory (os error 20)"));
}

TEST_F(SetupTest, FailedMigrationFailsTheSetup) {
  std::filesystem::create_directories(data_dir());
  // A database left at user_version 4 with the allow_shell column already present. The error shows
  // that the next migration step adds that column to projects, so it fails, and the error carries
  // the "app database: " prefix.
  ASSERT_EQ(sqlite3_query(db_file(),
                          "PRAGMA user_version = 4; CREATE TABLE projects (allow_shell INTEGER);"),
            "");
  auto state = setup_app_state(data_dir(), AnalyticsSettings{});
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), AppError::other("app database: duplicate column name: allow_shell"));
}

TEST_F(SetupTest, BadProfileRowFailsTheSetup) {
  // created_at is read as a number, so the text 'x' fails the row. Index 3 counts id, name,
  // template, created_at from 0.
  seed("INSERT INTO profiles (id, name, template, created_at) VALUES ('p', 'P', 'general', 'x');");
  auto state = setup_app_state(data_dir(), AnalyticsSettings{});
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(),
            AppError::other("app database: invalid column type Text at index 3, name created_at"));
}

TEST_F(SetupTest, SecondStartKeepsTheInstallId) {
  std::string first_id;
  {
    auto state = setup();
    ASSERT_TRUE(state);
    first_id = state->analytics->install_id;
  }
  auto state = setup();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->analytics->install_id, first_id);
}

TEST_F(SetupTest, FlushAnalyticsReturnsWithTheClientOffAndTwice) {
  auto state = setup();
  ASSERT_TRUE(state);
  // Flushing is called twice and must return both times. Afterwards the client refuses new events.
  flush_analytics(*state);
  flush_analytics(*state);
  EXPECT_FALSE(state->analytics->client->enqueue(build_usage_event("id", "x", {})));
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each variable, or nullopt when it is unset, so TearDown can restore exactly what was
    // there, including unsetting it.
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      set(name.c_str(), value ? value->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    // A null value unsets the variable, which the rows treat differently from setting it to "".
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataDirTest, FollowsTheBaseDirectoryConvention) {
  struct Row {
    const char* name;
    const char* xdg;
    const char* home;
    const char* expected;  // null: the error
  };
  // An absolute XDG_DATA_HOME is used directly with the app's folder name appended. A relative,
  // empty or unset one falls back to HOME/.local/share. With HOME unset or empty as well, the
  // result is the kNoDataFolder error.
  const std::vector<Row> rows = {
      {"XDG_DATA_HOME wins", "/xdg", "/home/u", "/xdg/dev.velmoran.studio"},
      {"relative XDG_DATA_HOME ignored", "rel", "/home/u",
       "/home/u/.local/share/dev.velmoran.studio"},
      {"no XDG_DATA_HOME", nullptr, "/home/u", "/home/u/.local/share/dev.velmoran.studio"},
      {"empty XDG_DATA_HOME", "", "/home/u", "/home/u/.local/share/dev.velmoran.studio"},
      {"neither", nullptr, nullptr, nullptr},
      {"empty HOME", nullptr, "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set("XDG_DATA_HOME", row.xdg);
    set("HOME", row.home);
    auto dir = app_data_dir();
    if (row.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error().debug_string();
      EXPECT_EQ(dir->string(), row.expected);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), AppError::other(std::string(kNoDataFolder)));
    }
  }
}

}  // namespace
}  // namespace velmoran::app
