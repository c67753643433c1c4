// The connection commands through the dispatcher with every registered
// body, on a real state whose profile's agent runs in this process against a
// loopback provider.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "connection/embedded_test_support.h"
#include "dispatch_call.h"
#include "lib/app_data.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::ProfileFixture;

// Builds a real state for the fixture's single profile with "p1" active and the fixture's sink
// receiving events, then registers every command body and publishes that state to the dispatcher.
class ConnectionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path root = fixture_.root_.path();
    auto db = std::make_unique<AppDb>(open_app_db(root).value());
    auto analytics = init_analytics(*db, AnalyticsSettings{}).value();
    state_ = build_app_state(root, std::move(db), nullptr, std::move(analytics),
                             {fixture_.profile_}, "p1", std::nullopt, fixture_.sink_);
    register_commands(dispatcher_);
    dispatcher_.publish_state(state_);
  }

  // A command's task answers before it lets go of the state; the agents it
  // holds must end before the fixture's folder and provider do.
  void TearDown() override {
    // Polls every 10 ms, up to 1000 times (about 10 seconds), until no holder remains beyond the
    // fixture's own pointer and the one published to the dispatcher.
    for (int waited = 0; state_.use_count() > 2 && waited < 1000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If a task still holds the state after the wait, the test fails instead of hanging.
    EXPECT_LE(state_.use_count(), 2);
  }

  // The reply text of one call; waits for a task's answer.
  std::string call(std::string command, std::string_view args) {
    // dispatch_call gives nullopt when the dispatcher did not take the name. The expectation flags
    // that case, and the empty fallback makes the caller's comparison fail too.
    const auto reply = testing_support::dispatch_call(dispatcher_, std::move(command), args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  // Wraps a value as the success reply and dumps it compactly, e.g. ok("x") gives {"ok":"x"}, so
  // replies can be compared as exact text.
  static std::string ok(const json::Json& value) { return json::Json{{"ok", value}}.dump(); }

  ProfileFixture fixture_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

TEST_F(ConnectionCommandsTest, TheWorkDirCommandStartsTheAgentThatTheListThenShows) {
  // No command has started an agent yet, so no connection is listed.
  EXPECT_EQ(call("list_connections", "{}"), ok(json::Json::array()));

  const std::string workspace = fixture_.workspace().string();
  // The explicit "local:p1" id starts the profile's agent. Its work dir is the fixture's
  // workspace.
  EXPECT_EQ(call("get_connection_work_dir", R"({"connectionId": "local:p1"})"), ok(workspace));
  // Absent and null both mean the selection: the active profile's agent.
  EXPECT_EQ(call("get_connection_work_dir", "{}"), ok(workspace));
  EXPECT_EQ(call("get_connection_work_dir", R"({"connectionId": null})"), ok(workspace));
  // Three calls produce only one ready event, because the later calls reuse the agent that is
  // already running.
  EXPECT_EQ(fixture_.sink_->named("embedded:ready").size(), 1U);

  // The comparison is on raw text, so both the key order and the "connected" status of the reply
  // are fixed.
  EXPECT_EQ(call("list_connections", "{}"),
            R"({"ok":[{"id":"local:p1","name":"Local","kind":"embedded",)"
            R"("canEditHostConfig":true,"supportsDelete":true,"status":"connected"}]})");
}

TEST_F(ConnectionCommandsTest, TheWorkDirCommandAnswersResolutionErrorsAsErrorObjects) {
  struct Case {
    const char* args;
    std::string reply;
  };
  // Three resolution failures. An unknown remote id answers not_found naming the id. A "local:" id
  // with an unknown profile answers starting. An id with an extra path part answers not_found
  // naming the whole id.
  const Case cases[] = {
      {R"({"connectionId": "remote:s1"})",
       R"({"err":{"kind":"not_found","message":")" +
           fill_placeholders(kConnectionNotFoundOrOffline, {"remote:s1"}) + R"("}})"},
      {R"({"connectionId": "local:ghost"})",
       R"({"err":{"kind":"starting","message":")" + std::string(kAgentStillStarting) + R"("}})"},
      {R"({"connectionId": "local:p1/none"})",
       R"({"err":{"kind":"not_found","message":")" +
           fill_placeholders(kConnectionNotFound, {"local:p1/none"}) + R"("}})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(call("get_connection_work_dir", row.args), row.reply);
  }
  // None of the failing ids left an agent behind.
  EXPECT_EQ(call("list_connections", "{}"), ok(json::Json::array()));
}

TEST_F(ConnectionCommandsTest, TheCataloguesAnswerFromTheResolvedAgent) {
  const std::filesystem::path skills = fixture_.profile_->dir / "skills";
  std::filesystem::create_directories(skills);
  // Of these four files only "alpha.md" and "review.md" appear at the list_available_skills step,
  // sorted and without their extension. "notes.txt" and the bare ".md" are left out.
  for (const char* name : {"review.md", "alpha.md", "notes.txt", ".md"}) {
    std::ofstream(skills / name) << "# skill\n";
  }
  // Without an id the selection's agent answers only once it is up; a
  // "local:" id starts it.
  EXPECT_EQ(call("list_models", "{}"), R"({"err":{"kind":"starting","message":")" +
                                           std::string(kAgentStillStarting) + R"("}})");
  // Naming the local id starts the agent, and the model list comes from the loopback provider.
  EXPECT_EQ(call("list_models", R"({"connectionId": "local:p1"})"),
            R"({"ok":{"defaultProvider":"local","providers":[{"name":"local",)"
            R"("defaultModel":"m1","models":["m1","m2"]}]}})");
  // From here, calls without an id reach the agent that is now running.
  EXPECT_EQ(call("list_available_skills", "{}"), ok(json::Json::array({"alpha", "review"})));
  EXPECT_EQ(call("list_mcp_server_statuses", "{}"), ok(json::Json::array()));
  const json::Json tools = json::parse(call("list_available_tools", "{}")).value()["ok"];
  ASSERT_TRUE(tools.is_array());
  ASSERT_FALSE(tools.empty());
  bool has_read_file = false;
  for (const json::Json& tool : tools) {
    // Every tool entry carries exactly two keys. read_file must be among them with a non-empty
    // description.
    EXPECT_EQ(tool.size(), 2U) << tool.dump();
    if (tool["name"] == "read_file")
      has_read_file = !tool["description"].get<std::string>().empty();
  }
  EXPECT_TRUE(has_read_file) << tools.dump();
  // The catalogue calls started the agent only once.
  EXPECT_EQ(fixture_.sink_->named("embedded:ready").size(), 1U);
  // A remote id still fails even while the local agent runs.
  EXPECT_EQ(call("list_models", R"({"connectionId": "remote:s1"})"),
            R"({"err":{"kind":"not_found","message":")" +
                fill_placeholders(kConnectionNotFoundOrOffline, {"remote:s1"}) + R"("}})");
}

}  // namespace
}  // namespace velmoran::app
