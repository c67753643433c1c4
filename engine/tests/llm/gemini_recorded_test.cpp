// The recorded Gemini streams replayed through the client's line-buffer path,
// cut at every byte boundary, and end to end over a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "llm/gemini_test_support.h"
#include "support/loopback_server.h"
#include "velmoran/llm/gemini_provider.h"
#include "velmoran/llm/gemini_stream.h"

namespace velmoran::llm {
namespace {

using gemini_test::drain;
using gemini_test::event_texts;
using gemini_test::expect_outcome;
using gemini_test::read_fixture;
using gemini_test::recorded_streams;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// The body handed out as the given pieces, then its end.
BodyChunkSource pieces(std::vector<std::string> parts) {
  // The mutable lambda owns the pieces and a cursor that persists across calls; each call moves
  // out the next piece.
  return [parts = std::move(parts),
          next = std::size_t{0}]() mutable -> Result<std::optional<std::string>> {
    // Empty pieces are skipped, so a cut at 0 or at the very end hands out only the non-empty
    // half, and the decoder never receives an empty chunk.
    while (next < parts.size() && parts[next].empty())
      ++next;
    // End of body, returned again on every later call as well.
    if (next == parts.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(parts[next++]));
  };
}

struct Decoded {
  Result<LlmResponse> outcome;
  std::vector<std::string> events;
};

Decoded decode(std::vector<std::string> parts) {
  auto [events, stream] = make_unbounded_channel<StreamEvent>();
  Result<LlmResponse> outcome = decode_gemini_stream(pieces(std::move(parts)), events);
  // Decoding has finished on this thread, so every event it produced is already queued when drain
  // runs.
  return {std::move(outcome), event_texts(drain(stream))};
}

TEST(GeminiRecordedStreamTest, EveryTwoPieceSplitGivesTheSameAnswer) {
  for (const auto& recorded : recorded_streams()) {
    SCOPED_TRACE(recorded.file);
    const std::string body = read_fixture(recorded.file);
    // Guards against a loop that would test nothing.
    ASSERT_FALSE(body.empty());
    // Runs every cut from 0 to size inclusive, so both ends, where one piece is empty, are
    // included.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      SCOPED_TRACE(cut);
      Decoded decoded = decode({body.substr(0, cut), body.substr(cut)});
      expect_outcome(decoded.outcome, recorded);
      EXPECT_EQ(decoded.events, recorded.events);
      // Stops at the first failing cut, because each recording could otherwise report a failure
      // for every byte. HasFailure also counts failures from earlier recordings.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(GeminiRecordedStreamTest, OneBytePiecesGiveTheSameAnswer) {
  for (const auto& recorded : recorded_streams()) {
    SCOPED_TRACE(recorded.file);
    const std::string body = read_fixture(recorded.file);
    std::vector<std::string> bytes;
    // One-byte pieces split every multi-byte UTF-8 character and every CRLF pair across reads.
    for (char byte : body)
      bytes.emplace_back(1, byte);
    Decoded decoded = decode(std::move(bytes));
    expect_outcome(decoded.outcome, recorded);
    EXPECT_EQ(decoded.events, recorded.events);
  }
}

class GeminiReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = HttpClient::create({std::chrono::seconds(10), std::chrono::seconds(10)});
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    client_ = std::move(client).value();
  }

  // A fresh provider per call, aimed at the loopback server, with no limit and Default effort.
  GeminiProvider provider() const {
    return GeminiProvider(server_.url("/v1beta"), "test-key", "gemini-2.5-flash", std::nullopt,
                          client_, config::Effort::Default);
  }

  LoopbackServer server_;
  std::shared_ptr<HttpClient> client_;
  CancellationToken token_;
  const std::vector<Message> messages_{Message::user_text("Hello")};
};

TEST_F(GeminiReplayTest, RecordedStreamsOverLoopbackMatchTheirExpectations) {
  for (const auto& recorded : recorded_streams()) {
    SCOPED_TRACE(recorded.file);
    // Odd-sized chunks land cuts inside lines, CRLF pairs and characters.
    server_.push(ScriptedResponse::event_stream(read_fixture(recorded.file), 7));
    auto [events, stream] = make_unbounded_channel<StreamEvent>();
    // chat_stream takes ownership of the sender, and returning releases it.
    Result<LlmResponse> outcome = provider().chat_stream(messages_, {}, std::move(events), token_);
    expect_outcome(outcome, recorded);
    EXPECT_EQ(event_texts(drain(stream)), recorded.events);
    // The call released its sender: the reader sees the channel closed.
    EXPECT_EQ(stream.try_recv().status(), WaitStatus::Closed);
  }
}

// With no event sink, chat must still give the same outcome from larger 512-byte chunks.
TEST_F(GeminiReplayTest, ChatWithoutSinkReturnsTheSameAnswer) {
  for (const auto& recorded : recorded_streams()) {
    SCOPED_TRACE(recorded.file);
    server_.push(ScriptedResponse::event_stream(read_fixture(recorded.file), 512));
    expect_outcome(provider().chat(messages_, {}, token_), recorded);
  }
}

}  // namespace
}  // namespace velmoran::llm
