// Skill and sub-agent files in real profile folders, and deleting a default
// skill, which rebuilds the profile's live agents in this process.
#include "velmoran/app/commands/agent_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/profile_state_fixture.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/embedded_connection.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::read_text;
using testing::write_file;

// skills() and agents() are only paths under the temporary root; nothing creates them in advance.
class AgentFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path skills() const { return root_.path() / "skills"; }
  std::filesystem::path agents() const { return root_.path() / "agents"; }

  velmoran::testing::TempDir root_;
};

TEST_F(AgentFilesTest, PlainNamesNameTheirFileAndSavingReplacesItByteForByte) {
  // Every name gets ".md" appended, with spaces and non-ASCII kept as they are.
  for (const std::string name : {"code-review", "my skill", "release.notes", "Überblick"}) {
    SCOPED_TRACE(name);
    auto path = named_markdown_path(skills(), name);
    ASSERT_TRUE(path.has_value()) << path.error().debug_string();
    EXPECT_EQ(*path, skills() / (name + ".md"));
  }
  // A name that already ends in ".md" is not trimmed, so the file is "notes.md.md".
  EXPECT_EQ(named_markdown_path(skills(), "notes.md").value(), skills() / "notes.md.md");

  // The folder does not exist until the first save.
  ASSERT_FALSE(std::filesystem::exists(skills()));
  // The first save creates the missing folder and keeps the bytes exactly, CRLF included.
  ASSERT_TRUE(save_markdown_file(skills(), "rust", "# Rust\r\nUse clippy.\n").has_value());
  EXPECT_EQ(read_text(skills() / "rust.md"), "# Rust\r\nUse clippy.\n");
  // A shorter second save replaces the whole file rather than overwriting its first bytes; nothing
  // of the old text is left behind.
  ASSERT_TRUE(save_markdown_file(skills(), "rust", "short").has_value());
  EXPECT_EQ(read_text(skills() / "rust.md"), "short");
  EXPECT_EQ(read_markdown_file(skills(), "rust").value(), "short");

  ASSERT_TRUE(delete_markdown_file(skills(), "rust").has_value());
  EXPECT_FALSE(std::filesystem::exists(skills() / "rust.md"));
  const auto gone = read_markdown_file(skills(), "rust");
  ASSERT_FALSE(gone.has_value());
  // Reading a deleted file gives the ENOENT error converted by app_error_from_io.
  EXPECT_EQ(gone.error(), app_error_from_io(IoError::from_errno(ENOENT)));
}

TEST_F(AgentFilesTest, AFileThatIsNotTextOrNotAFileIsAnOtherError) {
  // The bytes FF FE are not valid UTF-8, so this file is not text.
  write_file(skills() / "binary.md", std::string("\xff\xfe", 2));
  // A folder carrying the ".md" name takes the place of a file.
  std::filesystem::create_directories(skills() / "folder.md");
  for (const std::string name : {"binary", "folder"}) {
    SCOPED_TRACE(name);
    const auto read = read_markdown_file(skills(), name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), AppError::Kind::Other);
  }
  // A folder named like a skill file is never removed.
  EXPECT_EQ(delete_markdown_file(skills(), "folder").error().kind(), AppError::Kind::Other);
  // The refused delete leaves the folder in place.
  EXPECT_TRUE(std::filesystem::is_directory(skills() / "folder.md"));
}

TEST_F(AgentFilesTest, TheSubagentListHoldsTheValidDefinitionsSortedByName) {
  // With no agents folder yet, the answer is an empty list, not an error.
  EXPECT_EQ(list_subagents(root_.path()).value(), std::vector<SubagentDto>());
  write_file(agents() / "b.md", "You help.");
  // Only "A.md" has a "+++" block. "b.md" has none and comes back with an empty description and no
  // other values.
  write_file(agents() / "A.md",
             "+++\ndescription = \"Reviews\"\nmodel = \"m2\"\nprovider = \"local\"\n"
             "tools = [\"read_file\"]\nmax_iterations = 8\neffort = \"high\"\n+++\nReview.");
  // A file without ".md" is not a definition.
  write_file(agents() / "notes.txt", "not a sub-agent");
  // The "+++" block is never closed, so this file is left out of the list.
  write_file(agents() / "c.md", "+++\ndescription = \"never closed\"\n");
  const std::vector<SubagentDto> expected = {
      {"A", "Reviews", "m2", "local", std::vector<std::string>{"read_file"}, 8},
      {"b", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // "A" sorts before "b".
  EXPECT_EQ(list_subagents(root_.path()).value(), expected);
  // Left out of the list, the broken file is still there to be mended.
  EXPECT_EQ(read_markdown_file(agents(), "c").value(), "+++\ndescription = \"never closed\"\n");

  // A file stands where the "agents" folder should be, so listing it fails.
  write_file(root_.path() / "elsewhere" / "agents", "a file where the folder should be");
  const auto unlisted = list_subagents(root_.path() / "elsewhere");
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().kind(), AppError::Kind::Other);
  // rfind with position 0 checks only that the message starts with "IO error: ".
  EXPECT_EQ(unlisted.error().message().rfind("IO error: ", 0), 0u) << unlisted.error().message();
}

class DeleteSkillTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  void SetUp() override {
    start();
    create("Writer");
    settle_background_work();
    // The profile is created as "Writer" and looked up as "writer".
    profile_ = lookup_profile(*state_, "writer").value();
    // A new profile may have been started with its first settings; these
    // tests start it themselves.
    static_cast<void>(unregister_connection(state_->connections, "local:writer"));
  }

  // The settings file with default_skills x, y, x and a comment to keep.
  void write_settings(const std::string& default_skills) {
    // Writes the settings with a comment line, then creates x.md and y.md so that both listed
    // skills exist.
    use_loopback_provider("writer",
                          "# the skills every session gets\ndefault_skills = " + default_skills);
    for (const char* skill : {"x", "y"})
      write_file(profile_->dir / "skills" / (std::string(skill) + ".md"), skill);
  }

  std::shared_ptr<client::EngineClient> engine_of(const std::string& id) {
    // Null is returned when there is no connection under this id or it is not embedded. Comparing
    // the pointers then tells whether the engine was rebuilt.
    auto connection =
        std::dynamic_pointer_cast<EmbeddedConnection>(get_connection(state_->connections, id));
    return connection ? connection->engine() : nullptr;
  }

  std::shared_ptr<ProfileRuntime> profile_;
};

TEST_F(DeleteSkillTest, DeletingADefaultSkillRewritesTheSettingsAndRebuildsTheLiveAgents) {
  write_settings(R"(["x", "y", "x"])");
  ASSERT_TRUE(start_default_connection(profile_, state_->events, state_->connections).has_value());
  const auto before = engine_of("local:writer");
  ASSERT_NE(before, nullptr);

  ASSERT_TRUE(delete_skill(state_->connections, *profile_, "x", CancellationToken()).has_value());
  EXPECT_FALSE(std::filesystem::exists(profile_->dir / "skills/x.md"));
  const config::Config settings = load_config_file(profile_->dir).value();
  // Of the two "x" entries only the first is removed, so ["x", "y", "x"] becomes ["y", "x"].
  EXPECT_EQ(settings.default_skills, (std::vector<std::string>{"y", "x"}));
  // The settings are rewritten, but the comment line survives.
  EXPECT_NE(read_text(profile_->dir / "config.toml").find("# the skills every session gets"),
            std::string::npos);
  const auto after = engine_of("local:writer");
  ASSERT_NE(after, nullptr);
  // A new engine replaces the old one and carries the new list.
  EXPECT_NE(after, before);
  EXPECT_EQ(after->config().default_skills, (std::vector<std::string>{"y", "x"}));
}

TEST_F(DeleteSkillTest, DeletingAnotherSkillLeavesTheSettingsAndTheAgentsAlone) {
  write_settings(R"(["y"])");
  write_file(profile_->dir / "skills/z.md", "z");
  ASSERT_TRUE(start_default_connection(profile_, state_->events, state_->connections).has_value());
  const auto before = engine_of("local:writer");
  const std::string settings_text = read_text(profile_->dir / "config.toml");

  ASSERT_TRUE(delete_skill(state_->connections, *profile_, "z", CancellationToken()).has_value());
  EXPECT_FALSE(std::filesystem::exists(profile_->dir / "skills/z.md"));
  // "z" is not a default skill, so the settings text stays byte for byte the same and the engine
  // is the same pointer.
  EXPECT_EQ(read_text(profile_->dir / "config.toml"), settings_text);
  EXPECT_EQ(engine_of("local:writer"), before);

  // A listed skill whose file is already gone: nothing changes either.
  std::filesystem::remove(profile_->dir / "skills/y.md");
  const auto missing = delete_skill(state_->connections, *profile_, "y", CancellationToken());
  ASSERT_FALSE(missing.has_value());
  // "y" is a default skill whose file is already gone. The delete fails with ENOENT before
  // touching the settings or the engine.
  EXPECT_EQ(missing.error(), app_error_from_io(IoError::from_errno(ENOENT)));
  EXPECT_EQ(read_text(profile_->dir / "config.toml"), settings_text);
  EXPECT_EQ(engine_of("local:writer"), before);
}

TEST_F(DeleteSkillTest, ARebuildThatFailsIsTheErrorAndTheSettingsStayWritten) {
  write_settings(R"(["x"])");
  ASSERT_TRUE(start_default_connection(profile_, state_->events, state_->connections).has_value());
  const auto before = engine_of("local:writer");
  // The agent's work folder is gone: the settings still read, the engine's
  // build refuses to work nowhere.
  std::filesystem::remove_all(profile_->dir / kWorkspaceFolder);

  const auto failed = delete_skill(state_->connections, *profile_, "x", CancellationToken());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find(kWorkspaceFolder), std::string::npos)
      << failed.error().debug_string();
  // The settings were written before the failed rebuild and are not restored, so default_skills is
  // now empty.
  EXPECT_EQ(load_config_file(profile_->dir).value().default_skills, std::vector<std::string>());
  // After the failed rebuild, the old engine stays registered.
  EXPECT_EQ(engine_of("local:writer"), before);
}

}  // namespace
}  // namespace velmoran::app
