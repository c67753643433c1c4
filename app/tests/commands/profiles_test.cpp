// The profile commands on a real app database and real profile folders.
#include "velmoran/app/commands/profiles.h"

#include <gtest/gtest.h>

#include <functional>

#include "commands/profile_state_fixture.h"
#include "support/sqlite_cli.h"
#include "velmoran/app/commands/onboarding.h"
#include "velmoran/app/dto/profile_templates.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/config/default_config_template.h"

namespace velmoran::app {
namespace {

using testing::mode_of;
using testing::named;
using testing::read_text;
using testing::write_file;

constexpr std::string_view kSystemPrompt =
    "You are Velmoran, a general purpose, multiprovider LLM agent.";

// Each test gets its own app state from ProfileStateFixture, and the helpers below reach the app
// database through state_->db, so start() has to run before any of them.
class ProfilesTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  // start() builds state_, which every test body and helper dereferences;
  // SharedMemoryNeedsTheSharedStore resets it and calls start() again to reopen over changed
  // folders.
  void SetUp() override { start(); }

  // Reads the raw app-state value for a key, with nullopt meaning the key is absent; unwrapping
  // with .value() turns a database error into a test failure rather than a false "absent".
  std::optional<std::string> stored(std::string_view key) {
    return get_app_state_value(*state_->db, key).value();
  }
  // Holds the database lock only while the script runs, to plant rows or triggers that no command
  // would create; a script error fails the test at once.
  void run_sql(std::string_view sql) {
    auto guard = lock_app_db(*state_->db).value();
    ASSERT_TRUE(guard->execute_script(sql).has_value());
  }
};

// The listing carries only id, name, description and icon, while the prompt stays in
// kBuiltInTemplates, where new profiles copy it from.
TEST_F(ProfilesTest, TheOnlyTemplateIsGeneralWithoutItsPrompt) {
  EXPECT_EQ(list_profile_templates(),
            (std::vector<ProfileTemplateDto>{
                {"general", "General", "A general-purpose assistant.", "ai-brain"}}));
  EXPECT_EQ(kBuiltInTemplates.front().system_prompt, kSystemPrompt);
}

// Alpha is made active so that deleting it meets the active-profile refusal; Beta exists so that
// the update case has a real row to refuse on.
TEST_F(ProfilesTest, EveryRefusalHasItsFixedText) {
  create("Alpha");
  ASSERT_TRUE(set_active_profile(*state_, "alpha").has_value());
  create("Beta");
  // One refusal: a label for failure output, a call that must fail, and the exact error, whose
  // kind and filled-in text are both compared.
  struct Case {
    const char* what;
    std::function<AppResult<ProfileDto>()> call;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {"capitalised template",
       [&] {
         // Template ids match case-sensitively: "General" is refused with the unknown-template
         // text even though "general" exists.
         return create_profile(*state_, {"General", named("x"), false, {}});
       },
       AppError::invalid(fill_placeholders(kUnknownTemplate, {"General"}))},
      {"blank name",
       [&] {
         // Spaces and a tab alone count as blank, so the name is trimmed before the emptiness
         // check.
         return create_profile(*state_, {"general", named("  \t "), false, {}});
       },
       AppError::invalid(std::string(kAgentNeedsName))},
      {"unknown provider source",
       [&] {
         // The last field names a profile to copy settings from; an unknown one is reported as a
         // missing profile, and no folder for "gamma" is left behind.
         return create_profile(*state_, {"general", named("Gamma"), false, "nobody"});
       },
       AppError::not_found(fill_placeholders(kProfileNotFound, {"nobody"}))},
      {"blank name on update", [&] { return update_profile(*state_, "beta", named(" ")); },
       AppError::invalid(std::string(kAgentNeedsName))},
      {"update of an unknown id", [&] { return update_profile(*state_, "nobody", named("N")); },
       AppError::not_found(fill_placeholders(kProfileNotFound, {"nobody"}))},
      {"select an unknown id", [&] { return set_active_profile(*state_, "nobody"); },
       AppError::not_found(fill_placeholders(kProfileNotFound, {"nobody"}))},
      {"delete the active one",
       [&]() -> AppResult<ProfileDto> {
         // On failure VELMORAN_TRY returns the delete's error from the lambda; the empty
         // ProfileDto only fits the call to the shared case signature.
         VELMORAN_TRY(delete_profile(*state_, "alpha"));
         return ProfileDto{};
       },
       AppError::invalid(std::string(kSwitchBeforeDeleting))},
      {"delete an unknown id",
       [&]() -> AppResult<ProfileDto> {
         VELMORAN_TRY(delete_profile(*state_, "nobody"));
         return ProfileDto{};
       },
       AppError::not_found(fill_placeholders(kProfileNotFound, {"nobody"}))},
  };
  // The cases share one state and run in order; a call that unexpectedly succeeded would change
  // what the later cases and the checks below see.
  for (const Case& entry : cases) {
    auto result = entry.call();
    ASSERT_FALSE(result.has_value()) << entry.what;
    EXPECT_EQ(result.error(), entry.expected) << entry.what;
  }
  // Nothing of the refused creations was left behind.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "profiles" / "gamma"));
  // The "x" folder would come from the refused template case, showing the template is checked
  // before anything is written to disk.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "profiles" / "x"));
  // Only Alpha and Beta remain, and the refused delete of the active profile left the selection as
  // it was.
  EXPECT_EQ(list_profiles(*state_).value().size(), 2u);
  EXPECT_EQ(stored("profiles.active"), "alpha");
}

TEST_F(ProfilesTest, WithoutAnActiveProfileNothingCanBeDeleted) {
  create("Solo");
  // Solo exists, yet with no profile selected deletion is refused as not-found with kNoAgentYet,
  // and its folder stays on disk.
  EXPECT_EQ(delete_profile(*state_, "solo").error(), AppError::not_found(std::string(kNoAgentYet)));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "profiles" / "solo"));
}

TEST_F(ProfilesTest, IdsAreSlugsOfTheNameMadeUnique) {
  // The cases run in order against one state, so later ids depend on earlier ones: "___" keeps no
  // slug characters and falls back to "agent"; the next name, made only of non-ASCII bytes, falls
  // back too and gets "agent-2"; in the second case the non-ASCII bytes are dropped, leaving
  // "rger-2".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Agent!", "my-agent"},
      {"\xC3\x84rger 2", "rger-2"},
      {"___", "agent"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "agent-2"},
      {"Research", "research"},
      // research-2 is left over from an earlier run (below).
      {"Research", "research-3"},
      {"  Trim Me  ", "trim-me"}};
  // This folder has no database row, yet it still blocks its id, so uniqueness is checked against
  // folders as well and the second "Research" becomes research-3.
  std::filesystem::create_directories(data_dir() / "profiles" / "research-2");
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(create(name).id, id) << name;
  }
  // Runs of dashes and spaces collapse into one dash and a trailing dash is dropped: "a--b  c-"
  // gives "a-b-c".
  EXPECT_EQ(profile_slug_base("a--b  c-"), "a-b-c");
  // The last profile created is listed last, under its trimmed display name rather than its slug.
  EXPECT_EQ(list_profiles(*state_).value().back().name, "Trim Me");
}

TEST_F(ProfilesTest, ANewProfileHasItsPrivateFolderAndIsNotSelected) {
  // Captured before set_active_profile, so its is_active stays false (checked at the end).
  const ProfileDto first = create("First");
  ASSERT_TRUE(set_active_profile(*state_, "first").has_value());
  // The name is trimmed before both the slug and the stored display name are made from it.
  const ProfileDto dto = create("  Second  ");
  EXPECT_EQ(dto.id, "second");
  EXPECT_EQ(dto.name, "Second");
  EXPECT_EQ(dto.template_id, "general");
  EXPECT_FALSE(dto.is_active);
  EXPECT_FALSE(dto.onboarded);
  EXPECT_FALSE(dto.shared_memory);
  // The embedded connection id is "local:" followed by the profile id.
  EXPECT_EQ(dto.embedded_connection_id, "local:second");
  const std::filesystem::path dir = data_dir() / "profiles" / "second";
  EXPECT_EQ(dto.dir, dir.string());
  // The folder and its workspace are owner-only (0700) and the config file owner read/write
  // (0600).
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "workspace"), 0700u);
  EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);
  // A fresh profile gets the default config text and the general template's prompt, byte for byte.
  EXPECT_EQ(read_text(dir / "config.toml"), config::kDefaultConfigTemplate);
  EXPECT_EQ(read_text(dir / "system.md"), kSystemPrompt);
  // These folders are not made at creation time.
  for (const char* later : {"history", "skills", "agents"})
    EXPECT_FALSE(std::filesystem::exists(dir / later)) << later;
  // Creating a profile does not change which one is selected.
  EXPECT_EQ(get_active_profile_id(*state_).value(), "first");
  // No connection is started for the new profile.
  EXPECT_TRUE(state_->connections.read().value()->empty());
  EXPECT_TRUE(first.is_active == false);  // it was created before being selected
}

TEST_F(ProfilesTest, UpdateChangesTheRowOnly) {
  create("Old");
  const std::string config_before = read_text(data_dir() / "profiles/old/config.toml");
  // All four fields are trimmed before they are stored.
  auto updated = update_profile(*state_, "old", {" New ", " about ", " icon-x ", " red "});
  ASSERT_TRUE(updated.has_value()) << updated.error().debug_string();
  EXPECT_EQ(updated->id, "old");
  EXPECT_EQ(updated->name, "New");
  EXPECT_EQ(updated->description, "about");
  EXPECT_EQ(updated->icon, "icon-x");
  EXPECT_EQ(updated->color, "red");
  // The config file is untouched, so an update changes only the database row.
  EXPECT_EQ(read_text(data_dir() / "profiles/old/config.toml"), config_before);
}

TEST_F(ProfilesTest, SharedMemoryNeedsTheSharedStore) {
  // The shared store cannot open where "shared" is a file.
  state_.reset();
  std::filesystem::remove_all(data_dir() / "shared");
  write_file(data_dir() / "shared", "not a folder");
  start();
  // With "shared" a plain file, the shared store fails to open and stays null.
  ASSERT_EQ(state_->shared_memory, nullptr);
  // Shared memory is asked for but not granted: the DTO says false, no key is written, and the
  // usage event records what was granted rather than what was asked.
  const ProfileDto dto = create("Keeper", true);
  EXPECT_FALSE(dto.shared_memory);
  EXPECT_EQ(stored("profile.keeper.shared_memory"), std::nullopt);
  // Exactly one agent_created event is recorded, with the template id and the granted
  // shared-memory flag.
  EXPECT_EQ(usage_events(),
            (std::vector<std::pair<std::string, json::Json>>{
                {"agent_created", {{"template", "general"}, {"shared_memory", false}}}}));
}

TEST_F(ProfilesTest, SharedMemoryIsStoredWhenTheStoreIsOpen) {
  ASSERT_NE(state_->shared_memory, nullptr);
  const ProfileDto dto = create("Sharer", true);
  EXPECT_TRUE(dto.shared_memory);
  // When granted, shared memory is stored as "1" under profile.<id>.shared_memory.
  EXPECT_EQ(stored("profile.sharer.shared_memory"), "1");
}

TEST_F(ProfilesTest, AFailedInsertUndoesTheNewProfile) {
  // The trigger aborts every insert into profiles, so creation fails after the folder and
  // shared-memory key could already have been made, and both must be undone.
  run_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto made = create_profile(*state_, {"general", named("Doomed"), true, {}});
  ASSERT_FALSE(made.has_value());
  // A database failure comes back as an Other error whose text is kAppDatabasePrefix followed by
  // the database's message.
  EXPECT_EQ(made.error(), AppError::other(std::string(kAppDatabasePrefix) + "refused"));
  // The folder, the shared-memory key and the row are all gone after the failure.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "profiles" / "doomed"));
  EXPECT_EQ(stored("profile.doomed.shared_memory"), std::nullopt);
  EXPECT_TRUE(list_profiles(*state_).value().empty());
}

TEST_F(ProfilesTest, TheProviderSourceGivesItsDefaultProvider) {
  create("Source");
  // The source profile's config is replaced by a single line naming its provider.
  write_file(data_dir() / "profiles/source/config.toml", "default_provider = \"openai\"\n");
  auto made = create_profile(*state_, {"general", named("Copy"), false, "source"});
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  // Edited in place: the default text with only that line changed.
  std::string expected(config::kDefaultConfigTemplate);
  const std::string line = "default_provider = \"anthropic\"";
  // Builds the expected text by swapping the template's default_provider line for the source's.
  expected.replace(expected.find(line), line.size(), "default_provider = \"openai\"");
  EXPECT_EQ(read_text(data_dir() / "profiles/copy/config.toml"), expected);
  EXPECT_EQ(mode_of(data_dir() / "profiles/copy/config.toml"), 0600u);
}

TEST_F(ProfilesTest, RecordsOfOneProfileGoTogetherAndNoOtherOnes) {
  // The ids "a" and "ab" share a prefix, so removing a's records must match whole segments and
  // leave ab's keys alone.
  create("A");
  create("Ab");
  for (const char* key :
       {"profile.a.onboarding.step", "profile.a.onboarding.completed_at", "profile.a.shared_memory",
        "profile.ab.shared_memory", "profile.ab.onboarding.step", "profiles.active"}) {
    ASSERT_TRUE(set_app_state_value(*state_->db, key, "1").has_value());
  }
  run_sql(
      "INSERT INTO projects (id, profile_id, name, path) VALUES ('p1', 'a', 'one', '/x'),"
      " ('p2', 'ab', 'two', '/y');");
  // Removes only state keys under profile.a. and the rows with profile id "a", here the project p1
  // and the profile row itself.
  ASSERT_TRUE(delete_profile_records(*state_->db, "a").has_value());
  EXPECT_EQ(stored("profile.a.onboarding.step"), std::nullopt);
  EXPECT_EQ(stored("profile.a.onboarding.completed_at"), std::nullopt);
  EXPECT_EQ(stored("profile.a.shared_memory"), std::nullopt);
  EXPECT_EQ(stored("profile.ab.shared_memory"), "1");
  EXPECT_EQ(stored("profile.ab.onboarding.step"), "1");
  EXPECT_EQ(stored("profiles.active"), "1");
  const auto rows = list_profile_rows(*state_->db).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "ab");
}

TEST_F(ProfilesTest, DeletingStaysInsideTheProfileFolder) {
  create("Keep");
  // Keep is selected so that Gone is not the active profile and may be deleted.
  ASSERT_TRUE(set_active_profile(*state_, "keep").has_value());
  create("Gone");
  // Outside the app's folders: a folder that a link inside the profile
  // points to, and a project folder.
  const std::filesystem::path outside = root_.path() / "outside";
  write_file(outside / "precious.txt", "keep me");
  // A directory link inside the workspace and a file link in the profile folder both point outside
  // the app's folders.
  std::filesystem::create_directory_symlink(outside, data_dir() / "profiles/gone/workspace/link");
  std::filesystem::create_symlink(outside / "precious.txt", data_dir() / "profiles/gone/file-link");
  // A project of Gone whose folder lies outside, to show deletion drops the row but not the
  // folder.
  run_sql("INSERT INTO projects (id, profile_id, name, path) VALUES ('p1', 'gone', 'outside', '" +
          outside.string() + "');");
  ASSERT_TRUE(delete_profile(*state_, "gone").has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "profiles/gone"));
  // The file behind both links is intact, so removal deletes the links themselves instead of
  // following them, and project folders are not removed.
  EXPECT_EQ(read_text(outside / "precious.txt"), "keep me");
  EXPECT_EQ(lookup_profile(*state_, "gone").error(),
            AppError::not_found(fill_placeholders(kProfileNotFound, {"gone"})));
  EXPECT_EQ(list_profiles(*state_).value().size(), 1u);
  auto guard = lock_app_db(*state_->db).value();
  // The project row of the deleted profile went with it, leaving none in the table.
  auto count = guard->prepare("SELECT count(*) FROM projects").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.column_int64(0).value(), 0);
}

TEST_F(ProfilesTest, DeletingAProfileWhoseFolderIsGoneSucceeds) {
  create("Keep");
  ASSERT_TRUE(set_active_profile(*state_, "keep").has_value());
  create("Vanished");
  // The profile folder vanishes from under the app.
  std::filesystem::remove_all(data_dir() / "profiles/vanished");
  // Deleting still succeeds, so a missing folder is not treated as an error.
  EXPECT_TRUE(delete_profile(*state_, "vanished").has_value());
}

TEST_F(ProfilesTest, SelectingAProfileDeselectsTheServer) {
  create("Pick");
  // A server row planted straight in the table, so that it can be selected without dialing.
  run_sql("INSERT INTO servers (id, name, url) VALUES ('s1', 'S', 'http://127.0.0.1:1');");
  ASSERT_TRUE(set_active_server_id(*state_, "s1").has_value());
  EXPECT_EQ(stored("servers.active"), "s1");
  // Selecting a profile clears the server selection, both in the app state and in
  // state_->active_server_id.
  auto selected = set_active_profile(*state_, "pick");
  ASSERT_TRUE(selected.has_value()) << selected.error().debug_string();
  EXPECT_TRUE(selected->is_active);
  EXPECT_EQ(stored("servers.active"), std::nullopt);
  EXPECT_EQ(*state_->active_server_id.read().value(), std::nullopt);
  EXPECT_EQ(stored("profiles.active"), "pick");
}

TEST_F(ProfilesTest, ListingFollowsTheOnboardingAndTheSelection) {
  create("One");
  create("Two");
  ASSERT_TRUE(set_active_profile(*state_, "two").has_value());
  // Completing onboarding acts on the selected profile, here "two".
  ASSERT_TRUE(complete_onboarding(*state_).has_value());
  const auto listed = list_profiles(*state_).value();
  ASSERT_EQ(listed.size(), 2u);
  // Profiles are listed in creation order; onboarding and selection show only on "two".
  EXPECT_EQ(listed[0].id, "one");
  EXPECT_FALSE(listed[0].is_active);
  EXPECT_FALSE(listed[0].onboarded);
  EXPECT_EQ(listed[1].id, "two");
  EXPECT_TRUE(listed[1].is_active);
  EXPECT_TRUE(listed[1].onboarded);
}

}  // namespace
}  // namespace velmoran::app
