// Embedded connections over the real engine in this process, its provider a
// loopback server.
#include "velmoran/app/connection/embedded_connection.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection/embedded_test_support.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/time.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/store/host_identity.h"
#include "velmoran/store/lease.h"

namespace velmoran::app {
namespace {

using json::Json;
using testing::ProfileFixture;
using testing::ScriptedResponse;
using testing::text_reply;
using testing::TurnRecorder;
using velmoran::testing::openai_tool_call_stream;

// Gives each test a fresh temporary profile, a loopback provider and a connection built by
// connect() with its defaults: no shell override, and the default connection. Bases are built
// before members, so connection_ is made only after ProfileFixture has its server, profile and
// sink.
class EmbeddedConnectionTest : public ::testing::Test, protected ProfileFixture {
 protected:
  // On failure it records a non-fatal failure and returns an empty id, so the test goes on and
  // fails at its next step.
  std::string new_session() {
    auto opened = connection_->open_new_session(std::nullopt, {}, CancellationToken());
    EXPECT_TRUE(opened.has_value()) << (opened.has_value() ? "" : opened.error().to_string());
    return opened.has_value() ? opened->session_id : std::string();
  }

  // Sends the prompt with an empty JSON array as its fourth argument and a token that is never
  // cancelled. It blocks until the turn ends.
  Result<std::optional<std::string>> prompt(const std::string& session, const std::string& text,
                                            TurnRecorder& recorder) {
    return connection_->run_prompt(session, text, Json::array(), recorder.callback(),
                                   CancellationToken());
  }

  std::shared_ptr<EmbeddedConnection> connection_ = connect();
};

// 300 pieces "p0 " to "p299 " form one streamed reply. A nullopt result means the turn ended
// without a stop notice. After the turn the session stays open, and is_busy yields a value again.
TEST_F(EmbeddedConnectionTest, ATurnOfTheEngineReachesTheCallbackWholeAndInOrder) {
  const std::string session = new_session();
  std::vector<std::string> pieces;
  std::string expected;
  for (int piece_idx = 0; piece_idx < 300; ++piece_idx) {
    pieces.push_back("p" + std::to_string(piece_idx) + " ");
    expected += pieces.back();
  }
  server_.push(ScriptedResponse::event_stream(text_reply(pieces), 211));
  TurnRecorder recorder;
  auto result = prompt(session, "go", recorder);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result.value(), std::nullopt);
  // The engine may join chunks; the text is whole whatever their number.
  EXPECT_EQ(recorder.answer_text(), expected);
  EXPECT_TRUE(is_open(connection_->book(), session));
  EXPECT_TRUE(connection_->is_busy().has_value());
}

// Runs a turn whose first reply asks to call write_file, so the turn blocks on a permission
// question. That is why it runs on its own thread while the test answers through the connection.
// The second pushed reply is what the engine receives after the tool runs.
TEST_F(EmbeddedConnectionTest, APermissionAnswerReachesTheEngineAndACancelFreesTheConnection) {
  const std::string session = new_session();
  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_w", "write_file", R"({"path":"a.txt","content":"hi"})"}}),
      64));
  server_.push(ScriptedResponse::event_stream(text_reply({"written"}), 64));
  TurnRecorder recorder;
  auto turn = std::async(std::launch::async, [&] { return prompt(session, "write", recorder); });
  ASSERT_TRUE(sink_->wait_for("permission:request", 1));
  const Json payload = sink_->named("permission:request")[0].payload;
  EXPECT_EQ(payload["sessionId"], session);
  EXPECT_EQ(payload["toolCallId"], "call_w");
  // While a permission question waits, is_busy reports an error instead of a value.
  EXPECT_FALSE(connection_->is_busy().has_value());
  ASSERT_TRUE(connection_->answer_permission("call_w", "allow_once").has_value());
  ASSERT_TRUE(turn.get().has_value());
  EXPECT_EQ(recorder.answer_text(), "written");
  EXPECT_TRUE(std::filesystem::exists(workspace() / "a.txt"));

  // The same question again, this time the turn is cancelled while it waits.
  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_x", "write_file", R"({"path":"b.txt","content":"hi"})"}}),
      64));
  server_.push(ScriptedResponse::event_stream(text_reply({"never"}), 64));
  TurnRecorder second;
  auto cancelled = std::async(std::launch::async, [&] { return prompt(session, "again", second); });
  ASSERT_TRUE(sink_->wait_for("permission:request", 2));
  ASSERT_TRUE(connection_->cancel(session).has_value());
  ASSERT_TRUE(cancelled.get().has_value());
  // Cancelling while the question waits must also drop it from the pending map and free the
  // connection, and no file may be written.
  EXPECT_FALSE(connection_->pending().is_waiting());
  EXPECT_TRUE(connection_->is_busy().has_value());
  EXPECT_FALSE(std::filesystem::exists(workspace() / "b.txt"));
  // Answering a question the cancel already dropped still succeeds.
  EXPECT_TRUE(connection_->answer_permission("call_x", "allow_once").has_value());
}

// The first turn makes the session open on the current engine. Waiting for two requests makes sure
// the stalled second turn has reached the provider before the restart. The restart must end that
// turn with an Internal error and mark the session neither open nor prompting. The next prompt on
// the same id must work on the new engine.
TEST_F(EmbeddedConnectionTest, ARestartDuringATurnEndsItAndTheSessionOpensAgainOnTheNewEngine) {
  const std::string session = new_session();
  server_.push(ScriptedResponse::event_stream(text_reply({"first"}), 64));
  TurnRecorder first;
  ASSERT_TRUE(prompt(session, "one", first).has_value());

  server_.push(testing::stalled_reply());
  TurnRecorder hanging;
  auto turn = std::async(std::launch::async, [&] { return prompt(session, "two", hanging); });
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(30)));
  ASSERT_TRUE(connection_->restart(CancellationToken()).has_value());
  auto ended = turn.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), EngineError::Kind::Internal);
  EXPECT_FALSE(is_open(connection_->book(), session));
  EXPECT_FALSE(is_prompting(connection_->book(), session));

  server_.push(ScriptedResponse::event_stream(text_reply({"third"}), 64));
  TurnRecorder third;
  auto reopened = prompt(session, "three", third);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(third.answer_text(), "third");
}

// The restart comes while the old engine waits on a permission question and no second reply is
// queued. The turn must fail, the question must leave the pending map and the connection must be
// free again.
TEST_F(EmbeddedConnectionTest,
       ARestartAnswersTheOldEnginesQuestionsCancelledAndFreesTheConnection) {
  const std::string session = new_session();
  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_r", "write_file", R"({"path":"r.txt","content":"hi"})"}}),
      64));
  TurnRecorder recorder;
  auto turn = std::async(std::launch::async, [&] { return prompt(session, "write", recorder); });
  ASSERT_TRUE(sink_->wait_for("permission:request", 1));
  EXPECT_FALSE(connection_->is_busy().has_value());
  ASSERT_TRUE(connection_->restart(CancellationToken()).has_value());
  // The turn the restart cut short is a failed one, never a finished one.
  EXPECT_FALSE(turn.get().has_value());
  EXPECT_FALSE(connection_->pending().is_waiting());
  EXPECT_TRUE(connection_->is_busy().has_value());
  // The page's late answer finds nothing to deliver, and that is no error.
  EXPECT_TRUE(connection_->respond_permission("call_r", Decision::AllowOnce).has_value());
  EXPECT_FALSE(std::filesystem::exists(workspace() / "r.txt"));
}

// Drives two sessions through the AgentConnection interface: one held by a stalled provider reply,
// one waiting on a permission question.
TEST_F(EmbeddedConnectionTest, EveryTurnInFlightDuringARestartEndsWithAnErrorAtOnce) {
  AgentConnection& agent = *connection_;
  const std::string streaming = new_session();
  const std::string asking = new_session();
  server_.push(testing::stalled_reply());
  TurnRecorder stalled;
  auto stalled_turn = std::async(std::launch::async, [&] {
    return agent.prompt(streaming, "wait", {}, stalled.callback(), CancellationToken());
  });
  // Queuing the tool-call replies only after the first request arrives keeps the stalled reply
  // with the streaming turn.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_q", "write_file", R"({"path":"q.txt","content":"hi"})"}}),
      64));
  // Should the old engine go on after its question is dropped, it finishes.
  server_.push(ScriptedResponse::event_stream(text_reply({"done"}), 64));
  TurnRecorder asked;
  auto asking_turn = std::async(std::launch::async, [&] {
    return agent.prompt(asking, "write", {}, asked.callback(), CancellationToken());
  });
  ASSERT_TRUE(sink_->wait_for("permission:request", 1));

  ASSERT_TRUE(agent.restart(CancellationToken()).has_value());
  for (auto* turn : {&stalled_turn, &asking_turn}) {
    // Both turns must already be finished, or finish within one second, once restart returns, not
    // when their provider would answer.
    ASSERT_EQ(turn->wait_for(std::chrono::seconds(1)), std::future_status::ready);
    const auto ended = turn->get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind(), EngineError::Kind::Internal);
  }
  EXPECT_TRUE(agent.is_busy().has_value());
}

// A first turn stores the session's files on disk. A second turn is held open by a stalled reply.
// Deleting must then be refused as invalid with kSessionHasRunningChat, and cancelling lets that
// turn end with success.
TEST_F(EmbeddedConnectionTest, DeletingRefusesARunningTurnAndALeaseHeldElsewhere) {
  const std::string session = new_session();
  server_.push(ScriptedResponse::event_stream(text_reply({"stored"}), 64));
  TurnRecorder first;
  ASSERT_TRUE(prompt(session, "one", first).has_value());
  const std::filesystem::path history = profile_->dir / kHistoryFolder;
  const Uuid id = *Uuid::parse(session);

  server_.push(testing::stalled_reply());
  TurnRecorder hanging;
  auto turn = std::async(std::launch::async, [&] { return prompt(session, "two", hanging); });
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(30)));
  auto refused = connection_->delete_session(session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(app_error_from_engine(refused.error()),
            AppError::invalid(fill_placeholders(kSessionHasRunningChat, {session})));
  ASSERT_TRUE(connection_->cancel(session).has_value());
  ASSERT_TRUE(turn.get().has_value());
  EXPECT_TRUE(std::filesystem::exists(store::metadata_path(history, id)));

  // A turn of another process holds the lease: pid 1 started long before.
  store::LeaseInfo holder{1, store::host_identity().hostname, now_utc(), now_utc()};
  testing::write_file(store::lease_path(history, id), store::lease_info_to_json(holder));
  // A lease held by another process is refused as SessionLocked, and the metadata file stays in
  // place.
  auto leased = connection_->delete_session(session);
  ASSERT_FALSE(leased.has_value());
  EXPECT_EQ(app_error_from_engine(leased.error()).kind(), AppError::Kind::SessionLocked);
  EXPECT_TRUE(std::filesystem::exists(store::metadata_path(history, id)));

  std::filesystem::remove(store::lease_path(history, id));
  // With the lease gone, deleting removes the metadata, the message log and the lease file.
  ASSERT_TRUE(connection_->delete_session(session).has_value());
  EXPECT_FALSE(std::filesystem::exists(store::metadata_path(history, id)));
  EXPECT_FALSE(std::filesystem::exists(store::message_log_path(history, id)));
  EXPECT_FALSE(std::filesystem::exists(store::lease_path(history, id)));

  // A second delete of the same id finds no conversation. An id that is not a UUID fails earlier,
  // with kInvalidSessionId.
  auto gone = connection_->delete_session(session);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), fill_placeholders(kConversationNotFound, {session}));
  auto invalid = connection_->delete_session("12345");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), kInvalidSessionId);
}

// Exercises the generic interface. A new session starts in Code mode with Default effort on
// provider "local". Switching to a model outside the provider's list fails, and the error lists
// the allowed models as "m1, m2". The request body sent to the provider shows that the m2 switch
// took effect.
TEST_F(EmbeddedConnectionTest, TheConnectionInterfaceListsReadsAndSwitchesSessions) {
  AgentConnection& connection = *connection_;
  EXPECT_EQ(connection.descriptor(),
            (ConnectionDescriptor{"local:p1", "Local", ConnectionKind::Embedded, true, true,
                                  std::string(kConnectionStatusConnected), std::nullopt}));
  auto created = connection.new_session(std::nullopt, {}, CancellationToken());
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->settings,
            (SessionSettingsDto{SessionMode::Code, EffortLevel::Default, "local"}));
  const std::string session = created->id;

  ASSERT_TRUE(
      connection.set_mode(session, SessionMode::Architect, CancellationToken()).has_value());
  ASSERT_TRUE(connection.set_effort(session, EffortLevel::High, CancellationToken()).has_value());
  ASSERT_TRUE(connection.switch_model(session, "local", "m2").has_value());
  auto refused = connection.switch_model(session, "local", "m9");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fill_placeholders(llm::kModelNotAllowed, {"m9", "local", "m1, m2"}));

  server_.push(ScriptedResponse::event_stream(text_reply({"stored"}), 64));
  TurnRecorder recorder;
  auto turn = connection.prompt(session, "hello", {}, recorder.callback(), CancellationToken());
  ASSERT_TRUE(turn.has_value()) << turn.error().to_string();
  const Json sent = Json::parse(server_.requests().back().body);
  EXPECT_EQ(sent["model"], "m2");

  auto listed = connection.list_sessions();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, session);
  auto conversation = connection.get_conversation(session);
  ASSERT_TRUE(conversation.has_value()) << conversation.error().to_string();
  ASSERT_EQ(conversation->messages.size(), 2u);
  EXPECT_EQ(conversation->messages[0].content, "hello");
  EXPECT_EQ(conversation->messages[1].content, "stored");

  // The settings file is read anew; an unknown provider is refused.
  EXPECT_EQ(connection.provider_effort("local").value(), EffortLevel::Default);
  // Provider names match exactly, so "Local" is unknown although "local" exists.
  auto unknown = connection.provider_effort("Local");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), fill_placeholders(kUnknownProvider, {"Local"}));
  EXPECT_EQ(connection.list_models().value().default_provider, "local");
  EXPECT_FALSE(connection.list_tools().value().empty());
  EXPECT_TRUE(connection.list_mcp_statuses().value().empty());
}

// connection_ is the profile's default connection and project is not, and both use the same work
// folder. Only the default connection accepts a session with no folder or with the root folder.
// The work folder is accepted by both when written with a trailing slash or reached through a
// symlink. Other folders are refused, and so are folders that no longer exist.
TEST_F(EmbeddedConnectionTest, SessionsBelongByTheirFolderPartByPart) {
  const std::shared_ptr<EmbeddedConnection> project = connect(std::nullopt, false);
  ASSERT_NE(project, nullptr);
  const std::filesystem::path link = root_.path() / "link-to-workspace";
  std::filesystem::create_directory_symlink(workspace(), link);
  struct Row {
    const char* name;
    std::optional<std::filesystem::path> cwd;
    bool on_default;
    bool on_project;
  };
  const std::vector<Row> rows = {
      {"no folder", std::nullopt, true, false},
      {"root", std::filesystem::path("/"), true, false},
      {"the work folder", workspace(), true, true},
      {"with a trailing slash", workspace().string() + "/", true, true},
      {"through a link", link, true, true},
      {"another folder", root_.path(), false, false},
      {"a folder that is gone", root_.path() / "gone", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both test connections work in the same folder; only the default flag
    // differs.
    EXPECT_EQ(connection_->session_belongs_here(row.cwd), row.on_default);
    EXPECT_EQ(project->session_belongs_here(row.cwd), row.on_project);
  }
}

// execute_command appears among the tools only when shell commands are on. An explicit true
// enables it, and nullopt falls back to the profile setting.
TEST_F(EmbeddedConnectionTest, AProjectsShellSettingOverridesTheProfilesOnlyWhenGiven) {
  auto has_shell = [](AgentConnection& connection) {
    for (const auto& tool : connection.list_tools().value()) {
      if (tool.name == "execute_command") return true;
    }
    return false;
  };
  // The profile's settings leave shell commands off.
  EXPECT_FALSE(has_shell(*connection_));
  EXPECT_TRUE(has_shell(*connect(true, false)));
  EXPECT_FALSE(has_shell(*connect(std::nullopt, false)));
}

// Starts connections through start_embedded_connection with a registry of the test's own, instead
// of the unregistered connect() helper.
class EmbeddedStartTest : public ::testing::Test, protected ProfileFixture {
 protected:
  RwLock<ConnectionRegistry> registry_;
};

// Six threads start the same id at once. Each start must succeed, yet exactly one embedded:ready
// event is emitted. Its payload has a null projectId because no ProjectStart is given. The start
// also sets the profile's history watcher.
TEST_F(EmbeddedStartTest, ConcurrentStartsOfOneIdBuildOneEngineAndAnnounceItOnce) {
  std::vector<std::future<AppResult<void>>> starts;
  for (int start_idx = 0; start_idx < 6; ++start_idx) {
    starts.push_back(std::async(std::launch::async, [&] {
      return start_embedded_connection("local:p1", workspace(), profile_, sink_, registry_,
                                       std::nullopt);
    }));
  }
  for (auto& start : starts)
    ASSERT_TRUE(start.get().has_value());
  const auto ready = sink_->named("embedded:ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload,
            (Json{{"profileId", "p1"}, {"projectId", nullptr}, {"connectionId", "local:p1"}}));
  auto connection = get_connection(registry_, "local:p1");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->name(), kEmbeddedName);
  EXPECT_EQ(connection->work_dir().value(), workspace().string());
  // An id that was never started is not found in the registry.
  EXPECT_EQ(get_connection(registry_, "local:p1/never"), nullptr);
  EXPECT_NE(*profile_->history_watcher.lock().value(), nullptr);
}

// Once a turn is stored, the history watcher emits sessions:changed carrying only the profile id.
TEST_F(EmbeddedStartTest, AStoredTurnIsAnnouncedWithTheProfileId) {
  ASSERT_TRUE(
      start_embedded_connection("local:p1", workspace(), profile_, sink_, registry_, std::nullopt)
          .has_value());
  auto connection = get_connection(registry_, "local:p1");
  auto session = connection->new_session(std::nullopt, {}, CancellationToken());
  ASSERT_TRUE(session.has_value());
  server_.push(ScriptedResponse::event_stream(text_reply({"stored"}), 64));
  TurnRecorder recorder;
  ASSERT_TRUE(connection->prompt(session->id, "hi", {}, recorder.callback(), CancellationToken())
                  .has_value());
  ASSERT_TRUE(sink_->wait_for("sessions:changed", 1));
  EXPECT_EQ(sink_->named("sessions:changed")[0].payload, (Json{{"profileId", "p1"}}));
}

// A file in place of the history folder makes the start fail. The watcher slot must stay empty, so
// a later start can fill it once the file is gone.
TEST_F(EmbeddedStartTest, AStartThatCannotWatchHistoryLeavesTheSlotForTheNextStart) {
  testing::write_file(profile_->dir / kHistoryFolder, "a file, not a folder");
  // The engine keeps its conversations there too, so this start fails.
  EXPECT_FALSE(
      start_embedded_connection("local:p1", workspace(), profile_, sink_, registry_, std::nullopt)
          .has_value());
  EXPECT_EQ(*profile_->history_watcher.lock().value(), nullptr);
  std::filesystem::remove(profile_->dir / kHistoryFolder);
  ASSERT_TRUE(
      start_embedded_connection("local:p1", workspace(), profile_, sink_, registry_, std::nullopt)
          .has_value());
  EXPECT_NE(*profile_->history_watcher.lock().value(), nullptr);
}

// Without a settings file the start fails as Other, with the config error's text. Nothing is
// registered and no event is emitted.
TEST_F(EmbeddedStartTest, AMissingSettingsFileFailsWithoutATrace) {
  std::filesystem::remove(profile_->dir / kSettingsFileName);
  auto started = start_embedded_connection("local:p1/proj", workspace(), profile_, sink_, registry_,
                                           ProjectStart{"proj", true});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(started.error().message(), "Config error: Config file not found at " +
                                           (profile_->dir / kSettingsFileName).string() + ".");
  EXPECT_EQ(get_connection(registry_, "local:p1/proj"), nullptr);
  EXPECT_TRUE(sink_->events().empty());
}

}  // namespace
}  // namespace velmoran::app
