// Shared memory on a state made by the real setup step: the skill, the
// switch with the restart of live agents, the statistics, and two agents
// sharing a note in real turns against a loopback provider.
#include "velmoran/app/commands/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "commands/profile_state_fixture.h"
#include "support/openai_sse.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/shared_memory_tools.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/app/profile/config_writer.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/rag/memory_tools.h"

namespace velmoran::app {
namespace {

using testing::read_text;
using testing::text_reply;
using testing::TurnRecorder;
using testing::write_file;
using velmoran::testing::openai_tool_call_stream;
using velmoran::testing::ScriptedResponse;

// The inode of `path`: a rewrite through a rename changes it.
ino_t inode_of(const std::filesystem::path& path) {
  // Zero-initialised; a path that stat cannot read gives inode 0.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Every tool the agent's engine asks permission for runs without asking.
constexpr const char* kAllowMemoryTools =
    "always_allowed_tools = [\"remember_shared\", \"search_shared_memory\", \"search_memory\"]";

// Profiles are created by name ("Writer") and then addressed by the id "writer". Each helper reads
// state afresh from disk, the database or the fixture's state_, so a check sees what the last call
// left.
class SharedMemoryTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  std::filesystem::path profile_dir(const std::string& id) const {
    return data_dir() / "profiles" / id;
  }
  std::filesystem::path skill_file(const std::string& id) const {
    return profile_dir(id) / "skills" / "shared-memory.md";
  }
  std::vector<std::string> default_skills(const std::string& id) const {
    // Loads config.toml on each call, so the list reflects the last write.
    return load_config_file(profile_dir(id)).value().default_skills;
  }
  void set_default_skills(const std::string& id, std::vector<std::string> skills) {
    // An ASSERT inside this void helper returns only from the helper, not from the calling test.
    ASSERT_TRUE(update_config_document(profile_dir(id), [&](config::Config& settings) {
                  settings.default_skills = skills;
                }).has_value());
  }
  std::shared_ptr<ProfileRuntime> runtime(const std::string& id) {
    return lookup_profile(*state_, id).value();
  }
  std::optional<std::string> stored_switch(const std::string& id) {
    // The switch lives in the app database under the profile's key, not in the settings file.
    // Tests expect "1" when on and no value when off.
    return get_app_state_value(*state_->db, profile_key(id, kSharedMemorySuffix)).value();
  }
  AppResult<ProfileDto> switch_to(const std::string& id, bool enabled) {
    return set_profile_shared_memory(*state_, id, enabled, CancellationToken());
  }
  std::shared_ptr<AgentConnection> start_agent(const std::string& id) {
    // Starts the profile's default connection and fetches it as "local:<id>"; callers check the
    // result is not null before using it.
    auto started = start_default_connection(runtime(id), sink_, state_->connections);
    EXPECT_TRUE(started.has_value()) << started.error().debug_string();
    return get_connection(state_->connections, "local:" + id);
  }
  static bool has_tool(AgentConnection& agent, std::string_view name) {
    const auto tools = agent.list_tools().value();
    return std::any_of(tools.begin(), tools.end(),
                       [&](const ToolSummaryDto& tool) { return tool.name == name; });
  }
  // One turn in which the model calls `calls`, then answers "done"; the body
  // of the request that carried the tools' results back to the model.
  std::string turn_with(AgentConnection& agent,
                        const std::vector<velmoran::testing::SseToolCall>& calls) {
    // Each call opens its own session; if that fails, the call returns an empty body.
    auto session = agent.new_session(std::nullopt, {}, CancellationToken());
    EXPECT_TRUE(session.has_value());
    if (!session.has_value()) return {};
    // Two scripted replies, consumed in order: first the tool calls, then, after the tools ran,
    // the plain "done".
    llm_.push(ScriptedResponse::event_stream(openai_tool_call_stream(calls), 64));
    llm_.push(ScriptedResponse::event_stream(text_reply({"done"}), 64));
    TurnRecorder recorder;
    auto turn = agent.prompt(session->id, "go", {}, recorder.callback(), CancellationToken());
    EXPECT_TRUE(turn.has_value()) << (turn.has_value() ? "" : turn.error().to_string());
    const auto requests = llm_.requests();
    // The last request carries the tool results. An empty body makes the caller's find fail and
    // print it.
    return requests.empty() ? std::string() : requests.back().body;
  }
};

TEST_F(SharedMemoryTest, TheSkillIsWrittenOnceAndNamedOnceAndAUsersEditSurvives) {
  start();
  create("Writer");
  set_default_skills("writer", {"review"});
  // There is no skills folder before set-up, so the write below creates it.
  ASSERT_FALSE(std::filesystem::exists(profile_dir("writer") / "skills"));

  ASSERT_TRUE(set_up_shared_memory_skill(*runtime("writer")).has_value());
  const std::string written = read_text(skill_file("writer"));
  EXPECT_EQ(written, kSharedMemorySkill);
  // The size and line count pin kSharedMemorySkill, so any edit to that text fails here.
  EXPECT_EQ(written.size(), 2151u);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 34);
  // The existing "review" stays first, and "shared-memory" is appended once.
  EXPECT_EQ(default_skills("writer"), (std::vector<std::string>{"review", "shared-memory"}));

  // A second set-up writes neither file.
  const ino_t skill_inode = inode_of(skill_file("writer"));
  const ino_t settings_inode = inode_of(profile_dir("writer") / "config.toml");
  // Unchanged inodes show that neither the skill file nor config.toml was rewritten through a
  // rename.
  ASSERT_TRUE(set_up_shared_memory_skill(*runtime("writer")).has_value());
  EXPECT_EQ(inode_of(skill_file("writer")), skill_inode);
  EXPECT_EQ(inode_of(profile_dir("writer") / "config.toml"), settings_inode);

  // The user's own text stays; only the list is put right.
  write_file(skill_file("writer"), "my own rules\n");
  // Clearing the list shows that set-up adds the entry back without touching the edited file.
  set_default_skills("writer", {});
  ASSERT_TRUE(set_up_shared_memory_skill(*runtime("writer")).has_value());
  EXPECT_EQ(read_text(skill_file("writer")), "my own rules\n");
  EXPECT_EQ(default_skills("writer"), (std::vector<std::string>{"shared-memory"}));
}

TEST_F(SharedMemoryTest, SwitchingOnAndOffStoresTheSwitchAndEditsOnlyTheSkillList) {
  start();
  create("Keeper");
  set_default_skills("keeper", {"alpha"});

  // Switching on stores "1", writes the skill and appends it to the list after "alpha".
  auto on = switch_to("keeper", true);
  ASSERT_TRUE(on.has_value()) << on.error().debug_string();
  EXPECT_TRUE(on->shared_memory);
  EXPECT_TRUE(runtime("keeper")->shares_memory());
  EXPECT_EQ(stored_switch("keeper"), "1");
  EXPECT_EQ(read_text(skill_file("keeper")), kSharedMemorySkill);
  EXPECT_EQ(default_skills("keeper"), (std::vector<std::string>{"alpha", "shared-memory"}));

  // Every entry goes, repeated ones too; the others keep their order.
  set_default_skills("keeper", {"shared-memory", "alpha", "shared-memory", "beta"});
  auto off = switch_to("keeper", false);
  ASSERT_TRUE(off.has_value()) << off.error().debug_string();
  EXPECT_FALSE(off->shared_memory);
  EXPECT_FALSE(runtime("keeper")->shares_memory());
  // Switching off removes the stored value rather than storing another one.
  EXPECT_EQ(stored_switch("keeper"), std::nullopt);
  EXPECT_EQ(default_skills("keeper"), (std::vector<std::string>{"alpha", "beta"}));
  // Switching off leaves the skill file on disk.
  EXPECT_EQ(read_text(skill_file("keeper")), kSharedMemorySkill);

  // Off again: the settings file is not written.
  const ino_t settings_inode = inode_of(profile_dir("keeper") / "config.toml");
  ASSERT_TRUE(switch_to("keeper", false).has_value());
  EXPECT_EQ(inode_of(profile_dir("keeper") / "config.toml"), settings_inode);
}

TEST_F(SharedMemoryTest, RefusalsChangeNothing) {
  // "shared" is a plain file, so the setup step cannot open the store.
  std::filesystem::create_directories(data_dir());
  // The temporary stream writes and closes at the end of this statement, before start() runs.
  std::ofstream(data_dir() / "shared") << "not a folder";
  ::testing::internal::CaptureStderr();
  // Any stderr output of start() is captured and dropped, keeping it out of the test output.
  start();
  ::testing::internal::GetCapturedStderr();
  create("Lonely");
  // The store could not be opened, so state_ holds none.
  ASSERT_EQ(state_->shared_memory, nullptr);
  struct Case {
    const char* name;
    std::string id;
    bool enabled;
    AppError::Kind kind;
    std::string message;
  };
  // Every row fails on the missing store, even the unknown "ghost". Without a store there is no
  // NotFound, unlike in AnUnknownAgentIsNotFound.
  const Case cases[] = {
      {"on without a store", "lonely", true, AppError::Kind::Other,
       std::string(kSharedMemoryNotOpened)},
      {"off without a store", "lonely", false, AppError::Kind::Other,
       std::string(kSharedMemoryNotOpened)},
      {"unknown agent, store closed", "ghost", true, AppError::Kind::Other,
       std::string(kSharedMemoryNotOpened)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = switch_to(row.id, row.enabled);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().message(), row.message);
  }
  // Nothing was written: no skills folder, no stored switch and no sharing, and the stats report
  // the store closed with 0 notes.
  EXPECT_FALSE(std::filesystem::exists(profile_dir("lonely") / "skills"));
  EXPECT_EQ(stored_switch("lonely"), std::nullopt);
  EXPECT_FALSE(runtime("lonely")->shares_memory());
  EXPECT_EQ(shared_memory_stats(*state_).value(), (SharedMemoryStatsDto{false, 0}));
}

TEST_F(SharedMemoryTest, AnUnknownAgentIsNotFound) {
  start();
  // With the store open, an unknown id fails as NotFound, with kProfileNotFound naming it.
  auto result = switch_to("ghost", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::NotFound);
  EXPECT_EQ(result.error().message(), fill_placeholders(kProfileNotFound, {"ghost"}));
  EXPECT_EQ(stored_switch("ghost"), std::nullopt);
}

TEST_F(SharedMemoryTest, TwoAgentsShareANoteInRealTurnsAndTheSwitchRestartsTheirEngines) {
  start();
  create("Alice", true);
  create("Bob");
  // Both profiles talk to the loopback provider and run the memory tools without asking.
  use_loopback_provider("alice", kAllowMemoryTools);
  use_loopback_provider("bob", kAllowMemoryTools);
  auto alice = start_agent("alice");
  auto bob = start_agent("bob");
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  // Alice starts with the shared tools and Bob without them; the store is open and empty.
  EXPECT_TRUE(has_tool(*alice, kRememberSharedToolName));
  EXPECT_FALSE(has_tool(*bob, kSearchSharedMemoryToolName));
  EXPECT_EQ(shared_memory_stats(*state_).value(), (SharedMemoryStatsDto{true, 0}));

  // Switching Bob on restarts his running engine, which then has the tools.
  ASSERT_TRUE(switch_to("bob", true).has_value());
  // The switch restarted Bob's engine, so his connection is looked up again before its tools are
  // listed.
  bob = get_connection(state_->connections, "local:bob");
  for (const auto name : {kRememberSharedToolName, kSearchSharedMemoryToolName,
                          kEditSharedMemoryToolName, kForgetSharedToolName}) {
    EXPECT_TRUE(has_tool(*bob, name)) << name;
  }

  const std::string saved = turn_with(
      *alice,
      {{"call_save", "remember_shared", R"({"content": "The launch code word is marmalade."})"}});
  // Alice's note is the first in the store, numbered #1, and the stats now count it.
  EXPECT_NE(saved.find("Saved to shared memory as shared #1."), std::string::npos) << saved;
  EXPECT_EQ(shared_memory_stats(*state_).value(), (SharedMemoryStatsDto{true, 1}));

  // Bob finds it in the shared memory, not in his own.
  const std::string found =
      turn_with(*bob, {{"call_shared", "search_shared_memory", R"({"query": "marmalade"})"},
                       {"call_own", "search_memory", R"({"query": "marmalade"})"}});
  // Both searches run in one turn. The shared one finds Alice's note, while Bob's own memory
  // reports kMemoryEmpty.
  EXPECT_NE(found.find("Found 1 shared memory/memories:"), std::string::npos) << found;
  EXPECT_NE(found.find("The launch code word is marmalade."), std::string::npos) << found;
  EXPECT_NE(found.find(rag::kMemoryEmpty), std::string::npos) << found;

  // Switched off, his restarted engine has none of the four.
  ASSERT_TRUE(switch_to("bob", false).has_value());
  // Bob's connection is looked up again after the switch-off restart.
  bob = get_connection(state_->connections, "local:bob");
  EXPECT_FALSE(has_tool(*bob, kSearchSharedMemoryToolName));
  EXPECT_FALSE(has_tool(*bob, kRememberSharedToolName));
}

}  // namespace
}  // namespace velmoran::app
