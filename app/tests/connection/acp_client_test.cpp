// The application's ACP client against the official SDK as the agent
// (tests/acp/scripted_agent.mjs), over two pipes.
#include "velmoran/app/connection/acp_client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection_test_support.h"
#include "connection/sdk_agent.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/connection/duplex.h"
#include "velmoran/app/connection/prompt_turn.h"
#include "velmoran/app/connection/session_requests.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using json::Json;
using testing::RecordingSink;
using testing::SdkAgent;
using testing::TurnRecorder;

// Members are built in declaration order before the constructor body runs. So the agent, sink,
// pending map and book exist when the client starts on the agent's transport with "local:p1" as
// its connection id. Permission requests then reach events_ and park in pending_.
class AcpClientTest : public ::testing::Test {
 protected:
  AcpClientTest() {
    client_ = AcpClient::start(agent_.take_transport(),
                               PermissionContext{events_, "local:p1", pending_, 0, nullptr},
                               CancellationToken())
                  .value();
  }

  // A new session, open in the book.
  std::string open_session() {
    // The session's subscription is parked in book_, which marks the session open so that run()
    // can take a lease on it.
    OpenedSession opened = acp_new_session(client_->handle(), client_->subscribers(), "/tmp",
                                           std::nullopt, {}, CancellationToken())
                               .value();
    std::string id = opened.session_id;
    EXPECT_TRUE(park_subscription(*book_, std::move(opened.subscription)).has_value());
    return id;
  }

  // Overload that feeds the recorder's callback to the turn.
  Result<std::optional<std::string>> run(const std::string& session_id, const std::string& text,
                                         TurnRecorder& recorder) {
    return run(session_id, text, recorder.callback());
  }

  Result<std::optional<std::string>> run(const std::string& session_id, const std::string& text,
                                         TurnCallback callback) {
    // Taking the lease fails while another turn holds the session (see
    // ASecondPromptOfARunningSessionIsRefused). That error is returned instead of running a turn.
    auto lease = PromptLease::take(book_, session_id);
    if (!lease.has_value()) return std::move(lease).error();
    return prompt_turn(client_->handle(), std::move(lease).value(),
                       prompt_params(session_id, text, Json::array()), std::move(callback),
                       CancellationToken());
  }

  SdkAgent agent_;
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  std::shared_ptr<PendingPermissionMap> pending_ = std::make_shared<PendingPermissionMap>();
  std::shared_ptr<SessionBook> book_ = std::make_shared<SessionBook>();
  std::unique_ptr<AcpClient> client_;
};

TEST_F(AcpClientTest, EveryUpdateOfABurstReachesTheCallbackInOrderBeforeTheTurnEnds) {
  const std::string session = open_session();
  // The prompt "burst 2000" sets how many chunks the scripted agent sends; each chunk reads
  // "c<index>;".
  constexpr int kChunks = 2000;
  TurnRecorder recorder;
  auto result = run(session, "burst " + std::to_string(kChunks), recorder);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result.value(), std::nullopt);

  const std::vector<SessionTurnEvent> events = recorder.events();
  // The plan update has no event.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kChunks) + 2);
  for (int chunk_idx = 0; chunk_idx < kChunks; ++chunk_idx) {
    const auto& chunk = std::get<SessionTurnEvent::Chunk>(events[chunk_idx].value);
    EXPECT_EQ(chunk.text, "c" + std::to_string(chunk_idx) + ";");
    // Every third chunk is thinking: indices 2, 5, 8 and so on, since 2 % 3 == 2.
    EXPECT_EQ(chunk.is_thinking, chunk_idx % 3 == 2);
  }
  EXPECT_EQ(events[kChunks], (SessionTurnEvent{SessionTurnEvent::ToolCall{
                                 "t1", "Read notes", Json{{"path", "notes.txt"}}}}));
  EXPECT_EQ(events[kChunks + 1],
            (SessionTurnEvent{SessionTurnEvent::ToolUpdate{"t1", "completed", Json("done")}}));
  // The session is open again for its next turn.
  EXPECT_TRUE(is_open(*book_, session));
  EXPECT_FALSE(is_prompting(*book_, session));
}

// Each prompt word makes the agent fail in its own way. The checks show that the status 429, its
// message, the 30-second retry hint, and 4242 with "box" survive the conversion to AppError. A
// plain failure stays an Internal EngineError.
TEST_F(AcpClientTest, PromptFailuresKeepWhatTheirDataSays) {
  const std::string session = open_session();
  TurnRecorder recorder;

  auto http = run(session, "http_error", recorder);
  ASSERT_FALSE(http.has_value());
  const AppError http_error = app_error_from_engine(http.error());
  EXPECT_EQ(http_error.kind(), AppError::Kind::HttpError);
  EXPECT_EQ(http_error.message(), fill_placeholders(kHttpErrorMessage, {"429", "rate limited"}));
  EXPECT_EQ(http_error.http_error_fields()->retry_after_secs, 30u);

  auto locked = run(session, "locked", recorder);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(app_error_from_engine(locked.error()),
            AppError::session_locked(fill_placeholders(kSessionMidTurnElsewhere, {"4242", "box"}),
                                     4242, "box"));

  auto plain = run(session, "plain_error", recorder);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), EngineError::Kind::Internal);
  EXPECT_EQ(plain.error().message(), "boom");

  auto cut = run(session, "max_tokens", recorder);
  ASSERT_TRUE(cut.has_value());
  // A turn cut at the token limit succeeds, with kMaxTokensNotice as its result instead of
  // nullopt.
  EXPECT_EQ(cut.value(), std::string(kMaxTokensNotice));
}

TEST_F(AcpClientTest, APermissionDecisionReachesTheAgentAsItsWireName) {
  const std::string session = open_session();
  TurnRecorder recorder;
  // The turn runs on another thread because it blocks until the permission is answered.
  auto turn =
      std::async(std::launch::async, [&] { return run(session, "permission call-7", recorder); });
  ASSERT_TRUE(events_->wait_for("permission:request", 1));
  const Json payload = events_->named("permission:request")[0].payload;
  EXPECT_EQ(payload, (Json{{"connectionId", "local:p1"},
                           {"sessionId", session},
                           {"toolCallId", "call-7"},
                           {"toolName", "Write file"},
                           {"subagent", nullptr},
                           {"input", {{"path", "x"}}},
                           {"notified", false}}));
  EXPECT_TRUE(pending_->is_waiting());
  // The agent echoes the chosen option's wire name as its answer, which answer_text shows below.
  ASSERT_TRUE(pending_->respond("call-7", "allow_always").has_value());
  auto result = turn.get();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(recorder.answer_text(), "allow_always");
  EXPECT_FALSE(pending_->is_waiting());

  // The entry was removed when it was answered, so a second answer is refused with
  // kNoPendingPermission followed by the id.
  auto again = pending_->respond("call-7", "allow_once");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), std::string(kNoPendingPermission) + "call-7");
}

TEST_F(AcpClientTest, APermissionRequestReachesThePageOnlyAfterTheUpdatesSentBeforeIt) {
  // The agent sends many chunks and the tool call, then asks. The turn hands
  // the updates on from its own thread, here slower than they arrive; the
  // request arrives on the reader thread and must wait behind them.
  constexpr std::size_t kChunks = 300;
  const std::string session = open_session();
  TurnRecorder recorder;
  auto record = recorder.callback();
  // Wraps the recorder with a 1 ms pause per event, so the turn's thread lags behind the reader
  // thread.
  auto slow_turn = std::make_shared<const std::function<void(SessionTurnEvent)>>(
      [record](SessionTurnEvent event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (*record)(std::move(event));
      });
  std::promise<std::size_t> shown_before;
  // Notes how many events the turn had handed on when the request was emitted. A second request
  // would set the promise twice and throw.
  events_->on_emit = [&](std::string_view name) {
    if (name == "permission:request") shown_before.set_value(recorder.events().size());
  };
  auto turn = std::async(std::launch::async, [&] {
    return run(session, "permission call-10 " + std::to_string(kChunks), slow_turn);
  });
  auto shown = shown_before.get_future();
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Answered before anything is checked: a failed check must not leave the turn waiting.
  ASSERT_TRUE(pending_->respond("call-10", "allow_once").has_value());
  auto result = turn.get();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  // 300 chunks plus the tool call: the request waited for every update sent before it.
  EXPECT_EQ(shown.get(), kChunks + 1);
  const auto events = recorder.events();
  ASSERT_GE(events.size(), kChunks + 1);
  EXPECT_EQ(
      events[kChunks],
      (SessionTurnEvent{SessionTurnEvent::ToolCall{"call-10", "Write file", Json{{"path", "x"}}}}));
}

TEST_F(AcpClientTest, ACancelAnswersTheSessionsParkedRequestsAndALateAnswerIsNoError) {
  const std::string session = open_session();
  TurnRecorder recorder;
  auto turn =
      std::async(std::launch::async, [&] { return run(session, "permission call-8", recorder); });
  ASSERT_TRUE(events_->wait_for("permission:request", 1));
  ASSERT_TRUE(acp_cancel(client_->handle(), session).has_value());
  // acp_cancel tells the agent, and cancel_session answers the session's parked request. The turn
  // then ends with no error and the answer "cancelled".
  pending_->cancel_session(session);
  auto result = turn.get();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result.value(), std::nullopt);
  EXPECT_EQ(recorder.answer_text(), "cancelled");
  EXPECT_FALSE(pending_->is_waiting());
  // The page may still answer the question it showed.
  EXPECT_TRUE(pending_->respond("call-8", "allow_once").has_value());
}

TEST_F(AcpClientTest, AToolCallIdAlreadyParkedIsRefusedWithoutASecondQuestion) {
  const std::string first = open_session();
  const std::string second = open_session();
  TurnRecorder first_turn;
  TurnRecorder second_turn;
  // Both sessions ask under the id "dup". The first parks, while the second is answered at once
  // with kRejectOnceOption and emits no request.
  auto waiting =
      std::async(std::launch::async, [&] { return run(first, "permission dup", first_turn); });
  ASSERT_TRUE(events_->wait_for("permission:request", 1));
  auto refused = run(second, "permission dup", second_turn);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(second_turn.answer_text(), kRejectOnceOption);
  EXPECT_EQ(events_->named("permission:request").size(), 1u);

  // The first request is still the one parked under the id.
  ASSERT_TRUE(pending_->respond("dup", "allow_once").has_value());
  ASSERT_TRUE(waiting.get().has_value());
  EXPECT_EQ(first_turn.answer_text(), "allow_once");
}

TEST_F(AcpClientTest, ASecondPromptOfARunningSessionIsRefused) {
  const std::string session = open_session();
  TurnRecorder recorder;
  auto turn =
      std::async(std::launch::async, [&] { return run(session, "permission call-9", recorder); });
  ASSERT_TRUE(events_->wait_for("permission:request", 1));
  // A second lease on a session whose turn is waiting for permission is refused with
  // kSessionNotActive.
  auto second = PromptLease::take(book_, session);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), fill_placeholders(kSessionNotActive, {session}));
  ASSERT_TRUE(pending_->respond("call-9", "reject_once").has_value());
  ASSERT_TRUE(turn.get().has_value());
  // After the turn ends, the lease can be taken again.
  EXPECT_TRUE(PromptLease::take(book_, session).has_value());
}

TEST_F(AcpClientTest, MalformedLinesAndFileRequestsDoNotStopTheConversation) {
  const std::string session = open_session();
  TurnRecorder malformed;
  // After the malformed lines, the agent's later "after" still arrives as the answer.
  ASSERT_TRUE(run(session, "malformed", malformed).has_value());
  EXPECT_EQ(malformed.answer_text(), "after");

  TurnRecorder fs;
  ASSERT_TRUE(run(session, "fs", fs).has_value());
  // A file request from the agent gets JSON-RPC error -32601, which the agent reports back as its
  // answer.
  EXPECT_EQ(fs.answer_text(), "-32601 Method not found");
}

TEST_F(AcpClientTest, ALineOfSeveralHundredKilobytesIsOneMessage) {
  const std::string session = open_session();
  TurnRecorder recorder;
  // 700000 bytes arrive as one chunk event, not split across several.
  ASSERT_TRUE(run(session, "big 700000", recorder).has_value());
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.answer_text(), std::string(700000, 'x'));
}

TEST_F(AcpClientTest, ATurnItsCallerGaveUpOnGivesTheSessionBackAndItsLateAnswerIsIgnored) {
  const std::string session = open_session();
  TurnRecorder abandoned;
  CancellationToken give_up;
  auto turn = std::async(std::launch::async, [&] {
    return prompt_turn(client_->handle(), PromptLease::take(book_, session).value(),
                       prompt_params(session, "permission late-1", Json::array()),
                       abandoned.callback(), give_up);
  });
  ASSERT_TRUE(events_->wait_for("permission:request", 1));
  // Cancelling the caller's token ends prompt_turn with TaskJoin while the agent still waits on
  // the permission. The lease is given back all the same.
  give_up.cancel();
  auto result = turn.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::TaskJoin);
  EXPECT_TRUE(is_open(*book_, session));
  EXPECT_FALSE(is_prompting(*book_, session));

  // The agent finishes the abandoned turn; its update and answer reach the
  // session's feed before, during or after the next turn, which may deliver
  // that update but ends on its own answer, never on the stale one.
  ASSERT_TRUE(pending_->respond("late-1", "allow_once").has_value());
  TurnRecorder next;
  // "burst 3" sends c0;, c1; and c2;, the last being a thinking chunk, so the expected answer is
  // c0;c1;.
  auto later = run(session, "burst 3", next);
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  // The agent runs both handlers at once, so the stale update may land
  // anywhere among the new turn's own.
  std::string text = next.answer_text();
  // Drops the stale answer once, if it landed in this turn's text.
  if (auto stale = text.find("allow_once"); stale != std::string::npos) {
    text.erase(stale, std::string_view("allow_once").size());
  }
  EXPECT_EQ(text, "c0;c1;") << next.answer_text();
}

TEST(AcpClientStartTest, AnAgentThatClosesBeforeInitializeFailsTheStart) {
  DuplexStream stream = make_duplex_stream().value();
  // Closing the agent's end first makes initialize fail. Only the message up to its placeholder is
  // compared.
  stream.agent_end->close();
  auto started = AcpClient::start(
      std::move(stream.client_end),
      PermissionContext{std::make_shared<RecordingSink>(), "local:p", nullptr, 0, nullptr},
      CancellationToken());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), EngineError::Kind::Internal);
  EXPECT_TRUE(started.error().message().starts_with(fill_placeholders(kInitializeFailed, {""})));
}

TEST_F(AcpClientTest, APeerThatClosesMidTurnEndsTheTurnWithAnErrorAfterItsUpdates) {
  const std::string session = open_session();
  TurnRecorder recorder;
  auto result = run(session, "close", recorder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Internal);
  // The agent sends "a" and "b" before closing, and both reach the callback before the turn fails.
  EXPECT_EQ(recorder.answer_text(), "ab");
  // Nothing reconnects: the next request fails at once.
  auto later = acp_set_mode(client_->handle(), session, "code", CancellationToken());
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().message().starts_with("session/set_mode failed: "));
}

}  // namespace
}  // namespace velmoran::app
