/*
 * Runs write_file_atomically against real files and checks content, permission bits, owner, inode
 * and what the folder holds afterward. The fixture makes a fresh folder with mkdtemp when
 * constructed and deletes it, contents included, when destroyed; its helpers write, read, lstat
 * and list entries there. A changed inode shows the target was replaced by renaming a new file
 * over it, an unchanged one shows an in-place write, and the sorted listing shows no temporary
 * sibling was left. FileSizeLimit lowers the process file-size limit for one scope so that writes
 * fail partway.
 */
#include "velmoran/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmoran {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, so the pattern is a
    // mutable string passed through data() and copied into folder_ only after the call.
    std::string pattern = (fs::temp_directory_path() / "velmoran-atomic-XXXXXX").native();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  ~AtomicFileTest() override {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path at(const char* name) const { return folder_ / name; }

  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // lstat describes a symlink itself rather than its target, which the S_ISLNK checks depend on;
  // when the call fails the zero-initialized struct is returned.
  static struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().native());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path folder_;
};

TEST_F(AtomicFileTest, NewFileTakesTheUmaskedDefaultMode) {
  // umask returns the previous mask, which is put back right after the write so the change affects
  // only this call.
  const mode_t mask = ::umask(022);
  const Result<void> written = write_file_atomically(at("new.txt"), "fresh");
  ::umask(mask);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(get(at("new.txt")), "fresh");
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits; under umask 022 the new file must end as 0644.
  EXPECT_EQ(status_of(at("new.txt")).st_mode & 07777, 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"new.txt"});
}

TEST_F(AtomicFileTest, ExistingFileIsReplacedKeepingItsMode) {
  // The three modes differ from each other and 0754 carries execute bits, so each round's match
  // shows the mode came from the old file.
  for (const mode_t mode : {0600u, 0754u, 0640u}) {
    SCOPED_TRACE(mode);
    // The old content is longer than the new, so any leftover tail would show up in get.
    put(at("kept.txt"), "a longer old content");
    ASSERT_EQ(::chmod(at("kept.txt").c_str(), mode), 0);
    const ino_t old_inode = status_of(at("kept.txt")).st_ino;
    ASSERT_TRUE(write_file_atomically(at("kept.txt"), "new").has_value());
    const struct stat status = status_of(at("kept.txt"));
    EXPECT_EQ(get(at("kept.txt")), "new");
    EXPECT_EQ(status.st_mode & 07777, mode);
    // A rename put a new file in place.
    EXPECT_NE(status.st_ino, old_inode);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"kept.txt"});
}

TEST_F(AtomicFileTest, ReplacementKeepsTheOwner) {
  // Only an effective uid of 0 may chown to another user; 4321 and 4322 are passed as plain
  // numbers, so no user database entry is needed.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  put(at("owned.txt"), "old");
  ASSERT_EQ(::chown(at("owned.txt").c_str(), 4321, 4322), 0);
  ASSERT_TRUE(write_file_atomically(at("owned.txt"), "new").has_value());
  const struct stat status = status_of(at("owned.txt"));
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 4322u);
  EXPECT_EQ(get(at("owned.txt")), "new");
}

// Renaming a new file over one.txt would split it from two.txt, so a hard-linked target must be
// rewritten in place: the inode stays, and two.txt sees the shorter text with the old tail cut
// off.
TEST_F(AtomicFileTest, HardLinkedFileIsWrittenInPlace) {
  put(at("one.txt"), "a longer old content");
  ASSERT_EQ(::link(at("one.txt").c_str(), at("two.txt").c_str()), 0);
  const ino_t inode = status_of(at("one.txt")).st_ino;
  ASSERT_TRUE(write_file_atomically(at("one.txt"), "short").has_value());
  EXPECT_EQ(status_of(at("one.txt")).st_ino, inode);
  EXPECT_EQ(get(at("two.txt")), "short");
  EXPECT_EQ(names(), (std::vector<std::string>{"one.txt", "two.txt"}));
}

// Without follow_symlink the link itself is the target: it becomes a regular file and the file it
// pointed to keeps its content.
TEST_F(AtomicFileTest, LinkIsReplacedNotFollowed) {
  put(at("target.txt"), "untouched");
  ASSERT_EQ(::symlink("target.txt", at("link").c_str()), 0);
  ASSERT_TRUE(write_file_atomically(at("link"), "own file").has_value());
  EXPECT_TRUE(S_ISREG(status_of(at("link")).st_mode));
  EXPECT_EQ(get(at("link")), "own file");
  EXPECT_EQ(get(at("target.txt")), "untouched");
}

// Each refused target must give an Io error and create nothing; the expected texts go through the
// same EngineError conversion, so they do not hang on the platform's wording, except the FIFO row,
// which uses kNotRegularFileText.
TEST_F(AtomicFileTest, FoldersAndSpecialFilesAreRefused) {
  fs::create_directory(at("folder"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path target;
    std::string expected;
  };
  const Case cases[] = {
      {"folder", at("folder"), EngineError(IoError::from_errno(EISDIR)).to_string()},
      {"folder with a trailing slash", folder_.native() + "/folder/",
       EngineError(IoError::from_errno(EISDIR)).to_string()},
      {"FIFO", at("pipe"), "IO error: " + std::string(kNotRegularFileText)},
      {"missing parent", at("missing/x"), EngineError(IoError::from_errno(ENOENT)).to_string()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<void> written = write_file_atomically(row.target, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(written.error().to_string(), row.expected);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "pipe"}));
}

// A file-size limit makes the write fail part-way, as a full disk would.
class FileSizeLimit {
 public:
  // SIGXFSZ is set to ignored first, so going past the limit makes write fail with EFBIG instead
  // of ending the process; only the soft limit is lowered, leaving the hard limit high enough for
  // the destructor to raise it back.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

// Covers both failing paths: safe.txt would be replaced by rename, while linked.txt, being
// hard-linked, would be written in place. The 65536-byte text is sixteen times the 4096-byte
// limit. The results live outside the inner block so every check runs after the limit is lifted.
TEST_F(AtomicFileTest, FailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  put(at("safe.txt"), "old content\n");
  put(at("linked.txt"), "old linked content\n");
  ASSERT_EQ(::link(at("linked.txt").c_str(), at("linked2.txt").c_str()), 0);
  const std::string too_big(64 * 1024, 'n');
  Result<void> replaced = ok();
  Result<void> in_place = ok();
  {
    const FileSizeLimit limit(4096);
    replaced = write_file_atomically(at("safe.txt"), too_big);
    in_place = write_file_atomically(at("linked.txt"), too_big);
  }
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().to_string(), EngineError(IoError::from_errno(EFBIG)).to_string());
  EXPECT_EQ(get(at("safe.txt")), "old content\n");
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error().to_string(), EngineError(IoError::from_errno(EFBIG)).to_string());
  EXPECT_EQ(get(at("linked.txt")), "old linked content\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"linked.txt", "linked2.txt", "safe.txt"}));
}

// A 250-byte name leaves little room under the usual 255-byte name limit for a longer temporary
// name, yet the write must still succeed and leave only the target.
TEST_F(AtomicFileTest, LongNamesStillGetATemporarySibling) {
  const std::string name(250, 'n');
  const fs::path target = folder_ / name;
  put(target, "old");
  ASSERT_TRUE(write_file_atomically(target, "new").has_value());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

// new_file_mode is used only when the target does not exist: keys.txt is created as 0600 under
// umask 022, while shared.txt keeps its 0644.
TEST_F(AtomicFileTest, PrivateModeAppliesOnlyToANewFile) {
  const AtomicWriteOptions private_file{.new_file_mode = 0600};
  put(at("shared.txt"), "old");
  ASSERT_EQ(::chmod(at("shared.txt").c_str(), 0644), 0);
  const mode_t mask = ::umask(022);
  const Result<void> created = write_file_atomically(at("keys.txt"), "key", private_file);
  const Result<void> replaced = write_file_atomically(at("shared.txt"), "new", private_file);
  ::umask(mask);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(status_of(at("keys.txt")).st_mode & 07777, 0600u);
  EXPECT_EQ(status_of(at("shared.txt")).st_mode & 07777, 0644u);
  EXPECT_EQ(get(at("shared.txt")), "new");
}

// With follow_symlink the write resolves link, then absolute, to real/settings.toml and replaces
// that file, keeping its 0640 mode, while both links stay links.
TEST_F(AtomicFileTest, FollowedLinkStaysAndItsTargetIsReplacedBesideIt) {
  fs::create_directory(at("real"));
  put(at("real/settings.toml"), "old");
  ASSERT_EQ(::chmod(at("real/settings.toml").c_str(), 0640), 0);
  // A chain: a relative link to an absolute one.
  ASSERT_EQ(::symlink(at("real/settings.toml").c_str(), at("absolute").c_str()), 0);
  ASSERT_EQ(::symlink("absolute", at("link").c_str()), 0);
  const AtomicWriteOptions follow{.new_file_mode = 0600, .follow_symlink = true};
  ASSERT_TRUE(write_file_atomically(at("link"), "new", follow).has_value());
  EXPECT_TRUE(S_ISLNK(status_of(at("link")).st_mode));
  EXPECT_TRUE(S_ISLNK(status_of(at("absolute")).st_mode));
  EXPECT_EQ(get(at("real/settings.toml")), "new");
  EXPECT_EQ(status_of(at("real/settings.toml")).st_mode & 07777, 0640u);
  // The temporary file went beside the target, and was renamed away.
  std::vector<std::string> inside;
  // real/ holds only the target, so the temporary was made in the target's folder, not beside the
  // link.
  for (const auto& entry : fs::directory_iterator(at("real"))) {
    inside.push_back(entry.path().filename().native());
  }
  EXPECT_EQ(inside, std::vector<std::string>{"settings.toml"});
  EXPECT_EQ(names(), (std::vector<std::string>{"absolute", "link", "real"}));
}

// A followed dangling link gets its target created, resolved relative to the link's folder, and
// the link stays in place; a loop of two links fails with ELOOP.
TEST_F(AtomicFileTest, FollowedDanglingLinkCreatesItsTargetAndALoopFails) {
  const AtomicWriteOptions follow{.new_file_mode = 0600, .follow_symlink = true};
  ASSERT_EQ(::symlink("created.txt", at("dangling").c_str()), 0);
  ASSERT_TRUE(write_file_atomically(at("dangling"), "made", follow).has_value());
  EXPECT_EQ(get(at("created.txt")), "made");
  EXPECT_TRUE(S_ISLNK(status_of(at("dangling")).st_mode));

  ASSERT_EQ(::symlink("loop-b", at("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", at("loop-b").c_str()), 0);
  const Result<void> looped = write_file_atomically(at("loop-a"), "x", follow);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().to_string(), EngineError(IoError::from_errno(ELOOP)).to_string());
}

}  // namespace
}  // namespace velmoran
