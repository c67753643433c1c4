// Profiles and projects starting real engines in this process, their provider
// a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/profile_state_fixture.h"
#include "support/openai_sse.h"
#include "velmoran/app/commands/agent_starts.h"
#include "velmoran/app/commands/idle_watcher.h"
#include "velmoran/app/commands/profile_start.h"
#include "velmoran/app/commands/projects.h"
#include "velmoran/app/connection/agent_connection.h"
#include "velmoran/app/profile/config_file.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::stalled_reply;
using testing::text_reply;
using testing::TurnRecorder;
using testing::write_file;
using velmoran::testing::openai_tool_call_stream;
using velmoran::testing::ScriptedResponse;

// Each test starts from the state the fixture builds; the helpers wrap connection lookups and
// polling for engines that run in this process.
class AgentStartTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  void SetUp() override { start(); }

  std::shared_ptr<AgentConnection> connection(const std::string& id) {
    return get_connection(state_->connections, id);
  }

  // Uses EXPECT instead of ASSERT so it can return a value; on failure the test is marked failed
  // and an empty id is returned.
  std::string new_session(AgentConnection& agent) {
    auto opened = agent.new_session(std::nullopt, {}, CancellationToken());
    EXPECT_TRUE(opened.has_value()) << (opened.has_value() ? "" : opened.error().to_string());
    return opened.has_value() ? opened->id : std::string();
  }

  std::vector<std::string> tool_names(AgentConnection& agent) {
    std::vector<std::string> names;
    for (const auto& tool : agent.list_tools().value())
      names.push_back(tool.name);
    return names;
  }

  // Waits until the provider has received `count` requests; false after 30 s.
  bool wait_for_requests(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms. The count includes every request the loopback provider has received so
    // far.
    while (llm_.requests().size() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until a turn runs on `agent`; false after 30 s.
  static bool wait_busy(AgentConnection& agent) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // is_busy holds the last activity instant while the agent is idle and is empty while a turn
    // runs, so the loop waits until it becomes empty.
    while (agent.is_busy().has_value()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// A profile created through the commands gets its providers from the shared providers.toml, and
// selecting it starts an engine that answers a chat through the loopback server.
TEST_F(AgentStartTest, ACreatedProfileStartsAWorkingEngineWhenSelected) {
  // The new profile's settings file gets the shared providers: here one on
  // the loopback server, which the agent then uses (the template's default
  // provider is not among them).
  write_file(data_dir() / "providers.toml", "[providers.local]\napi_base = \"" + llm_.url("/v1") +
                                                "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n");
  const ProfileDto dto = create("Helper");
  // The created profile's settings file is read back to check that the shared providers were
  // copied into it.
  const config::Config settings = load_config_file(data_dir() / "profiles/helper").value();
  ASSERT_EQ(settings.providers.size(), 1u);
  EXPECT_EQ(settings.providers.begin()->first, "local");
  ASSERT_TRUE(set_active_profile(*state_, dto.id).has_value());
  ASSERT_TRUE(sink_->wait_for("embedded:ready", 1));
  const json::Json ready = sink_->named("embedded:ready")[0].payload;
  EXPECT_EQ(ready["connectionId"], "local:helper");
  EXPECT_EQ(ready["profileId"], "helper");
  // A profile's default connection belongs to no project, so projectId is null.
  EXPECT_TRUE(ready["projectId"].is_null());
  auto agent = connection("local:helper");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(std::filesystem::path(agent->work_dir().value()), data_dir() / "profiles/helper/workspace");
  const std::string session = new_session(*agent);
  // The reply is streamed in two pieces that the recorder joins into "hello".
  llm_.push(ScriptedResponse::event_stream(text_reply({"hel", "lo"}), 64));
  TurnRecorder recorder;
  auto turn = agent->prompt(session, "hi", {}, recorder.callback(), CancellationToken());
  ASSERT_TRUE(turn.has_value()) << turn.error().to_string();
  EXPECT_EQ(recorder.answer_text(), "hello");
  // A second start of a live connection builds nothing and announces nothing.
  auto profile = lookup_profile(*state_, "helper").value();
  ASSERT_TRUE(start_default_connection(profile, state_->events, state_->connections).has_value());
  ASSERT_TRUE(set_active_profile(*state_, dto.id).has_value());
  settle_background_work();
  // Still one ready event, and the same connection object as before: neither the second start nor
  // the second selection rebuilt anything.
  EXPECT_EQ(sink_->named("embedded:ready").size(), 1u);
  EXPECT_EQ(connection("local:helper"), agent);
}

TEST_F(AgentStartTest, TheSetupStartStartsTheActiveProfileOnly) {
  create("One");
  create("Two");
  use_loopback_provider("one");
  use_loopback_provider("two");
  // The active key is written straight to the database, and the state is then rebuilt so the setup
  // start reads it the way it would in a new process.
  ASSERT_TRUE(set_app_state_value(*state_->db, kActiveProfileKey, "two").has_value());
  state_.reset();
  start();
  ASSERT_TRUE(spawn_active_profile_start(state_).has_value());
  ASSERT_TRUE(sink_->wait_for("embedded:ready", 1));
  // Settling lets any other background start finish, so a wrongly started "one" would show up in
  // the check below.
  settle_background_work();
  EXPECT_NE(connection("local:two"), nullptr);
  EXPECT_EQ(connection("local:one"), nullptr);
}

TEST_F(AgentStartTest, AFailedBackgroundStartIsOneLineOnStandardError) {
  create("Broken");
  write_file(data_dir() / "profiles/broken/config.toml", "this is not = = toml");
  auto profile = lookup_profile(*state_, "broken").value();
  // Starting directly gives the exact error the background start should print.
  const AppError failure =
      start_default_connection(profile, state_->events, state_->connections).error();
  ::testing::internal::CaptureStderr();
  // join waits for the background start. Its result holds a value even though the start failed;
  // the failure only shows up as the stderr line.
  ASSERT_TRUE(spawn_profile_start(state_, profile).join().has_value());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      printed,
      fill_placeholders(kEmbeddedConnectionUnavailable, {"broken", failure.message()}) + "\n");
  // The fixed English prefix is checked separately from the template, so a change to
  // kEmbeddedConnectionUnavailable that changes the wording is also caught.
  EXPECT_EQ(printed.rfind("embedded connection unavailable for profile 'broken': ", 0), 0u);
  EXPECT_EQ(connection("local:broken"), nullptr);
}

TEST_F(AgentStartTest, RestartingAProfileRebuildsOnlyItsOwnLiveAgentsFromTheirSettings) {
  // "a" is a prefix of "ab": restarting "a" must leave "ab"'s agent alone.
  create("A");
  create("Ab");
  use_loopback_provider("a");
  use_loopback_provider("ab");
  for (const char* id : {"a", "ab"}) {
    auto profile = lookup_profile(*state_, id).value();
    ASSERT_TRUE(start_default_connection(profile, state_->events, state_->connections).has_value());
  }
  const std::string more_models = "\n[providers.other]\napi_base = \"" + llm_.url("/v1") +
                                  "\"\ndefault_model = \"o1\"\nmodels = [\"o1\"]\n";
  // The extra text adds a second provider to the settings of both profiles after their engines
  // started, so only a rebuild picks it up.
  use_loopback_provider("a", more_models);
  use_loopback_provider("ab", more_models);

  ASSERT_TRUE(
      restart_profile_connections(state_->connections, "a", CancellationToken()).has_value());

  // "a" was rebuilt and now sees two providers; "ab" still runs on its original settings with one.
  EXPECT_EQ(connection("local:a")->list_models().value().providers.size(), 2u);
  EXPECT_EQ(connection("local:ab")->list_models().value().providers.size(), 1u);
  // A profile with no live agent restarts nothing and starts nothing.
  create("Idle");
  // "Idle" was created but never started, and restarting it must not start it.
  ASSERT_TRUE(
      restart_profile_connections(state_->connections, "idle", CancellationToken()).has_value());
  EXPECT_EQ(connection("local:idle"), nullptr);
}

TEST_F(AgentStartTest, ARestartThatFailsReportsTheSettingsError) {
  create("Broken");
  use_loopback_provider("broken");
  auto profile = lookup_profile(*state_, "broken").value();
  ASSERT_TRUE(start_default_connection(profile, state_->events, state_->connections).has_value());
  // The settings file breaks only after the engine is running, so the restart is what fails to
  // parse it.
  write_file(data_dir() / "profiles/broken/config.toml", "this is not = = toml");

  const auto restarted =
      restart_profile_connections(state_->connections, "broken", CancellationToken());

  ASSERT_FALSE(restarted.has_value());
  // Only part of the message is matched, since the rest depends on the parser's details.
  EXPECT_NE(restarted.error().message().find("TOML parse error"), std::string::npos)
      << restarted.error().message();
  // The old engine still serves.
  EXPECT_EQ(connection("local:broken")->list_models().value().providers.size(), 1u);
}

TEST_F(AgentStartTest, TwoProjectsGetTwoEnginesEachConfinedToItsFolder) {
  create("Coder");
  // Reads run without a question, so only the folder confines them.
  use_loopback_provider("coder", "always_allowed_tools = [\"read_file\"]");
  // The root is made canonical so the absolute path sent in the tool call matches the project
  // folder as the engine resolves it.
  const std::filesystem::path root = std::filesystem::canonical(root_.path());
  write_file(root / "a/own.txt", "alpha-secret-text");
  write_file(root / "b/own.txt", "bravo-secret-text");
  const ProjectDto a = add_project(*state_, "coder", "A", (root / "a").string()).value();
  const ProjectDto b = add_project(*state_, "coder", "B", (root / "b").string()).value();
  auto opened_a = open_project(*state_, a.id);
  auto opened_b = open_project(*state_, b.id);
  ASSERT_TRUE(opened_a.has_value()) << opened_a.error().debug_string();
  ASSERT_TRUE(opened_b.has_value()) << opened_b.error().debug_string();
  // open_project returns the connection id of the project's engine, which matches the id recorded
  // on the project.
  EXPECT_EQ(*opened_a, a.connection_id);
  EXPECT_EQ(*opened_b, b.connection_id);
  auto engine_a = connection(a.connection_id);
  auto engine_b = connection(b.connection_id);
  ASSERT_NE(engine_a, nullptr);
  ASSERT_NE(engine_b, nullptr);
  EXPECT_NE(engine_a, engine_b);
  EXPECT_EQ(sink_->named("embedded:ready").size(), 2u);
  // Ready events arrive in open order, and the first one names project A.
  EXPECT_EQ(sink_->named("embedded:ready")[0].payload["projectId"], a.id);

  // Each agent reads its own file, and not the other project's.
  const std::vector<std::pair<std::shared_ptr<AgentConnection>, std::string>> agents = {
      {engine_a, "b"}, {engine_b, "a"}};
  for (const auto& [agent, other] : agents) {
    const std::string session = new_session(*agent);
    const std::size_t before = llm_.requests().size();
    // The first scripted reply asks for two reads: own.txt relative to the project, and the other
    // project's file by absolute path. The second reply ends the turn once the tool results are
    // sent back.
    llm_.push(ScriptedResponse::event_stream(
        openai_tool_call_stream(
            {{"call_own", "read_file", R"({"path":"own.txt"})"},
             {"call_other", "read_file",
              json::Json({{"path", (root / other / "own.txt").string()}}).dump()}}),
        64));
    llm_.push(ScriptedResponse::event_stream(text_reply({"done"}), 64));
    TurnRecorder recorder;
    auto turn = agent->prompt(session, "read", {}, recorder.callback(), CancellationToken());
    ASSERT_TRUE(turn.has_value()) << turn.error().to_string();
    const auto requests = llm_.requests();
    // Exactly two requests per turn: the prompt, and the follow-up that carries both tool results.
    ASSERT_EQ(requests.size(), before + 2);
    const std::string& follow_up = requests.back().body;
    const std::string own = other == "b" ? "alpha-secret-text" : "bravo-secret-text";
    const std::string foreign = other == "b" ? "bravo-secret-text" : "alpha-secret-text";
    // The follow-up holds this project's text but not the other's, so the read outside the folder
    // returned no contents.
    EXPECT_NE(follow_up.find(own), std::string::npos) << follow_up;
    EXPECT_EQ(follow_up.find(foreign), std::string::npos) << follow_up;
  }

  // Opening again starts nothing but records the open.
  ASSERT_EQ(open_project(*state_, a.id).value(), a.connection_id);
  EXPECT_EQ(connection(a.connection_id), engine_a);
  EXPECT_EQ(sink_->named("embedded:ready").size(), 2u);
  // The project listing records the open even though no new engine was started.
  const ProjectDto listed = project_dto(*state_, a.id).value();
  EXPECT_TRUE(listed.is_open);
  EXPECT_TRUE(listed.last_opened_at.has_value());
}

TEST_F(AgentStartTest, AProjectsShellSettingOverridesTheAgentsForItsEngineOnly) {
  create("Sheller");
  // The profile turns the shell off, while the project below turns it on for its own engine only.
  use_loopback_provider("sheller", "allow_shell = false");
  ASSERT_TRUE(set_active_profile(*state_, "sheller").has_value());
  ASSERT_TRUE(sink_->wait_for("embedded:ready", 1));
  const std::filesystem::path folder = std::filesystem::canonical(root_.path()) / "proj";
  std::filesystem::create_directories(folder);
  const ProjectDto project = add_project(*state_, "sheller", {}, folder.string()).value();
  ASSERT_TRUE(set_project_allow_shell(*state_, project.id, true).has_value());
  ASSERT_TRUE(open_project(*state_, project.id).has_value());
  // The shell counts as available when the agent offers the execute_command tool.
  const auto has_shell = [&](const std::string& id) {
    const auto names = tool_names(*connection(id));
    return std::find(names.begin(), names.end(), "execute_command") != names.end();
  };
  EXPECT_TRUE(has_shell(project.connection_id));
  EXPECT_FALSE(has_shell("local:sheller"));
  // Changing the setting stops the project's engine; the next open uses it.
  auto cleared = set_project_allow_shell(*state_, project.id, std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->is_open);
  ASSERT_TRUE(open_project(*state_, project.id).has_value());
  EXPECT_FALSE(has_shell(project.connection_id));
}

TEST_F(AgentStartTest, ARunningChatBlocksRemovingItsProjectAndDeletingItsAgent) {
  // "Keeper" is made the active profile, so "Busy" is not the active one when the test tries to
  // delete it.
  create("Keeper");
  ASSERT_TRUE(set_active_profile(*state_, "keeper").has_value());
  create("Busy");
  use_loopback_provider("busy");
  const std::filesystem::path folder = std::filesystem::canonical(root_.path()) / "busy-project";
  write_file(folder / "kept.txt", "kept");
  const ProjectDto project = add_project(*state_, "busy", "Busy one", folder.string()).value();
  ASSERT_TRUE(open_project(*state_, project.id).has_value());
  auto agent = connection(project.connection_id);
  ASSERT_NE(agent, nullptr);
  const std::string session = new_session(*agent);
  llm_.push(stalled_reply());
  TurnRecorder recorder;
  auto turn = std::async(std::launch::async, [&] {
    return agent->prompt(session, "wait", {}, recorder.callback(), CancellationToken());
  });
  ASSERT_TRUE(wait_busy(*agent));
  // Both refusals come while the turn is still running: removing the project names it by its
  // display name, and deleting the profile uses a fixed message.
  EXPECT_EQ(remove_project(*state_, project.id).error(),
            AppError::invalid(fill_placeholders(kProjectChatRunning, {"Busy one"})));
  EXPECT_EQ(delete_profile(*state_, "busy").error(),
            AppError::invalid(std::string(kAgentChatRunning)));
  // The refused delete left the profile's files and the project's engine in place.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "profiles/busy/config.toml"));
  EXPECT_EQ(connection(project.connection_id), agent);
  // The cancel must find the turn inside the engine: wait for its request.
  ASSERT_TRUE(wait_for_requests(1));
  ASSERT_TRUE(agent->cancel(session).has_value());
  ASSERT_TRUE(turn.get().has_value());
  // Idle now: the project goes (its folder stays), then the agent.
  ASSERT_TRUE(remove_project(*state_, project.id).has_value());
  // Removing the project unregisters its connection, but the held pointer still works and still
  // reports the project folder.
  EXPECT_EQ(connection(project.connection_id), nullptr);
  EXPECT_EQ(std::filesystem::path(agent->work_dir().value()), folder);
  // The last reference to the engine is dropped before the profile is deleted.
  agent.reset();
  // Removing a project leaves the files in its folder alone.
  EXPECT_EQ(testing::read_text(folder / "kept.txt"), "kept");
  ASSERT_TRUE(delete_profile(*state_, "busy").has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "profiles/busy"));
}

TEST_F(AgentStartTest, TheIdleWatcherStopsOnlyProjectAgentsQuietForFifteenMinutes) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  create("Coder");
  use_loopback_provider("coder");
  const std::filesystem::path root = std::filesystem::canonical(root_.path());
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b");
  const ProjectDto a = add_project(*state_, "coder", "A", (root / "a").string()).value();
  const ProjectDto b = add_project(*state_, "coder", "B", (root / "b").string()).value();
  ASSERT_TRUE(open_project(*state_, a.id).has_value());
  ASSERT_TRUE(open_project(*state_, b.id).has_value());
  auto profile = lookup_profile(*state_, "coder").value();
  // The profile's default agent also runs, to show that the watcher leaves non-project agents
  // alone.
  ASSERT_TRUE(start_default_connection(profile, state_->events, state_->connections).has_value());
  auto agent_b = connection(b.connection_id);
  // While idle, is_busy gives each agent's last activity. A was opened first, so its instant is
  // not later than B's.
  const ActivityInstant last_a = connection(a.connection_id)->is_busy().value();
  const ActivityInstant last_b = agent_b->is_busy().value();
  ASSERT_LE(last_a, last_b);
  auto& registry = state_->connections;

  // 899.9 s counts as 899 whole seconds.
  EXPECT_TRUE(
      stop_idle_project_connections(registry, *sink_, last_a + milliseconds(899'900)).empty());
  // At exactly 900 s after A's last activity, only A is stopped, and a project:stopped event names
  // its connection.
  EXPECT_EQ(stop_idle_project_connections(registry, *sink_, last_a + std::chrono::seconds(900)),
            (std::vector<std::string>{a.connection_id}));
  EXPECT_EQ(connection(a.connection_id), nullptr);
  ASSERT_EQ(sink_->named("project:stopped").size(), 1u);
  EXPECT_EQ(sink_->named("project:stopped")[0].payload,
            json::Json({{"connectionId", a.connection_id}}));

  // A turn running for an hour keeps its project's agent.
  const std::string session = new_session(*agent_b);
  llm_.push(stalled_reply());
  TurnRecorder recorder;
  auto turn = std::async(std::launch::async, [&] {
    return agent_b->prompt(session, "wait", {}, recorder.callback(), CancellationToken());
  });
  ASSERT_TRUE(wait_busy(*agent_b));
  EXPECT_TRUE(stop_idle_project_connections(registry, *sink_, last_b + hours(1)).empty());
  // The cancel is sent only once the provider has the request, so it reaches a turn that is
  // already inside the engine.
  ASSERT_TRUE(wait_for_requests(1));
  ASSERT_TRUE(agent_b->cancel(session).has_value());
  ASSERT_TRUE(turn.get().has_value());
  // After the turn its own last activity decides; the profile's agent stays.
  const ActivityInstant after_turn = agent_b->is_busy().value();
  EXPECT_TRUE(
      stop_idle_project_connections(registry, *sink_, after_turn + milliseconds(899'000)).empty());
  EXPECT_EQ(stop_idle_project_connections(registry, *sink_, after_turn + hours(1)),
            (std::vector<std::string>{b.connection_id}));
  // After both project agents stop, the profile's own agent is still registered.
  EXPECT_NE(connection("local:coder"), nullptr);
  EXPECT_EQ(sink_->named("project:stopped").size(), 2u);
}

}  // namespace
}  // namespace velmoran::app
