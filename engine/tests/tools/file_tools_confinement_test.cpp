/*
 * Tests how resolve_tool_path and confine_tool_path map a tool's path argument to a place inside
 * the session's work directory, and how open_confined and write_whole_file then use that result.
 * The fixture builds a work tree with a sibling work2 and links that point inside, outside,
 * nowhere, at themselves and at "/". Relative arguments start at ctx().cwd. Links decide
 * containment, but ".." after a link is applied by text. Refusals are ToolExecution errors that
 * quote the argument as given and the work directory. The swapped-link tests replace a checked
 * folder or file with a link, and expect the later open or write to fail or to replace the link
 * rather than follow it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tools/file_tools_support.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::tools {
namespace {

using testing::FileToolTest;
using testing::make_link;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

class ConfinementTest : public FileToolTest {
 protected:
  // Each link covers a case the resolver must tell apart. link_out and dir_out lead outside by
  // relative links. link_in and abs_link_in stay inside. dangling has no target, loop points at
  // itself, self is ".", and fs_root is "/". work2 sits beside work, so a prefix-only comparison
  // would wrongly accept it.
  void SetUp() override {
    write_bytes(work() / "file.txt", "inside\n");
    fs::create_directory(work() / "sub");
    write_bytes(work() / "sub" / "deep.txt", "deep\n");
    fs::create_directory(temp() / "work2");
    write_bytes(outside() / "secret.txt", "secret\n");
    make_link("../outside/secret.txt", work() / "link_out");
    make_link("file.txt", work() / "link_in");
    make_link(work() / "sub", work() / "abs_link_in");
    make_link("missing.txt", work() / "dangling");
    make_link("loop", work() / "loop");
    make_link("../outside", work() / "dir_out");
    make_link(".", work() / "self");
    make_link("/", work() / "fs_root");
  }

  // Builds the refusal text exactly as to_string gives it: the error-kind prefix, then the
  // template filled with the argument as passed and the work directory.
  std::string outside_text(std::string_view argument) {
    return "Tool execution error: " +
           fill_placeholders(kPathOutsideWorkDirText, {argument, work().native()});
  }
};

TEST_F(ConfinementTest, ResolvesArgumentsInsideTheWorkDirectory) {
  const std::string root = work().native();
  struct Case {
    const char* name;
    std::string argument;
    std::string expected;
  };
  // Expected paths are lexically normal, with no trailing slash. New files and folders need not
  // exist. A name below a regular file still resolves, because only containment is checked. "~" is
  // not expanded. dir_out/../file.txt stays inside because ".." removes dir_out by text before the
  // link is followed.
  const Case cases[] = {
      {"empty argument", "", root},
      {"dot", ".", root},
      {"own absolute path", root, root},
      {"own path with trailing slash", root + "/", root},
      {"out and back in by name", "../work/file.txt", root + "/file.txt"},
      {"link inside to inside", "link_in", root + "/file.txt"},
      {"absolute link to inside folder", "abs_link_in/deep.txt", root + "/sub/deep.txt"},
      {"new file below new folders", "a/b/c.txt", root + "/a/b/c.txt"},
      {"tilde is a name", "~/notes.md", root + "/~/notes.md"},
      {"link dot dot is lexical", "dir_out/../file.txt", root + "/file.txt"},
      {"link to the root itself", "self", root},
      {"through the root link", "self/sub/deep.txt", root + "/sub/deep.txt"},
      {"repeated separators and dots", "sub//./new.txt", root + "/sub/new.txt"},
      {"new name below a regular file", "file.txt/x", root + "/file.txt/x"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<fs::path> resolved = resolve_tool_path(ctx(), row.argument);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    EXPECT_EQ(resolved->native(), row.expected);
  }
}

TEST_F(ConfinementTest, RefusesArgumentsOutsideTheWorkDirectory) {
  const std::string root = work().native();
  struct Case {
    const char* name;
    std::string argument;
    std::string expected;
  };
  const std::string dangling =
      "Tool execution error: " + fill_placeholders(kDanglingSymlinkText, {"dangling", root});
  // root/../work2 shares its leading text with root but is a different last component, so it is
  // outside. "/.." and "/../../etc" start at "/", which is outside. Dangling links and loops get
  // the dangling-link text rather than the outside text.
  const Case cases[] = {
      {"sibling sharing the prefix", root + "/../work2/x", outside_text(root + "/../work2/x")},
      {"parent of the root", "/..", outside_text("/..")},
      {"climbing above the root", "/../../etc", outside_text("/../../etc")},
      {"plain parent", "..", outside_text("..")},
      {"absolute outside file", (outside() / "secret.txt").native(),
       outside_text((outside() / "secret.txt").native())},
      {"link to a file outside quotes the argument", "link_out", outside_text("link_out")},
      {"new file below a link to outside", "dir_out/new.txt", outside_text("dir_out/new.txt")},
      {"link to the file-system root", "fs_root", outside_text("fs_root")},
      {"below the file-system root link", "fs_root/etc/passwd", outside_text("fs_root/etc/passwd")},
      {"dangling link", "dangling", dangling},
      {"link loop", "loop",
       "Tool execution error: " + fill_placeholders(kDanglingSymlinkText, {"loop", root})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<fs::path> resolved = resolve_tool_path(ctx(), row.argument);
    ASSERT_FALSE(resolved.has_value()) << resolved->native();
    EXPECT_EQ(resolved.error().kind(), EngineError::Kind::ToolExecution);
    EXPECT_EQ(resolved.error().to_string(), row.expected);
  }
}

TEST_F(ConfinementTest, RelativeArgumentsStartAtTheSessionWorkingDirectory) {
  // With cwd at sub, "deep.txt" lands in sub and "../file.txt" climbs back to the root, which is
  // still inside.
  ctx().cwd = work() / "sub";
  Result<fs::path> resolved = resolve_tool_path(ctx(), "deep.txt");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(*resolved, work() / "sub" / "deep.txt");
  resolved = resolve_tool_path(ctx(), "../file.txt");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(*resolved, work() / "file.txt");

  // A session folder outside the work directory refuses every relative
  // argument, while absolute ones inside still pass.
  ctx().cwd = outside();
  resolved = resolve_tool_path(ctx(), "secret.txt");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().to_string(), outside_text("secret.txt"));
  resolved = resolve_tool_path(ctx(), (work() / "file.txt").native());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
}

// A trailing slash on work_dir, and a cwd spelled with "//" and ".", name the same folder
// component by component. The result must still be the plain path below work.
TEST_F(ConfinementTest, SessionDirectoryEqualByComponentsIsNotCanonicalisedAgain) {
  ctx().work_dir = work().native() + "/";
  ctx().cwd = temp().native() + "//work/.";
  const Result<fs::path> resolved = resolve_tool_path(ctx(), "file.txt");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(*resolved, work() / "file.txt");
}

// The folder name holds a byte that is not valid UTF-8, and the folder does not exist. Every
// argument fails with the inaccessible-directory text, even an empty one or the absolute "/etc",
// and the byte shows as U+FFFD. The inaccessible folder is therefore reported ahead of any
// outside-path refusal.
TEST_F(ConfinementTest, InaccessibleDirectoriesAreNamedAsHeld) {
  const fs::path gone = temp() / "gone\xff";
  ctx().work_dir = gone;
  ctx().cwd = gone;
  for (const char* argument : {"", "file.txt", "/etc"}) {
    SCOPED_TRACE(argument);
    const Result<fs::path> resolved = resolve_tool_path(ctx(), argument);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().to_string(), "Tool execution error: directory '" + temp().native() +
                                                "/gone\uFFFD' is inaccessible");
  }

  // cwd is missing under a valid work_dir, so the error names cwd, not the work directory.
  ctx().work_dir = work();
  ctx().cwd = work() / "missing";
  const Result<fs::path> resolved = resolve_tool_path(ctx(), "x");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().to_string(),
            "Tool execution error: " +
                fill_placeholders(kDirectoryInaccessibleText, {(work() / "missing").native()}));
}

// Once the work directory itself is gone, even "." and a path under a new folder fail with its
// name.
TEST_F(ConfinementTest, RemovedWorkDirectoryIsInaccessibleForEveryPath) {
  fs::remove_all(work());
  for (const char* argument : {".", "file.txt", "new/file.txt"}) {
    SCOPED_TRACE(argument);
    const Result<fs::path> resolved = resolve_tool_path(ctx(), argument);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().to_string(),
              "Tool execution error: " +
                  fill_placeholders(kDirectoryInaccessibleText, {work().native()}));
  }
}

// The confined result has three parts. path keeps the spelling of an absolute argument, root is
// the canonical work directory, and below_root is the rest. The write goes through root and
// below_root, so the file lands in the real folder.
TEST_F(ConfinementTest, WorkDirectoryReachedThroughALink) {
  make_link(work(), temp() / "work_link");
  ctx().work_dir = temp() / "work_link";
  ctx().cwd = temp() / "work_link";

  // Relative arguments start at the canonical folder.
  Result<ConfinedPath> confined = confine_tool_path(ctx(), "new.txt");
  ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
  EXPECT_EQ(confined->path, work() / "new.txt");

  // A new path written through the link keeps its text, but the route the
  // tools open runs below the canonical root.
  confined = confine_tool_path(ctx(), (temp() / "work_link" / "new.txt").native());
  ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
  EXPECT_EQ(confined->path, temp() / "work_link" / "new.txt");
  EXPECT_EQ(confined->root, work());
  EXPECT_EQ(confined->below_root, fs::path("new.txt"));
  ASSERT_TRUE(write_whole_file(*confined, "via link", ctx()).has_value());
  EXPECT_EQ(read_bytes(work() / "new.txt"), "via link");
}

// below_root is the route from the canonical root with every link already resolved. "." gives an
// empty route, and link_in gives its target's name. Routes through the absolute abs_link_in or the
// self link continue from sub.
TEST_F(ConfinementTest, RouteBelowTheRootIsLinkFree) {
  struct Case {
    const char* argument;
    const char* below;
  };
  const Case cases[] = {
      {".", ""},
      {"link_in", "file.txt"},
      {"abs_link_in/new/x.txt", "sub/new/x.txt"},
      {"self/sub", "sub"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.argument);
    const Result<ConfinedPath> confined = confine_tool_path(ctx(), row.argument);
    ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
    EXPECT_EQ(confined->root, work());
    EXPECT_EQ(confined->below_root.native(), row.below);
  }
}

// is_inside compares whole components and ignores doubled and trailing separators. /srv/work2 is
// not inside /srv/work, a parent is not inside its child, and every absolute path is inside "/".
TEST(PathComponentsTest, InsideComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* directory;
    bool inside;
  };
  const Case cases[] = {
      {"/srv/work", "/srv/work", true},
      {"/srv/work/a", "/srv/work", true},
      {"/srv/work2/a", "/srv/work", false},
      {"/srv", "/srv/work", false},
      {"/srv//work/", "/srv/work", true},
      {"/anything", "/", true},
      {"/", "/", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.path) + " in " + row.directory);
    EXPECT_EQ(is_inside(row.path, row.directory), row.inside);
  }
}

// A link swapped in between the check and the use must not lead outside: the
// tools open along the checked route without following links.
class SwappedLinkTest : public ConfinementTest {
 protected:
  // Replaces the folder `sub` by a link to `outside`, which holds a file of
  // the same name.
  void swap_sub_for_link_out() {
    // The outside copy has the same name, so following the link would succeed quietly and read the
    // wrong file.
    write_bytes(outside() / "deep.txt", "outside deep\n");
    fs::remove_all(work() / "sub");
    make_link(outside(), work() / "sub");
  }
};

// The route checked while sub was a folder now runs through a link. Opening along it must stop
// with ENOTDIR or ELOOP instead of reaching outside/deep.txt.
TEST_F(SwappedLinkTest, FolderSwappedAfterTheCheckIsNotFollowedForReading) {
  const Result<ConfinedPath> confined = confine_tool_path(ctx(), "sub/deep.txt");
  ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
  swap_sub_for_link_out();
  const Result<UniqueFd> opened = open_confined(*confined, O_RDONLY);
  ASSERT_FALSE(opened.has_value());
  ASSERT_EQ(opened.error().kind(), EngineError::Kind::Io);
  const int code = opened.error().io()->code().value();
  EXPECT_TRUE(code == ENOTDIR || code == ELOOP) << opened.error().to_string();
}

// Writing along the swapped route fails as Io, and nothing appears in outside.
TEST_F(SwappedLinkTest, FolderSwappedAfterTheCheckIsNotFollowedForWriting) {
  const Result<ConfinedPath> confined = confine_tool_path(ctx(), "sub/new.txt");
  ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
  swap_sub_for_link_out();
  const Result<void> written = write_whole_file(*confined, "escaped", ctx());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), EngineError::Kind::Io);
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));
}

// The missing folders x and y would be made below sub. With sub now a link, none may appear
// outside.
TEST_F(SwappedLinkTest, NewFoldersAreNotCreatedThroughASwappedLink) {
  const Result<ConfinedPath> confined = confine_tool_path(ctx(), "sub/x/y/new.txt");
  ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
  swap_sub_for_link_out();
  const Result<void> written = write_whole_file(*confined, "escaped", ctx());
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(fs::exists(outside() / "x"));
}

// Here the final name is swapped, not a folder. Reading refuses with ELOOP, while writing replaces
// the link itself with a regular file and leaves its target untouched.
TEST_F(SwappedLinkTest, FileSwappedForALinkIsReplacedNotFollowed) {
  const Result<ConfinedPath> confined = confine_tool_path(ctx(), "file.txt");
  ASSERT_TRUE(confined.has_value()) << confined.error().to_string();
  fs::remove(work() / "file.txt");
  make_link(outside() / "secret.txt", work() / "file.txt");

  const Result<UniqueFd> opened = open_confined(*confined, O_RDONLY);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(), testing::io_text(ELOOP));

  ASSERT_TRUE(write_whole_file(*confined, "replaced", ctx()).has_value());
  EXPECT_FALSE(fs::is_symlink(work() / "file.txt"));
  EXPECT_EQ(read_bytes(work() / "file.txt"), "replaced");
  EXPECT_EQ(read_bytes(outside() / "secret.txt"), "secret\n");
}

}  // namespace
}  // namespace velmoran::tools
