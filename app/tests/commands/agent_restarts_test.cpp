// Agent restarts over real engines in this process (their provider a loopback
// server), and MCP servers configured through the commands and started by a
// restart: @modelcontextprotocol/server-everything over stdio and streamable
// HTTP, and a command that does not exist.
#include "velmoran/app/commands/agent_restarts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/profile_state_fixture.h"
#include "mcp/mcp_test_support.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/commands/mcp_servers.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/connection/embedded_connection.h"
#include "velmoran/app/state/profile_lookup.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::stalled_reply;
using testing::text_reply;
using testing::TurnRecorder;
using testing::write_file;
using velmoran::testing::ScriptedResponse;

// The fixture builds the app state in SetUp; the helpers below give each test profiles that start
// out stopped, so the test itself decides which engines run and which profile is active.
class AgentRestartsTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  void SetUp() override { start(); }

  // A profile on the loopback provider, not running and not active.
  std::shared_ptr<ProfileRuntime> profile(const std::string& name) {
    const ProfileDto made = create(name);
    settle_background_work();
    // Waits for what create set off in the background, then drops any "local:<id>" connection so
    // the profile starts out not running; the unregister result is ignored because there may be
    // nothing to drop.
    static_cast<void>(unregister_connection(state_->connections, "local:" + made.id));
    // The provider is switched after the connection is gone, so the first engine the test starts
    // already uses the loopback server.
    use_loopback_provider(made.id);
    return lookup_profile(*state_, made.id).value();
  }

  // Takes the write side of active_profile_id; nullopt means no profile is active, and
  // restart_agent with no id then answers kNoAgentYet. ASSERT_* only works in a void function,
  // which is why this helper returns nothing.
  void make_active(const std::optional<std::string>& id) {
    auto active = state_->active_profile_id.write();
    ASSERT_TRUE(active.has_value());
    **active = id;
  }

  // Starts the profile's default connection, which the tests then find under "local:<id>".
  void run(const std::shared_ptr<ProfileRuntime>& runtime) {
    ASSERT_TRUE(start_default_connection(runtime, state_->events, state_->connections).has_value());
  }

  // The engine behind a live embedded connection; null when none is live.
  std::shared_ptr<client::EngineClient> engine_of(const std::string& id) {
    // dynamic_pointer_cast gives null both when nothing is registered under the id and when the
    // registered connection is not an EmbeddedConnection.
    auto connection =
        std::dynamic_pointer_cast<EmbeddedConnection>(get_connection(state_->connections, id));
    return connection ? connection->engine() : nullptr;
  }
};

// Restarting a profile that is neither active nor running succeeds without starting it; once it
// runs, a restart swaps in a new engine and starts no other profile.
TEST_F(AgentRestartsTest, AnInactiveProfileIsRebuiltOnlyWhereItRuns) {
  const auto idle = profile("Idle");
  const auto other = profile("Other");
  make_active(other->id);
  ASSERT_TRUE(restart_agent(*state_, idle->id, CancellationToken()).has_value());
  EXPECT_EQ(engine_of("local:idle"), nullptr);

  run(idle);
  const auto before = engine_of("local:idle");
  ASSERT_TRUE(restart_agent(*state_, idle->id, CancellationToken()).has_value());
  // The engine pointer is compared with the one from before the restart, so any new engine object
  // counts as a rebuild.
  EXPECT_NE(engine_of("local:idle"), before);
  EXPECT_NE(engine_of("local:idle"), nullptr);
  // "Other" is active but was never run, and restarting "Idle" must not start it.
  EXPECT_EQ(engine_of("local:other"), nullptr);
}

TEST_F(AgentRestartsTest, TheActiveProfileGetsItsDefaultAgentBackEvenIfItNeverCameUp) {
  const auto active = profile("Main");
  make_active(active->id);
  ASSERT_EQ(engine_of("local:main"), nullptr);
  // With no id, restart_agent targets the active profile; here its connection is missing, so the
  // restart starts it.
  ASSERT_TRUE(restart_agent(*state_, std::nullopt, CancellationToken()).has_value());
  EXPECT_NE(engine_of("local:main"), nullptr);

  // Starting a live agent rebuilds nothing.
  const auto live = engine_of("local:main");
  // The profile id is the lowercased name, which is why "main" finds "Main".
  ASSERT_TRUE(start_agent(*state_, "main").has_value());
  EXPECT_EQ(engine_of("local:main"), live);

  // With no active profile, a restart without an id has nothing to target.
  make_active(std::nullopt);
  EXPECT_EQ(restart_agent(*state_, std::nullopt, CancellationToken()).error(),
            AppError::not_found(std::string(kNoAgentYet)));
}

// start_agent takes a profile id and works whether or not any profile is active; an unknown id
// answers kProfileNotFound filled with that id.
TEST_F(AgentRestartsTest, StartAgentBringsUpAnInactiveProfilesDefaultAgent) {
  const auto other = profile("Other");
  make_active(std::nullopt);
  ASSERT_TRUE(start_agent(*state_, other->id).has_value());
  EXPECT_NE(engine_of("local:other"), nullptr);
  EXPECT_EQ(start_agent(*state_, "nobody").error(),
            AppError::not_found(fill_placeholders(kProfileNotFound, {"nobody"})));
}

TEST_F(AgentRestartsTest, RestartingAllTriesEveryProfileAndAnswersTheFirstFailure) {
  std::vector<std::shared_ptr<ProfileRuntime>> runtimes = {profile("One"), profile("Two"),
                                                           profile("Three")};
  for (const auto& runtime : runtimes)
    run(runtime);
  // The walk goes in the profile map's order; the first two it meets break.
  const auto order = all_profiles(*state_).value();
  // Two different unparsable texts, so the two failures differ and the check below shows which one
  // is reported.
  const std::vector<std::string> broken_texts = {"this is not = = toml", "[[[ nope"};
  std::vector<std::shared_ptr<client::EngineClient>> before;
  for (std::size_t idx = 0; idx < order.size(); ++idx) {
    before.push_back(engine_of("local:" + order[idx]->id));
    if (idx < broken_texts.size()) write_file(order[idx]->dir / "config.toml", broken_texts[idx]);
  }
  // The expected error comes from restarting the first broken profile directly. That restart fails
  // and keeps the old engine, so the state that restart_all_agents sees is unchanged.
  const AppError first_failure =
      restart_profile_connections(state_->connections, order[0]->id, CancellationToken()).error();

  const auto restarted = restart_all_agents(*state_, CancellationToken());
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), first_failure);
  // Both broken profiles keep their old engines, while the third is rebuilt. This shows the walk
  // goes on past a failure and reports only the first one.
  EXPECT_EQ(engine_of("local:" + order[0]->id), before[0]);
  EXPECT_EQ(engine_of("local:" + order[1]->id), before[1]);
  EXPECT_NE(engine_of("local:" + order[2]->id), before[2]);
}

TEST_F(AgentRestartsTest, ARestartDuringARunningTurnEndsThatTurnWithAnError) {
  const auto main = profile("Main");
  make_active(main->id);
  run(main);
  auto agent = get_connection(state_->connections, "local:main");
  const std::string session = agent->new_session(std::nullopt, {}, CancellationToken()).value().id;
  // The stalled reply sends some text and then holds the stream open, so the turn stays running
  // until something ends it.
  llm_.push(stalled_reply());
  TurnRecorder recorder;
  // prompt blocks until the turn ends, so it runs on another thread while this thread restarts the
  // agent.
  auto turn = std::async(std::launch::async, [&] {
    return agent->prompt(session, "wait", {}, recorder.callback(), CancellationToken());
  });
  // The first chunk arrived: the turn is under way on the old engine.
  ASSERT_TRUE(velmoran::testing::eventually([&] { return !recorder.answer_text().empty(); },
                                            std::chrono::seconds(30)));

  ASSERT_TRUE(restart_agent(*state_, std::nullopt, CancellationToken()).has_value());
  // The one-second bound checks that the restart itself ends the turn, without waiting for the
  // stalled stream to finish.
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  const auto ended = turn.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), EngineError::Kind::Internal);

  // The chat goes on with the new engine.
  llm_.push(ScriptedResponse::event_stream(text_reply({"again"}), 64));
  TurnRecorder next;
  // The same connection handle and session id still work after the restart; the prompt now runs on
  // the new engine.
  auto resumed = agent->prompt(session, "more", {}, next.callback(), CancellationToken());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  EXPECT_EQ(next.answer_text(), "again");
}

// Returns a pointer into statuses, which stays valid only while that vector is alive and
// unchanged; null when no status has that name.
const McpStatusDto* status_named(const std::vector<McpStatusDto>& statuses,
                                 const std::string& name) {
  const auto found = std::find_if(statuses.begin(), statuses.end(),
                                  [&](const McpStatusDto& status) { return status.name == name; });
  return found == statuses.end() ? nullptr : &*found;
}

TEST_F(AgentRestartsTest, McpServersSavedThroughTheCommandsStartAtTheNextRestart) {
  const auto main = profile("Main");
  make_active(main->id);
  run(main);
  auto agent = get_connection(state_->connections, "local:main");
  // Before any server is saved, the running agent reports no MCP statuses.
  ASSERT_TRUE(agent->list_mcp_statuses().value().empty());

  // The HTTP server lives in http_server for the whole test, and its URL is what the "web" entry
  // connects to.
  auto http_server = mcp::testing::everything_http();
  McpServerInput stdio;
  stdio.command = "node";
  stdio.args = {mcp::testing::kEverything, "stdio"};
  McpServerInput http;
  http.url = http_server.url();
  McpServerInput missing;
  // A path that cannot be run, so starting this server fails and its status carries an error.
  missing.command = "/nonexistent/velmoran-no-such-server";
  for (const auto& [name, input] : std::vector<std::pair<std::string, McpServerInput>>{
           {"everything", stdio}, {"web", http}, {"ghost", missing}}) {
    // mcp_server_entry turns the input into a config entry and can reject it; the debug string
    // explains any rejection.
    auto entry = mcp_server_entry(name, input);
    ASSERT_TRUE(entry.has_value()) << entry.error().debug_string();
    ASSERT_TRUE(save_mcp_server(main->dir, std::move(entry).value(), std::nullopt).has_value());
  }
  // Saving restarts nothing.
  EXPECT_TRUE(agent->list_mcp_statuses().value().empty());

  ASSERT_TRUE(restart_agent(*state_, main->id, CancellationToken()).has_value());
  // Statuses cover all three saved servers, including the one that failed to start.
  const std::vector<McpStatusDto> statuses = agent->list_mcp_statuses().value();
  ASSERT_EQ(statuses.size(), 3u);
  for (const std::string name : {"everything", "web"}) {
    SCOPED_TRACE(name);
    const McpStatusDto* status = status_named(statuses, name);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->connected) << status->error.value_or("");
    EXPECT_GT(status->tool_count, 0u);
    EXPECT_EQ(status->error, std::nullopt);
  }
  EXPECT_EQ(status_named(statuses, "everything")->transport, "stdio");
  EXPECT_EQ(status_named(statuses, "web")->transport, "http");
  const McpStatusDto* ghost = status_named(statuses, "ghost");
  ASSERT_NE(ghost, nullptr);
  EXPECT_FALSE(ghost->connected);
  EXPECT_EQ(ghost->tool_count, 0u);
  ASSERT_TRUE(ghost->error.has_value());
  EXPECT_FALSE(ghost->error->empty());

  std::vector<std::string> tools;
  for (const auto& tool : agent->list_tools().value())
    tools.push_back(tool.name);
  // MCP tools appear on the agent under "<server>__<tool>", so the same echo tool shows up once
  // for each server.
  EXPECT_NE(std::find(tools.begin(), tools.end(), "everything__echo"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "web__echo"), tools.end());
}

}  // namespace
}  // namespace velmoran::app
