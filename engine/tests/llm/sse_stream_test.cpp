/*
 * Checks that `read_sse_stream` turns a response body, arriving in pieces, into SSE data payloads.
 * `pieces_of` feeds a body in fixed-size pieces, and `Collected` records each payload it is
 * handed. The cases check that piece size never changes the result and that the results match the
 * `LineBuffer` reader, including bytes left at the body's end. They also cover the
 * unterminated-line limit, a handler that stops or fails, a body that fails partway, and one real
 * HTTP round trip over a loopback server.
 */
#include "velmoran/llm/sse_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "velmoran/llm/sse.h"

namespace velmoran::llm {
namespace {

using std::chrono::seconds;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// The error message `read_sse_stream` is expected to return when an unterminated line grows past
// `kMaxUnterminatedLine`.
const std::string kTooLong = "stream line longer than 1048576 bytes";

// A body handed out in pieces of a fixed size, then its end.
BodyChunkSource pieces_of(std::string body, std::size_t piece_size) {
  // The lambda is `mutable` so that `offset` keeps advancing across calls. An empty body yields
  // end-of-body on the first call.
  return [body = std::move(body), piece_size,
          offset = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    if (offset >= body.size()) return std::optional<std::string>();
    // `substr` clamps the last piece, so a body of 5 bytes with piece size 2 gives "ab", "cd",
    // "e", then end.
    std::string piece = body.substr(offset, piece_size);
    offset += piece.size();
    return std::optional<std::string>(std::move(piece));
  };
}

struct Collected {
  std::vector<std::string> payloads;
  // The handler captures `this`, so the `Collected` object must outlive the `read_sse_stream` call
  // that uses it. Returning true asks the reader to keep going.
  SsePayloadHandler handler() {
    return [this](std::string_view payload) -> Result<bool> {
      payloads.emplace_back(payload);
      return true;
    };
  }
};

// A stream like a provider's: events, comments, blank lines, CRLF endings and
// a last line without a line end.
std::string recorded_stream() {
  // The comment line and the blank line must not produce payloads. Only the 300 data lines and the
  // final `[DONE]` do.
  std::string stream = ": keep-alive\n\n";
  for (int event_idx = 0; event_idx < 300; ++event_idx) {
    // The text mixes two- and three-byte UTF-8 sequences. Small pieces therefore split characters
    // across reads, and the payload must still come out byte for byte.
    stream += "event: delta\r\ndata: {\"index\":" + std::to_string(event_idx) +
              ",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}\r\n\r\n";
  }
  // With no trailing line end, this line is delivered only because the end of the body completes
  // it.
  stream += "data: [DONE]";
  return stream;
}

std::vector<std::string> expected_payloads() {
  std::vector<std::string> payloads;
  // Mirrors `recorded_stream`: the same 300 JSON payloads with the `data: ` prefix and CRLF
  // removed, plus `[DONE]`.
  for (int event_idx = 0; event_idx < 300; ++event_idx) {
    payloads.push_back("{\"index\":" + std::to_string(event_idx) +
                       ",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\"}");
  }
  payloads.push_back("[DONE]");
  return payloads;
}

TEST(ReadSseStreamTest, PieceSizeDoesNotChangeThePayloads) {
  // A piece size of 1 splits every CRLF and every multibyte character. A piece size of 16384 holds
  // many whole events at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{16384}}) {
    SCOPED_TRACE(piece);
    Collected collected;
    auto end = read_sse_stream(pieces_of(recorded_stream(), piece), collected.handler());
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, SseStreamEnd::BodyEnded);
    EXPECT_EQ(collected.payloads, expected_payloads());
  }
}

// The stream loop reads lines in place; it must agree with the line buffer's
// reader on every kind of line, in one piece or byte by byte.
TEST(ReadSseStreamTest, AgreesWithTheLineBufferReader) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"with blank", "data: x\n", {"x"}},
      {"without blank, CRLF", "data:x\r\n", {"x"}},
      {"padding trimmed", "data:   x  \n", {"x"}},
      {"empty payload", "data:\n", {""}},
      {"only blanks", "data:    \n", {""}},
      {"comment, event, id, capitals, leading blank, empty line, bare word",
       ": c\nevent: e\nid: 1\nDATA: x\n data: x\n\ndata\n",
       {}},
      {"event then two data lines", "event: e\ndata: 1\ndata: 2\n", {"1", "2"}},
      {"invalid byte", "data: a\xFFz\n", {"a\xEF\xBF\xBDz"}},
      {"invalid bytes at both ends", "data: \xFF a \xC0\n", {"\xEF\xBF\xBD a \xEF\xBF\xBD"}},
      {"invalid byte and Unicode blanks", "data:\xC2\xA0\xFFx\xE2\x80\x83\n", {"\xEF\xBF\xBDx"}},
      {"Unicode white space trimmed", "data:\xE2\x80\x83x\xC2\xA0\n", {"x"}},
      {"next line trimmed", "data: x\xC2\x85\n", {"x"}},
      {"non-ASCII at both ends", "data: \xC3\xA9t\xC3\xA9\n", {"\xC3\xA9t\xC3\xA9"}},
      {"tab and form feed", "data:\tx\f\n", {"x"}},
      {"last line without line end", "data: 1\ndata: [DONE]", {"1", "[DONE]"}},
      {"empty body", "", {}},
  };
  // The reference run appends "\n" to stand in for the body's end, which the stream reader
  // supplies itself.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LineBuffer buffer;
    buffer.append(row.body);
    // Without this line feed, the reference reader would leave an unterminated last line in the
    // buffer and never return it.
    buffer.append("\n");
    std::vector<std::string> reference;
    while (auto payload = next_sse_data_line(buffer))
      reference.push_back(*payload);
    EXPECT_EQ(reference, row.payloads);
    // Adding 1 to the body size gives one piece holding the whole body, even for the empty body,
    // where the size alone would be 0.
    for (std::size_t piece : {std::size_t{1}, row.body.size() + 1}) {
      SCOPED_TRACE(piece);
      Collected collected;
      auto end = read_sse_stream(pieces_of(row.body, piece), collected.handler());
      ASSERT_TRUE(end.has_value()) << end.error().to_string();
      EXPECT_EQ(collected.payloads, row.payloads);
    }
  }
}

TEST(ReadSseStreamTest, LineLimitBoundsTheUnterminatedRest) {
  const std::size_t limit = kMaxUnterminatedLine;
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
    bool fails;
    std::size_t payload_size;  // of the single payload, when it succeeds
  };
  const Case cases[] = {
      // The body's end adds the line feed, so an exact limit is still read.
      {"limit exactly, then end", "data:" + std::string(limit - 5, 'a'), 65536, false, limit - 5},
      {"one byte past the limit", "data:" + std::string(limit - 4, 'a'), 65536, true, 0},
      {"2 MiB line with its line feed in one piece", "data:" + std::string(2 * limit, 'b') + "\n",
       4 * limit, false, 2 * limit},
      {"2 MiB line in small pieces", "data:" + std::string(2 * limit, 'b') + "\n", 65536, true, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Collected collected;
    auto end = read_sse_stream(pieces_of(row.body, row.piece), collected.handler());
    if (row.fails) {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().kind(), EngineError::Kind::Parse);
      EXPECT_EQ(end.error().message(), kTooLong);
      // A failure must not hand the handler a partial line.
      EXPECT_TRUE(collected.payloads.empty());
    } else {
      ASSERT_TRUE(end.has_value()) << end.error().to_string();
      ASSERT_EQ(collected.payloads.size(), 1u);
      EXPECT_EQ(collected.payloads[0].size(), row.payload_size);
    }
  }
}

// Linear work: a quadratic reader would not finish in any sane time.
TEST(ReadSseStreamTest, UnterminatedLineByteByByteFailsAtTheLimit) {
  std::size_t delivered = 0;
  // This source never ends and hands out one byte per call, so only the line limit can end the
  // call.
  BodyChunkSource bytes = [&]() -> Result<std::optional<std::string>> {
    ++delivered;
    return std::optional<std::string>("x");
  };
  Collected collected;
  auto end = read_sse_stream(bytes, collected.handler());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), kTooLong);
  // The reader stops on the first byte past the limit: after limit+1 calls, with no further reads.
  EXPECT_EQ(delivered, kMaxUnterminatedLine + 1);
}

TEST(ReadSseStreamTest, HandlerMayStopEarlyOrFail) {
  const std::string body = "data: 1\ndata: 2\ndata: 3\n";
  std::vector<std::string> seen;
  auto stopped =
      read_sse_stream(pieces_of(body, body.size()), [&](std::string_view payload) -> Result<bool> {
        seen.emplace_back(payload);
        // Returning false on "2" stops the read, so "3" is never seen and the result is
        // `StoppedByHandler` rather than an error.
        return payload != "2";
      });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, SseStreamEnd::StoppedByHandler);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  auto failed = read_sse_stream(pieces_of(body, 1), [](std::string_view) -> Result<bool> {
    // A handler error comes back from `read_sse_stream` unchanged, with the same kind and message.
    return EngineError::api("bad event");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Api);
  EXPECT_EQ(failed.error().message(), "bad event");
}

TEST(ReadSseStreamTest, BodyFailureEndsTheCall) {
  int calls = 0;
  BodyChunkSource broken = [&]() -> Result<std::optional<std::string>> {
    // The first piece holds one complete line and the start of a second, unterminated line.
    if (calls++ == 0) return std::optional<std::string>("data: 1\ndata: par");
    return RequestError{RequestError::Kind::Body, "connection reset"};
  };
  Collected collected;
  auto end = read_sse_stream(broken, collected.handler());
  ASSERT_FALSE(end.has_value());
  ASSERT_EQ(end.error().kind(), EngineError::Kind::Request);
  EXPECT_EQ(end.error().request()->kind, RequestError::Kind::Body);
  EXPECT_EQ(end.error().to_string(), "Request error: connection reset");
  // Only the complete line reached the handler. The partial "data: par" is dropped when the body
  // fails.
  EXPECT_EQ(collected.payloads, std::vector<std::string>{"1"});
}

TEST(ReadSseStreamTest, RecordedStreamThroughLoopbackInAnyPieceSize) {
  LoopbackServer server;
  // Both client timeouts are 5 seconds, so a stalled server fails the test instead of hanging it.
  auto client = HttpClient::create({seconds(5), seconds(5)}).value();
  CancellationToken token;
  for (std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{16384}}) {
    SCOPED_TRACE(piece);
    // Each loop pass queues one scripted response before its request, and the server serves it in
    // pieces of the given size.
    server.push(ScriptedResponse::event_stream(recorded_stream(), piece));
    auto response = post_json_stream(*client, server.url("/v1/chat/completions"), {},
                                     json::Json::object(), token);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    Collected collected;
    // This overload reads straight from the HTTP response and takes the cancellation token used
    // for the request.
    auto end = read_sse_stream(*response, token, collected.handler());
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_EQ(*end, SseStreamEnd::BodyEnded);
    EXPECT_EQ(collected.payloads, expected_payloads());
  }
}

}  // namespace
}  // namespace velmoran::llm
