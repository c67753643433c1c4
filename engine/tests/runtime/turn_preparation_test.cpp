/*
 * Tests prepare_turn, which loads or creates a session's stored conversation, reads the identity
 * text and loads the requested skills into the system prompt for one turn. The fixture lays out a
 * temporary data folder with history and skills folders. It points the identity at a system.md
 * that does not exist yet, and prepare always passes model gpt-x, provider openai and kSession.
 * The file also tests merge_skill_names and list_stored_sessions. The tests rely on two things: a
 * new record is saved before the identity is read, and the identity and skills are read afresh on
 * every call.
 */
#include "velmoran/runtime/turn_preparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "velmoran/base/regular_file.h"

namespace velmoran::runtime {
namespace {

using store::testing::TempDir;
using store::testing::write_file;

const Uuid kSession = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Keeps the order in which the prompt lists its skills, so tests can compare it with the order
// requested.
std::vector<std::string> skill_names(const core::SystemPrompt& prompt) {
  std::vector<std::string> names;
  for (const core::LoadedSkill& skill : prompt.skills)
    names.push_back(skill.name);
  return names;
}

class TurnPreparationTest : public ::testing::Test {
 protected:
  // Only the folders are created. The identity file stays absent, so the default identity applies
  // until a test writes one.
  TurnPreparationTest() {
    std::filesystem::create_directory(data_ / "history");
    std::filesystem::create_directory(data_ / "skills");
    paths_.history_dir = data_ / "history";
    paths_.skills_dir = data_ / "skills";
    paths_.identity_file = data_ / "system.md";
  }

  Result<PreparedTurn> prepare(const std::vector<std::string>& session_skills = {}) {
    return prepare_turn(paths_, session_skills, "gpt-x", "openai", kSession);
  }

  // A skill name maps to <skills_dir>/<name>.md; for example, add_skill("rust", ...) writes
  // skills/rust.md.
  void add_skill(const std::string& name, const std::string& text) {
    write_file(paths_.skills_dir / (name + ".md"), text);
  }

  TempDir data_;
  TurnPaths paths_;
};

// Defaults come first and session names follow. A repeated name is kept only where it first
// appears. Comparison is case-sensitive, so {"a","a"} merged with {"A","a"} gives {"a","A"}.
TEST(MergeSkillNamesTest, DefaultsFirstEachNameOnce) {
  EXPECT_EQ(merge_skill_names({"a", "b"}, {"b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merge_skill_names({"a", "a"}, {"A", "a"}), (std::vector<std::string>{"a", "A"}));
  EXPECT_EQ(merge_skill_names({}, {}), std::vector<std::string>{});
}

// Defaults {a,b} merged with session skills {b,c} give {a,b,c} in the new record. created_at
// equals updated_at, and load_conversation shows the record is already on disk when prepare
// returns.
TEST_F(TurnPreparationTest, ANewSessionIsCreatedAndSavedAtOnce) {
  paths_.default_skills = {"a", "b"};
  const Timestamp before = now_utc();
  Result<PreparedTurn> prepared = prepare({"b", "c"});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  const store::ConversationMeta& meta = prepared->conversation.meta;
  EXPECT_EQ(meta.id, kSession);
  EXPECT_EQ(meta.created_at, meta.updated_at);
  EXPECT_GE(meta.created_at, before);
  EXPECT_EQ(meta.model, "gpt-x");
  EXPECT_EQ(meta.provider, "openai");
  EXPECT_EQ(meta.skills, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(meta.title || meta.cwd || meta.context_usage || meta.mode || meta.effort);
  EXPECT_TRUE(prepared->conversation.messages.empty());

  Result<store::Conversation> stored = store::load_conversation(paths_.history_dir, kSession);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->meta.skills, meta.skills);
  EXPECT_EQ(stored->meta.model, "gpt-x");
}

// Once a record exists, its skills are not recomputed. The later defaults {z} and session skills
// {y} are ignored, and the stored message comes back with the record.
TEST_F(TurnPreparationTest, AStoredSessionKeepsItsOwnSkills) {
  paths_.default_skills = {"a"};
  ASSERT_TRUE(prepare({"b"}).has_value());
  ASSERT_TRUE(store::append_conversation_message(paths_.history_dir, kSession,
                                                 llm::Message::user_text("hello")));
  paths_.default_skills = {"z"};
  Result<PreparedTurn> again = prepare({"y"});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->conversation.meta.skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(again->conversation.messages,
            std::vector<llm::Message>{llm::Message::user_text("hello")});
}

// With no file, the identity is kDefaultIdentity. A file's text is used byte for byte, leading
// spaces and trailing newline included. An empty file gives an empty identity, not the default.
TEST_F(TurnPreparationTest, TheIdentityIsReadAfreshEveryTurn) {
  Result<PreparedTurn> without = prepare();
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->system_prompt.identity, std::string(kDefaultIdentity));
  EXPECT_EQ(kDefaultIdentity.size(), 58u);

  write_file(paths_.identity_file, "  You are a reviewer.\n");
  EXPECT_EQ(prepare()->system_prompt.identity, "  You are a reviewer.\n");

  write_file(paths_.identity_file, "");
  EXPECT_EQ(prepare()->system_prompt.identity, "");

  // Deleting the file restores the default, so nothing from earlier turns was cached.
  std::filesystem::remove(paths_.identity_file);
  EXPECT_EQ(prepare()->system_prompt.identity, std::string(kDefaultIdentity));
}

// Each case puts something unreadable in place of the identity file and expects an Io error whose
// text names the cause.
TEST_F(TurnPreparationTest, AnIdentityThatCannotBeReadFailsTheTurn) {
  enum class Put : std::uint8_t { Text, Folder, Fifo };
  struct Case {
    const char* name;
    Put put;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not UTF-8", Put::Text, "caf\xe9", "IO error: stream did not contain valid UTF-8"},
      {"a folder in its place", Put::Folder, "", "IO error: Is a directory (os error 21)"},
      // Refused at once: nothing will ever write to it, and the turn holds its
      // session's lease meanwhile.
      {"a FIFO in its place", Put::Fifo, "", "IO error: " + std::string(kNotRegularFileText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left behind, including a directory.
    std::filesystem::remove_all(paths_.identity_file);
    switch (c.put) {
      case Put::Text:
        write_file(paths_.identity_file, c.text);
        break;
      case Put::Folder:
        std::filesystem::create_directory(paths_.identity_file);
        break;
      case Put::Fifo:
        ASSERT_EQ(::mkfifo(paths_.identity_file.c_str(), 0600), 0);
        break;
    }
    Result<PreparedTurn> prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(prepared.error().to_string(), c.error);
  }
  // The new record was saved before the identity was read.
  EXPECT_TRUE(std::filesystem::exists(store::metadata_path(paths_.history_dir, kSession)));
}

// The request mixes a plain skill, one with a +++ header, a missing name, a path that leaves the
// skills folder, a symlink to a file outside it, and a FIFO. Only review and rust load, in the
// order requested, and the rest are dropped without failing the turn.
TEST_F(TurnPreparationTest, SkillsThatCannotBeLoadedAreLeftOut) {
  add_skill("rust", "Use Rust idioms.\n");
  add_skill("review", "+++\nx = 1\n+++\nReview.");
  write_file(paths_.skills_dir.parent_path() / "outside.md", "outside");
  std::filesystem::create_symlink(paths_.skills_dir.parent_path() / "outside.md",
                                  paths_.skills_dir / "escape.md");
  ASSERT_EQ(::mkfifo((paths_.skills_dir / "pipe.md").c_str(), 0600), 0);
  Result<PreparedTurn> first =
      prepare({"review", "missing", "../outside", "escape", "pipe", "rust"});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(skill_names(first->system_prompt), (std::vector<std::string>{"review", "rust"}));
  // The content is kept verbatim, header lines included.
  EXPECT_EQ(first->system_prompt.skills[0].content, "+++\nx = 1\n+++\nReview.");

  // A skill deleted between turns is simply gone; an edited one is read anew.
  std::filesystem::remove(paths_.skills_dir / "review.md");
  add_skill("rust", "Edited.");
  // review.md was deleted and rust.md rewritten, so the second turn lists rust alone with its new
  // text.
  Result<PreparedTurn> second = prepare({"review", "rust"});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(skill_names(second->system_prompt), std::vector<std::string>{"rust"});
  EXPECT_EQ(second->system_prompt.skills[0].content, "Edited.");
}

TEST_F(TurnPreparationTest, AStoredRecordThatDoesNotLoadFailsTheTurn) {
  // A metadata file without an id is refused with a Json error instead of being replaced by a new
  // record.
  write_file(store::metadata_path(paths_.history_dir, kSession), "{\"meta\":{}}");
  Result<PreparedTurn> prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), EngineError::Kind::Json);
  EXPECT_EQ(prepared.error().to_string(), "JSON error: missing field `id`");

  // With no history folder, the new record cannot be saved, and that failure fails the turn.
  paths_.history_dir = data_ / "missing-history";
  Result<PreparedTurn> unsaved = prepare();
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error().to_string(), "IO error: No such file or directory (os error 2)");
}

TEST_F(TurnPreparationTest, ListingMakesTheFilterCanonical) {
  // Sets up two records. kSession's cwd is the canonical project folder, and the other record's
  // cwd is a path that does not exist.
  const std::filesystem::path project = data_ / "project";
  std::filesystem::create_directory(project);
  std::filesystem::create_directory_symlink(project, data_ / "link");
  const Uuid other = Uuid::new_v4();
  store::ConversationMeta meta;
  meta.id = kSession;
  meta.cwd = std::filesystem::canonical(project);
  ASSERT_TRUE(store::write_conversation_meta(paths_.history_dir, meta));
  meta.id = other;
  meta.cwd = "/not/there";
  ASSERT_TRUE(store::write_conversation_meta(paths_.history_dir, meta));

  Result<std::vector<store::ConversationMeta>> all =
      list_stored_sessions(paths_.history_dir, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, other);  // written last: newest

  // The filter is resolved through the symlink before comparing, so data_/link matches the stored
  // canonical project path.
  Result<std::vector<store::ConversationMeta>> linked =
      list_stored_sessions(paths_.history_dir, data_ / "link");
  ASSERT_TRUE(linked.has_value());
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0].id, kSession);

  // A filter that cannot be resolved is compared as given, and it still matches the record stored
  // with the same text.
  Result<std::vector<store::ConversationMeta>> missing =
      list_stored_sessions(paths_.history_dir, "/not/there");
  ASSERT_TRUE(missing.has_value());
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].id, other);

  // A missing history folder is an error, not an empty list.
  Result<std::vector<store::ConversationMeta>> no_folder =
      list_stored_sessions(data_ / "missing", std::nullopt);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmoran::runtime
