/*
 * Checks delete_artifact on files, folders and links inside a base folder built by ArtifactTree,
 * looking at entries with lstat so a link counts as present by itself. The tests show that a
 * folder goes with all it holds while its links' targets stay, and that naming a link removes only
 * the link. They also show that links on the way inside the base are followed, that hidden and
 * gitignored entries are treated like any other, and that a failure part way reports the error and
 * leaves the rest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "artifacts/artifacts_test_support.h"

namespace velmoran::app {
namespace {

using testing::ArtifactTree;
namespace fs = std::filesystem;

// lstat, not stat: a dangling link still counts as existing, and a link whose target went is not
// reported gone.
bool exists_as_entry(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

TEST(ArtifactsDeletionTest, DeletesAFile) {
  ArtifactTree tree;
  tree.write("sub/a.txt", "x");
  tree.write("sub/b.txt", "x");
  ASSERT_TRUE(delete_artifact(tree.base(), "sub/a.txt").has_value());
  EXPECT_FALSE(exists_as_entry(tree.tree.path("base/sub/a.txt")));
  EXPECT_TRUE(exists_as_entry(tree.tree.path("base/sub/b.txt")));
}

// The links in doomed lead to a folder kept in the base, to a folder and a file outside, and
// nowhere; they go with doomed while their targets stay.
TEST(ArtifactsDeletionTest, DeletesAFolderWithEverythingInItButNotWhatItsLinksLeadTo) {
  ArtifactTree tree;
  tree.write("doomed/a/b/c/deep.txt", "x");
  tree.write("doomed/top.txt", "x");
  tree.mkdir("doomed/empty");
  tree.write("kept/inside.txt", "x");
  tree.tree.write("outside/far.txt", "x");
  tree.symlink("../../kept", "doomed/a/to-kept");
  tree.symlink("../../outside", "doomed/to-outside");
  tree.symlink("../../outside/far.txt", "doomed/to-far");
  tree.symlink("nowhere", "doomed/dangling");
  ASSERT_TRUE(delete_artifact(tree.base(), "doomed").has_value());
  EXPECT_FALSE(exists_as_entry(tree.tree.path("base/doomed")));
  EXPECT_TRUE(exists_as_entry(tree.tree.path("base/kept/inside.txt")));
  EXPECT_TRUE(exists_as_entry(tree.tree.path("outside/far.txt")));
}

// Deleting a link removes the link only; what it leads to stays.
TEST(ArtifactsDeletionTest, NamingALinkDeletesTheLinkItself) {
  ArtifactTree tree;
  tree.write("real/data.txt", "x");
  tree.tree.write("outside/far.txt", "x");
  tree.symlink("real", "folder-link");
  tree.symlink("real/data.txt", "file-link");
  tree.symlink("../outside", "outward-link");
  tree.symlink("nowhere", "dangling");
  for (const char* link : {"folder-link", "file-link", "outward-link", "dangling"}) {
    SCOPED_TRACE(link);
    auto deleted = delete_artifact(tree.base(), link);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().debug_string();
    EXPECT_FALSE(exists_as_entry(tree.tree.path("base/") + link));
  }
  EXPECT_TRUE(exists_as_entry(tree.tree.path("base/real/data.txt")));
  EXPECT_TRUE(exists_as_entry(tree.tree.path("outside/far.txt")));
}

TEST(ArtifactsDeletionTest, LinkToTheBaseFolderNeverDeletesTheBase) {
  ArtifactTree tree;
  tree.write("keep.txt", "x");
  // "self" links to "." and "sub/absolute-self" holds the base's absolute path; "self/" and
  // "self/self" resolve to the base too. Both links are recreated each time, since a delete may
  // have removed them, and keep.txt surviving shows the base itself was never emptied.
  for (const char* path : {"self", "self/", "sub/absolute-self", "self/self"}) {
    SCOPED_TRACE(path);
    fs::remove(tree.tree.path("base/self"));
    fs::remove(tree.tree.path("base/sub/absolute-self"));
    tree.symlink(".", "self");
    tree.symlink(tree.base(), "sub/absolute-self");
    auto deleted = delete_artifact(tree.base(), path);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().debug_string();
    EXPECT_TRUE(exists_as_entry(tree.tree.path("base/keep.txt")));
  }
}

TEST(ArtifactsDeletionTest, FoldersOnTheWayAreFollowedInsideTheBase) {
  ArtifactTree tree;
  tree.write("real/victim.txt", "x");
  tree.symlink("real", "via");
  // "via" is a link in the middle of the path, followed to "real": victim.txt goes, the link
  // stays.
  ASSERT_TRUE(delete_artifact(tree.base(), "via/victim.txt").has_value());
  EXPECT_FALSE(exists_as_entry(tree.tree.path("base/real/victim.txt")));
  EXPECT_TRUE(exists_as_entry(tree.tree.path("base/via")));
}

TEST(ArtifactsDeletionTest, HiddenAndIgnoredEntriesCanBeReadAndDeleted) {
  ArtifactTree tree;
  tree.write(".gitignore", "secret/\n");
  tree.write("secret/.env", "KEY=1");
  tree.write(".git/config", "x");
  // .gitignore names secret/, yet read and delete reach it, and .git, like anything else.
  EXPECT_EQ(read_artifact(tree.base(), "secret/.env").value().text, "KEY=1");
  ASSERT_TRUE(delete_artifact(tree.base(), ".git").has_value());
  ASSERT_TRUE(delete_artifact(tree.base(), "secret").has_value());
  EXPECT_FALSE(exists_as_entry(tree.tree.path("base/.git")));
  EXPECT_FALSE(exists_as_entry(tree.tree.path("base/secret")));
}

TEST(ArtifactsDeletionTest, FailurePartWayKeepsWhatWasNotRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes from read-only folders";
  ArtifactTree tree;
  tree.write("doomed/locked/inner.txt", "x");
  // 0500 leaves "locked" readable but not writable, so inner.txt can't be removed and the delete
  // fails with EACCES.
  ASSERT_EQ(::chmod(tree.tree.path("base/doomed/locked").c_str(), 0500), 0);
  auto deleted = delete_artifact(tree.base(), "doomed");
  ::chmod(tree.tree.path("base/doomed/locked").c_str(), 0700);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), AppError::other(IoError::from_errno(EACCES).to_string()));
  // Nothing is put back or hidden after the failure: what wasn't removed stays where it was.
  EXPECT_TRUE(exists_as_entry(tree.tree.path("base/doomed/locked/inner.txt")));
}

}  // namespace
}  // namespace velmoran::app
