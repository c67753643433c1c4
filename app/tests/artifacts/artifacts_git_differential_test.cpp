// The Files view's ignore rules against git's own: random trees with
// .gitignore files at several depths in a repository at the base folder,
// every folder listed by us, and every entry asked of `git check-ignore
// --no-index` with the global and system ignore files switched off.
//
// Where git and the listing disagree, the difference must be one of the
// deliberate ones, and each is checked to be so:
// - A "!" line re-includes an entry even inside an ignored folder, where git
//   keeps everything below an ignored folder ignored.
// - A "!" line that matches an enclosing folder re-includes the entries
//   inside it against a shallower file's line for the entry itself (each
//   file is asked about the entry and then its enclosing folders, and the
//   deepest file that decides wins); git asks each path's own patterns.
// Differences kept out of the generated trees, covered by
// artifacts_listing_test.cpp instead:
// - ".ignore" files: git does not know them.
// - Links: a link to a folder counts as a folder for "dir/" patterns, and an
//   ignore file that is a link is read through it; git does neither.
// - Hidden names: git and the listing agree (only ".git" is left out).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "artifacts/artifacts_test_support.h"

namespace velmoran::app {
namespace {

using tools::testing::run_shell;
using tools::testing::shell_quote;
using tools::testing::TempTree;

const std::vector<std::string> kFolderNames = {"src", "build", "logs", "doc",  "a",
                                               "b",   "tmp",   "x y",  "deep", ".hid"};
const std::vector<std::string> kFileNames = {
    "x.txt",   "y.log",    "keep.log", "main.c", "main.o", "README.md", "foo",
    "foo.bak", "[x]",      "#hash",    "!bang",  "a b",    "notes~",    "\xC3\xA9t\xC3\xA9.md",
    ".env",    "data.bin", "q.txt",    "b",      "build",  "Makefile"};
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
                                            "*.[co]",
                                            "/a/b/",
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
                                            "!*.md",
                                            "/*.txt",
                                            "[x]",
                                            "x y/",
                                            "*.bin",
                                            "!/foo",
                                            "main.*",
                                            "**/deep/**/*.txt",
                                            "b",
                                            "!b",
                                            "tmp/",
                                            "*/x.txt",
                                            "!x.txt",
                                            "!build/",
                                            ".hid/",
                                            "!.env",
                                            "*",
                                            "!a/"};

template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& choices) {
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

struct GeneratedTree {
  std::vector<std::string> folders = {""};  // "" is the base folder, others end in "/"
  std::vector<std::string> entries;         // every file and folder below the base
  std::string described;
};

GeneratedTree generate(std::mt19937& random, const TempTree& tree) {
  GeneratedTree generated;
  for (int count = 0; count < 16; ++count) {
    const std::string& parent = pick(random, generated.folders);
    if (std::count(parent.begin(), parent.end(), '/') >= 3) continue;
    const std::string folder = parent + pick(random, kFolderNames) + "/";
    if (std::find(generated.folders.begin(), generated.folders.end(), folder) ==
        generated.folders.end()) {
      generated.folders.push_back(folder);
    }
  }
  std::set<std::string> entries;
  for (const std::string& folder : generated.folders) {
    if (!folder.empty()) entries.insert(folder.substr(0, folder.size() - 1));
    tree.mkdir(folder);
  }
  for (const std::string& folder : generated.folders) {
    const int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int index = 0; index < count; ++index) {
      const std::string file = folder + pick(random, kFileNames);
      if (entries.contains(file)) continue;  // a folder of that name is there
      tree.write(file, "x\n");
      entries.insert(file);
    }
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) continue;
    std::string text;
    const int lines = std::uniform_int_distribution<int>(1, 7)(random);
    for (int line = 0; line < lines; ++line)
      text += pick(random, kPatterns) + "\n";
    tree.write(folder + ".gitignore", text);
    entries.insert(folder + ".gitignore");
    generated.described += folder + ".gitignore:\n" + text;
  }
  generated.entries.assign(entries.begin(), entries.end());
  return generated;
}

// What git says of one path: whether it is ignored, and the pattern that
// decided (with its "!" when it re-includes; empty when none matched).
struct GitAnswer {
  bool ignored = false;
  std::string pattern;
};

std::map<std::string, GitAnswer> ask_git(const TempTree& tree, const GeneratedTree& generated) {
  std::string list;
  for (const std::string& entry : generated.entries)
    list += entry + '\0';
  tree.write(".git/paths", list);
  const auto git =
      run_shell("cd " + shell_quote(tree.root()) + " && HOME=" + shell_quote(tree.path(".git")) +
                " XDG_CONFIG_HOME= GIT_CONFIG_NOSYSTEM=1"
                " git -c core.excludesFile=/dev/null check-ignore --no-index"
                " -v -n -z --stdin < .git/paths");
  EXPECT_TRUE(git.exit_code == 0 || git.exit_code == 1) << "git check-ignore failed";
  // Four fields per path: source, line number, pattern, path.
  const auto fields = tools::testing::split(git.out, '\0');
  std::map<std::string, GitAnswer> answers;
  for (std::size_t index = 0; index + 3 < fields.size(); index += 4) {
    const std::string& pattern = fields[index + 2];
    answers[fields[index + 3]] = GitAnswer{!pattern.empty() && !pattern.starts_with('!'), pattern};
  }
  return answers;
}

// The enclosing folders of `entry` below the base folder, nearest first.
std::vector<std::string> enclosing_folders(std::string entry) {
  std::vector<std::string> folders;
  for (std::size_t slash = entry.rfind('/'); slash != std::string::npos; slash = entry.rfind('/')) {
    entry.resize(slash);
    folders.push_back(entry);
  }
  return folders;
}

TEST(ArtifactsGitDifferentialTest, ListsWhatGitDoesNotIgnoreButForTheDeliberateDifferences) {
  ASSERT_TRUE(tools::testing::have_program("git")) << "git not found: run scripts/install-deps.sh";
  TempTree tree;
  ASSERT_EQ(run_shell("git init -q " + shell_quote(tree.root())).exit_code, 0);
  int agreed = 0;
  int inside_ignored_folder = 0;
  int enclosing_folder_re_included = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
      if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    }
    std::mt19937 random(seed);
    const GeneratedTree generated = generate(random, tree);
    const std::map<std::string, GitAnswer> git = ask_git(tree, generated);
    ASSERT_EQ(git.size(), generated.entries.size());

    std::set<std::string> listed;
    for (const std::string& folder : generated.folders) {
      auto entries = list_artifacts(tree.root(), folder);
      ASSERT_TRUE(entries.has_value()) << entries.error().debug_string();
      for (const ArtifactEntryDto& entry : *entries)
        listed.insert(entry.path);
    }
    for (const std::string& entry : generated.entries) {
      SCOPED_TRACE(entry + "\n" + generated.described);
      const bool git_ignored = git.at(entry).ignored;
      const bool is_listed = listed.contains(entry);
      if (is_listed != git_ignored) {
        ++agreed;
        continue;
      }
      // Only re-inclusions differ: nothing git lists is ever left out.
      ASSERT_TRUE(is_listed) << "hidden although git lists it";
      const std::vector<std::string> folders = enclosing_folders(entry);
      const bool in_ignored_folder = std::any_of(
          folders.begin(), folders.end(), [&](const std::string& f) { return git.at(f).ignored; });
      const bool in_re_included_folder =
          std::any_of(folders.begin(), folders.end(),
                      [&](const std::string& f) { return git.at(f).pattern.starts_with('!'); });
      ASSERT_TRUE(in_ignored_folder || in_re_included_folder)
          << "listed although git ignores it, and no deliberate difference explains it";
      ++(in_ignored_folder ? inside_ignored_folder : enclosing_folder_re_included);
    }
  }
  // The trees exercised every outcome, so none of the checks above is idle.
  EXPECT_GT(agreed, 1000);
  EXPECT_GT(inside_ignored_folder, 0);
  EXPECT_GT(enclosing_folder_re_included, 0);
}

}  // namespace
}  // namespace velmoran::app
