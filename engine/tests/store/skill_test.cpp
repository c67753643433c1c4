/*
 * Tests for skill lookup. validate_skill_name accepts only a name that is a single plain path
 * component. resolve_skill_path applies that check, then reads "<name>.md" from a skills folder
 * and returns its bytes unchanged. The cases pin the exact error strings for five situations:
 * invalid names, a missing file (reported with its full path), links whose resolved target lies
 * outside the resolved skills folder, unreadable targets, and dangling links, which count as
 * missing. Temporary folders come from TempDir and file contents from write_file, both from the
 * shared store test support.
 */
#include "velmoran/store/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/store_test_support.h"
#include "velmoran/base/regular_file.h"

namespace velmoran::store {
namespace {

using testing::TempDir;
using testing::write_file;

// Checks the kind first, printing the full text on a mismatch, then compares the rendered text
// exactly, so any change in the store's wording breaks these tests.
void expect_error(const EngineError& error, EngineError::Kind kind, std::string_view text) {
  EXPECT_EQ(error.kind(), kind) << error.to_string();
  EXPECT_EQ(error.to_string(), text);
}

TEST(SkillNameTest, OnlyOnePlainComponentIsAName) {
  struct Case {
    const char* name;
    std::string skill;
    bool valid;
  };
  // A single trailing slash is accepted as one component. "a..b" is refused although it is one
  // component, so any ".." inside the name fails, not only a ".." component. The zero-byte case
  // builds its string with an explicit length of 3 so that the NUL stays inside it.
  const Case cases[] = {
      {"plain", "rust", true},
      {"with a point", "code.review", true},
      {"hidden", ".notes", true},
      {"single trailing slash", "rust/", true},
      {"empty", "", false},
      {"single point", ".", false},
      {"parent", "..", false},
      {"parent and more", "../secrets", false},
      {"slash between parts", "a/b", false},
      {"absolute", "/etc/passwd", false},
      {"root", "/", false},
      {"current folder first", "./rust", false},
      {"two points inside a word", "a..b", false},
      {"zero byte", std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked = validate_skill_name(c.skill);
    EXPECT_EQ(checked.has_value(), c.valid);
    // The message is compared only when failure was both expected and returned. A wrong validity
    // is already reported by the EXPECT above, and calling error() on a success would be invalid.
    if (!c.valid && !checked.has_value()) {
      expect_error(
          checked.error(), EngineError::Kind::Other,
          "Invalid skill name '" + c.skill + "': must be a single path component without '..'");
    }
  }
}

TEST(SkillLookupTest, ReturnsTheFileTextUnchanged) {
  TempDir skills;
  // Front matter, leading spaces and trailing blank lines must all come back untouched: lookup
  // does no parsing or trimming.
  const std::string text = "+++\ntitle = \"x\"\n+++\n\n  Use Rust idioms.\n\n";
  write_file(skills / "rust.md", text);
  Result<std::string> found = resolve_skill_path(skills.path(), "rust");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(*found, text);
}

TEST(SkillLookupTest, InvalidNamesNeverTouchTheFolder) {
  TempDir root;
  std::filesystem::create_directory(root / "skills");
  write_file(root / "secret.md", "secret");
  // Each name is copied into a std::string so it can be joined into the expected message. The
  // validation error comes back even for "../secret", whose target secret.md really exists one
  // level up, so no file outside the folder is opened.
  for (const std::string name : {"../secret", "a/b", "/etc/hostname", ".", "", "a..b"}) {
    SCOPED_TRACE(name);
    Result<std::string> found = resolve_skill_path(root / "skills", name);
    ASSERT_FALSE(found.has_value());
    expect_error(found.error(), EngineError::Kind::Other,
                 "Invalid skill name '" + name + "': must be a single path component without '..'");
  }
}

TEST(SkillLookupTest, AMissingFileIsNotFoundWithItsPath) {
  TempDir skills;
  // A missing file in an existing folder and a folder that does not exist give the same Other-kind
  // "not found" error, carrying the joined path folder/rust.md.
  for (const std::filesystem::path& folder : {skills.path(), skills / "missing"}) {
    SCOPED_TRACE(folder);
    Result<std::string> found = resolve_skill_path(folder, "rust");
    ASSERT_FALSE(found.has_value());
    expect_error(found.error(), EngineError::Kind::Other,
                 "Skill 'rust' not found at " + (folder / "rust.md").string());
  }
}

TEST(SkillLookupTest, LinksAreFollowedOnlyInsideTheFolder) {
  TempDir root;
  const std::filesystem::path skills = root / "skills";
  std::filesystem::create_directory(skills);
  write_file(root / "outside.md", "outside");
  write_file(skills / "inside.md", "inside");
  // escape.md points outside skills. alias.md has an absolute target inside it. relative.md has a
  // relative target, which resolves against the link's own folder, skills.
  std::filesystem::create_symlink(root / "outside.md", skills / "escape.md");
  std::filesystem::create_symlink(skills / "inside.md", skills / "alias.md");
  std::filesystem::create_symlink("inside.md", skills / "relative.md");

  Result<std::string> escape = resolve_skill_path(skills, "escape");
  ASSERT_FALSE(escape.has_value());
  expect_error(escape.error(), EngineError::Kind::Other,
               "Skill 'escape' resolves outside the skills directory");
  for (const char* name : {"alias", "relative"}) {
    SCOPED_TRACE(name);
    Result<std::string> found = resolve_skill_path(skills, name);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(*found, "inside");
  }

  // A skills folder reached through a link is compared in its resolved form.
  std::filesystem::create_directory_symlink(skills, root / "linked-skills");
  // Here the file's resolved path lies under skills, not under linked-skills. Success therefore
  // requires the skills folder itself to be resolved before the containment check.
  Result<std::string> through_link = resolve_skill_path(root / "linked-skills", "inside");
  ASSERT_TRUE(through_link.has_value()) << through_link.error().to_string();
  EXPECT_EQ(*through_link, "inside");
}

// A folder whose name only starts like the skills folder is outside it.
TEST(SkillLookupTest, ASiblingFolderWithTheSamePrefixIsOutside) {
  // The resolved target root/skills-other/x.md begins with the text "root/skills". A plain
  // string-prefix check would accept it, so the expected refusal requires a component-by-component
  // comparison.
  TempDir root;
  std::filesystem::create_directory(root / "skills");
  std::filesystem::create_directory(root / "skills-other");
  write_file(root / "skills-other" / "x.md", "x");
  std::filesystem::create_symlink(root / "skills-other" / "x.md", root / "skills" / "x.md");
  Result<std::string> found = resolve_skill_path(root / "skills", "x");
  ASSERT_FALSE(found.has_value());
  expect_error(found.error(), EngineError::Kind::Other,
               "Skill 'x' resolves outside the skills directory");
}

TEST(SkillLookupTest, UnreadableFilesAreIoErrors) {
  TempDir skills;
  // The lone high byte makes the content invalid UTF-8, which the expected message below reports
  // as an Io error.
  write_file(skills / "latin1.md", "caf\xe9");
  std::filesystem::create_directory(skills / "folder.md");
  std::filesystem::create_symlink(skills / "nowhere.md", skills / "dangling.md");
  // Without a writer a blocking open of the FIFO would never return.
  ASSERT_EQ(::mkfifo((skills / "pipe.md").c_str(), 0600), 0);
  struct Case {
    const char* name;
    EngineError::Kind kind;
    std::string text;
  };
  // Targets that exist but cannot be read as text are Io errors: the OS message for a folder,
  // kNotRegularFileText for the FIFO. A dangling link instead counts as missing, giving the
  // Other-kind "not found" error with the link's own path.
  const Case cases[] = {
      {"latin1", EngineError::Kind::Io, "IO error: stream did not contain valid UTF-8"},
      {"folder", EngineError::Kind::Io, "IO error: Is a directory (os error 21)"},
      {"pipe", EngineError::Kind::Io, "IO error: " + std::string(kNotRegularFileText)},
      {"dangling", EngineError::Kind::Other,
       "Skill 'dangling' not found at " + (skills / "dangling.md").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> found = resolve_skill_path(skills.path(), c.name);
    ASSERT_FALSE(found.has_value());
    expect_error(found.error(), c.kind, c.text);
  }
}

}  // namespace
}  // namespace velmoran::store
