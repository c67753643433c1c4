/*
 * The tests check how the process picks a host name. A trimmed system name that is valid UTF-8 is
 * used as it is and never touches the folder. Otherwise the name is read from a shared id file in
 * the given folder, or it is generated as the prefix plus a version 4 UUID and published there.
 * Processes racing on one folder must settle on one file text, and a missing folder makes every
 * call invent a fresh name. host_identity() must return one cached object per process, and
 * temporary_folder() must follow TMPDIR, with the caller's environment put back afterwards.
 */
#include "velmoran/store/host_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::store {
namespace {

using testing::ChildProcess;
using testing::Pipe;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// "host-" followed by a lowercase hyphenated version 4 UUID.
bool is_generated_name(std::string_view name) {
  // The prefix is stripped first, so only the remainder has to parse as a UUID.
  if (!name.starts_with(kGeneratedHostPrefix)) return false;
  const std::string_view id = name.substr(kGeneratedHostPrefix.size());
  const std::optional<Uuid> uuid = Uuid::parse(id);
  // Comparing the round-tripped text with the input lets only the exact form written by
  // to_string() pass, whatever other spellings parse() may accept.
  return uuid && uuid->version() == 4 && uuid->to_string() == id;
}

TEST(HostIdentityTest, UsesTheSystemNameTrimmed) {
  TempDir folder;
  struct Case {
    const char* name;
    std::string system_name;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "build-host", "build-host"},
      {"white space around", " \tbuild-host\n\u3000", "build-host"},
      {"not ASCII", "h\u00f4te", "h\u00f4te"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_host_name(c.system_name, folder.path()), c.expected);
  }
  // A usable system name must not create the id file, so the folder is still empty after all three
  // cases.
  EXPECT_FALSE(std::filesystem::exists(folder / kHostIdFileName));
}

TEST(HostIdentityTest, WithoutAUsableSystemNameSharesTheHostIdFile) {
  struct Case {
    const char* name;
    std::optional<std::string> system_name;
  };
  const Case cases[] = {
      {"no name", std::nullopt},
      {"blank name", " \t "},
      {"empty name", ""},
      {"not UTF-8", "host\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so the first call has to write the file instead of finding
    // one left by an earlier case.
    TempDir folder;
    const std::string first = resolve_host_name(c.system_name, folder.path());
    EXPECT_TRUE(is_generated_name(first)) << first;
    EXPECT_EQ(read_file(folder / kHostIdFileName), first);
    // The second call finds the published file and returns its text instead of generating again.
    EXPECT_EQ(resolve_host_name(c.system_name, folder.path()), first);
  }
}

TEST(HostIdentityTest, ReadsAnExistingHostIdFileTrimmed) {
  TempDir folder;
  write_file(folder / kHostIdFileName, "  host-from-file\n");
  // The blank system name is unusable, so the file's text, trimmed of the spaces and line feed, is
  // the answer.
  EXPECT_EQ(resolve_host_name(" ", folder.path()), "host-from-file");

  // A blank file is no name: this process makes its own and cannot replace
  // the file.
  write_file(folder / kHostIdFileName, " \n");
  const std::string made = resolve_host_name(" ", folder.path());
  EXPECT_TRUE(is_generated_name(made)) << made;
  EXPECT_EQ(read_file(folder / kHostIdFileName), " \n");
}

TEST(HostIdentityTest, WithoutAWritableFolderEachCallMakesItsOwnName) {
  TempDir folder;
  const std::filesystem::path missing = folder / "missing";
  const std::string first = resolve_host_name(std::nullopt, missing);
  const std::string second = resolve_host_name(std::nullopt, missing);
  EXPECT_TRUE(is_generated_name(first)) << first;
  EXPECT_TRUE(is_generated_name(second)) << second;
  // Nothing can be stored in a missing folder, so two independently generated UUIDs are expected
  // to differ.
  EXPECT_NE(first, second);
}

// Processes started at the same moment on a machine without a host name all
// end up with the one text of the file.
TEST(HostIdentityTest, ProcessesRacingForTheFileAgreeOnOneName) {
  constexpr int kProcesses = 8;
  TempDir folder;
  Pipe start;
  Pipe names;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int index = 0; index < kProcesses; ++index) {
    children.push_back(std::make_unique<ChildProcess>([&] {
      // Each child closes its inherited write end, because the read below only ends at end of file
      // once no process holds that end open.
      start.close_write();
      // Every child blocks here until the parent closes the pipe, so all of
      // them race for the file at once.
      (void)start.receive_line();
      names.send_line(resolve_host_name(" ", folder.path()));
    }));
  }
  // Closing the parent's own write end is the start signal: with every copy closed, all blocked
  // reads return together.
  start.close_write();
  std::set<std::string> seen;
  for (int index = 0; index < kProcesses; ++index)
    seen.insert(names.receive_line());
  for (auto& child : children)
    child->reap();

  // One distinct name among all eight answers means every process that lost the race adopted the
  // winner's file instead of keeping its own name.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(is_generated_name(*seen.begin())) << *seen.begin();
  EXPECT_EQ(read_file(folder / kHostIdFileName), *seen.begin());
  // Only the published file is left: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(HostIdentityTest, TheProcessIdentityIsComputedOnce) {
  const HostIdentity& first = host_identity();
  const HostIdentity& second = host_identity();
  EXPECT_EQ(&first, &second);
  EXPECT_FALSE(first.hostname.empty());
  // gethostname may leave a truncated name unterminated, so the buffer starts zeroed and one byte
  // is held back as a terminator.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string_view trimmed = trim_white_space(name);
  // A blank system name would give a generated identity, which cannot be compared with the raw
  // name.
  if (!trimmed.empty()) {
    EXPECT_EQ(first.hostname, trimmed);
  }
  EXPECT_LE(first.process_start, now_utc());
}

TEST(HostIdentityTest, TheTemporaryFolderFollowsTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Saved so the caller's TMPDIR can be put back afterwards, whether it was set or not.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "/tmp"},
      {"empty", "", "/tmp"},
      {"set", "/var/tmp/x", "/var/tmp/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // An empty TMPDIR is treated like an unset one and falls back to /tmp.
    EXPECT_EQ(temporary_folder(), c.expected);
  }
  if (restore) {
    ::setenv("TMPDIR", restore->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace velmoran::store
