/*
 * Exercises HttpClient against a scripted loopback server that records each request it receives
 * and replays queued responses in order. The tests check what goes out (method, target, body,
 * header order and values), how a status splits into a response or an Http error, and how a body
 * streams through next_chunk until it yields an empty optional. They also check how failures map
 * to RequestError kinds with libcurl-worded messages. Time-out, cancellation and reuse tests count
 * the server's accepted and closed connections, and registry tests check that shared_http_client
 * hands out one client per timeout value, also across threads.
 */
#include "velmoran/llm/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace velmoran::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BodyFraming;
using testing::BodyPiece;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// Generous bound for "did not hang"; never a performance figure.
constexpr auto kNoHang = seconds(10);

// Builds a client whose connect and read time-outs are both `timeout`, five seconds unless a test
// passes its own value; a creation failure is recorded as a test failure.
std::shared_ptr<HttpClient> make_client(milliseconds timeout = seconds(5)) {
  auto client = HttpClient::create({timeout, timeout});
  EXPECT_TRUE(client.has_value());
  return std::move(client).value();
}

// Checks that an error is a request error of the given kind with exactly this message; ASSERT_EQ
// returns from the helper on a wrong top-level kind, so request() is only dereferenced for Request
// errors.
void expect_request_error(const EngineError& error, RequestError::Kind kind,
                          std::string_view message) {
  ASSERT_EQ(error.kind(), EngineError::Kind::Request) << error.to_string();
  EXPECT_EQ(error.request()->kind, kind) << error.to_string();
  EXPECT_EQ(error.request()->message, message);
}

// Reads a body to its end.
Result<std::string> read_body(HttpResponse& response, const CancellationToken& token) {
  std::string body;
  // The loop stops at the first empty optional, which marks the end of the body; an error from
  // next_chunk goes to VELMORAN_TRY instead of being appended.
  while (auto chunk = VELMORAN_TRY(response.next_chunk(token)))
    body += *chunk;
  return body;
}

// The accented letter and escaped quotes let the tests check that the body reaches the server byte
// for byte, compact and with keys in this order.
const json::Json kBody = json::Json::parse(R"({"model":"m","stream":true,"text":"é \"q\""})");

// Each test gets a fresh loopback server, a client with five-second time-outs and an uncancelled
// token; tests that need other time-outs or their own server use plain TEST instead.
class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
  std::shared_ptr<HttpClient> client_ = make_client();
  CancellationToken token_;
};

TEST_F(HttpClientTest, SendsContentTypeFirstThenHeadersInOrderWithDuplicates) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::vector<std::string> authorization;
  };
  // Each row pairs the caller's headers with the Authorization values the server must see, so a
  // header named twice must arrive twice, neither merged nor replaced.
  const Case cases[] = {
      {"one key", {{"Authorization", "Bearer k1"}}, {"Bearer k1"}},
      {"named twice",
       {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}},
       {"Bearer a", "Bearer b"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // One scripted answer is queued per row, so the server ends up with exactly two requests.
    server_.push(ScriptedResponse::text(200, "ok"));
    auto response = post_json_stream(*client_, server_.url("/v1/chat"), row.headers, kBody, token_);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(read_body(*response, token_).value_or("<error>"), "ok");
  }
  // Recorded requests are matched to cases by index, which relies on the two calls having been
  // served in the order they were made.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t row_idx = 0; row_idx < requests.size(); ++row_idx) {
    const auto& request = requests[row_idx];
    SCOPED_TRACE(cases[row_idx].name);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat");
    EXPECT_EQ(request.body, R"({"model":"m","stream":true,"text":"é \"q\""})");
    EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.header_values("Authorization"), cases[row_idx].authorization);
    // An Expect header would ask the server for a 100 Continue before the body; none may be sent.
    EXPECT_FALSE(request.header("Expect"));
    // The content type comes before the caller's headers.
    std::vector<std::string> ours;
    // Only these two names are collected, in the order received, so headers the client adds on its
    // own do not disturb the comparison.
    for (const auto& [name, value] : request.headers) {
      if (name == "Content-Type" || name == "Authorization") ours.push_back(name + ": " + value);
    }
    std::vector<std::string> expected = {"Content-Type: application/json"};
    for (const auto& value : cases[row_idx].authorization) {
      expected.push_back("Authorization: " + value);
    }
    EXPECT_EQ(ours, expected);
  }
}

TEST_F(HttpClientTest, EmptyHeaderValueIsSentEmpty) {
  server_.push(ScriptedResponse::text(200, ""));
  auto response =
      post_json(*client_, server_.url(), {{"X-Empty", ""}, {"X-Blank", "  "}}, kBody, token_);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  ASSERT_EQ(server_.requests().size(), 1u);
  // Both headers must arrive rather than be dropped, and the two-space value arrives empty, the
  // same as the empty one.
  EXPECT_EQ(server_.requests()[0].header("X-Empty"), "");
  EXPECT_EQ(server_.requests()[0].header("X-Blank"), "");
}

TEST_F(HttpClientTest, GetSendsNoBodyNoContentTypeAndReadsAnyStatus) {
  server_.push(ScriptedResponse::text(200, "first"));
  // Unlike the POST helpers, get returns any status as a response: the 404 comes back with its
  // body readable instead of as an Http error.
  server_.push(ScriptedResponse::text(404, "missing"));
  auto found = get(*client_, server_.url("/feed/a"), {{"Accept", "application/json"}}, token_);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->status(), 200);
  EXPECT_EQ(read_body(*found, token_).value(), "first");
  auto missing = get(*client_, server_.url("/feed/b"), {}, token_);
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(read_body(*missing, token_).value(), "missing");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/feed/a");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // With no body there is no Content-Type either.
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "GET");
}

TEST_F(HttpClientTest, StatusDecidesBetweenResponseAndHttpError) {
  struct Case {
    std::uint16_t status;
    bool is_response;
  };
  // The rows straddle the edges of the 2xx range: 299 is still a response and 300 already an
  // error, so only 200 to 299 count as success.
  const Case cases[] = {{200, true},  {204, true},  {299, true}, {300, false},
                        {302, false}, {404, false}, {503, false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.status);
    // 204 gets an empty body since such a response carries none; every other row sends "b", which
    // the error rows must carry back in http_status()->body.
    ScriptedResponse scripted = ScriptedResponse::text(row.status, row.status == 204 ? "" : "b");
    // A redirect is returned as it is, never followed.
    scripted.headers.push_back({"Location", server_.url("/elsewhere")});
    server_.push(scripted);
    auto response = post_json_stream(*client_, server_.url(), {}, kBody, token_);
    if (row.is_response) {
      ASSERT_TRUE(response.has_value()) << response.error().to_string();
      EXPECT_EQ(response->status(), row.status);
    } else {
      ASSERT_FALSE(response.has_value());
      ASSERT_EQ(response.error().kind(), EngineError::Kind::Http) << response.error().to_string();
      EXPECT_EQ(response.error().http_status()->status, row.status);
      EXPECT_EQ(response.error().http_status()->body, "b");
    }
  }
  // Had any 3xx been followed, a request for /elsewhere would show up here.
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.target, "/");
}

TEST_F(HttpClientTest, ResponseHeadersByNameIgnoringCase) {
  server_.push(ScriptedResponse::text(
      200, "", {{"X-Trace", "one"}, {"x-trace", " two "}, {"Content-Type", "text/plain"}}));
  auto response = post_json(*client_, server_.url(), {}, kBody, token_);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  // Lookup ignores case: header() yields the first match and header_values() every match in
  // arrival order, with the blanks around " two " trimmed; headers() keeps the raw list, so its
  // last entry is the last one sent.
  EXPECT_EQ(response->header("X-TRACE"), "one");
  EXPECT_EQ(response->header_values("x-Trace"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_FALSE(response->header("Retry-After"));
  EXPECT_EQ(response->headers().back(), (HttpHeader{"Content-Type", "text/plain"}));
}

TEST_F(HttpClientTest, BodyPiecesArriveInOrderAcrossPauses) {
  // Three pieces in chunked framing, the second and third each 50 ms after the one before, so the
  // reader must join chunks that arrive separately.
  server_.push(ScriptedResponse::with_pieces(
      200, {},
      {{"data: 1\n", {}}, {"data: 2\n", milliseconds(50)}, {"data: 3\n", milliseconds(50)}},
      BodyFraming::Chunked));
  auto response = post_json_stream(*client_, server_.url(), {}, kBody, token_);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  auto body = read_body(*response, token_);
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(*body, "data: 1\ndata: 2\ndata: 3\n");
  // After the end, the end again.
  auto after = response->next_chunk(token_);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST_F(HttpClientTest, FastServerAndSlowReaderKeepPiecesBounded) {
  std::string body;
  // Appends numbered "data: N\n" lines until the body reaches at least 4 * 1024 * 1024 bytes,
  // stopping after the first line that crosses that size.
  for (int line_idx = 0; body.size() < 4 * 1024 * 1024; ++line_idx) {
    body += "data: " + std::to_string(line_idx) + "\n";
  }
  server_.push(ScriptedResponse::event_stream(body, 65536));
  auto response = post_json_stream(*client_, server_.url(), {}, kBody, token_);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  // Let the server run ahead: everything it sends now waits in the sockets.
  std::this_thread::sleep_for(milliseconds(200));
  std::string received;
  std::size_t largest = 0;
  // value_or(std::nullopt) makes an error end the loop like the end of the body, so a failed read
  // shows up as a body mismatch.
  while (auto chunk = response->next_chunk(token_).value_or(std::nullopt)) {
    largest = std::max(largest, chunk->size());
    received += *chunk;
  }
  EXPECT_EQ(received, body);
  // Reading pauses once a few buffers wait for the caller.
  EXPECT_LE(largest, std::size_t{256 * 1024});
}

// Three requests in a row, each body read to its end; the server must accept a single connection,
// since reading to the end is what frees it for the next request.
TEST_F(HttpClientTest, BodyReadToItsEndReturnsTheConnectionForReuse) {
  for (int round = 0; round < 3; ++round) {
    server_.push(ScriptedResponse::text(200, "round " + std::to_string(round)));
    auto response = post_json_stream(*client_, server_.url(), {}, kBody, token_);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(read_body(*response, token_).value_or(""), "round " + std::to_string(round));
  }
  EXPECT_EQ(server_.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, CutBodyFailsWithBodyError) {
  struct Case {
    const char* name;
    BodyFraming framing;
    const char* message;
  };
  // Each framing has its own libcurl wording for a cut body: Content-Length lets the missing byte
  // count be named (here 1), chunked framing does not.
  const Case cases[] = {
      {"content length", BodyFraming::ContentLength,
       "transfer closed with 1 bytes remaining to read"},
      {"chunked", BodyFraming::Chunked, "transfer closed with outstanding read data remaining"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedResponse scripted =
        ScriptedResponse::with_pieces(200, {}, {{"data: 1\n", {}}}, row.framing);
    scripted.cut = true;
    server_.push(scripted);
    auto response = post_json_stream(*client_, server_.url(), {}, kBody, token_);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    std::string received;
    // chunk is declared outside the loop, starting as an empty optional, so it can be inspected
    // once the loop ends.
    Result<std::optional<std::string>> chunk = std::optional<std::string>();
    // The loop stops on either an error or the end of the body; the assertions below require that
    // it was an error, after the one piece that was sent.
    while ((chunk = response->next_chunk(token_)) && chunk->has_value())
      received += **chunk;
    EXPECT_EQ(received, "data: 1\n");
    ASSERT_FALSE(chunk.has_value());
    expect_request_error(chunk.error(), RequestError::Kind::Body, row.message);
    // A failure is final.
    auto again = response->next_chunk(token_);
    ASSERT_FALSE(again.has_value());
    expect_request_error(again.error(), RequestError::Kind::Body, row.message);
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsConnectError) {
  const std::uint16_t port = testing::closed_port();
  auto response = post_json_stream(*client_, "http://127.0.0.1:" + std::to_string(port) + "/", {},
                                   kBody, token_);
  ASSERT_FALSE(response.has_value());
  const EngineError& error = response.error();
  ASSERT_EQ(error.kind(), EngineError::Kind::Request);
  EXPECT_EQ(error.request()->kind, RequestError::Kind::Connect);
  // closed_port gives a port nothing listens on; the message is matched by pattern because the
  // elapsed milliseconds vary from run to run.
  EXPECT_THAT(
      error.request()->message,
      ::testing::MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) +
                              " after [0-9]+ ms: Couldn't connect to server"));
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuiltSendNothing) {
  struct Case {
    const char* name;
    std::string url;
    HeaderList headers;
    std::string message;
  };
  const std::string url = server_.url();
  // Every row must fail as a Builder error. std::string(1, '\0') and the length 3 put a real NUL
  // byte into the URL and the value, where a plain literal would stop at it. URL errors carry
  // libcurl's wording, bad names kInvalidHeaderName, and bad values name the header but not its
  // value.
  const Case cases[] = {
      {"not a URL", "not a url", {}, "Bad scheme"},
      {"NUL in URL", url + std::string(1, '\0') + "x", {}, "Malformed input to a URL function"},
      {"other scheme",
       "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/",
       {},
       "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"empty name", url, {{"", "v"}}, std::string(kInvalidHeaderName)},
      {"blank in name", url, {{"Bad Name", "v"}}, std::string(kInvalidHeaderName)},
      {"colon in name", url, {{"X:Y", "v"}}, std::string(kInvalidHeaderName)},
      {"line feed in value",
       url,
       {{"Authorization", "Bearer k\nX-Evil: 1"}},
       "invalid value for HTTP header Authorization"},
      {"NUL in value",
       url,
       {{"X-Key", std::string("a\0b", 3)}},
       "invalid value for HTTP header X-Key"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto response = post_json_stream(*client_, row.url, row.headers, kBody, token_);
    ASSERT_FALSE(response.has_value());
    expect_request_error(response.error(), RequestError::Kind::Builder, row.message);
    // The error text must hold no part of the rejected Authorization value.
    EXPECT_EQ(response.error().to_string().find("Bearer"), std::string::npos);
  }
  // Zero accepted connections shows the checks run before connecting, even for rows whose URL
  // points at the live server.
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST(HttpClientTimeoutTest, SilentServerTimesOutAfterTheReadTimeout) {
  LoopbackServer server;
  // A silent server accepts but never answers, so the wait for the status line runs into the
  // one-second read time-out.
  ScriptedResponse silent;
  silent.silent = true;
  server.push(silent);
  auto client = make_client(seconds(1));
  CancellationToken token;
  auto started = std::chrono::steady_clock::now();
  auto response = post_json_stream(*client, server.url(), {}, kBody, token);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  // The message gives the time-out in milliseconds: one second becomes 1000 ms.
  expect_request_error(response.error(), RequestError::Kind::Timeout,
                       "operation timed out: no data from the server for 1000 ms");
  EXPECT_GE(elapsed, seconds(1));
  EXPECT_LT(elapsed, kNoHang);
  // The abandoned connection is closed.
  EXPECT_TRUE(server.wait_for_client_closes(1, kNoHang));
}

TEST(HttpClientTimeoutTest, StreamThatGoesQuietTimesOutButSlowDataDoesNot) {
  LoopbackServer server;
  // Each pause is shorter than the time-out: the silence is measured between
  // pieces, not over the whole body.
  server.push(ScriptedResponse::with_pieces(
      200, {},
      {{"a", {}}, {"b", milliseconds(400)}, {"c", milliseconds(400)}, {"d", milliseconds(400)}},
      BodyFraming::Chunked));
  // The second response sends "x" and then stalls, so its read fails once 700 ms pass without
  // data.
  ScriptedResponse quiet =
      ScriptedResponse::with_pieces(200, {}, {{"x", {}}}, BodyFraming::Chunked);
  quiet.stall = true;
  server.push(quiet);
  // 700 ms lies above the 400 ms pauses of the first body and below the endless stall of the
  // second.
  auto client = make_client(milliseconds(700));
  CancellationToken token;

  auto first = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(read_body(*first, token).value_or("<error>"), "abcd");

  auto second = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  std::string received;
  Result<std::optional<std::string>> chunk = std::optional<std::string>();
  while ((chunk = second->next_chunk(token)) && chunk->has_value())
    received += **chunk;
  ASSERT_FALSE(chunk.has_value());
  expect_request_error(chunk.error(), RequestError::Kind::Timeout,
                       "operation timed out: no data from the server for 700 ms");
}

TEST(HttpClientTimeoutTest, TimeTheCallerSpendsBetweenPiecesIsNotSilence) {
  LoopbackServer server;
  // "b" follows 1400 ms after "a", longer than the one-second time-out in total; the caller spends
  // 800 ms of it, so only about 600 ms count as waiting.
  server.push(ScriptedResponse::with_pieces(200, {}, {{"a", {}}, {"b", milliseconds(1400)}},
                                            BodyFraming::Chunked));
  auto client = make_client(seconds(1));
  CancellationToken token;
  auto response = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  auto first = response->next_chunk(token);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Busy with "a" for a while; then the wait for "b" starts its own second.
  std::this_thread::sleep_for(milliseconds(800));
  auto rest = read_body(*response, token);
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  EXPECT_EQ(*rest, "b");
}

TEST(HttpClientCancelTest, CancelStopsASilentStreamAndClosesItsConnection) {
  LoopbackServer server;
  ScriptedResponse quiet =
      ScriptedResponse::with_pieces(200, {}, {{"data: 1\n", {}}}, BodyFraming::Chunked);
  quiet.stall = true;
  server.push(quiet);
  // Long time-outs: only the cancellation can end the wait.
  auto client = make_client(seconds(60));
  CancellationToken token;
  auto response = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  auto first = response->next_chunk(token);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "data: 1\n");

  // The cancel comes from another thread after 100 ms, while the next_chunk below is blocked; the
  // jthread joins when the test body ends.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto chunk = response->next_chunk(token);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kNoHang);
  ASSERT_FALSE(chunk.has_value());
  // A cancellation is reported as kind Other with kRequestCancelled as its message.
  expect_request_error(chunk.error(), RequestError::Kind::Other, kRequestCancelled);
  // Released at once, not when the response is dropped.
  EXPECT_TRUE(server.wait_for_client_closes(1, kNoHang));
}

TEST(HttpClientCancelTest, CancelWhileWaitingForTheStatus) {
  LoopbackServer server;
  ScriptedResponse silent;
  silent.silent = true;
  server.push(silent);
  auto client = make_client(seconds(60));
  CancellationToken token;
  // Cancelling only once the server has recorded the request puts the cancel inside the wait for
  // the status line, not before the connection.
  std::jthread canceller([&] {
    ASSERT_TRUE(server.wait_for_requests(1, kNoHang));
    token.cancel();
  });
  auto response = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_FALSE(response.has_value());
  expect_request_error(response.error(), RequestError::Kind::Other, kRequestCancelled);
  EXPECT_TRUE(server.wait_for_client_closes(1, kNoHang));
}

TEST(HttpClientCancelTest, AlreadyCancelledTokenSendsNothing) {
  LoopbackServer server;
  auto client = make_client();
  CancellationToken token;
  // The token is cancelled before the call, so nothing may connect at all.
  token.cancel();
  auto response = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_FALSE(response.has_value());
  expect_request_error(response.error(), RequestError::Kind::Other, kRequestCancelled);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(HttpClientCancelTest, DroppingAResponseClosesItsConnection) {
  LoopbackServer server;
  ScriptedResponse quiet =
      ScriptedResponse::with_pieces(200, {}, {{"data: 1\n", {}}}, BodyFraming::Chunked);
  quiet.stall = true;
  server.push(quiet);
  server.push(ScriptedResponse::text(200, "next"));
  auto client = make_client();
  CancellationToken token;
  {
    auto response = post_json_stream(*client, server.url(), {}, kBody, token);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
  }
  EXPECT_TRUE(server.wait_for_client_closes(1, kNoHang));
  // The client goes on working with a fresh connection.
  auto next = post_json_stream(*client, server.url(), {}, kBody, token);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(read_body(*next, token).value_or(""), "next");
  // Two connections: the one whose response was dropped is not reused.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(HttpClientRegistryTest, OneClientPerTimeout) {
  HttpClientRegistry registry;
  // The timeout is a count of seconds that sets both the connect and the read time-out; the same
  // value returns the same shared_ptr, another value a different client.
  auto first = shared_http_client(registry, 120);
  auto second = shared_http_client(registry, 120);
  auto other = shared_http_client(registry, 30);
  auto other_again = shared_http_client(registry, 30);
  ASSERT_TRUE(first && second && other && other_again);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
  EXPECT_EQ(*other, *other_again);
  EXPECT_EQ((*first)->options().connect_timeout, seconds(120));
  EXPECT_EQ((*first)->options().read_timeout, seconds(120));
  EXPECT_EQ((*other)->options().read_timeout, seconds(30));
}

TEST(HttpClientRegistryTest, HugeTimeoutIsSaturatedNotWrapped) {
  HttpClientRegistry registry;
  // The largest uint64 second count does not fit a signed chrono duration; the client must hold a
  // time-out of more than 99 years instead of a wrapped value.
  auto client = shared_http_client(registry, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(client.has_value());
  EXPECT_GT((*client)->options().read_timeout, std::chrono::hours(24 * 365 * 99));
}

TEST(HttpClientRegistryTest, ConcurrentCallersShareOneClientAndItsConnections) {
  LoopbackServer server;
  HttpClientRegistry registry;
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 5;
  for (int call_idx = 0; call_idx < kThreads * kCallsPerThread; ++call_idx) {
    server.push(ScriptedResponse::text(200, "ok"));
  }
  std::vector<std::shared_ptr<HttpClient>> clients(kThreads);
  // Each thread writes only its own slot of clients and successes, so neither vector needs a lock;
  // the inner block joins every jthread before they are read.
  std::vector<int> successes(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
      threads.emplace_back([&, thread_idx] {
        // value_or(nullptr) lets a failed lookup end the thread early; the checks below then fail
        // on the comparison with the first client or on the success count.
        clients[thread_idx] = shared_http_client(registry, 7).value_or(nullptr);
        if (!clients[thread_idx]) return;
        CancellationToken token;
        for (int call_idx = 0; call_idx < kCallsPerThread; ++call_idx) {
          auto response = post_json_stream(*clients[thread_idx], server.url(), {}, kBody, token);
          if (response && read_body(*response, token).value_or("") == "ok") {
            ++successes[thread_idx];
          }
        }
      });
    }
  }
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    EXPECT_EQ(clients[thread_idx], clients[0]);
    EXPECT_EQ(successes[thread_idx], kCallsPerThread);
  }
  // Connections are reused: never one per call.
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace velmoran::llm
