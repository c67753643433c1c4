// `velmoran serve` as a remote client meets it: the real executable on
// 127.0.0.1, a WebSocket client and plain HTTP requests, with a scripted
// provider on the loopback server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/openai_sse.h"
#include "support/process_inspection.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json.h"
#include "velmoran/base/process.h"
#include "velmoran/base/uuid.h"
#include "velmoran/serve/frame.h"
#include "velmoran/serve/rest.h"
#include "velmoran/serve/server.h"

namespace velmoran::serve {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json::Json;
using testing::TempDir;

// This is the shared deadline for every wait on the child process.
constexpr auto kPatience = testing::kServePatience;
// The token holds a space, which checks that the whole bearer value is carried through.
constexpr std::string_view kToken = "s3cret token";
using testing::ServeProcess;

// The "keyed" provider carries a key that the REST tests search for in every body. `extra` is
// appended verbatim, so callers can add whole sections such as an MCP server.
std::string settings(const std::string& api_base, const std::string& extra = "") {
  return "default_provider = \"local\"\n\n[providers.local]\napi_base = \"" + api_base +
         "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n\n[providers.keyed]\napi_base = "
         "\"https://127.0.0.1:9/v1\"\ndefault_model = \"k1\"\nmodels = []\napi_key = "
         "\"sk-never-served\"\n" +
         extra;
}

// Launch failure is recorded as a non-fatal failure and returns nullopt, so each caller follows it
// with ASSERT_TRUE.
std::optional<ServeProcess> start_serve(const TempDir& root, const std::string& settings_text,
                                        std::vector<std::string> extra_args,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
  auto serve = testing::start_serve(VELMORAN_EXECUTABLE, root, settings_text, std::move(extra_args),
                                    std::move(env));
  if (!serve.has_value()) {
    ADD_FAILURE() << serve.error();
    return std::nullopt;
  }
  return std::move(serve).value();
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Makes one synchronous HTTP/1.1 GET on a new connection and sends Authorization only when a token
// is given. Connect or read errors are thrown by Beast and fail the test.
HttpAnswer http_get(std::uint16_t port, const std::string& target,
                    std::optional<std::string_view> token) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (token) request.set(http::field::authorization, "Bearer " + std::string(*token));
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body()};
}

using WebSocket = websocket::stream<beast::tcp_stream>;

// Opens a WebSocket on "/ws"; on a refused handshake, the error with the
// server's answer in `refusal`.
beast::error_code open_socket(WebSocket& ws, std::uint16_t port,
                              std::optional<std::string_view> token,
                              websocket::response_type* refusal = nullptr) {
  // The socket connects first so the handshake below runs over an already-open TCP stream.
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    if (token) request.set(http::field::authorization, "Bearer " + std::string(*token));
  }));
  // The client's read cap matches the server's message cap, so no valid reply is cut off on this
  // side.
  ws.read_message_max(kMaxMessageBytes);
  websocket::response_type response;
  beast::error_code error;
  ws.handshake(response, "127.0.0.1", kWebSocketPath, error);
  // The response is copied even when the handshake succeeds, so callers can inspect either
  // outcome.
  if (refusal != nullptr) *refusal = response;
  return error;
}

// Every outgoing message is wrapped in an agent-channel frame. value() throws if framing fails,
// which fails the test.
void send_message(WebSocket& ws, const Json& message) {
  ws.text(true);
  ws.write(net::buffer(agent_frame(json::to_compact(message)).value()));
}

// The next "agent" message from the server.
Json next_message(WebSocket& ws) {
  // Frames on other channels are skipped. An unreadable frame records a failure, but reading
  // continues until an agent message arrives.
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto frame = read_frame(beast::buffers_to_string(buffer.data()));
    EXPECT_TRUE(frame.has_value());
    if (frame && frame->channel == FrameChannel::Agent) return frame->data;
  }
}

// Builds a JSON-RPC 2.0 request. Ids only need to be unique per socket.
Json request(std::int64_t id, std::string method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", params}};
}

// Reads until the answer to `id`, collecting the notifications before it.
Json answer_to(WebSocket& ws, std::int64_t id, std::vector<Json>* notifications = nullptr) {
  for (;;) {
    Json message = next_message(ws);
    // A message with a matching id and no method is the response. Anything carrying a method, even
    // one with an id, is a notification or server request and is collected instead.
    if (message.contains("id") && message["id"] == id && !message.contains("method")) {
      return message;
    }
    if (notifications != nullptr) notifications->push_back(std::move(message));
  }
}

class ServeE2e : public ::testing::Test {
 protected:
  // A child already reaped, as in the SIGTERM test, is not killed a second time.
  void TearDown() override {
    if (serve_ && !serve_->child.is_reaped()) serve_->child.kill();
  }
  TempDir root_;
  // The scripted provider whose URL goes into each config. Each prompt turn consumes one pushed
  // response.
  testing::LoopbackServer provider_;
  std::optional<ServeProcess> serve_;
};

TEST_F(ServeE2e, AnAcpTurnRunsOverTheAgentChannelWithTheToken) {
  // One scripted streamed reply is queued, enough for exactly one prompt turn.
  provider_.push(testing::ScriptedResponse::event_stream(
      testing::openai_text_stream("Hello from the engine."), 5));
  serve_ = start_serve(root_, settings(provider_.url("/v1")), {"--token", std::string(kToken)});
  ASSERT_TRUE(serve_);

  net::io_context io;
  WebSocket ws(io);
  // A false error code means the handshake succeeded with the token.
  ASSERT_FALSE(open_socket(ws, serve_->port, kToken));
  send_message(ws, request(1, "initialize", Json{{"protocolVersion", 1}}));
  EXPECT_EQ(answer_to(ws, 1)["result"]["protocolVersion"], 1);
  send_message(ws, request(2, "session/new",
                           Json{{"cwd", root_.path().string()}, {"mcpServers", Json::array()}}));
  const Json created = answer_to(ws, 2);
  // A missing sessionId defaults to an empty string, which then fails Uuid::parse with the whole
  // reply in the message.
  const std::string session = created["result"].value("sessionId", "");
  ASSERT_TRUE(Uuid::parse(session).has_value()) << created;

  send_message(
      ws, request(3, "session/prompt",
                  Json{{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}}));
  std::vector<Json> updates;
  // Every message before the answer to id 3 lands in `updates`.
  const Json answer = answer_to(ws, 3, &updates);
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer;
  std::string streamed;
  for (const Json& update : updates) {
    EXPECT_EQ(update["method"], "session/update");
    const Json& body = update["params"]["update"];
    // Only agent_message_chunk updates carry reply text. Their concatenation must equal the
    // scripted stream exactly, so a lost or repeated chunk shows up.
    if (body.value("sessionUpdate", "") == "agent_message_chunk") {
      streamed += body["content"].value("text", "");
    }
  }
  EXPECT_EQ(streamed, "Hello from the engine.");

  // The turn is stored and listed over REST.
  const HttpAnswer listed = http_get(serve_->port, "/api/sessions", kToken);
  ASSERT_EQ(listed.status, 200u);
  const Json sessions = json::parse(listed.body).value();
  ASSERT_EQ(sessions.size(), 1u);
  // The ids are compared as parsed UUIDs, so differences in spelling between the ACP and REST
  // forms do not matter.
  EXPECT_EQ(Uuid::parse(sessions[0].value("id", "")), Uuid::parse(session));
  const HttpAnswer whole = http_get(serve_->port, "/api/sessions/" + session, kToken);
  ASSERT_EQ(whole.status, 200u);
  // Two messages: the user prompt and the assistant reply.
  EXPECT_EQ(json::parse(whole.body).value()["messages"].size(), 2u) << whole.body;
}

TEST_F(ServeE2e, TwoSocketsShareOneEngineAndItsSessions) {
  provider_.push(testing::ScriptedResponse::event_stream(testing::openai_text_stream("One."), 5));
  serve_ = start_serve(root_, settings(provider_.url("/v1")), {"--token", std::string(kToken)});
  ASSERT_TRUE(serve_);

  net::io_context io;
  WebSocket first(io);
  WebSocket second(io);
  ASSERT_FALSE(open_socket(first, serve_->port, kToken));
  ASSERT_FALSE(open_socket(second, serve_->port, kToken));
  // Each socket runs its own initialize, using id 1 on both because ids are per socket.
  for (WebSocket* ws : {&first, &second}) {
    send_message(*ws, request(1, "initialize", Json{{"protocolVersion", 1}}));
    EXPECT_EQ(answer_to(*ws, 1)["result"]["protocolVersion"], 1);
  }
  const Json new_params{{"cwd", root_.path().string()}, {"mcpServers", Json::array()}};
  send_message(first, request(2, "session/new", new_params));
  const std::string session = answer_to(first, 2)["result"].value("sessionId", "");
  ASSERT_TRUE(Uuid::parse(session).has_value());
  send_message(first, request(3, "session/prompt",
                              Json{{"sessionId", session},
                                   {"prompt", {{{"type", "text"}, {"text", "hi"}}}}}));
  EXPECT_EQ(answer_to(first, 3)["result"]["stopReason"], "end_turn");

  // The other socket, open all along, sees the stored session and can
  // open a session of its own beside it.
  send_message(second, request(2, "session/list", Json{{"cwd", root_.path().string()}}));
  const Json listed = answer_to(second, 2);
  ASSERT_EQ(listed["result"]["sessions"].size(), 1u) << listed;
  EXPECT_EQ(listed["result"]["sessions"][0]["sessionId"], session);
  send_message(second, request(3, "session/new", new_params));
  const std::string own = answer_to(second, 3)["result"].value("sessionId", "");
  ASSERT_TRUE(Uuid::parse(own).has_value());
  EXPECT_NE(own, session);

  // The first socket's live session is the engine's, not the socket's: the
  // other one can run its next turn without loading it.
  provider_.push(testing::ScriptedResponse::event_stream(testing::openai_text_stream("Two."), 5));
  send_message(second, request(4, "session/prompt",
                               Json{{"sessionId", session},
                                    {"prompt", {{{"type", "text"}, {"text", "again"}}}}}));
  EXPECT_EQ(answer_to(second, 4)["result"]["stopReason"], "end_turn");
}

// The token comes from the environment variable rather than the --token flag.
TEST_F(ServeE2e, WithoutTheTokenNothingIsServed) {
  serve_ = start_serve(root_, settings(provider_.url("/v1")), {},
                       {{"VELMORAN_SERVE_TOKEN", std::string(kToken)}});
  ASSERT_TRUE(serve_);
  // Both a missing token and a wrong token must be refused, on the WebSocket upgrade and on REST
  // alike.
  for (const std::optional<std::string_view> token :
       {std::optional<std::string_view>(), std::optional<std::string_view>("wrong")}) {
    net::io_context io;
    WebSocket ws(io);
    websocket::response_type refusal;
    // A refused upgrade surfaces as upgrade_declined, and the HTTP status is read from the copied
    // response.
    EXPECT_EQ(open_socket(ws, serve_->port, token, &refusal), websocket::error::upgrade_declined);
    EXPECT_EQ(refusal.result_int(), 401u);
    const HttpAnswer answer = http_get(serve_->port, "/api/config", token);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(json::parse(answer.body).value(), (Json{{"error", std::string(kUnauthorized)}}));
  }
}

// No token is configured, so every request below goes without Authorization and must still be
// answered.
TEST_F(ServeE2e, EveryRestPathAnswersWithoutAKey) {
  serve_ = start_serve(root_, settings(provider_.url("/v1")), {});
  ASSERT_TRUE(serve_);
  struct Case {
    std::string target;
    unsigned status;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"/api/config", 200,
       [&](const Json& body) {
         EXPECT_EQ(body["work_dir"], root_.path().string());
         EXPECT_EQ(body["providers"]["local"]["effort"], "default");
       }},
      {"/api/models", 200,
       [](const Json& body) {
         // Full equality shows the keyed provider lists only its model fields and no key.
         EXPECT_EQ(body, (Json{{"default_provider", "local"},
                               {"providers",
                                {{"keyed", {{"default_model", "k1"}, {"models", Json::array()}}},
                                 {"local", {{"default_model", "m1"}, {"models", {"m1"}}}}}}}));
       }},
      {"/api/skills", 200, [](const Json& body) { EXPECT_EQ(body, Json::array()); }},
      {"/api/mcp-servers", 200, [](const Json& body) { EXPECT_EQ(body, Json::array()); }},
      {"/api/tools", 200,
       [](const Json& body) {
         ASSERT_TRUE(body.is_array());
         EXPECT_FALSE(body.empty());
         for (const Json& tool : body)
           EXPECT_TRUE(tool["function"]["description"].is_string());
       }},
      {"/api/sessions", 200, [](const Json& body) { EXPECT_EQ(body, Json::array()); }},
      {"/api/sessions/..%2Fconfig.toml", 400,
       [](const Json& body) { EXPECT_EQ(body["error"], kInvalidSessionId); }},
      {"/api/sessions/" + Uuid::new_v4().to_string(), 404,
       [](const Json& body) { EXPECT_EQ(body["error"], kSessionNotFound); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.target);
    const HttpAnswer answer = http_get(serve_->port, row.target, std::nullopt);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    // Every body, including error bodies, is searched for the configured key.
    EXPECT_EQ(answer.body.find("sk-never-served"), std::string::npos);
    auto body = json::parse(answer.body);
    ASSERT_TRUE(body.has_value()) << answer.body;
    row.check(body.value());
  }
}

// Sends one frame of `frame_bytes` (a text message that is not a frame) and
// tells whether the server still answers on that socket afterwards.
bool socket_survives_frame(std::uint16_t port, std::size_t frame_bytes) {
  net::io_context io;
  WebSocket ws(io);
  // A connect or handshake failure counts as not surviving.
  if (open_socket(ws, port, std::nullopt)) return false;
  // With auto-fragment off, the whole string goes out as a single frame of exactly `frame_bytes`.
  ws.auto_fragment(false);
  ws.text(true);
  beast::error_code error;
  // The blank text is not a frame. The server should drop it and still answer the initialize that
  // follows.
  ws.write(net::buffer(std::string(frame_bytes, ' ')), error);
  if (error) return false;
  ws.write(net::buffer(
               agent_frame(json::to_compact(request(1, "initialize", Json{{"protocolVersion", 1}})))
                   .value()),
           error);
  if (error) return false;
  beast::flat_buffer buffer;
  ws.read(buffer, error);
  // Any reply read back counts as survival, and a read error counts as the socket having been
  // ended.
  return !error;
}

TEST_F(ServeE2e, AFrameOverTheLimitEndsTheSocket) {
  serve_ = start_serve(root_, settings(provider_.url("/v1")), {});
  ASSERT_TRUE(serve_);
  // The exact limit is accepted, and one byte more ends the socket. Both probes use fresh sockets.
  EXPECT_TRUE(socket_survives_frame(serve_->port, kMaxFrameBytes));
  EXPECT_FALSE(socket_survives_frame(serve_->port, kMaxFrameBytes + 1));
  // The server itself goes on.
  EXPECT_EQ(http_get(serve_->port, "/api/skills", std::nullopt).status, 200u);
}

TEST_F(ServeE2e, AMessageOverTheLimitEndsTheSocket) {
  serve_ = start_serve(root_, settings(provider_.url("/v1")), {});
  ASSERT_TRUE(serve_);
  net::io_context io;
  WebSocket ws(io);
  ASSERT_FALSE(open_socket(ws, serve_->port, std::nullopt));
  ws.text(true);
  // Five frames of 16 MiB: each within the frame limit, together over the
  // message limit.
  const std::string piece(kMaxFrameBytes, ' ');
  beast::error_code error;
  ws.auto_fragment(false);
  // Four non-final frames followed by one final frame form a single message, with no frame over
  // the frame limit.
  for (int piece_idx = 0; piece_idx < 4 && !error; ++piece_idx) {
    ws.write_some(false, net::buffer(piece), error);
  }
  if (!error) ws.write_some(true, net::buffer(piece), error);
  if (!error) {
    beast::flat_buffer buffer;
    ws.read(buffer, error);
  }
  // The server may end the socket during a write or during the read, so any error passes.
  EXPECT_TRUE(error);
}

// check_listen_options is tested directly, without a process.
TEST(ServeOptionsCheck, AnOpenAddressNeedsAToken) {
  struct Case {
    std::string host;
    std::optional<std::string> token;
    std::optional<std::string> error;
  };
  // Loopback hosts need no token. The wildcard address fails without one, and an empty token
  // counts as none. A non-loopback address with a non-empty token passes.
  const std::vector<Case> cases = {
      {"127.0.0.1", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},
      {"localhost", std::nullopt, std::nullopt},
      {"0.0.0.0", std::nullopt,
       "Config error: " + fill_placeholders(kOpenListenNeedsToken, {"0.0.0.0"})},
      {"0.0.0.0", std::string(""),
       "Config error: " + fill_placeholders(kOpenListenNeedsToken, {"0.0.0.0"})},
      {"192.168.1.5", std::string("t"), std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    auto checked = check_listen_options(ServeOptions{row.host, 0, row.token});
    EXPECT_EQ(checked.has_value() ? std::nullopt
                                  : std::optional<std::string>(checked.error().to_string()),
              row.error);
  }
}

// The executable is spawned by hand because it must fail before it ever listens, so there is no
// port to wait for.
TEST_F(ServeE2e, AnOpenAddressWithoutATokenIsRefusedAtStart) {
  std::ofstream(root_ / "config.toml") << settings(provider_.url("/v1"));
  SpawnOptions options;
  options.program = VELMORAN_EXECUTABLE;
  options.args = {"serve",
                  "--host",
                  "0.0.0.0",
                  "--port",
                  "0",
                  "--config",
                  root_.file("config.toml"),
                  "--data-dir",
                  root_.file("data")};
  // HOME points into the temp root. The token variable is set but empty, and must be treated as
  // absent.
  options.env = {{"HOME", root_.path().string()}, {"VELMORAN_SERVE_TOKEN", ""}};
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  auto child = spawn_process(std::move(options));
  ASSERT_TRUE(child.has_value());
  CancellationToken token;
  CapturedStream out;
  CapturedStream err;
  // Output is drained before waiting, so a full pipe cannot stall the child.
  auto read = capture_output(*child, out, err, {}, token, deadline_after(kPatience));
  ASSERT_TRUE(read.has_value());
  auto exited = child->wait(token, deadline_after(kPatience));
  ASSERT_TRUE(exited.has_value() && exited->has_value());
  // Exit code 2, an empty stdout and a single stderr line prefixed with the program name are the
  // expected shape of a config error.
  EXPECT_EQ(exited->value(), ExitStatus::exited(2));
  EXPECT_EQ(out.bytes, "");
  EXPECT_EQ(err.bytes, "velmoran: Config error: " +
                           fill_placeholders(kOpenListenNeedsToken, {"0.0.0.0"}) + "\n");
}

// Whether a process whose command line holds `program` carries `marker` in
// its environment.
bool marked_process_runs(std::string_view program, const std::string& marker) {
  // On an iterator error the loop simply ends, and the function reports false.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // A process that exits or cannot be read yields an empty string, which matches nothing and is
    // skipped.
    auto read_all = [&](const char* name) {
      std::ifstream file(entry.path() / name, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    if (read_all("cmdline").find(program) == std::string::npos) continue;
    // environ holds NUL-separated NAME=value entries, so a substring search finds the full marker
    // entry.
    if (read_all("environ").find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ServeE2e, SigtermEndsTheServerAndTheProcessesItStarted) {
  // The test is skipped when the MCP SDK used by the scripted tool server is absent.
  if (!std::filesystem::exists(std::string(VELMORAN_TESTS_DIR) +
                               "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "the MCP SDK is not installed: run scripts/install-deps.sh";
  }
  // A fresh UUID tells this run's child process apart from any started by other runs.
  const std::string marker_value = Uuid::new_v4().to_string();
  const std::string server_script = std::string(VELMORAN_TESTS_DIR) + "/mcp/tools_server.mjs";
  const std::string extra =
      "\n[mcp_servers.tools]\ncommand = \"node\"\nargs = [\"" + server_script + "\"]\n";
  serve_ = start_serve(root_, settings(provider_.url("/v1"), extra), {},
                       {{"VELMORAN_SERVE_MARKER", marker_value}});
  ASSERT_TRUE(serve_);
  const std::string marker = "VELMORAN_SERVE_MARKER=" + marker_value;
  // The MCP server inherits the marker from serve's environment, which shows serve started it.
  ASSERT_TRUE(marked_process_runs("tools_server.mjs", marker));
  const HttpAnswer statuses = http_get(serve_->port, "/api/mcp-servers", std::nullopt);
  EXPECT_EQ(json::parse(statuses.body).value()[0]["connected"], true) << statuses.body;

  // SIGTERM goes straight to the serve process, not to its children.
  ASSERT_EQ(::kill(serve_->child.pid(), SIGTERM), 0);
  CancellationToken token;
  auto exited = serve_->child.wait(token, deadline_after(kPatience));
  ASSERT_TRUE(exited.has_value() && exited->has_value());
  // The expected status is death by SIGTERM rather than a normal exit.
  EXPECT_EQ(exited->value(), ExitStatus::killed_by(SIGTERM));
  // The children may end a little after serve does, so the check is polled.
  EXPECT_TRUE(
      testing::eventually([&] { return !marked_process_runs("tools_server.mjs", marker); }));
}

}  // namespace
}  // namespace velmoran::serve
