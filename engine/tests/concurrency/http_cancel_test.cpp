// Cancelling HTTP transfers from other threads while they wait, stream or
// finish; run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "velmoran/llm/http_client.h"
#include "velmoran/llm/sse_stream.h"

namespace velmoran::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BodyFraming;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// Bounds the server-side waits, so a connection that never closes fails the check instead of
// hanging.
constexpr auto kNoHang = seconds(10);

// A cancelled transfer shows up as a Request error of kind Other whose message equals
// kRequestCancelled. Any other error is not counted as a cancel.
bool is_cancelled_error(const EngineError& error) {
  return error.kind() == EngineError::Kind::Request &&
         error.request()->kind == RequestError::Kind::Other &&
         error.request()->message == kRequestCancelled;
}

// A chunked event stream that sends one data line with no blank line to end the event, then
// stalls. The reader is left waiting until its token is cancelled.
ScriptedResponse quiet_stream() {
  ScriptedResponse quiet = ScriptedResponse::with_pieces(
      200, {{"Content-Type", "text/event-stream"}}, {{"data: 1\n", {}}}, BodyFraming::Chunked);
  quiet.stall = true;
  return quiet;
}

// Each of twelve threads cancels its own stream 0, 5, 10 or 15 ms after the response arrives.
// Every stream must end with the cancel error, and the server must see all twelve connections
// closed.
TEST(HttpCancelTest, SilentStreamsCancelledFromOtherThreads) {
  constexpr int kStreams = 12;
  LoopbackServer server;
  for (int stream_idx = 0; stream_idx < kStreams; ++stream_idx)
    server.push(quiet_stream());
  auto client = HttpClient::create({seconds(60), seconds(60)}).value();

  std::atomic<int> cancelled{0};
  std::vector<std::jthread> streams;
  for (int stream_idx = 0; stream_idx < kStreams; ++stream_idx) {
    streams.emplace_back([&, stream_idx] {
      CancellationToken token;
      auto response = post_json_stream(*client, server.url(), {}, json::Json::object(), token);
      // A failed post returns without counting, which makes the final count fall short.
      if (!response) return;
      std::jthread canceller([&] {
        std::this_thread::sleep_for(milliseconds(5 * (stream_idx % 4)));
        token.cancel();
      });
      auto end =
          read_sse_stream(*response, token, [](std::string_view) -> Result<bool> { return true; });
      if (!end && is_cancelled_error(end.error())) ++cancelled;
    });
  }
  streams.clear();  // joins
  EXPECT_EQ(cancelled.load(), kStreams);
  EXPECT_TRUE(server.wait_for_client_closes(kStreams, kNoHang));
}

// Every request's token is a child of one session token. Cancelling the parent must end all six
// requests, which the silent responses leave waiting for a status.
TEST(HttpCancelTest, ParentTokenCancelsRequestsWaitingForTheirStatus) {
  constexpr int kRequests = 6;
  LoopbackServer server;
  ScriptedResponse silent;
  silent.silent = true;
  for (int request_idx = 0; request_idx < kRequests; ++request_idx)
    server.push(silent);
  auto client = HttpClient::create({seconds(60), seconds(60)}).value();

  CancellationToken session;
  std::atomic<int> cancelled{0};
  std::vector<std::jthread> requests;
  for (int request_idx = 0; request_idx < kRequests; ++request_idx) {
    requests.emplace_back([&] {
      CancellationToken turn = session.child_token();
      auto response = post_json(*client, server.url(), {}, json::Json::object(), turn);
      if (!response && is_cancelled_error(response.error())) ++cancelled;
    });
  }
  // Cancels only after all six requests have reached the server, so the cancel hits requests that
  // are already waiting.
  ASSERT_TRUE(server.wait_for_requests(kRequests, kNoHang));
  session.cancel();
  requests.clear();
  EXPECT_EQ(cancelled.load(), kRequests);
  EXPECT_TRUE(server.wait_for_client_closes(kRequests, kNoHang));
}

// A cancel may land before, during or after a short stream; every outcome must
// be a whole one and the client must stay usable.
TEST(HttpCancelTest, CancelRacingWithTheEndOfAStream) {
  constexpr int kRounds = 40;
  LoopbackServer server;
  auto client = HttpClient::create({seconds(10), seconds(10)}).value();
  const std::string stream = "data: a\n\ndata: b\n\ndata: [DONE]\n\n";
  for (int round = 0; round < kRounds; ++round) {
    server.push(ScriptedResponse::event_stream(stream, 7));
  }
  for (int round = 0; round < kRounds; ++round) {
    CancellationToken token;
    // The delay steps from 0 to 450 microseconds over each ten rounds, so the cancel falls at
    // different points of the transfer.
    std::jthread canceller([&, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
      token.cancel();
    });
    std::vector<std::string> payloads;
    auto response = post_json_stream(*client, server.url(), {}, json::Json::object(), token);
    if (!response) {
      EXPECT_TRUE(is_cancelled_error(response.error())) << response.error().to_string();
      continue;
    }
    auto end = read_sse_stream(*response, token, [&](std::string_view payload) -> Result<bool> {
      payloads.emplace_back(payload);
      return true;
    });
    // A stream that ends without error must have delivered all three payloads. Otherwise the end
    // must be the cancel error.
    if (end) {
      EXPECT_EQ(payloads, (std::vector<std::string>{"a", "b", "[DONE]"}));
    } else {
      EXPECT_TRUE(is_cancelled_error(end.error())) << end.error().to_string();
    }
  }
  // Still usable after every kind of ending. (A fresh server: cancelled
  // rounds may have left responses queued on the first one.)
  LoopbackServer other;
  other.push(ScriptedResponse::text(200, "fine"));
  CancellationToken fresh;
  auto last = post_json_stream(*client, other.url(), {}, json::Json::object(), fresh);
  ASSERT_TRUE(last.has_value()) << last.error().to_string();
  // next_chunk returns a Result holding an optional chunk. Both must hold a value for the body to
  // have arrived.
  auto chunk = last->next_chunk(fresh);
  ASSERT_TRUE(chunk.has_value() && chunk->has_value());
  EXPECT_EQ(**chunk, "fine");
}

}  // namespace
}  // namespace velmoran::llm
