/*
 * Tests a profile's identity file: where it lives, how it reads and how it saves. A missing file
 * reads as kDefaultSystemPrompt and is not created, and saved text reads back byte for byte. A
 * save recreates missing folders, replaces the file by rename while keeping its mode, and writes
 * through symlinks to the end of the chain. Each failure maps to a given AppError kind and text.
 * The local helpers read and plant raw bytes without going through the code under test.
 */
#include "velmoran/app/profile_identity/identity_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/config/settings_file.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using velmoran::testing::TempDir;

// Reads in binary mode, so CR LF pairs and non-ASCII bytes compare exactly as stored.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted, so comparisons do not depend on the order in which the directory is listed.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IdentityFileTest, DefaultTextIsTheTemplatesSystemPrompt) {
  EXPECT_EQ(kDefaultSystemPrompt, "You are Velmoran, a general purpose, multiprovider LLM agent.");
}

TEST(IdentityFileTest, PathIsSystemMdInTheProfileFolderWhetherOrNotItExists) {
  TempDir dir;
  EXPECT_EQ(system_prompt_path(dir / "gone"), (dir / "gone" / "system.md").string());
  // The folder name holds the byte 0xFF, which is not UTF-8, and the returned text carries the
  // UTF-8 replacement character in its place.
  EXPECT_EQ(system_prompt_path(dir / "p\xFF"), dir.file("p\xEF\xBF\xBD/system.md"));
  // Working out the path creates nothing on disk.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(IdentityFileTest, MissingFileReadsAsTheDefaultAndIsNotCreated) {
  TempDir dir;
  EXPECT_EQ(read_system_prompt(dir.path()).value(), kDefaultSystemPrompt);
  // A profile folder that does not exist also reads as the default, without error.
  EXPECT_EQ(read_system_prompt(dir / "no-profile-folder").value(), kDefaultSystemPrompt);
  EXPECT_FALSE(fs::exists(dir / "system.md"));
  EXPECT_FALSE(fs::exists(dir / "no-profile-folder"));
}

TEST(IdentityFileTest, SavedTextReadsBackUnchangedEmptyIncluded) {
  TempDir dir;
  // Leading and trailing blanks, an empty text, CR LF and a two-byte UTF-8 letter must all survive
  // unchanged. So nothing is trimmed, and an empty save does not fall back to the default.
  for (std::string_view text : {"  Be brief.\n\n", "", "caf\xC3\xA9\r\nno trim \t"}) {
    ASSERT_TRUE(save_system_prompt(dir.path(), text).has_value());
    EXPECT_EQ(read_bytes(dir / "system.md"), text);
    EXPECT_EQ(read_system_prompt(dir.path()).value(), text);
  }
}

TEST(IdentityFileTest, SaveRecreatesARemovedProfileFolder) {
  TempDir dir;
  // Neither "profiles" nor "p1" exists, so the save has to create both levels.
  const fs::path profile = dir / "profiles" / "p1";
  ASSERT_TRUE(save_system_prompt(profile, "hello").has_value());
  EXPECT_EQ(read_bytes(profile / "system.md"), "hello");
}

TEST(IdentityFileTest, SaveTouchesOnlyItsOwnProfile) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_bytes(dir / "a" / "system.md", "first agent");
  // Saving into "b", which does not exist yet, must leave the neighbouring profile "a" untouched.
  ASSERT_TRUE(save_system_prompt(dir / "b", "second agent").has_value());
  EXPECT_EQ(read_bytes(dir / "a" / "system.md"), "first agent");
}

TEST(IdentityFileTest, SaveReplacesTheFileLeavingNoTemporaryBehindAndKeepsItsMode) {
  TempDir dir;
  // The old text is longer than the new one, so a write in place without truncation would leave a
  // visible tail.
  write_bytes(dir / "system.md", "old text that is longer than the new one");
  ASSERT_EQ(::chmod((dir / "system.md").c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "system.md").c_str(), &before), 0);
  ASSERT_TRUE(save_system_prompt(dir.path(), "new").has_value());
  struct stat after {};
  ASSERT_EQ(::stat((dir / "system.md").c_str(), &after), 0);
  EXPECT_EQ(read_bytes(dir / "system.md"), "new");
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  // A new inode: the old file was renamed over, not truncated in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  // Only system.md remains, so no temporary file is left in the folder.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"system.md"});
}

TEST(IdentityFileTest, ALinkedIdentityFileStaysALink) {
  TempDir dir;
  fs::create_directories(dir / "profile");
  fs::create_directories(dir / "shared");
  write_bytes(dir / "shared" / "identity.md", "shared text");
  ASSERT_EQ(::chmod((dir / "shared" / "identity.md").c_str(), 0600), 0);
  // The relative target resolves from the profile folder. The save must write the shared file
  // through the link, keep the link itself and the target's 0600 mode, and leave no temporary next
  // to the target.
  fs::create_symlink("../shared/identity.md", dir / "profile" / "system.md");
  ASSERT_TRUE(save_system_prompt(dir / "profile", "edited").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "profile" / "system.md"));
  EXPECT_EQ(fs::read_symlink(dir / "profile" / "system.md"), "../shared/identity.md");
  EXPECT_EQ(read_bytes(dir / "shared" / "identity.md"), "edited");
  EXPECT_EQ(fs::status(dir / "shared" / "identity.md").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folder_names(dir / "shared"), std::vector<std::string>{"identity.md"});
  EXPECT_EQ(read_system_prompt(dir / "profile").value(), "edited");
}

TEST(IdentityFileTest, ALinkChainIsFollowedToItsEndAndADanglingEndIsCreated) {
  TempDir dir;
  // system.md points relatively to "second", which points absolutely to third.md. third.md does
  // not exist, so the save creates it at the end of the chain.
  fs::create_symlink("second", dir / "system.md");
  fs::create_symlink(dir / "third.md", dir / "second");
  ASSERT_TRUE(save_system_prompt(dir.path(), "at the end").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "system.md"));
  EXPECT_TRUE(fs::is_symlink(dir / "second"));
  EXPECT_EQ(read_bytes(dir / "third.md"), "at the end");
}

// prepare plants an obstacle in a fresh folder, and expected holds both the error kind and its
// exact text.
struct BadIdentity {
  const char* name;
  std::function<void(const fs::path&)> prepare;
  bool save;  // else read
  AppError expected;
};

TEST(IdentityFileTest, FailuresAnswerTheirKindAndText) {
  const std::vector<BadIdentity> rows = {
      {"bytes that are not UTF-8", [](const fs::path& p) { write_bytes(p / "system.md", "a\xFF"); },
       false, AppError::other(std::string(config::kNotUtf8))},
      {"a folder in the file's place (read)",
       [](const fs::path& p) { fs::create_directories(p / "system.md"); }, false,
       AppError::other(IoError::from_errno(EISDIR).to_string())},
      {"a FIFO in the file's place",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "system.md").c_str(), 0600), 0); }, false,
       AppError::other(std::string(kNotRegularFileText))},
      {"a folder in the file's place (save)",
       [](const fs::path& p) { fs::create_directories(p / "system.md"); }, true,
       AppError::other(IoError::from_errno(EISDIR).to_string())},
      {"a link into a folder that does not exist",
       [](const fs::path& p) { fs::create_symlink("nowhere/x.md", p / "system.md"); }, true,
       AppError::not_found(IoError::from_errno(ENOENT).to_string())},
      {"a link that loops",
       [](const fs::path& p) { fs::create_symlink("system.md", p / "system.md"); }, true,
       AppError::other(IoError::from_errno(ELOOP).to_string())},
  };
  for (const BadIdentity& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir.path());
    // Every row expects a failure, so calling error() on the chosen call is the check itself. Only
    // the ENOENT of a link into a missing folder maps to not_found; every other row maps to other.
    AppError error = row.save ? save_system_prompt(dir.path(), "text").error()
                              : read_system_prompt(dir.path()).error();
    EXPECT_EQ(error, row.expected) << error.debug_string();
  }
}

TEST(IdentityFileTest, ProfileFolderThatCantBeCreatedAnswersTheSystemError) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  // "file" is a regular file, so the profile folder cannot be created beneath it and the system's
  // ENOTDIR text comes back.
  auto saved = save_system_prompt(dir / "file" / "profile", "text");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), AppError::other(IoError::from_errno(ENOTDIR).to_string()));
}

}  // namespace
}  // namespace velmoran::app
