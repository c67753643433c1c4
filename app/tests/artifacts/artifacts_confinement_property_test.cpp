// Confinement over random trees of links: links to folders and files inside
// the base folder, to the base folder itself, to its parent, to a folder
// beside it whose name starts like the base folder's, to absolute paths,
// dangling links and chains of links. Random paths through them are listed,
// previewed and deleted; the truth is the system's own realpath().
//
// Properties:
// - A preview succeeds only for a file whose real path lies inside the base
//   folder, and shows that file's content; a path whose real path lies
//   outside is refused as escaping.
// - A listing succeeds only for a folder inside, and every entry's path lies
//   below the base folder without "." or "..".
// - Nothing outside the base folder, and not the base folder itself, is ever
//   changed by a deletion; a deleted link is gone while its target stays.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "artifacts/artifacts_test_support.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using testing::ArtifactTree;

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool inside(const std::string& path, const std::string& base) {
  return path == base || path.starts_with(base + "/");
}

// Every entry under `root` (not following links): its kind and, for a file,
// its content; for a link, its target.
std::map<std::string, std::string> snapshot(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      seen[path] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      seen[path] = "dir";
    } else {
      std::ifstream in(path, std::ios::binary);
      seen[path] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return seen;
}

template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& choices) {
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

struct RandomTree {
  std::vector<std::string> names;  // every name used in the base folder
};

// Folders, files and links in the base folder; link targets are relative or
// absolute, inside or outside.
RandomTree build(std::mt19937& random, const ArtifactTree& tree) {
  RandomTree built;
  const std::vector<std::string> folders = {"d1", "d1/d2", "e", "e/f"};
  for (const std::string& folder : folders)
    tree.mkdir(folder);
  for (std::string file : {"top.txt", "d1/a.txt", "d1/d2/b.txt", "e/f/c.txt"})
    tree.write(file, "inside:" + std::string(file));
  tree.tree.write("outside/o.txt", "OUTSIDE");
  tree.tree.write("base-x/bx.txt", "OUTSIDE");
  tree.tree.write("parent.txt", "OUTSIDE");
  const std::vector<std::string> targets = {".",
                                            "..",
                                            "../..",
                                            "d1",
                                            "../d1",
                                            "d2",
                                            "top.txt",
                                            "../top.txt",
                                            "a.txt",
                                            "missing",
                                            "../outside",
                                            "../base-x",
                                            "../../outside/o.txt",
                                            "../parent.txt",
                                            tree.base(),
                                            tree.tree.path("outside"),
                                            tree.base() + "/d1",
                                            tree.tree.path("base-x"),
                                            "l0",
                                            "l1",
                                            "../l2",
                                            "f"};
  const std::vector<std::string> link_folders = {"", "d1/", "d1/d2/", "e/", "e/f/"};
  for (int link = 0; link < 10; ++link) {
    const std::string name = "l" + std::to_string(link);
    tree.symlink(pick(random, targets), pick(random, link_folders) + name);
    built.names.push_back(name);
  }
  for (const char* name : {"d1", "d2", "e", "f", "top.txt", "a.txt", "b.txt", "c.txt", "o.txt",
                           "outside", "base-x", "parent.txt"}) {
    built.names.push_back(name);
  }
  return built;
}

std::string random_path(std::mt19937& random, const RandomTree& built) {
  std::string path;
  const int pieces = std::uniform_int_distribution<int>(1, 4)(random);
  for (int piece = 0; piece < pieces; ++piece) {
    if (!path.empty()) path += '/';
    path += pick(random, built.names);
  }
  return path;
}

void check_read(const ArtifactTree& tree, const std::string& path) {
  const std::string base = tree.base();
  const std::optional<std::string> real = real_path(base + "/" + path);
  auto read = read_artifact(base, path);
  if (!real) {
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().kind(), AppError::Kind::Invalid);
    return;
  }
  if (!inside(*real, base)) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), AppError::invalid(fill_placeholders(kPathEscapesText, {path})));
    return;
  }
  if (fs::is_directory(*real)) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), AppError::invalid(fill_placeholders(kIsADirectoryText, {path})));
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  std::ifstream in(*real, std::ios::binary);
  EXPECT_EQ(read->text, std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(read->text->starts_with("inside:"));
}

void check_list(const ArtifactTree& tree, const std::string& path) {
  const std::string base = tree.base();
  const std::optional<std::string> real = real_path(base + "/" + path);
  auto listed = list_artifacts(base, path);
  if (!real || !inside(*real, base) || !fs::is_directory(*real)) {
    ASSERT_FALSE(listed.has_value());
    if (real && !inside(*real, base)) {
      EXPECT_EQ(listed.error(), AppError::invalid(fill_placeholders(kPathEscapesText, {path})));
    }
    return;
  }
  ASSERT_TRUE(listed.has_value()) << listed.error().debug_string();
  const std::string below = real->size() == base.size() ? "" : real->substr(base.size() + 1);
  for (const ArtifactEntryDto& entry : *listed) {
    EXPECT_EQ(entry.path, below.empty() ? entry.name : below + "/" + entry.name);
    for (const std::string& piece : tools::testing::split(entry.path, '/')) {
      EXPECT_NE(piece, "..");
      EXPECT_NE(piece, ".");
    }
  }
}

void check_delete(const ArtifactTree& tree, const std::string& path) {
  const std::string base = tree.base();
  const auto outside_before = snapshot(tree.tree.root(), base);
  const std::size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::optional<std::string> parent = real_path(base + "/" + parent_path);
  struct stat before {};
  const bool parent_inside = parent && inside(*parent, base);
  const bool existed = parent_inside && ::lstat((*parent + "/" + name).c_str(), &before) == 0;
  std::optional<std::string> link_target;
  if (existed && S_ISLNK(before.st_mode)) link_target = real_path(*parent + "/" + name);

  auto deleted = delete_artifact(base, path);
  EXPECT_EQ(snapshot(tree.tree.root(), base), outside_before) << "changed outside the base folder";
  ASSERT_TRUE(fs::is_directory(base)) << "the base folder itself went";
  if (parent && !inside(*parent, base)) {
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), AppError::invalid(fill_placeholders(kPathEscapesText, {path})));
    return;
  }
  EXPECT_EQ(deleted.has_value(), existed) << (deleted ? "" : deleted.error().debug_string());
  if (!existed) return;
  struct stat after {};
  EXPECT_NE(::lstat((*parent + "/" + name).c_str(), &after), 0) << "still there";
  // The link went, not what it led to.
  if (link_target) {
    EXPECT_TRUE(fs::exists(*link_target)) << "a deleted link took its target " << *link_target;
  }
}

TEST(ArtifactsConfinementPropertyTest, RandomLinksNeverLeadOutsideTheBaseFolder) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ArtifactTree tree;
    const RandomTree built = build(random, tree);
    for (int probe = 0; probe < 60; ++probe) {
      const std::string path = random_path(random, built);
      SCOPED_TRACE(path);
      ASSERT_NO_FATAL_FAILURE(check_read(tree, path));
      ASSERT_NO_FATAL_FAILURE(check_list(tree, path));
    }
    for (int probe = 0; probe < 12; ++probe) {
      const std::string path = random_path(random, built);
      SCOPED_TRACE("delete " + path);
      ASSERT_NO_FATAL_FAILURE(check_delete(tree, path));
    }
  }
}

}  // namespace
}  // namespace velmoran::app
