// The remote connection against the real `velmoran serve` on 127.0.0.1 (its
// model a scripted provider on the loopback server), and against scripted
// WebSocket peers where the server would have to misbehave.
#include "velmoran/app/connection/remote_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "connection/connection_test_support.h"
#include "connection/embedded_test_support.h"
#include "support/serve_process.h"
#include "support/ws_peer.h"
#include "velmoran/app/connection/acp_client.h"
#include "velmoran/app/connection/pending_permissions.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/uuid.h"
#include "velmoran/serve/frame.h"
#include "velmoran/serve/ws_client.h"

namespace velmoran::app {
namespace {

using json::Json;
using testing::RecordingSink;
using testing::text_reply;
using testing::TurnRecorder;
using velmoran::testing::LoopbackServer;
using velmoran::testing::openai_tool_call_stream;
using velmoran::testing::ScriptedResponse;
using velmoran::testing::ServeProcess;
using velmoran::testing::TempDir;
using velmoran::testing::WsPeer;

// Token given to `velmoran serve` with `--token`; a client has to send this same text to be let
// in, and no error text in these tests may repeat it.
constexpr std::string_view kServerToken = "s3rver-token";

// The parameters and the expected error texts both build the WebSocket address here, so they stay
// in step if the path changes.
std::string ws_url(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

// Each test gets a loopback provider that plays scripted model replies, a real `velmoran serve`
// child whose one provider points at it, and a recording sink for the connection's events.
// start_server has to run before connect, params or any use of serve_, since they read the child's
// port.
class RemoteConnectionTest : public ::testing::Test {
 protected:
  // The config names a single provider `local` whose api_base is the loopback provider, so every
  // model call the server makes lands in provider_. A given port lets a restarted server come back
  // where an open connection still dials; with the default zero the choice is left to start_serve.
  void start_server(std::optional<std::string> token = std::nullopt, std::uint16_t port = 0) {
    std::vector<std::string> args;
    if (token) args = {"--token", *token};
    // Any earlier child is dropped first, so a loop that starts one server per case never runs two
    // at once, and a fixed port is free again before the new child binds it.
    serve_.reset();
    auto started = velmoran::testing::start_serve(
        VELMORAN_EXECUTABLE, root_,
        "default_provider = \"local\"\n\n[providers.local]\napi_base = \"" + provider_.url("/v1") +
            "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n",
        args, {}, port);
    // A fatal assertion here only leaves this helper, so callers wrap start_server in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(started.has_value()) << started.error();
    serve_ = std::move(started).value();
  }

  // The id and name come back unchanged in the descriptor. The REST base is the same host and port
  // over http with a trailing slash, and that text, not the WebSocket URL, is what
  // descriptor().url and url() report.
  RemoteConnectParams params(std::optional<std::string> token, std::uint16_t port) const {
    return RemoteConnectParams{
        .connection_id = "remote:s1",
        .name = "Server one",
        .websocket_url = ws_url(port),
        .rest_base_url = "http://127.0.0.1:" + std::to_string(port) + "/",
        .token = std::move(token),
        .rest_limits = {},
        .events = sink_,
    };
  }

  // A failed dial is recorded as a nonfatal failure and yields null, so every caller checks the
  // pointer before using it.
  std::shared_ptr<AgentConnection> connect(std::optional<std::string> token = std::nullopt) {
    auto connection =
        connect_remote_connection(params(std::move(token), serve_->port), CancellationToken());
    if (!connection.has_value()) {
      ADD_FAILURE() << connection.error().to_string();
      return nullptr;
    }
    return std::move(connection).value();
  }

  // On failure the error is recorded and an empty id returned; the first test uses that emptiness
  // as its check.
  std::string new_session(AgentConnection& connection) {
    auto created = connection.new_session(std::nullopt, {}, CancellationToken());
    if (!created.has_value()) {
      ADD_FAILURE() << created.error().to_string();
      return "";
    }
    return created->id;
  }

  // Every turn sends the same text "hi" with no attachments, and the recorder's callback collects
  // what streams back.
  Result<std::optional<std::string>> prompt(AgentConnection& connection, const std::string& session,
                                            TurnRecorder& recorder) {
    return connection.prompt(session, "hi", {}, recorder.callback(), CancellationToken());
  }

  TempDir root_;
  LoopbackServer provider_;
  std::optional<ServeProcess> serve_;
  // The same sink goes into every RemoteConnectParams, so events such as permission requests can
  // be awaited here while a turn blocks on another thread.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(RemoteConnectionTest, ConnectsWithTheServersTokenOnlyAndNeverShowsIt) {
  // One row per case: the token the server starts with, the token the client sends, and whether
  // the dial must succeed. The server is restarted for each row.
  struct Case {
    std::optional<std::string> server_token;
    std::optional<std::string> client_token;
    bool connects;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {std::string(kServerToken), std::string(kServerToken), true},
      {std::string(kServerToken), std::nullopt, false},
      {std::string(kServerToken), "wrong-secret", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.client_token.value_or("(no token)"));
    ASSERT_NO_FATAL_FAILURE(start_server(test.server_token));
    auto connection =
        connect_remote_connection(params(test.client_token, serve_->port), CancellationToken());
    // A refused dial names the WebSocket URL and the 401 from the upgrade; since the whole message
    // is compared, a wrong token never appears in it.
    if (!test.connects) {
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(connection.error().message(),
                fill_placeholders(kFailedToConnect,
                                  {ws_url(serve_->port), "HTTP error: 401 Unauthorized"}));
      continue;
    }
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    AgentConnection& remote = **connection;
    // Creating a session shows the socket carries requests, not just that the handshake passed.
    EXPECT_FALSE(new_session(remote).empty());
    ConnectionDescriptor expected;
    expected.id = "remote:s1";
    expected.name = "Server one";
    expected.kind = ConnectionKind::RemoteWs;
    expected.url = "http://127.0.0.1:" + std::to_string(serve_->port) + "/";
    EXPECT_EQ(remote.descriptor(), expected);
    EXPECT_EQ(remote.descriptor().status, kConnectionStatusConnected);
    // A remote connection reports both capability flags false.
    EXPECT_EQ(remote.capabilities(), (ConnectionCapabilities{false, false}));
    EXPECT_EQ(remote.url(), expected.url);
    EXPECT_EQ(remote.kind(), ConnectionKind::RemoteWs);
    // No turn is running, so is_busy has nothing to report.
    EXPECT_FALSE(remote.is_busy().has_value());
  }
}

TEST_F(RemoteConnectionTest, DialFailuresNameTheUrlOrTheReasonButNeverTheToken) {
  // A newline cannot go into an HTTP header, so this dial fails while building the request, and
  // the message names only the header rule, not the value.
  const std::string secret = "top\nsecret";
  auto bad_token = connect_remote_connection(params(secret, 9), CancellationToken());
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().message(),
            fill_placeholders(kInvalidAuthToken, {serve::kInvalidHeaderValue}));

  RemoteConnectParams bad_url = params(std::nullopt, 9);
  // An http scheme on the WebSocket URL is refused as an invalid remote URL; only the text before
  // the placeholder is compared, as the reason after it is not fixed here.
  bad_url.websocket_url = "http://127.0.0.1:9/ws";
  auto refused_url = connect_remote_connection(bad_url, CancellationToken());
  ASSERT_FALSE(refused_url.has_value());
  EXPECT_TRUE(refused_url.error().message().starts_with(fill_placeholders(kInvalidRemoteUrl, {""})))
      << refused_url.error().message();

  // closed_port gives a port nothing listens on; the exact message compared holds the URL and the
  // refusal but not "never-shown".
  const std::uint16_t nobody = velmoran::testing::closed_port();
  auto unreachable = connect_remote_connection(params("never-shown", nobody), CancellationToken());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(),
            fill_placeholders(kFailedToConnect, {ws_url(nobody), "Connection refused"}));
}

TEST_F(RemoteConnectionTest, ATurnStreamsItsTextThroughTheCallback) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto connection = connect();
  ASSERT_TRUE(connection);
  const std::string session = new_session(*connection);
  // The reply is queued before the prompt so it is waiting when the server's model call arrives.
  provider_.push(ScriptedResponse::event_stream(text_reply({"Hello", " from", " afar."}), 8));
  TurnRecorder recorder;
  auto ended = prompt(*connection, session, recorder);
  ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
  // A turn that ends normally yields an empty optional.
  EXPECT_EQ(*ended, std::nullopt);
  // The three streamed pieces arrive through the callback and join into one text.
  EXPECT_EQ(recorder.answer_text(), "Hello from afar.");

  // Sessions live on the server: nothing is deleted through the socket.
  auto deleted = connection->delete_session(session);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), kRemoteDeleteUnsupported);
}

TEST_F(RemoteConnectionTest, OnlySessionsOpenedHereCanBePrompted) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto connection = connect();
  ASSERT_TRUE(connection);
  // A fresh random UUID that was never opened through this connection; the refusal comes before
  // any model call, so the recorder stays empty and the provider sees no request.
  const std::string elsewhere = Uuid::new_v4().to_string();
  TurnRecorder recorder;
  auto refused = prompt(*connection, elsewhere, recorder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fill_placeholders(kSessionNotActive, {elsewhere}));
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(RemoteConnectionTest, APermissionQuestionIsAnsweredThroughTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto connection = connect();
  ASSERT_TRUE(connection);
  const std::string session = new_session(*connection);
  // The first reply is a write_file tool call, which makes the server ask for permission; the
  // second is the model's answer once the tool result is back.
  provider_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_w", "write_file", R"({"path":"a.txt","content":"hi"})"}}),
      64));
  provider_.push(ScriptedResponse::event_stream(text_reply({"written"}), 64));
  TurnRecorder recorder;
  // The prompt blocks until the permission question is answered, so it runs on another thread and
  // this one answers it.
  auto turn =
      std::async(std::launch::async, [&] { return prompt(*connection, session, recorder); });
  // Waits for one permission:request event; its payload carries the connection id and the tool
  // call id that respond_permission takes.
  ASSERT_TRUE(sink_->wait_for("permission:request", 1));
  const Json payload = sink_->named("permission:request")[0].payload;
  EXPECT_EQ(payload["connectionId"], "remote:s1");
  EXPECT_EQ(payload["toolCallId"], "call_w");
  ASSERT_TRUE(connection->respond_permission("call_w", Decision::AllowOnce).has_value());
  ASSERT_TRUE(turn.get().has_value());
  EXPECT_EQ(recorder.answer_text(), "written");
  // The file lands under the server's root, which shows the tool really ran on the server after
  // AllowOnce.
  std::ifstream written(root_ / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "hi");

  // A second answer for the same call id fails, since the first answer already settled it; the
  // error is the fixed text followed directly by the id.
  auto again = connection->respond_permission("call_w", Decision::AllowOnce);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), std::string(kNoPendingPermission) + "call_w");
}

TEST_F(RemoteConnectionTest, CancelStopsARunningTurn) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto connection = connect();
  ASSERT_TRUE(connection);
  const std::string session = new_session(*connection);
  // A reply that never completes keeps the turn open until it is cancelled.
  provider_.push(testing::stalled_reply());
  TurnRecorder recorder;
  auto turn =
      std::async(std::launch::async, [&] { return prompt(*connection, session, recorder); });
  // Cancel goes out only once the provider holds the model call, so it stops a turn really in
  // flight instead of racing its start.
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(30)));
  ASSERT_TRUE(connection->cancel(session).has_value());
  auto ended = turn.get();
  // A cancelled turn still ends with a value, not an error.
  ASSERT_TRUE(ended.has_value()) << ended.error().to_string();

  // The session is open again for its next turn.
  provider_.push(ScriptedResponse::event_stream(text_reply({"next"}), 8));
  TurnRecorder next;
  ASSERT_TRUE(prompt(*connection, session, next).has_value());
  EXPECT_EQ(next.answer_text(), "next");
}

TEST_F(RemoteConnectionTest, AServerKilledMidTurnEndsTheTurnAndLaterRequestsFail) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto connection = connect();
  ASSERT_TRUE(connection);
  const std::string session = new_session(*connection);
  provider_.push(testing::stalled_reply());
  TurnRecorder recorder;
  auto turn =
      std::async(std::launch::async, [&] { return prompt(*connection, session, recorder); });
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(30)));
  // The child is killed while the provider holds the model call open.
  serve_->child.kill();
  auto ended = turn.get();
  // The lost socket fails the pending prompt with an Internal error rather than leaving it
  // blocked.
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), EngineError::Kind::Internal);

  // Later requests fail too, and the message starts with the method that failed.
  auto created = connection->new_session(std::nullopt, {}, CancellationToken());
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().message().starts_with("session/new failed: "))
      << created.error().message();
  EXPECT_FALSE(
      connection->set_mode(session, SessionMode::Architect, CancellationToken()).has_value());
  // The descriptor status stays Connected after the server died; only the failed calls show the
  // loss.
  EXPECT_EQ(connection->descriptor().status, kConnectionStatusConnected);
}

TEST_F(RemoteConnectionTest, RestartDialsAnewAndForgetsOpenSessions) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  // Kept so the second server can be started on the address the connection dials again.
  const std::uint16_t port = serve_->port;
  auto connection = connect();
  ASSERT_TRUE(connection);
  const std::string session = new_session(*connection);

  // With the server gone, restart's fresh dial is refused and the error names the same WebSocket
  // URL.
  serve_.reset();
  auto down = connection->restart(CancellationToken());
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(),
            fill_placeholders(kFailedToConnect, {ws_url(port), "Connection refused"}));

  ASSERT_NO_FATAL_FAILURE(start_server(std::nullopt, port));
  // Once the server is back, restart succeeds, but sessions opened before it are forgotten and
  // prompts for them are refused as not active.
  ASSERT_TRUE(connection->restart(CancellationToken()).has_value());
  TurnRecorder refused;
  auto forgotten = prompt(*connection, session, refused);
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_EQ(forgotten.error().message(), fill_placeholders(kSessionNotActive, {session}));

  const std::string fresh = new_session(*connection);
  provider_.push(ScriptedResponse::event_stream(text_reply({"back"}), 8));
  TurnRecorder recorder;
  ASSERT_TRUE(prompt(*connection, fresh, recorder).has_value());
  EXPECT_EQ(recorder.answer_text(), "back");
}

TEST_F(RemoteConnectionTest, SwitchingTheModelSendsTheModelAlone) {
  std::vector<Json> requests;
  // The peer answers each parsed frame with an empty result under the request's id, skips frames
  // that do not parse, and stops after three requests: initialize from the connect and one per
  // switch_model call.
  WsPeer peer([&requests](WsPeer::Socket& ws) {
    while (auto text = WsPeer::next_text(ws)) {
      auto frame = serve::read_frame(*text);
      if (!frame) continue;
      Json request = frame->data;
      requests.push_back(request);
      Json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", Json::object()}};
      WsPeer::send_text(ws, *serve::agent_frame(json::to_compact(answer)));
      if (requests.size() == 3) return;
    }
  });
  RemoteConnectParams remote = params(std::nullopt, peer.port());
  auto connection = connect_remote_connection(remote, CancellationToken());
  ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
  // The provider differs between the two calls, but both requests carry the same params, so only
  // the model goes out.
  for (const std::string provider : {"openai", "anthropic"}) {
    ASSERT_TRUE((*connection)->switch_model("s-1", provider, "m2").has_value());
  }
  // requests is filled on the peer's thread, so it is read only after join.
  peer.join();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "initialize");
  for (std::size_t index : {1u, 2u}) {
    EXPECT_EQ(requests[index]["method"], "session/set_config_option");
    EXPECT_EQ(requests[index]["params"],
              (Json{{"sessionId", "s-1"}, {"configId", "model"}, {"value", "m2"}}));
  }
}

TEST_F(RemoteConnectionTest, AnInitializeErrorFailsTheConnectAndLeavesNothingRunning) {
  bool saw_end = false;
  // The peer answers initialize with a JSON-RPC error, then records whether its next read finds
  // the socket closed.
  WsPeer peer([&saw_end](WsPeer::Socket& ws) {
    auto text = WsPeer::next_text(ws);
    if (!text) return;
    const Json request = serve::read_frame(*text)->data;
    const Json answer = {{"jsonrpc", "2.0"},
                         {"id", request["id"]},
                         {"error", {{"code", -32603}, {"message", "no agent here"}}}};
    WsPeer::send_text(ws, *serve::agent_frame(json::to_compact(answer)));
    // The client goes away without another word.
    saw_end = !WsPeer::next_text(ws).has_value();
  });
  auto connection =
      connect_remote_connection(params(std::nullopt, peer.port()), CancellationToken());
  // The connect fails with the server's error message placed inside kInitializeFailed.
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), fill_placeholders(kInitializeFailed, {"no agent here"}));
  // saw_end is written on the peer's thread, so it is read after join.
  peer.join();
  EXPECT_TRUE(saw_end);
}

}  // namespace
}  // namespace velmoran::app
