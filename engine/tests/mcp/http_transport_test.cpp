/*
 * Tests StreamableHttpTransport beneath a jsonrpc::Connection, against a LoopbackServer that
 * replays pushed responses in order and records each request it gets. Exchange creates the
 * transport with one extra header, keeps a raw pointer to it for session checks, and moves it into
 * Connection::start with an empty dispatcher. The tests cover event-stream parsing, session id and
 * revision headers, the DELETE sent on release, failures that end only one request, and failures
 * that close the connection. json_answer builds a 200 response with a JSON content type.
 */
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "velmoran/jsonrpc/connection.h"

namespace velmoran::mcp {
namespace {

using namespace std::chrono_literals;
using velmoran::testing::BodyFraming;
using velmoran::testing::HeaderPairs;
using velmoran::testing::LoopbackServer;
using velmoran::testing::ScriptedResponse;

// Deadline for every request in this file; it only guards against hangs.
constexpr auto kPatience = 30s;

// A connection over the transport, talking to a scripted loopback server.
struct Exchange {
  explicit Exchange(LoopbackServer& server) {
    auto transport = StreamableHttpTransport::create(server.url("/mcp"), {{"X-Extra", "e"}});
    EXPECT_TRUE(transport.has_value());
    // The pointer is taken before the transport is moved into the connection, and it is used only
    // while the connection is alive.
    http = transport->get();
    auto started = jsonrpc::Connection::start(std::move(transport).value(), jsonrpc::Dispatcher{});
    EXPECT_TRUE(started.has_value());
    connection = std::move(started).value();
  }

  // Each request gets a new token and deadline, and sends an empty object as params, which shows
  // up as "params":{} in the recorded body.
  Result<json::Json, jsonrpc::RequestFailure> request(std::string_view method) {
    CancellationToken token;
    return connection->handle().request(method, json::Json::object(), token,
                                        deadline_after(kPatience));
  }

  // Not owned; the connection owns the transport.
  StreamableHttpTransport* http = nullptr;
  std::unique_ptr<jsonrpc::Connection> connection;
};

ScriptedResponse json_answer(std::string body, HeaderPairs headers = {}) {
  // The content type goes first, ahead of any extra headers such as a session id.
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return ScriptedResponse::text(200, std::move(body), std::move(headers));
}

TEST(StreamableHttpTransport, ReadsAnAnswerFromAnEventStreamCutIntoSingleBytes) {
  LoopbackServer server;
  // The last argument has the stream delivered one byte at a time. The stream holds a priming
  // event with empty data, a comment line, and a message whose JSON is split across two data lines
  // that must be joined.
  server.push(ScriptedResponse::event_stream(
      "id: prime\r\ndata: \r\n\r\n"
      ": a comment\r\n"
      "event: message\r\nid: 2\r\n"
      "data: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":0,\"result\":{\"ok\":true}}\r\n\r\n",
      1));
  Exchange exchange(server);
  auto answer = exchange.request("tools/list");
  ASSERT_TRUE(answer.has_value()) << jsonrpc::display_text(answer.error().error);
  EXPECT_EQ(*answer, json::Json({{"ok", true}}));

  // The first POST carries the JSON and event-stream Accept types and the extra header, but no
  // session id yet, because none has been assigned.
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].header("X-Extra"), "e");
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
  // The first request gets id 0, which is why the scripted answer uses id 0.
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":0,"method":"tools/list","params":{}})");
}

TEST(StreamableHttpTransport, KeepsTheSessionIdAndRevisionAndReleasesTheSessionWithDelete) {
  LoopbackServer server;
  // Three responses are queued: initialize assigns a session id, then tools/list is answered, then
  // an empty 200 answers the DELETE.
  server.push(json_answer(R"({"jsonrpc":"2.0","id":0,"result":{}})", {{"Mcp-Session-Id", "s-1"}}));
  server.push(json_answer(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  server.push(ScriptedResponse::text(200, ""));
  {
    Exchange exchange(server);
    ASSERT_TRUE(exchange.request("initialize").has_value());
    EXPECT_EQ(exchange.http->session_id(), "s-1");
    // The revision is set after initialize, as a session does once it knows it, and from then on
    // it goes out on later requests.
    exchange.http->set_protocol_version("2025-11-25");
    ASSERT_TRUE(exchange.request("tools/list").has_value());
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[1].header("Mcp-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
  // The configured extra headers go out on the DELETE too.
  EXPECT_EQ(requests[2].header("X-Extra"), "e");
}

TEST(StreamableHttpTransport, FailsOneRequestForEachKindOfBadAnswer) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    const char* failure;
  };
  // Each row is a single bad answer. Each must fail only its own request with TransportFailed and
  // leave the connection open. A 404 before any session id has been assigned counts as an ordinary
  // status failure. For a 500 whose body is a JSON-RPC error, the failure text includes that
  // error's message.
  const Case cases[] = {
      {"error status with a JSON-RPC error",
       ScriptedResponse::text(
           500, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"boom"}})",
           {{"Content-Type", "application/json"}}),
       "request `m` failed: HTTP status 500: boom"},
      {"error status with text", ScriptedResponse::text(400, "Bad Request"),
       "request `m` failed: HTTP status 400"},
      {"404 before any session", ScriptedResponse::text(404, "gone"),
       "request `m` failed: HTTP status 404"},
      {"accepted without an answer", ScriptedResponse::text(202, ""),
       "request `m` failed: the server accepted the request without answering"},
      {"a stream that ends unanswered",
       ScriptedResponse::event_stream(
           "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n", 7),
       "request `m` failed: the server ended the event stream without answering"},
      {"another content type",
       ScriptedResponse::text(200, "<html>", {{"Content-Type", "text/html"}}),
       "request `m` failed: unexpected content type in the answer"},
      {"JSON that is not JSON", json_answer("{oops"),
       "request `m` failed: the answer is not JSON: JSON error: key must be a string at line 1 "
       "column 2"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so no queued response carries over into the next row.
    LoopbackServer server;
    server.push(row.response);
    Exchange exchange(server);
    auto answer = exchange.request("m");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().reason, jsonrpc::FailureReason::TransportFailed);
    EXPECT_EQ(answer.error().error, jsonrpc::RpcError::internal(row.failure));
    EXPECT_FALSE(exchange.connection->is_closed());
  }
}

TEST(StreamableHttpTransport, ReadsAJsonArrayOfMessages) {
  LoopbackServer server;
  // The array holds a notification ahead of the answer. The answer is picked out by its id, and
  // the notification does not disturb it.
  server.push(json_answer(
      R"([{"jsonrpc":"2.0","method":"notifications/progress","params":{}},{"jsonrpc":"2.0","id":0,"result":7}])"));
  Exchange exchange(server);
  auto answer = exchange.request("m");
  ASSERT_TRUE(answer.has_value()) << jsonrpc::display_text(answer.error().error);
  EXPECT_EQ(*answer, json::Json(7));
}

// Unlike a 404 with no session, a 404 after a session id was assigned means the server has
// forgotten the session, and the connection closes.
TEST(StreamableHttpTransport, A404ForTheSessionEndsIt) {
  LoopbackServer server;
  server.push(json_answer(R"({"jsonrpc":"2.0","id":0,"result":{}})", {{"Mcp-Session-Id", "s-9"}}));
  server.push(ScriptedResponse::text(404, "Session not found"));
  Exchange exchange(server);
  ASSERT_TRUE(exchange.request("initialize").has_value());
  auto answer = exchange.request("tools/call");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error, jsonrpc::RpcError::internal(
                                      "request `tools/call` failed: the server no longer knows the "
                                      "session (HTTP status 404)"));
  CancellationToken token;
  EXPECT_TRUE(exchange.connection->wait_closed(token));
  // Destroying the closed connection sends nothing more: two recorded requests means no DELETE
  // went to the forgotten session.
  exchange.connection.reset();
  // A forgotten session is not released again.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A transport failure with no answer at all closes the connection, unlike the bad answers above,
// which leave it open.
TEST(StreamableHttpTransport, AnUnreachableServerEndsTheSession) {
  // Nothing listens on the discard port of the loopback interface.
  auto transport = StreamableHttpTransport::create("http://127.0.0.1:9/mcp", {});
  ASSERT_TRUE(transport.has_value());
  auto connection = jsonrpc::Connection::start(std::move(transport).value(), jsonrpc::Dispatcher{});
  ASSERT_TRUE(connection.has_value());
  CancellationToken token;
  auto answer =
      (*connection)->handle().request("m", std::nullopt, token, deadline_after(kPatience));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().reason, jsonrpc::FailureReason::TransportFailed);
  EXPECT_TRUE((*connection)->wait_closed(token));
}

TEST(StreamableHttpTransport, AnswersARequestOfTheServerThatComesOnTheStream) {
  LoopbackServer server;
  // The stream carries a server-to-client ping before the answer. The dispatcher's reply goes out
  // as a second POST, answered with the queued 202.
  server.push(ScriptedResponse::event_stream(
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":\"done\"}\n\n",
      16));
  server.push(ScriptedResponse::text(202, ""));
  jsonrpc::Dispatcher dispatcher;
  dispatcher.on_request("ping",
                        [](jsonrpc::ConnectionHandle, jsonrpc::Request, jsonrpc::Responder reply) {
                          std::move(reply).respond(json::Json::object());
                        });
  auto transport = StreamableHttpTransport::create(server.url("/mcp"), {});
  ASSERT_TRUE(transport.has_value());
  auto connection = jsonrpc::Connection::start(std::move(transport).value(), dispatcher);
  ASSERT_TRUE(connection.has_value());
  CancellationToken token;
  auto answer =
      (*connection)->handle().request("tools/call", std::nullopt, token, deadline_after(kPatience));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, json::Json("done"));
  // The reply to the ping may be sent after the request's answer has arrived, so the test waits
  // for the second request rather than reading at once.
  ASSERT_TRUE(server.wait_for_requests(2, kPatience));
  // The reply echoes the server's string id and carries the empty object the handler sent.
  EXPECT_EQ(server.requests()[1].body, R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
}

}  // namespace
}  // namespace velmoran::mcp
