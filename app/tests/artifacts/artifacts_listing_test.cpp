/*
 * Tests how list_artifacts answers for real folders built with ArtifactTree. It covers the order
 * of entries, the fields of each entry, names that are not UTF-8, leaving out ".git", the
 * .gitignore and .ignore rules, links, and system errors. Each test builds its own tree under
 * "base" and calls list_artifacts, directly or through listed_names, with a folder relative to
 * base. It then checks the names or paths in the order they come back. Tests share no state: every
 * ArtifactTree is a fresh temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "artifacts/artifacts_test_support.h"

namespace velmoran::app {
namespace {

using testing::ArtifactTree;
using testing::contains;
using testing::listed_names;

// All folders come before all files, and each group sorts by raw bytes. So "B" (0x42) comes before
// "_" (0x5F), which comes before "a" (0x61). "file10" comes before "file2" because '1' < '2'. The
// name starting with byte 0xC3 sorts after every ASCII name.
TEST(ArtifactsListingTest, FoldersFirstThenFilesEachInByteOrder) {
  ArtifactTree tree;
  for (const char* file : {"file2", "file10", "a", "B", "\xC3\xA9t\xC3\xA9", "_"})
    tree.write(file, "x");
  for (const char* folder : {"zeta", "Alpha", "beta"})
    tree.mkdir(folder);
  const std::vector<std::string> expected = {
      "Alpha", "beta", "zeta", "B", "_", "a", "file10", "file2", "\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(listed_names(tree.base(), ""), expected);
}

// A missing dir and an empty one both mean the base folder. Paths come back relative to base with
// no leading slash.
TEST(ArtifactsListingTest, NullAndEmptyDirListTheBaseFolder) {
  ArtifactTree tree;
  tree.write("one.txt", "1");
  auto from_null = list_artifacts(tree.base(), std::nullopt);
  auto from_empty = list_artifacts(tree.base(), "");
  ASSERT_TRUE(from_null.has_value());
  ASSERT_TRUE(from_empty.has_value());
  ASSERT_EQ(from_null->size(), 1U);
  EXPECT_EQ(*from_null, *from_empty);
  EXPECT_EQ(from_null->front().path, "one.txt");
}

TEST(ArtifactsListingTest, EntryCarriesPathNameSizeAndTime) {
  ArtifactTree tree;
  tree.write("sub/data.bin", std::string(1234, 'x'));
  // The array sets both access and modification time. 987654321 ns becomes 987 ms, not 988, so
  // modified_ms is 1700000000987 and the sub-second part is cut off rather than rounded.
  struct timespec times[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.tree.path("base/sub/data.bin").c_str(), times, 0), 0);
  auto listed = list_artifacts(tree.base(), "sub");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  const ArtifactEntryDto& entry = listed->front();
  // path is relative to base and includes the listed folder, while name is only the last part.
  EXPECT_EQ(entry.path, "sub/data.bin");
  EXPECT_EQ(entry.name, "data.bin");
  EXPECT_FALSE(entry.is_dir);
  EXPECT_EQ(entry.size, 1234U);
  EXPECT_EQ(entry.modified_ms, 1700000000987);
}

TEST(ArtifactsListingTest, TimeBeforeTheEpochIsNull) {
  ArtifactTree tree;
  tree.write("old.txt", "x");
  // A time 10 seconds before the epoch must come back as no time at all rather than a negative
  // count of milliseconds.
  struct timespec times[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.tree.path("base/old.txt").c_str(), times, 0), 0);
  auto listed = list_artifacts(tree.base(), "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().modified_ms, std::nullopt);
}

TEST(ArtifactsListingTest, NamesThatAreNotUtf8ShowReplacementCharacters) {
  ArtifactTree tree;
  tree.mkdir("d");
  // 0xFF can never appear in UTF-8. It comes back as U+FFFD (bytes EF BF BD) in both name and
  // path.
  tree.write("d/bad\xFFname", "x");
  auto listed = list_artifacts(tree.base(), "d");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(listed->front().path, "d/bad\xEF\xBF\xBDname");
}

// Only the exact name ".git" is dropped, whether it is a folder at the base or a file in "sub".
// ".Git" differs in case and is listed. "sub" is the only folder left. The files then sort by
// byte: 'G' (0x47) before 'e' before 'g'.
TEST(ArtifactsListingTest, GitIsNeverListedOtherDotNamesAre) {
  ArtifactTree tree;
  tree.mkdir(".git");
  tree.write(".gitignore", "# nothing\n");
  tree.write(".env", "x");
  tree.write(".Git", "x");
  tree.mkdir("sub");
  tree.write("sub/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(listed_names(tree.base(), ""),
            (std::vector<std::string>{"sub", ".Git", ".env", ".gitignore"}));
  EXPECT_TRUE(listed_names(tree.base(), "sub").empty());
}

// The ignore cases of the Files view, each a tree and what two listings show.
struct IgnoreCase {
  const char* name;
  // write creates missing parent folders, so "other/build" also makes "other".
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::vector<std::string> folders;
  // The folder that is listed, relative to base; "" means the base folder itself.
  std::string dir;
  // Both lists are checked by membership only. Order is not checked, and names in neither list are
  // not checked at all.
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

TEST(ArtifactsListingTest, IgnoreFilesDecideWhatIsListed) {
  // Notes on the cases. In the first two, "build" is a folder at the base but a file inside
  // "other", so "build/" hides only the folder. In the UTF-8 case, a.txt comes before the bad line
  // and is still hidden, while c.txt comes after it and is shown. In the byte-order-mark case, the
  // literal is split so that 'a' after \xBF is not read as another hex digit of the escape. The
  // last case shows that an ignore file can hide itself while another ignore file stays listed.
  const std::vector<IgnoreCase> cases = {
      {"a folder-only pattern hides the folder",
       {{".gitignore", "build/\n"}, {"other/build", "x"}},
       {"build"},
       "",
       {"other", ".gitignore"},
       {"build"}},
      {"a folder-only pattern does not hide a file of that name",
       {{".gitignore", "build/\n"}, {"other/build", "x"}},
       {},
       "other",
       {"build"},
       {}},
      {"base pattern reaches into a listed subfolder",
       {{".gitignore", "build/\n"}},
       {"sub/build", "sub/src"},
       "sub",
       {"src"},
       {"build"}},
      {"a deeper re-include wins",
       {{".gitignore", "build/\n"}, {"sub/.gitignore", "!build/\n"}},
       {"sub/build"},
       "sub",
       {"build", ".gitignore"},
       {}},
      {".ignore lines win over .gitignore lines of the same folder",
       {{".gitignore", "*.log\n"},
        {".ignore", "!keep.log\n"},
        {"keep.log", "x"},
        {"drop.log", "x"},
        {"a.txt", "x"}},
       {},
       "",
       {"a.txt", "keep.log"},
       {"drop.log"}},
      {"re-inclusion inside an ignored folder",
       {{".gitignore", "logs/\n!logs/keep.txt\n"}, {"logs/keep.txt", "x"}, {"logs/x.txt", "x"}},
       {},
       "logs",
       {"keep.txt"},
       {"x.txt"}},
      {"a listed folder inside an ignored one shows nothing not re-included",
       {{".gitignore", "gen/\n"}, {"gen/a/f.txt", "x"}},
       {},
       "gen/a",
       {},
       {"f.txt"}},
      {"anchored pattern applies at its folder only",
       {{".gitignore", "/top.txt\n"}, {"top.txt", "x"}, {"sub/top.txt", "x"}},
       {},
       "sub",
       {"top.txt"},
       {}},
      {"lines after the first line that is not UTF-8 are dropped",
       {{".gitignore", "a.txt\nb\xFF.txt\nc.txt\n"}, {"a.txt", "x"}, {"c.txt", "x"}},
       {},
       "",
       {"c.txt"},
       {"a.txt"}},
      {"a byte-order mark at the start of each file is skipped",
       {{".gitignore",
         "\xEF\xBB\xBF"
         "a.txt\n"},
        {".ignore",
         "\xEF\xBB\xBF"
         "b.txt\n"},
        {"a.txt", "x"},
        {"b.txt", "x"},
        {"c.txt", "x"}},
       {},
       "",
       {"c.txt"},
       {"a.txt", "b.txt"}},
      {"ignore files are listed and may ignore themselves",
       {{".gitignore", ".gitignore\n"}, {".ignore", "x\n"}},
       {},
       "",
       {".ignore"},
       {".gitignore"}},
  };
  // Each row gets a fresh tree, so no row sees another's files. Empty folders are made before
  // files are written.
  for (const IgnoreCase& row : cases) {
    SCOPED_TRACE(row.name);
    ArtifactTree tree;
    for (const std::string& folder : row.folders)
      tree.mkdir(folder);
    for (const auto& [path, content] : row.files)
      tree.write(path, content);
    // On an error listed_names fails the test and returns nothing, so every "shown" check of that
    // row fails as well.
    const std::vector<std::string> names = listed_names(tree.base(), row.dir);
    for (const std::string& name : row.shown)
      EXPECT_TRUE(contains(names, name)) << name << " should be listed";
    for (const std::string& name : row.hidden)
      EXPECT_FALSE(contains(names, name)) << name << " should be hidden";
  }
}

TEST(ArtifactsListingTest, IgnoreFilesAboveTheBaseFolderPlayNoPart) {
  ArtifactTree tree;
  // These rules sit in the parent of base. If they were read, they would hide a.txt and even
  // "base/" itself. a.txt still being listed shows the chain starts at the base folder.
  tree.tree.write(".gitignore", "*.txt\nbase/\n");
  tree.tree.write(".ignore", "*.txt\n");
  tree.write("a.txt", "x");
  EXPECT_EQ(listed_names(tree.base(), ""), std::vector<std::string>{"a.txt"});
}

TEST(ArtifactsListingTest, UnreadableOrOddIgnoreFilesNeverFailAListing) {
  ArtifactTree tree;
  // The .gitignore here is a folder and the .ignore is a FIFO, which would block a plain read
  // until a writer came.
  tree.mkdir(".gitignore");  // a folder in the ignore file's place
  ASSERT_EQ(::mkfifo(tree.tree.path("base/.ignore").c_str(), 0600), 0);
  tree.write("a.txt", "x");
  tree.write("bad/.gitignore", "[unclosed\n*.o\n");
  tree.write("bad/x.o", "x");
  tree.write("bad/y.c", "x");
  // Both odd ignore files are still listed: the folder among folders, the FIFO among files.
  EXPECT_EQ(listed_names(tree.base(), ""),
            (std::vector<std::string>{".gitignore", "bad", ".ignore", "a.txt"}));
  // The unparsable "[unclosed" line does not stop the next line "*.o" from hiding x.o.
  EXPECT_EQ(listed_names(tree.base(), "bad"), (std::vector<std::string>{".gitignore", "y.c"}));
}

TEST(ArtifactsListingTest, IgnoreFileReachedThroughALinkIsRead) {
  ArtifactTree tree;
  tree.tree.write("outside/rules", "*.tmp\n");
  // The base's .gitignore is a link to a file outside base. Its "*.tmp" still hides a.tmp, and the
  // link is listed under its own name.
  tree.symlink("../outside/rules", ".gitignore");
  tree.write("a.tmp", "x");
  tree.write("b.txt", "x");
  EXPECT_EQ(listed_names(tree.base(), ""), (std::vector<std::string>{".gitignore", "b.txt"}));
}

TEST(ArtifactsListingTest, LinksAreListedAsWhatTheyLeadTo) {
  ArtifactTree tree;
  tree.write("real/inside.txt", "12345");
  tree.tree.write("outside/far.txt", "x");
  tree.symlink("real", "to-real");
  tree.symlink("real/inside.txt", "to-file");
  tree.symlink("nowhere", "dangling");
  tree.symlink("../outside", "to-outside");
  auto listed = list_artifacts(tree.base(), "");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *listed)
    names.push_back(entry.name);
  // The dangling link drops out; the outward link is listed.
  EXPECT_EQ(names, (std::vector<std::string>{"real", "to-outside", "to-real", "to-file"}));
  struct stat real_status {};
  ASSERT_EQ(::stat(tree.tree.path("base/real").c_str(), &real_status), 0);
  // Index 2 is "to-real". It is a folder, and its size is the folder's own stat size, because the
  // link is followed.
  EXPECT_TRUE((*listed)[2].is_dir);
  EXPECT_EQ((*listed)[2].size, static_cast<std::uint64_t>(real_status.st_size));
  // Index 3 is "to-file", which takes the 5 bytes of its target.
  EXPECT_EQ((*listed)[3].size, 5U);
}

TEST(ArtifactsListingTest, FolderReachedThroughAnInsideLinkListsUnderItsTarget) {
  ArtifactTree tree;
  tree.write("real/deep/f.txt", "x");
  tree.symlink("real/deep", "shortcut");
  auto listed = list_artifacts(tree.base(), "shortcut");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  // Listing through the link gives paths under the resolved target, not under "shortcut".
  EXPECT_EQ(listed->front().path, "real/deep/f.txt");
}

// The ignore chain follows the resolved folder: rules of the link's own
// folder don't apply, those along the target's route do.
TEST(ArtifactsListingTest, IgnoreChainFollowsTheResolvedFolder) {
  ArtifactTree tree;
  tree.write("real/.gitignore", "*.log\n");
  tree.write("real/deep/a.log", "x");
  tree.write("real/deep/b.txt", "x");
  tree.write("links/.gitignore", "*.txt\n");
  tree.symlink("../real/deep", "links/deep");
  // The route to real/deep passes through "real", so its "*.log" hides a.log. The link sits in
  // "links", whose "*.txt" is not applied, so b.txt stays.
  EXPECT_EQ(listed_names(tree.base(), "links/deep"), std::vector<std::string>{"b.txt"});
}

TEST(ArtifactsListingTest, AnEmptyFolderListsNothing) {
  ArtifactTree tree;
  tree.mkdir("empty");
  auto listed = list_artifacts(tree.base(), "empty");
  ASSERT_TRUE(listed.has_value());
  // An empty folder is a success with no entries, not an error.
  EXPECT_TRUE(listed->empty());
}

TEST(ArtifactsListingTest, FolderThatCantBeOpenedAnswersTheSystemError) {
  // Mode 0 does not stop root from reading, so the check would mean nothing as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ArtifactTree tree;
  tree.mkdir("locked");
  ASSERT_EQ(::chmod(tree.tree.path("base/locked").c_str(), 0), 0);
  // Access is given back before any assertion, so the temporary tree can still be removed if an
  // ASSERT returns early.
  auto listed = list_artifacts(tree.base(), "locked");
  ::chmod(tree.tree.path("base/locked").c_str(), 0700);
  ASSERT_FALSE(listed.has_value());
  // The system's EACCES text is passed on as an "other" error.
  EXPECT_EQ(listed.error(), AppError::other(IoError::from_errno(EACCES).to_string()));
}

}  // namespace
}  // namespace velmoran::app
