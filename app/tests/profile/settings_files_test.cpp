/*
 * Tests two things about settings files. create_private_folders makes missing folders 0700, leaves
 * existing folders' modes alone, succeeds when repeated, and fails with ENOTDIR through a regular
 * file. lock_settings_file hands out one mutex per file, however the path is spelled.
 */
#include "velmoran/app/profile/settings_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "profile/profile_test_support.h"
#include "support/temp_dir.h"

namespace velmoran::app {
namespace {

TEST(SettingsFilesTest, NewFoldersArePrivateAndExistingOnesKeepTheirMode) {
  const velmoran::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "shared");
  std::filesystem::permissions(dir.path() / "shared", std::filesystem::perms(0755));
  // With umask 022, an ordinary mkdir with mode 0777 would give 0755, so a 0700 result shows the
  // function sets the mode itself. The old mask is restored straight after.
  const mode_t mask = ::umask(022);
  const AppResult<void> created = create_private_folders(dir.path() / "shared" / "profiles" / "p1");
  // A second call on folders that now exist must still succeed.
  const AppResult<void> again = create_private_folders(dir.path() / "shared" / "profiles" / "p1");
  ::umask(mask);
  ASSERT_TRUE(created.has_value()) << created.error().debug_string();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(testing::file_mode(dir.path() / "shared"), 0755u);
  EXPECT_EQ(testing::file_mode(dir.path() / "shared" / "profiles"), 0700u);
  EXPECT_EQ(testing::file_mode(dir.path() / "shared" / "profiles" / "p1"), 0700u);

  testing::put_file(dir.path() / "file", "x");
  // "file" is a regular file, so a folder cannot be created under it.
  const AppResult<void> blocked = create_private_folders(dir.path() / "file" / "p2");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), app_error_from_io(IoError::from_errno(ENOTDIR)));
}

TEST(SettingsFilesTest, OneLockPerFileWhateverThePathsSpelling) {
  const velmoran::testing::TempDir dir;
  std::mutex* config_lock = nullptr;
  {
    const auto held = lock_settings_file(dir.path() / "config.toml");
    config_lock = held.mutex();
  }
  std::mutex* other_lock = lock_settings_file(dir.path() / "other.toml").mutex();
  // The path passes through "x", which does not exist, and must still map to config.toml's mutex.
  std::mutex* respelled = lock_settings_file(dir.path() / "x" / ".." / "config.toml").mutex();
  EXPECT_NE(other_lock, config_lock);
  EXPECT_EQ(respelled, config_lock);
}

}  // namespace
}  // namespace velmoran::app
