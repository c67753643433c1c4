/*
 * Checks how the settings file is located and read. The home folder comes from HOME, or from the
 * account database when HOME is empty or unset, and the settings file is ".velmoran/config.toml"
 * beneath it. The read path sorts failures into separate kinds: a missing file gives a Config
 * error, bad UTF-8, a folder or no permission gives Io, and a bad value gives Toml. The fixture
 * gives each test its own temporary folder and restores HOME afterwards, so tests that point HOME
 * at that folder do not leak into later ones.
 */
#include "velmoran/config/settings_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "config/home_dir.h"

namespace velmoran::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, and HOME restored afterwards.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array, and
    // dir_ takes the created name from it.
    char pattern[] = "/tmp/velmoran-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // An unset HOME is kept as an empty optional, not an empty string, so TearDown can unset it
    // again instead of setting it to "".
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // The error_code overloads keep teardown from throwing when a test never created locked.toml.
    // Owner permissions come back on the file that UnreadableFileIsAnIoError locks before the
    // folder is removed.
    std::error_code ignored;
    fs::permissions(dir_ / "locked.toml", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path write(const fs::path& relative, std::string_view text) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned. Binary mode writes the text byte for byte.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
  std::optional<std::string> saved_home_;
};

// Reads the home folder from the account database for the real user id, with a fixed 16 KiB
// scratch buffer. It returns an empty string on any lookup error or missing entry, and callers
// treat that as "unknown".
std::string account_home() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[16384];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_dir;
}

TEST_F(SettingsFileTest, FolderIsDotVelmoranInHome) {
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(*config_dir(), dir_ / ".velmoran");
  EXPECT_EQ(*config_path(), dir_ / ".velmoran" / "config.toml");
  // Working out the path must not create the folder.
  EXPECT_FALSE(fs::exists(dir_ / ".velmoran"));
}

TEST_F(SettingsFileTest, EmptyOrUnsetHomeFallsBackToTheUserDatabase) {
  const std::string home = account_home();
  if (home.empty()) GTEST_SKIP() << "no account entry for this user";
  ::setenv("HOME", "", 1);
  EXPECT_EQ(*config_dir(), fs::path(home) / ".velmoran");
  ::unsetenv("HOME");
  EXPECT_EQ(*config_path(), fs::path(home) / ".velmoran" / "config.toml");
}

TEST(HomeDirTest, HomeVariableFirstThenAccountThenNothing) {
  struct Case {
    const char* name;
    const char* home_variable;
    const char* account_home;
    std::optional<fs::path> expected;
  };
  // Precedence, as the rows show: a non-empty variable wins; an empty or null variable falls
  // through to the account entry; an empty or null account entry gives nullopt.
  const Case cases[] = {
      {"variable", "/home/v", "/home/a", fs::path("/home/v")},
      {"variable only", "/home/v", nullptr, fs::path("/home/v")},
      {"empty variable", "", "/home/a", fs::path("/home/a")},
      {"unset variable", nullptr, "/home/a", fs::path("/home/a")},
      {"empty account entry", nullptr, "", std::nullopt},
      {"neither", "", nullptr, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(detail::choose_home_dir(test.home_variable, test.account_home), test.expected);
  }
  // The exact user-facing wording is pinned here.
  EXPECT_EQ(kHomeNotFound, "Could not determine home directory");
}

TEST_F(SettingsFileTest, ReadsAFileIntoConfig) {
  const fs::path path = write("agent.toml", "default_provider = \"local\"\nmax_iterations = 3\n");
  const auto config = read_engine_config_file(path);
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->default_provider, "local");
  EXPECT_EQ(config->max_iterations, 3u);
}

TEST_F(SettingsFileTest, DefaultFileIsFoundThroughHome) {
  ::setenv("HOME", dir_.c_str(), 1);
  write(".velmoran/config.toml", "default_provider = \"home\"\n");
  // load_config takes no path. It resolves the default file through HOME, which is pointed at the
  // test folder above.
  const auto config = load_config();
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->default_provider, "home");
}

TEST_F(SettingsFileTest, MissingFileNamesThePathAndHintsOnlyForTheDefault) {
  ::setenv("HOME", dir_.c_str(), 1);
  const std::string default_path = (dir_ / ".velmoran" / "config.toml").string();
  const std::string hint = " Run `velmoran init` to create one.";
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The hint is added only when the path means the default file. The second row spells that file
  // with "//", "./" and a trailing "/" and still gets the hint, yet the message repeats the path
  // exactly as given. Relative paths stay relative. A byte that is not UTF-8 in the path shows up
  // replaced in the message.
  const Case cases[] = {
      {"default path", default_path, "Config file not found at " + default_path + "." + hint},
      {"same components, other spelling", dir_.string() + "//.velmoran/./config.toml/",
       "Config file not found at " + dir_.string() + "//.velmoran/./config.toml/." + hint},
      {"other file", (dir_ / "other.toml").string(),
       "Config file not found at " + (dir_ / "other.toml").string() + "."},
      {"missing folder", (dir_ / "no" / "such.toml").string(),
       "Config file not found at " + (dir_ / "no" / "such.toml").string() + "."},
      {"relative path", "no-such-settings.toml", "Config file not found at no-such-settings.toml."},
      {"path not UTF-8", dir_.string() + "/bad\xFFname.toml",
       "Config file not found at " + dir_.string() + "/bad\xEF\xBF\xBDname.toml."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result = read_engine_config_file(test.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Config);
    EXPECT_EQ(result.error().message(), test.message);
  }
  // No file exists at the default path here, so load_config fails the same way. Its to_string adds
  // the "Config error: " prefix in front of the message.
  const auto loaded = load_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Config error: Config file not found at " + default_path + "." + hint);
}

TEST_F(SettingsFileTest, TextThatIsNotUtf8IsAnIoError) {
  const fs::path path = write("latin1.toml", "default_provider = \"caf\xE9\"\n");
  const auto result = read_engine_config_file(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Io);
  // Contents that are not UTF-8 are reported as Io with illegal_byte_sequence before any TOML
  // parsing, so the kind is not Toml.
  EXPECT_EQ(result.error().io()->code(), std::errc::illegal_byte_sequence);
  EXPECT_EQ(result.error().to_string(), "IO error: stream did not contain valid UTF-8");
}

TEST_F(SettingsFileTest, FolderInPlaceOfTheFileIsAnIoError) {
  fs::create_directories(dir_ / "config.toml");
  const auto result = read_engine_config_file(dir_ / "config.toml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(result.error().io()->code(), std::errc::is_a_directory);
}

TEST_F(SettingsFileTest, UnreadableFileIsAnIoError) {
  // Permission bits do not stop root, so the test would read the file and wrongly pass the error
  // branch.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const fs::path path = write("locked.toml", "default_provider = \"a\"\n");
  fs::permissions(path, fs::perms::none);
  const auto result = read_engine_config_file(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Io);
  // The to_string form adds the OS error number after the system message.
  EXPECT_EQ(result.error().to_string(), "IO error: Permission denied (os error 13)");
}

TEST_F(SettingsFileTest, TomlFaultsInAFileAreTomlErrors) {
  const fs::path path = write("bad.toml", "default_provider = \"a\"\nmax_iterations = \"10\"\n");
  const auto result = read_engine_config_file(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Toml);
  // Only the tail is checked, so the location text that comes before the type-mismatch line is not
  // pinned.
  EXPECT_TRUE(
      result.error().to_string().ends_with("\ninvalid type: string \"10\", expected u64\n"));
}

}  // namespace
}  // namespace velmoran::config
