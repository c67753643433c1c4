// The walker's ignore rules against git's own: random trees with .gitignore
// files at several depths, an info/exclude and a global ignore file, walked
// by us and asked of `git check-ignore --no-index`. A file must be yielded
// exactly when git does not call it ignored (git answers for files below an
// ignored directory too) and no component of its path is hidden.
//
// Deliberate differences, kept out of the generated trees:
// - .ignore files: git does not know them (walker_test.cpp covers them).
// - Nested repositories: git applies the outer rules inside them; the walker
//   treats each as a repository of its own, like ripgrep (checked against rg
//   in search_rg_differential_test.cpp).
// - Hidden entries: never walked, whatever a "!" rule says; git has no such
//   filter, so hidden paths are left out of git's list before comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/search_test_support.h"
#include "velmoran/tools/walker.h"

namespace velmoran::tools {
namespace {

using testing::run_shell;
using testing::shell_quote;
using testing::TempTree;

const std::vector<std::string> kDirectoryNames = {"src", "build", "logs", "doc",  "a",
                                                  "b",   "tmp",   "x y",  "deep", ".hid"};
const std::vector<std::string> kFileNames = {
    "x.txt",   "y.log",  "keep.log", "main.c",   "main.o", "README.md", "foo",
    "foo.bak", "[x]",    "#hash",    "!bang",    "a b",    "notes~",    "\xC3\xA9t\xC3\xA9.md",
    ".env",    "trail ", "data.bin", "Makefile", "q.txt",  "b"};
const std::vector<std::string> kPatterns = {"*.log",
                                            "!keep.log",
                                            "build/",
                                            "/build",
                                            "doc/*.md",
                                            "**/tmp",
                                            "a/**/x.txt",
                                            "src/**",
                                            "[ab]",
                                            "[!a]*.c",
                                            "?.txt",
                                            "foo*",
                                            "*~",
                                            "\\#hash",
                                            "\\!bang",
                                            "x.txt   ",
                                            "*.[co]",
                                            "/a/b/",
                                            "**/",
                                            "!*/",
                                            "!src/",
                                            "logs/**/*.log",
                                            "[[:upper:]]*",
                                            "a\\ b",
                                            "**/b/**",
                                            "# comment",
                                            "",
                                            "deep/*/x.txt",
                                            "!deep/",
                                            "*",
                                            "!*.md",
                                            "/*.txt",
                                            "trail\\ ",
                                            "[x]",
                                            "\\[x\\]",
                                            "x y/",
                                            "*.bin",
                                            "!/foo",
                                            "main.*",
                                            "**/deep/**/*.txt",
                                            "\xC3\xA9*",
                                            "b",
                                            "!b",
                                            "tmp/",
                                            "*/x.txt"};

struct Generated {
  std::vector<std::string> files;  // every file written, relative to the root
  std::string described;           // the ignore files, for the failure message
};

template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& choices) {
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

std::string ignore_text(std::mt19937& random) {
  std::string text;
  const int lines = std::uniform_int_distribution<int>(2, 8)(random);
  for (int line = 0; line < lines; ++line)
    text += pick(random, kPatterns) + "\n";
  return text;
}

Generated generate(std::mt19937& random, const TempTree& tree, const std::string& global_path) {
  Generated generated;
  std::vector<std::string> directories = {""};
  for (int count = 0; count < 20; ++count) {
    const std::string& parent = pick(random, directories);
    if (std::count(parent.begin(), parent.end(), '/') >= 3) continue;
    const std::string directory = parent + pick(random, kDirectoryNames) + "/";
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  std::set<std::string> files;
  for (const std::string& directory : directories) {
    const int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int index = 0; index < count; ++index)
      files.insert(directory + pick(random, kFileNames));
  }
  for (const std::string& file : files) {
    // A file may not share its path with a directory.
    if (std::find(directories.begin(), directories.end(), file + "/") != directories.end())
      continue;
    tree.write(file, "x\n");
    generated.files.push_back(file);
  }
  tree.mkdir(".git/info");
  for (const std::string& directory : directories) {
    if (std::uniform_int_distribution<int>(0, 1)(random) != 0) continue;
    const std::string text = ignore_text(random);
    tree.write(directory + ".gitignore", text);
    generated.described += directory + ".gitignore:\n" + text;
  }
  const std::string exclude = ignore_text(random);
  tree.write(".git/info/exclude", exclude);
  const std::string global = ignore_text(random);
  std::ofstream(global_path, std::ios::trunc) << global;
  generated.described += "info/exclude:\n" + exclude + "global:\n" + global;
  return generated;
}

bool has_hidden_component(std::string_view path) {
  return path.starts_with('.') || path.find("/.") != std::string_view::npos;
}

TEST(WalkerGitDifferentialTest, IgnoresWhatGitIgnores) {
  ASSERT_TRUE(testing::have_program("git")) << "git not found: run scripts/install-deps.sh";
  // One repository, emptied (but for .git) before each tree.
  TempTree tree;
  TempTree home;
  home.write(".config/git/ignore", "");
  const std::string global_path = home.path(".config/git/ignore");
  ASSERT_EQ(run_shell("git init -q " + shell_quote(tree.root())).exit_code, 0);
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
      if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    }
    std::mt19937 random(seed);
    const Generated generated = generate(random, tree, global_path);

    // What git calls ignored, asked for every file at once.
    std::string list;
    for (const std::string& file : generated.files)
      list += file + '\0';
    tree.write(".git/paths", list);
    const auto git =
        run_shell("cd " + shell_quote(tree.root()) + " && HOME=" + shell_quote(home.root()) +
                  " XDG_CONFIG_HOME= GIT_CONFIG_NOSYSTEM=1"
                  " git check-ignore --no-index -z --stdin < .git/paths");
    ASSERT_TRUE(git.exit_code == 0 || git.exit_code == 1) << "git check-ignore failed";
    const auto ignored_list = testing::split(git.out, '\0');
    const std::set<std::string> ignored(ignored_list.begin(), ignored_list.end());
    std::vector<std::string> expected;
    for (const std::string& file : generated.files) {
      if (!ignored.contains(file) && !has_hidden_component(file)) expected.push_back(file);
    }

    WalkerOptions options;
    options.global_git_ignore = global_path;
    Walker walker(tree.root(), options);
    std::vector<std::string> walked;
    while (auto item = walker.next()) {
      ASSERT_TRUE(item->has_value()) << item->error().to_string();
      if (item->value().type == EntryType::File) {
        walked.emplace_back(item->value().relative_path());
      }
    }
    std::sort(walked.begin(), walked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(walked, expected) << generated.described;
  }
}

}  // namespace
}  // namespace velmoran::tools
