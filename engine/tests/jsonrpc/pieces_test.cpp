#include "velmoran/jsonrpc/pieces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/jsonrpc/message.h"

namespace velmoran::jsonrpc {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::shared_ptr<const JoinFrame> chunk_frame(std::string_view session) {
  Json params = {{"sessionId", session},
                 {"update", {{"content", {{"type", "text"}, {"text", "ignored"}}}}}};
  return make_join_frame("session/update", std::move(params), "/update/content/text").value();
}

// The streamed text a serialized piece message carries.
std::string text_of(const OutgoingMessage& message) {
  auto parsed = json::parse(message.text);
  EXPECT_TRUE(parsed.has_value()) << message.text;
  if (!parsed.has_value()) return {};
  return parsed.value()["params"]["update"]["content"]["text"].get<std::string>();
}

TEST(JoinFrame, APieceMessageIsTheNotificationWithThatText) {
  const auto frame = chunk_frame("s1");
  for (std::string piece : {"", "plain", "quote \" backslash \\ line\n tab\t", "\x01\x1f",
                            "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(piece);
    const Json params = {{"sessionId", "s1"},
                         {"update", {{"content", {{"type", "text"}, {"text", piece}}}}}};
    EXPECT_EQ(piece_message(frame, piece).text, serialize(Notification{"session/update", params}));
  }
}

TEST(JoinFrame, RefusesAPlaceThatHoldsNoString) {
  const Json params = {{"count", 3}};
  EXPECT_FALSE(make_join_frame("m", params, "/count").has_value());
  EXPECT_FALSE(make_join_frame("m", params, "/missing").has_value());
}

TEST(JoinPieces, JoinsOnlyConsecutivePiecesOfOneFrame) {
  const auto a = chunk_frame("a");
  const auto b = chunk_frame("b");
  OutgoingMessage other{R"({"jsonrpc":"2.0","method":"other"})", std::nullopt, {}, nullptr};
  std::vector<OutgoingMessage> batch = {piece_message(a, "He"),   piece_message(a, "l\"l"),
                                        piece_message(a, "o"),    piece_message(b, "x"),
                                        piece_message(a, " wor"), other,
                                        piece_message(a, "ld\n")};

  join_pieces(batch);

  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(text_of(batch[0]), "Hel\"lo");
  EXPECT_EQ(batch[0].text, piece_message(a, "Hel\"lo").text);
  EXPECT_EQ(text_of(batch[1]), "x");
  EXPECT_EQ(text_of(batch[2]), " wor");
  EXPECT_EQ(batch[3].text, other.text);
  EXPECT_EQ(text_of(batch[4]), "ld\n");
}

TEST(JoinPieces, AJoinedValueStaysWithinItsLimitAndALargePieceStaysWhole) {
  const auto frame = chunk_frame("s");
  const std::string quarter(kMaxJoinedValueBytes / 4, 'q');
  const std::string huge(kMaxJoinedValueBytes + 10, 'h');
  std::vector<OutgoingMessage> batch;
  for (int i = 0; i < 6; ++i)
    batch.push_back(piece_message(frame, quarter));
  batch.push_back(piece_message(frame, huge));
  batch.push_back(piece_message(frame, "tail"));

  join_pieces(batch);

  std::string all;
  for (const auto& message : batch)
    all += text_of(message);
  EXPECT_EQ(all, quarter + quarter + quarter + quarter + quarter + quarter + huge + "tail");
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(text_of(batch[0]).size(), kMaxJoinedValueBytes);
  EXPECT_EQ(text_of(batch[1]).size(), 2 * quarter.size());
  EXPECT_EQ(text_of(batch[2]), huge);
  EXPECT_EQ(text_of(batch[3]), "tail");
}

// A connection over in-memory channels, and the channel its writer fills.
struct WrittenBy {
  WrittenBy() {
    auto [to_connection, connection_in] = make_unbounded_channel<std::string>();
    auto [connection_out, from_connection] = make_unbounded_channel<std::string>();
    incoming.emplace(std::move(to_connection));
    written.emplace(std::move(from_connection));
    connection = Connection::start(std::make_unique<ChannelTransport>(std::move(connection_in),
                                                                      std::move(connection_out)),
                                   Dispatcher{})
                     .value();
  }

  std::optional<Sender<std::string>> incoming;
  std::optional<Receiver<std::string>> written;
  std::unique_ptr<Connection> connection;
};

// What the far end of a connection receives, as parsed messages.
std::vector<Json> drain_for(const Receiver<std::string>& from_connection,
                            std::chrono::milliseconds quiet) {
  std::vector<Json> received;
  while (auto text = from_connection.recv_for(quiet)) {
    received.push_back(json::parse(*text).value());
  }
  return received;
}

TEST(ConnectionPieces, AStreamSentInABurstArrivesJoinedAndInOrderWithOtherMessages) {
  WrittenBy peer;
  const ConnectionHandle handle = peer.connection->handle();
  const auto frame = chunk_frame("s");

  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "p" + std::to_string(i) + " ";
    expected += piece;
    ASSERT_TRUE(handle.notify_piece(frame, piece));
  }
  ASSERT_TRUE(handle.notify("done", std::nullopt));
  ASSERT_TRUE(handle.notify_piece(frame, "after"));

  const std::vector<Json> received = drain_for(*peer.written, 500ms);
  ASSERT_GE(received.size(), 3u);
  std::string streamed;
  std::size_t index = 0;
  for (; index < received.size() && received[index]["method"] == "session/update"; ++index) {
    streamed += received[index]["params"]["update"]["content"]["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected);
  // A burst goes out in far fewer messages than pieces.
  EXPECT_LT(index, 100u);
  ASSERT_EQ(index + 2, received.size());
  EXPECT_EQ(received[index]["method"], "done");
  EXPECT_EQ(received[index + 1]["params"]["update"]["content"]["text"], "after");
}

TEST(ConnectionPieces, PiecesOfASlowStreamGoOutOneByOne) {
  WrittenBy peer;
  const auto frame = chunk_frame("s");
  for (const char* piece : {"one", "two", "three"}) {
    ASSERT_TRUE(peer.connection->handle().notify_piece(frame, piece));
    // Each piece is out long before the next is sent.
    auto text = peer.written->recv_for(30s);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text).value()["params"]["update"]["content"]["text"], piece);
  }
}

}  // namespace
}  // namespace velmoran::jsonrpc
