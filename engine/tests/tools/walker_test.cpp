/*
 * Runs the directory walker end to end on temporary trees. Each test builds files, links and
 * ignore files with TempTree, then calls next() until it returns nothing. Each item is either a
 * WalkEntry or a WalkError, and an error does not end the walk. describe turns entries into short
 * tagged strings, so whole walks can be compared as sorted name lists. Table tests at the end
 * check which ignore sources apply, how they rank against each other, and how the global git
 * ignore file is found from HOME, XDG_CONFIG_HOME and the git configuration.
 */
#include "velmoran/tools/walker.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tools/search_test_support.h"

namespace velmoran::tools {
namespace {

using testing::ScopedEnvironment;
using testing::TempTree;

// What a walk yielded below the root: files as their relative path,
// directories with a trailing "/", links with a trailing "@", other entries
// with a trailing "?"; and the failures met.
struct Walked {
  // Holds the entries below the root in the order the walk produced them, each already passed
  // through describe.
  std::vector<std::string> entries;
  // Errors are collected and the loop goes on, because next keeps yielding items after a failed
  // one.
  std::vector<WalkError> errors;
};

// Links get their own tag because the walker follows none. A link to a directory shows as "name@",
// never "name/", and nothing is listed below it.
std::string describe(const WalkEntry& entry) {
  std::string text(entry.relative_path());
  switch (entry.type) {
    case EntryType::File:
      break;
    case EntryType::Directory:
      text += '/';
      break;
    case EntryType::Symlink:
      text += '@';
      break;
    case EntryType::Other:
      text += '?';
      break;
  }
  return text;
}

Walked walk(Walker& walker) {
  Walked walked;
  while (auto item = walker.next()) {
    if (!item->has_value()) {
      walked.errors.push_back(item->error());
      continue;
    }
    // Depth 0 is the root itself, whose relative path is empty, so it is left out and the lists
    // hold only what lies below the root.
    if (item->value().depth == 0) continue;
    walked.entries.push_back(describe(item->value()));
  }
  return walked;
}

// No global git ignore file, so the tests don't depend on the user's.
WalkerOptions isolated() {
  WalkerOptions options;
  // An empty path means no global file at all. check_rule_cases passes the same value when a row's
  // global is empty.
  options.global_git_ignore = std::filesystem::path();
  return options;
}

std::vector<std::string> walk_sorted(const std::string& root, WalkerOptions options = isolated()) {
  Walker walker(root, std::move(options));
  Walked walked = walk(walker);
  // The message is built only when the expectation fails, so front() is read only when errors is
  // not empty.
  EXPECT_TRUE(walked.errors.empty()) << walked.errors.front().to_string();
  // Sorted because most tests care about which entries come back, not their order. Order is
  // checked on its own by the depth-first test.
  std::sort(walked.entries.begin(), walked.entries.end());
  return walked.entries;
}

using Names = std::vector<std::string>;

TEST(WalkerTest, SkipsHiddenEntriesAndNeverEntersHiddenDirectories) {
  TempTree tree;
  tree.write("a.txt", "a");
  tree.write(".env", "SECRET=1");
  tree.write(".hidden/x.txt", "x");
  tree.write(".git/config", "[core]");
  tree.write("sub/.jj/repo", "");
  tree.write("sub/b.txt", "b");
  // .env, .hidden, .git and sub/.jj are all dropped, and nothing below the hidden directories
  // appears. sub/ itself is yielded as a directory entry.
  EXPECT_EQ(walk_sorted(tree.root()), (Names{"a.txt", "sub/", "sub/b.txt"}));
}

TEST(WalkerTest, YieldsEachDirectoryBeforeItsContentsDepthFirst) {
  TempTree tree;
  // Six files in the five directories a, a/b, a/b/c, d and d/e make the eleven entries counted
  // below.
  for (const char* path : {"a/1", "a/b/2", "a/b/c/3", "d/4", "d/e/5", "6"})
    tree.write(path, "");
  Walker walker(tree.root(), isolated());
  const Walked walked = walk(walker);
  ASSERT_EQ(walked.entries.size(), 11u);
  // Every entry's directory came before it, and once the walk leaves a
  // directory it never comes back to it.
  std::vector<std::string> open_directories;
  // open_directories is the chain of directories, from the top down, that the walk is currently
  // inside. Each entry's parent is derived with its trailing slash ("a/b/" for "a/b/2", "" at the
  // top) so it compares equal to the stored directory strings.
  for (const std::string& entry : walked.entries) {
    SCOPED_TRACE(entry);
    const std::string name = entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry;
    const std::size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    // Pops every directory the walk must have left. For a top-level entry such as "d/", the parent
    // "" is never on the stack, so the stack empties completely.
    while (!open_directories.empty() && open_directories.back() != parent) {
      open_directories.pop_back();
    }
    // If a nested entry's directory had already been left, popping empties the stack and this
    // fails. For example, "a/b/c/3" arriving after "d/" would find nothing.
    ASSERT_TRUE(parent.empty() || !open_directories.empty());
    // Only a directory opens a new level. It is stored with its slash, as its children will spell
    // their parent.
    if (entry.ends_with('/')) open_directories.push_back(entry);
  }
}

TEST(WalkerTest, FollowsNoLinks) {
  TempTree tree;
  tree.write("real/file.txt", "x");
  tree.symlink("real/file.txt", "to_file");
  tree.symlink("real", "to_dir");
  // A link to itself and a link to a missing target still come back as plain link entries, because
  // the walker never resolves a link.
  tree.symlink("loop", "loop");
  tree.symlink("/nonexistent/target", "dangling");
  EXPECT_EQ(walk_sorted(tree.root()),
            (Names{"dangling@", "loop@", "real/", "real/file.txt", "to_dir@", "to_file@"}));
}

TEST(WalkerTest, ADirectoryOnlyPatternDoesNotMatchALinkToADirectory) {
  TempTree tree;
  tree.write(".ignore", "data/\n");
  tree.write("real/x.txt", "x");
  tree.symlink("real", "data");
  // The rule "data/" is directory-only, and the entry named data is a link, not a directory, so
  // "data@" survives. Nothing in the tree names real.
  EXPECT_EQ(walk_sorted(tree.root()), (Names{"data@", "real/", "real/x.txt"}));
}

TEST(WalkerTest, ReportsOtherEntryTypesAsOther) {
  TempTree tree;
  // A named pipe is neither a file, a directory nor a link, so it is reported with the Other tag.
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(walk_sorted(tree.root()), (Names{"pipe?"}));
}

TEST(WalkerTest, ARootFileIsTheOneEntry) {
  TempTree tree;
  tree.write("only.txt", "content");
  // Rooting the walker at a file yields exactly one entry at depth 0, and the next call ends the
  // walk.
  Walker walker(tree.path("only.txt"), isolated());
  auto first = walker.next();
  ASSERT_TRUE(first && first->has_value());
  const WalkEntry& entry = first->value();
  EXPECT_EQ(entry.path, tree.path("only.txt"));
  EXPECT_EQ(entry.relative_path(), "");
  // For a root entry, file_name equals the whole path as given, not just its last component.
  EXPECT_EQ(entry.file_name(), tree.path("only.txt"));
  EXPECT_EQ(entry.depth, 0u);
  EXPECT_EQ(entry.type, EntryType::File);
  auto file = walker.open_file(entry);
  ASSERT_TRUE(file.has_value());
  char buffer[16];
  // "content" is 7 bytes and the buffer holds 16, so a read that returns less than the whole file
  // would show here.
  EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 7);
  EXPECT_FALSE(walker.next().has_value());
}

TEST(WalkerTest, AMissingRootIsOneErrorThenTheEnd) {
  TempTree tree;
  Walker walker(tree.path("absent"), isolated());
  auto first = walker.next();
  ASSERT_TRUE(first.has_value());
  // The outer optional holds an item while the inner result holds an error. A failure is still an
  // item, which differs from the end of the walk that follows.
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().path, tree.path("absent"));
  EXPECT_TRUE(first->error().error.is_not_found());
  EXPECT_FALSE(walker.next().has_value());
}

TEST(WalkerTest, TheRootItselfIsNeverFiltered) {
  TempTree tree;
  // The parent's .ignore names project, and .dotted is hidden, yet walking from either one as the
  // root still yields its contents. Filters apply only below the root.
  tree.write(".ignore", "project\n");
  tree.write("project/src.txt", "x");
  tree.write(".dotted/inner.txt", "y");
  EXPECT_EQ(walk_sorted(tree.path("project")), (Names{"src.txt"}));
  EXPECT_EQ(walk_sorted(tree.path(".dotted")), (Names{"inner.txt"}));
}

TEST(WalkerTest, SkipCurrentDirKeepsTheWalkOutOfTheDirectoryJustYielded) {
  TempTree tree;
  tree.write("skip/inside.txt", "");
  tree.write("keep/inside.txt", "");
  Walker walker(tree.root(), isolated());
  std::vector<std::string> seen;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value());
    const WalkEntry& entry = item->value();
    if (entry.depth == 0) continue;
    seen.push_back(describe(entry));
    // skip_current_dir is called right after "skip/" is yielded and before any of its contents.
    // "skip/" is listed, but skip/inside.txt never appears.
    if (entry.relative_path() == "skip") walker.skip_current_dir();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Names{"keep/", "keep/inside.txt", "skip/"}));
}

TEST(WalkerTest, OpensFilesOfEveryLevelOfATreeDeeperThanItsOpenDescriptors) {
  TempTree tree;
  std::string path;
  std::vector<std::string> expected;
  // Forty-five nested directories d0/…/d44, each holding f.txt with its level number. open_file is
  // therefore asked for a file at every depth.
  for (int level = 0; level < 45; ++level) {
    path += testing::numbered_name("d", level, "/");
    tree.write(path + "f.txt", std::to_string(level));
    expected.push_back(path);
    expected.push_back(path + "f.txt");
  }
  // Siblings met only after the walk has come back up from the deep end.
  tree.write("d0/d1/zz/late.txt", "late");
  expected.push_back("d0/d1/zz/");
  expected.push_back("d0/d1/zz/late.txt");
  // Sorted because seen is sorted before the comparison.
  std::sort(expected.begin(), expected.end());

  Walker walker(tree.root(), isolated());
  std::vector<std::string> seen;
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    const WalkEntry& entry = item->value();
    if (entry.depth == 0) continue;
    seen.push_back(describe(entry));
    if (entry.type != EntryType::File) continue;
    // open_file is called on the entry just yielded, before the next call to next. Reading one
    // byte shows the descriptor reaches the file, and every f.txt and late.txt holds at least one
    // byte.
    auto file = walker.open_file(entry);
    ASSERT_TRUE(file.has_value()) << entry.path;
    char first_byte = 0;
    EXPECT_EQ(::read(file->get(), &first_byte, 1), 1) << entry.path;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
}

TEST(WalkerTest, AnUnreadableIgnoreFileIsReportedAndTheWalkGoesOn) {
  TempTree tree;
  // The .git directory makes the root a repository. Without it the .gitignore would be ignored and
  // never read, so no error would arise.
  tree.mkdir(".git");
  tree.mkdir(".gitignore");  // a directory where the file should be: reading it fails
  tree.write("a.txt", "");
  Walker walker(tree.root(), isolated());
  const Walked walked = walk(walker);
  // The .gitignore directory is hidden and not listed. The walk still yields a.txt and reports a
  // single is_a_directory error naming the .gitignore path.
  EXPECT_EQ(walked.entries, (Names{"a.txt"}));
  ASSERT_EQ(walked.errors.size(), 1u);
  EXPECT_EQ(walked.errors[0].path, tree.path(".gitignore"));
  EXPECT_EQ(walked.errors[0].error.code(), std::errc::is_a_directory);
}

// One tree per row: the files written, where the walk starts, which global
// git ignore file it gets, and what it yields (files only, sorted).
struct RuleCase {
  const char* name;
  // Path and content pairs. A path ending in "/" makes an empty directory, and its content is
  // unused.
  std::vector<std::pair<std::string, std::string>> files;
  std::string walk_root;
  std::string global;  // relative to the tree; empty: none
  // Only file paths, relative to walk_root and sorted, matching what check_rule_cases keeps.
  std::vector<std::string> expected;
};

void check_rule_cases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempTree tree;
    for (const auto& [path, content] : row.files) {
      if (path.ends_with('/')) {
        tree.mkdir(path);
      } else {
        tree.write(path, content);
      }
    }
    WalkerOptions options;
    options.global_git_ignore =
        row.global.empty() ? std::filesystem::path() : std::filesystem::path(tree.path(row.global));
    std::vector<std::string> files;
    for (const std::string& entry : walk_sorted(tree.path(row.walk_root), options)) {
      // Directories (tagged "/") and links (tagged "@") are dropped so that rows list files only.
      // Entries tagged Other would stay.
      if (!entry.ends_with('/') && !entry.ends_with('@')) files.push_back(entry);
    }
    EXPECT_EQ(files, row.expected);
  }
}

TEST(WalkerTest, HonoursEachIgnoreSourceWhereItApplies) {
  // As the rows show, a directory holding a .git directory, a .git file or a .jj directory counts
  // as a repository. .gitignore, info/exclude and the global file apply only inside one. .ignore
  // applies anywhere, including from a parent of the walk root, and its anchored patterns stay
  // relative to its own directory.
  check_rule_cases({
      {"a .gitignore outside any repository has no effect",
       {{"p/.gitignore", "*.log\n"}, {"p/a.log", ""}, {"p/b.txt", ""}},
       "p",
       "",
       {"a.log", "b.txt"}},
      {"a .gitignore in a repository (.git directory)",
       {{"p/.git/", ""}, {"p/.gitignore", "*.log\n"}, {"p/a.log", ""}, {"p/b.txt", ""}},
       "p",
       "",
       {"b.txt"}},
      {"a .git file makes a repository too",
       {{"p/.git", "gitdir: /nowhere\n"}, {"p/.gitignore", "*.log\n"}, {"p/a.log", ""}},
       "p",
       "",
       {}},
      {"a .jj directory makes a repository",
       {{"p/.jj/", ""}, {"p/.gitignore", "*.log\n"}, {"p/a.log", ""}, {"p/b.txt", ""}},
       "p",
       "",
       {"b.txt"}},
      {".ignore needs no repository",
       {{"p/.ignore", "*.log\n"}, {"p/a.log", ""}, {"p/b.txt", ""}},
       "p",
       "",
       {"b.txt"}},
      {".ignore in a subdirectory applies below it only",
       {{"p/sub/.ignore", "*.log\n"}, {"p/sub/a.log", ""}, {"p/a.log", ""}},
       "p",
       "",
       {"a.log"}},
      {".ignore in a parent of the walk root",
       {{".ignore", "secret.txt\n"}, {"p/secret.txt", ""}, {"p/open.txt", ""}},
       "p",
       "",
       {"open.txt"}},
      {"a parent's anchored .ignore pattern is relative to the parent",
       {{".ignore", "/p/top.txt\n"}, {"p/top.txt", ""}, {"p/sub/top.txt", ""}},
       "p",
       "",
       {"sub/top.txt"}},
      {"a parent's .gitignore inside the repository",
       {{".git/", ""},
        {".gitignore", "*.o\n/src/gen/\n"},
        {"src/a.o", ""},
        {"src/gen/g.c", ""},
        {"src/a.c", ""}},
       "src",
       "",
       {"a.c"}},
      {"a .gitignore above the repository's top does not apply",
       {{".gitignore", "*.txt\n"}, {"p/.git/", ""}, {"p/a.txt", ""}},
       "p",
       "",
       {"a.txt"}},
      {"info/exclude of the repository",
       {{".git/info/exclude", "*.md\n"}, {"notes.md", ""}, {"sub/more.md", ""}, {"a.c", ""}},
       "",
       "",
       {"a.c"}},
      {"info/exclude of a linked work tree's common directory",
       {{"main/.git/info/exclude", "*.md\n"},
        {"main/.git/worktrees/wt/commondir", "../..\n"},
        {"wt/.git", "gitdir: ../main/.git/worktrees/wt\n"},
        {"wt/notes.md", ""},
        {"wt/a.c", ""}},
       "wt",
       "",
       {"a.c"}},
      {"the global file applies inside a repository",
       {{"home/ignore", "*.swp\n"}, {"p/.git/", ""}, {"p/a.swp", ""}, {"p/a.c", ""}},
       "p",
       "home/ignore",
       {"a.c"}},
      {"the global file does not apply outside a repository",
       {{"home/ignore", "*.swp\n"}, {"p/a.swp", ""}, {"p/a.c", ""}},
       "p",
       "home/ignore",
       {"a.c", "a.swp"}},
      {"the global file's anchored patterns start at the repository's top",
       {{"home/ignore", "/top.txt\n"}, {"p/.git/", ""}, {"p/top.txt", ""}, {"p/sub/top.txt", ""}},
       "p",
       "home/ignore",
       {"sub/top.txt"}},
      {"an ignored directory is not entered, so nothing below comes back",
       {{".ignore", "build/\n!build/keep.txt\n"}, {"build/keep.txt", ""}, {"src.c", ""}},
       "",
       "",
       {"src.c"}},
  });
}

TEST(WalkerTest, RanksTheIgnoreSourcesLikeRipgrep) {
  // As the rows show, .ignore beats .gitignore at any depth. Within one kind of file, a deeper
  // file beats a shallower one. .gitignore beats info/exclude, which beats the global file, and
  // the last matching line of a file decides. For example, the root .ignore "!keep.txt" keeps
  // sub/keep.txt even though sub/.gitignore names it.
  check_rule_cases({
      {"a .ignore negation overrides a .gitignore pattern",
       {{".git/", ""},
        {".gitignore", "*.txt\n"},
        {".ignore", "!keep.txt\n"},
        {"keep.txt", ""},
        {"drop.txt", ""}},
       "",
       "",
       {"keep.txt"}},
      {"a shallow .ignore outranks a deeper .gitignore",
       {{".git/", ""},
        {".ignore", "!keep.txt\n"},
        {"sub/.gitignore", "keep.txt\n"},
        {"sub/keep.txt", ""}},
       "",
       "",
       {"sub/keep.txt"}},
      {"a .ignore pattern overrides a .gitignore negation",
       {{".git/", ""},
        {".gitignore", "!a.txt\n"},
        {".ignore", "a.txt\n"},
        {"a.txt", ""},
        {"b.txt", ""}},
       "",
       "",
       {"b.txt"}},
      {"a deeper .gitignore overrides a shallower one",
       {{".git/", ""},
        {".gitignore", "*.txt\n"},
        {"sub/.gitignore", "!keep.txt\n"},
        {"sub/keep.txt", ""},
        {"keep.txt", ""}},
       "",
       "",
       {"sub/keep.txt"}},
      {"a deeper .ignore overrides a shallower one",
       {{".ignore", "!*.gen\n"}, {"sub/.ignore", "*.gen\n"}, {"sub/a.gen", ""}, {"a.gen", ""}},
       "",
       "",
       {"a.gen"}},
      {"the last matching line of one file wins",
       {{".ignore", "*.txt\n!keep.txt\n"}, {"keep.txt", ""}, {"drop.txt", ""}},
       "",
       "",
       {"keep.txt"}},
      {".gitignore outranks info/exclude",
       {{".git/info/exclude", "*.md\n"},
        {".gitignore", "!readme.md\n"},
        {"readme.md", ""},
        {"notes.md", ""}},
       "",
       "",
       {"readme.md"}},
      {"info/exclude outranks the global file",
       {{"home/ignore", "*.cfg\n"},
        {"p/.git/info/exclude", "!app.cfg\n"},
        {"p/app.cfg", ""},
        {"p/other.cfg", ""}},
       "p",
       "home/ignore",
       {"app.cfg"}},
      {"a parent repository's .gitignore stops at a nested repository",
       {{".git/", ""},
        {".gitignore", "*.gen\n"},
        {"inner/.git/", ""},
        {"inner/x.gen", ""},
        {"x.gen", ""}},
       "",
       "",
       {"inner/x.gen"}},
      {"a .ignore reaches into a nested repository",
       {{".ignore", "*.gen\n"}, {"inner/.git/", ""}, {"inner/x.gen", ""}, {"inner/y.c", ""}},
       "",
       "",
       {"inner/y.c"}},
  });
}

TEST(WalkerTest, ReadsCoreExcludesFileFromGitConfiguration) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // The value comes back as written, with no tilde expansion, so "~/.gitignore_global" stays as it
  // is. Quotes are removed and their escapes applied, and a # or ; comment after the value is cut
  // off.
  const Case cases[] = {
      {"plain", "[core]\n\texcludesfile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"names are case-insensitive", "[Core]\n  excludesFile=/etc/ignore\n", "/etc/ignore"},
      {"quoted with a blank inside", "[core]\nexcludesfile = \"/a b/ignore\"  \n", "/a b/ignore"},
      {"escapes inside quotes", "[core]\nexcludesfile = \"/x\\\"y\"\n", "/x\"y"},
      {"a comment after the value", "[core]\nexcludesfile = /i # note\n", "/i"},
      {"a semicolon comment", "[core]\nexcludesfile = /i ; note\n", "/i"},
      {"the last setting wins", "[core]\nexcludesfile = /a\n[core]\nexcludesfile = /b\n", "/b"},
      {"another section", "[user]\nexcludesfile = /a\n", std::nullopt},
      {"a subsection is another section", "[core \"x\"]\nexcludesfile = /a\n", std::nullopt},
      {"a value on the header line", "[core] excludesfile = /h\n", "/h"},
      {"a key without a value", "[core]\nexcludesfile\n", std::nullopt},
      {"other keys", "[core]\n\tautocrlf = input\n\tpager = less\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // nullopt stands for no core.excludesfile with a value: another section, a "core" subsection,
    // a bare key and empty text all give it.
    EXPECT_EQ(excludes_file_from_git_config(row.text), row.expected);
  }
}

TEST(WalkerTest, FindsTheGlobalGitIgnoreFileWhereGitLooks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to a fresh home
    bool set_xdg;
    std::string expected;  // relative to the home; "" means none at all
  };
  // ~/.gitconfig is read before the XDG configuration, and a tilde in the value is expanded
  // against HOME. With no setting, the default is git/ignore under XDG_CONFIG_HOME when it is set,
  // and under ~/.config otherwise.
  const Case cases[] = {
      {"default under ~/.config", {}, false, ".config/git/ignore"},
      {"default under XDG_CONFIG_HOME", {}, true, "xdg/git/ignore"},
      {"~/.gitconfig with a tilde",
       {{".gitconfig", "[core]\nexcludesfile = ~/my-ignore\n"}},
       false,
       "my-ignore"},
      {"the XDG configuration",
       {{"xdg/git/config", "[core]\nexcludesfile = ~/from-xdg\n"}},
       true,
       "from-xdg"},
      {"~/.gitconfig wins over the XDG configuration",
       {{"xdg/git/config", "[core]\nexcludesfile = ~/from-xdg\n"},
        {".gitconfig", "[core]\nexcludesfile = ~/from-home\n"}},
       true,
       "from-home"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempTree home;
    for (const auto& [path, content] : row.files)
      home.write(path, content);
    // Each row gets its own ScopedEnvironment, with HOME pointing at that row's fresh home.
    // Passing nullopt is how the rows leave XDG_CONFIG_HOME unset.
    ScopedEnvironment environment;
    environment.set("HOME", home.root());
    environment.set("XDG_CONFIG_HOME",
                    row.set_xdg ? std::optional<std::string>(home.path("xdg")) : std::nullopt);
    const auto found = find_global_git_ignore();
    ASSERT_TRUE(found.has_value());
    // A path is returned even when no file exists there. The default rows write nothing, yet still
    // expect the default location.
    EXPECT_EQ(found->string(), home.path(row.expected));
  }
  ScopedEnvironment environment;
  // With neither HOME nor XDG_CONFIG_HOME set, there is no base to resolve against, so no path is
  // returned at all.
  environment.set("HOME", std::nullopt);
  environment.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(find_global_git_ignore().has_value());
}

}  // namespace
}  // namespace velmoran::tools
