// The WebSocket client against scripted peers on 127.0.0.1: the handshake it
// sends, what its reader hands on and drops, what its writer sends, and how
// it ends.
#include "velmoran/serve/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <string>
#include <vector>

#include "support/ws_peer.h"
#include "velmoran/serve/frame.h"

namespace velmoran::serve {
namespace {

namespace http = boost::beast::http;
using testing::WsPeer;

// A fresh, never-cancelled token is used. A failed dial is recorded and returns nullptr, which
// callers ASSERT on.
std::unique_ptr<jsonrpc::Transport> dial(const std::string& url,
                                         const std::optional<std::string>& token = std::nullopt) {
  auto transport = dial_websocket(url, token, CancellationToken());
  if (!transport.has_value()) {
    ADD_FAILURE() << transport.error().description;
    return nullptr;
  }
  return std::move(transport).value();
}

// Every message up to the end of the stream.
std::vector<std::string> receive_all(jsonrpc::Transport& transport) {
  std::vector<std::string> texts;
  for (;;) {
    auto event = transport.receive(CancellationToken());
    if (!event.has_value() || !event->has_value()) return texts;
    texts.push_back(std::get<std::string>(**event));
  }
}

Result<void> send(jsonrpc::Transport& transport, std::string text) {
  jsonrpc::OutgoingMessage message;
  message.text = std::move(text);
  return transport.send(message, CancellationToken());
}

// Names are collected in the order they appeared on the wire.
std::vector<std::string> header_names(const WsPeer::Request& request) {
  std::vector<std::string> names;
  for (const auto& field : request)
    names.emplace_back(field.name_string());
  return names;
}

TEST(WebSocketUrl, HandshakeTargetsFollowTheUrl) {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string host_header;
    std::string target;
  };
  // The host is lowercased, and default ports are 443 for wss and 80 for ws. The query stays in
  // the target, user info is dropped, and IPv6 brackets are removed from host but kept in the Host
  // header. The port appears in host_header only when the URL gives one.
  const std::vector<Case> cases = {
      {"wss://Example.com:8443/ws", true, "example.com", 8443, "example.com:8443", "/ws"},
      {"ws://example.com/ws", false, "example.com", 80, "example.com", "/ws"},
      {"wss://example.com/ws?a=1", true, "example.com", 443, "example.com", "/ws?a=1"},
      {"ws://user:secret@10.0.0.2:7878/ws", false, "10.0.0.2", 7878, "10.0.0.2:7878", "/ws"},
      {"ws://[::1]:9000/ws", false, "::1", 9000, "[::1]:9000", "/ws"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.url);
    auto endpoint = parse_websocket_url(test.url);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    EXPECT_EQ(endpoint->secure, test.secure);
    EXPECT_EQ(endpoint->host, test.host);
    EXPECT_EQ(endpoint->port, test.port);
    EXPECT_EQ(endpoint->host_header, test.host_header);
    EXPECT_EQ(endpoint->target, test.target);
  }
}

TEST(WebSocketUrl, WhatIsNoWebSocketUrlFailsAtTheUrl) {
  // A non-WebSocket scheme, a space in the host and plain text all fail at the Url stage with a
  // non-empty description.
  for (const std::string url : {"not a url", "https://example.com/ws", "ws://exa mple.com/ws"}) {
    SCOPED_TRACE(url);
    auto dialled = dial_websocket(url, std::nullopt, CancellationToken());
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(dialled.error().stage, DialFailure::Stage::Url);
    EXPECT_FALSE(dialled.error().description.empty());
  }
}

TEST(WebSocketHandshake, HeadersGoInTheirOrderWithTheTokenLast) {
  struct Case {
    std::optional<std::string> token;
    std::vector<std::string> names;
  };
  // The expected wire order. Authorization, when present, must come after every standard header.
  const std::vector<std::string> plain = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                          "Sec-WebSocket-Key"};
  std::vector<std::string> with_token = plain;
  with_token.emplace_back("Authorization");
  // Bytes above 0x7F, tabs and spaces are sent as they are.
  const std::string token = " t\tok\xC3\xA9n";
  for (const Case& test : {Case{std::nullopt, plain}, Case{token, with_token}}) {
    // The peer answers with one message and returns, which ends its side after the handshake.
    WsPeer peer([](WsPeer::Socket& ws) { WsPeer::send_text(ws, "{}"); });
    auto transport = dial(peer.url("/ws"), test.token);
    ASSERT_TRUE(transport);
    peer.join();
    const auto& request = peer.request();
    EXPECT_EQ(header_names(request), test.names);
    EXPECT_EQ(request.target(), "/ws");
    EXPECT_EQ(request[http::field::host], "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(request[http::field::connection], "Upgrade");
    EXPECT_EQ(request[http::field::upgrade], "websocket");
    EXPECT_EQ(request[http::field::sec_websocket_version], "13");
    // The key must be 16 random bytes in base64, which is 24 characters.
    EXPECT_EQ(request[http::field::sec_websocket_key].size(), 24u);
    if (test.token) {
      EXPECT_EQ(request[http::field::authorization], "Bearer " + *test.token);
    }
  }
}

TEST(WebSocketHandshake, AnInvalidTokenIsRefusedBeforeAnythingIsSent) {
  boost::asio::io_context io;
  // This listener is bound but never accepted on, so it can reveal whether any dial got as far as
  // connecting.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/ws";
  // Line breaks, NUL and DEL are refused at the Token stage.
  for (const std::string& token : std::vector<std::string>{"line\nfeed", "carriage\rreturn",
                                                           std::string("nul\0", 4), "del\x7F"}) {
    auto dialled = dial_websocket(url, token, CancellationToken());
    ASSERT_FALSE(dialled.has_value());
    EXPECT_EQ(dialled.error().stage, DialFailure::Stage::Token);
    EXPECT_EQ(dialled.error().description, kInvalidHeaderValue);
  }
  // A non-blocking accept returning would_block proves no connection is queued, so every refusal
  // happened before connecting.
  listener.non_blocking(true);
  boost::system::error_code error;
  boost::asio::ip::tcp::socket socket(io);
  listener.accept(socket, error);
  EXPECT_EQ(error, boost::asio::error::would_block) << "a connection was made";
}

TEST(WebSocketHandshake, ARefusedHandshakeFailsTheDialWithTheStatus) {
  // The peer answers the upgrade with 401. The dial fails at Connect with the status in its
  // description.
  WsPeer peer([](WsPeer::Socket&) {}, 401);
  auto dialled = dial_websocket(peer.url("/ws"), "the-token", CancellationToken());
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().stage, DialFailure::Stage::Connect);
  EXPECT_EQ(dialled.error().description, "HTTP error: 401 Unauthorized");
}

TEST(WebSocketHandshake, NobodyListeningFailsTheDial) {
  boost::asio::io_context io;
  std::uint16_t port = 0;
  {
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = taken.local_endpoint().port();
  }
  auto dialled = dial_websocket("ws://127.0.0.1:" + std::to_string(port) + "/ws", std::nullopt,
                                CancellationToken());
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().stage, DialFailure::Stage::Connect);
  EXPECT_EQ(dialled.error().description, "Connection refused");
}

TEST(WebSocketReader, OnlyReadableAgentFramesAreHandedOn) {
  // The data here is nested 128 levels deep, and the expected output shows such a frame is not
  // handed on.
  std::string deep;
  for (int level = 0; level < 128; ++level)
    deep += "[";
  deep += "1";
  for (int level = 0; level < 128; ++level)
    deep += "]";
  WsPeer peer([&deep](WsPeer::Socket& ws) {
    // Each text frame is followed by a binary frame, and none of the binary frames appear in the
    // output. Only the listed data values reach the transport, re-serialized compactly with key
    // order kept. An array of channel and data is also accepted.
    for (const std::string& text : std::vector<std::string>{
             R"({"data":{"id":1},"channel":"agent"})",
             R"({"channel":"agent","extra":[1,{"x":2}],"data":{"id":2}})",
             R"(["agent",{"id":3}])",
             R"({"channel":"fs","data":{"path":"/etc"}})",
             R"({"channel":"other","data":{"id":"unknown"}})",
             R"({"channel":"agent"})",
             R"({"channel":"agent","channel":"agent","data":{"id":"twice"}})",
             R"({"channel":"agent","data":)" + deep + "}",
             "",
             R"({"channel":"agent","data":1}{"channel":"agent","data":2})",
             R"({"channel":{"agent":null},"data":{"id":4}})",
             "\n {\"channel\" : \"agent\",\n \"data\" : { \"b\" : 1 , \"a\" : [ 1 , 2 ] } }\t",
             R"({"channel":"agent","data":"{\"quoted\":\"x\"}"})",
             R"({"channel":"agent","data":null})",
         }) {
      WsPeer::send_text(ws, text);
      WsPeer::send_binary(ws, R"({"channel":"agent","data":{"id":"binary"}})");
    }
    // A normal close ends the stream, which lets receive_all return.
    ws.close(boost::beast::websocket::close_code::normal);
  });
  auto transport = dial(peer.url("/ws"));
  ASSERT_TRUE(transport);
  EXPECT_EQ(receive_all(*transport),
            (std::vector<std::string>{R"({"id":1})", R"({"id":2})", R"({"id":3})", R"({"id":4})",
                                      R"({"b":1,"a":[1,2]})", R"("{\"quoted\":\"x\"}")", "null"}));
}

TEST(WebSocketReader, ACloseMessageEndsTheReader) {
  WsPeer peer([](WsPeer::Socket& ws) {
    WsPeer::send_text(ws, R"({"channel":"agent","data":{"id":1}})");
    // A going-away close also ends the reader, after the message sent before it has been handed
    // on.
    ws.close(boost::beast::websocket::close_code::going_away);
  });
  auto transport = dial(peer.url("/ws"));
  ASSERT_TRUE(transport);
  EXPECT_EQ(receive_all(*transport), std::vector<std::string>{R"({"id":1})"});
}

TEST(WebSocketReader, AnOversizedFrameOrMessageEndsTheReader) {
  struct Case {
    std::string name;
    std::size_t frame_bytes;
    std::size_t frames;
  };
  // In the message case, every frame is within the frame limit, and one frame more than the
  // message cap holds makes only the total too large.
  const std::vector<Case> cases = {
      {"frame", kMaxFrameBytes + 1, 1},
      {"message", kMaxFrameBytes, kMaxMessageBytes / kMaxFrameBytes + 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    WsPeer peer([&test](WsPeer::Socket& ws) {
      WsPeer::send_text(ws, R"({"channel":"agent","data":{"id":"before"}})");
      const std::string piece(test.frame_bytes, ' ');
      ws.text(true);
      ws.auto_fragment(false);
      boost::system::error_code error;
      for (std::size_t frame = 0; frame < test.frames && !error; ++frame) {
        ws.write_some(frame + 1 == test.frames, boost::asio::buffer(piece), error);
      }
      // "after" is sent only if the oversized writes succeeded. Its absence in the output shows
      // the reader stopped rather than merely dropping one message.
      if (!error) WsPeer::send_text(ws, R"({"channel":"agent","data":{"id":"after"}})");
    });
    auto transport = dial(peer.url("/ws"));
    ASSERT_TRUE(transport);
    EXPECT_EQ(receive_all(*transport), std::vector<std::string>{R"({"id":"before"})"});
  }
}

TEST(WebSocketReader, PingsAreAnsweredWithPongs) {
  std::atomic<bool> ponged{false};
  WsPeer peer([&ponged](WsPeer::Socket& ws) {
    // The callback sees control frames during reads, which is how the peer learns the client
    // ponged.
    ws.control_callback([&ponged](boost::beast::websocket::frame_type kind, auto) {
      if (kind == boost::beast::websocket::frame_type::pong) ponged = true;
    });
    ws.ping("are you there");
    WsPeer::send_text(ws, R"({"channel":"agent","data":{"pinged":true}})");
    // The pong went out before the client saw the message above, so it
    // arrives before anything the client sends after it.
    while (!ponged.load() && WsPeer::next_text(ws)) {
    }
  });
  auto transport = dial(peer.url("/ws"));
  ASSERT_TRUE(transport);
  // The ping arrives first, and the client answers it while reading toward this message.
  auto pinged = transport->receive(CancellationToken());
  ASSERT_TRUE(pinged.has_value() && pinged->has_value());
  EXPECT_EQ(std::get<std::string>(**pinged), R"({"pinged":true})");
  // This send gives the peer a text to read, so its loop can end once the pong has been seen.
  ASSERT_TRUE(send(*transport, R"({"jsonrpc":"2.0","method":"after"})").has_value());
  peer.join();
  EXPECT_TRUE(ponged.load());
}

TEST(WebSocketWriter, MessagesGoOutAsCompactAgentFramesAndJunkIsDropped) {
  std::vector<std::string> received;
  WsPeer peer([&received](WsPeer::Socket& ws) {
    while (auto text = WsPeer::next_text(ws)) {
      received.push_back(*text);
      if (received.size() == 3) return;
    }
  });
  auto transport = dial(peer.url("/ws"));
  ASSERT_TRUE(transport);
  // Pretty-printed JSON is compacted, and trailing CRLF whitespace is ignored. Text that is not
  // JSON, or holds two concatenated values, is dropped. The peer stops after three messages, so
  // any dropped text that slipped through would shift the list.
  for (const std::string text : {"{\n  \"id\": 1,\n  \"method\": \"x\"\n}\n", "not json",
                                 R"({"id":2}{"id":3})", "[2]\r\n", R"("text")"}) {
    ASSERT_TRUE(send(*transport, text).has_value());
  }
  peer.join();
  EXPECT_EQ(received,
            (std::vector<std::string>{R"({"channel":"agent","data":{"id":1,"method":"x"}})",
                                      R"({"channel":"agent","data":[2]})",
                                      R"({"channel":"agent","data":"text"})"}));
}

TEST(WebSocketWriter, ClosingSendsWhatIsStillQueued) {
  // All 200 sends are queued before close(), so close must flush the queue rather than discard it.
  constexpr int kMessages = 200;
  int received = 0;
  WsPeer peer([&received](WsPeer::Socket& ws) {
    while (WsPeer::next_text(ws)) {
      if (++received == kMessages) return;
    }
  });
  auto transport = dial(peer.url("/ws"));
  ASSERT_TRUE(transport);
  for (int message = 0; message < kMessages; ++message) {
    ASSERT_TRUE(send(*transport, R"({"id":)" + std::to_string(message) + "}").has_value());
  }
  transport->close();
  peer.join();
  EXPECT_EQ(received, kMessages);
  // After close, send fails.
  EXPECT_FALSE(send(*transport, R"({"id":"late"})").has_value());
}

TEST(WebSocketTransport, ASilentPeerDoesNotHoldUpTheEnd) {
  std::atomic<bool> release{false};
  // The peer answers nothing until released, so close() and the pending receive must finish on the
  // client's side alone.
  WsPeer peer([&release](WsPeer::Socket& ws) {
    // Neither reads nor writes until the client has gone.
    while (!release.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WsPeer::next_text(ws);
  });
  auto transport = dial(peer.url("/ws"));
  ASSERT_TRUE(transport);
  ASSERT_TRUE(send(*transport, R"({"id":1})").has_value());
  std::thread receiver(
      [&transport] { EXPECT_TRUE(transport->receive(CancellationToken()).has_value()); });
  transport->close();
  receiver.join();
  // The transport is destroyed before the peer is released, so its teardown cannot be waiting on
  // the peer.
  transport.reset();
  release = true;
}

TEST(WebSocketTransport, ACancelledDialFails) {
  CancellationToken cancel;
  // The token is cancelled before dialing, so the dial fails at the Connect stage with the
  // cancellation description.
  cancel.cancel();
  WsPeer peer([](WsPeer::Socket&) {});
  auto dialled = dial_websocket(peer.url("/ws"), std::nullopt, cancel);
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().stage, DialFailure::Stage::Connect);
  EXPECT_EQ(dialled.error().description, kDialCancelled);
}

}  // namespace
}  // namespace velmoran::serve
