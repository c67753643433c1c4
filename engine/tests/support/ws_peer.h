// A scripted WebSocket server on 127.0.0.1 for tests of WebSocket clients:
// it accepts one connection, keeps the handshake request as it came (header
// order included), answers it (101, or a refusal status) and then runs the
// test's script on the open socket, on a thread of its own.
//
//   testing::WsPeer peer([](testing::WsPeer::Socket& ws) {
//     testing::WsPeer::send_text(ws, R"({"channel":"agent","data":{"id":1}})");
//   });
//   dial(peer.url("/ws"));
//   peer.join();
//   EXPECT_EQ(peer.request()[http::field::host], "127.0.0.1:" + ...);
//
// Threading: the script runs on the peer's thread; `request` and
// `connections` may be read once `join` has returned.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmoran::testing {

class WsPeer {
 public:
  using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Script = std::function<void(Socket&)>;

  // Accepts one connection and runs `script` on it; with `refuse_status`,
  // answers the handshake with that status instead and runs nothing.
  explicit WsPeer(Script script, std::optional<unsigned> refuse_status = std::nullopt)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread(
        [this, script = std::move(script), refuse_status] { serve(script, refuse_status); });
  }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;
  ~WsPeer() { join(); }

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Waits for the script to end; a peer nobody dialled is woken by a
  // connection of its own, which it drops.
  void join() {
    if (!thread_.joinable()) return;
    if (!accepted_.load()) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      boost::system::error_code ignored;
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
      // Closed at once, so the peer's read of a request ends.
      wake.close(ignored);
    }
    thread_.join();
  }

  // The handshake request as received; read it after `join`.
  const Request& request() const { return request_; }

  static void send_text(Socket& ws, std::string_view text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text.data(), text.size()));
  }
  static void send_binary(Socket& ws, std::string_view bytes) {
    ws.binary(true);
    ws.write(boost::asio::buffer(bytes.data(), bytes.size()));
    ws.text(true);
  }
  // The next text message from the client; nothing when the socket ends.
  static std::optional<std::string> next_text(Socket& ws) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    ws.read(buffer, error);
    if (error) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

 private:
  void serve(const Script& script, std::optional<unsigned> refuse_status) {
    namespace http = boost::beast::http;
    boost::system::error_code error;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) return;
    accepted_ = true;
    Socket ws(std::move(socket));
    boost::beast::flat_buffer buffer;
    http::read(ws.next_layer(), buffer, request_, error);
    if (error) return;
    if (refuse_status) {
      http::response<http::string_body> refusal{static_cast<http::status>(*refuse_status), 11};
      refusal.body() = R"({"error":"unauthorized"})";
      refusal.prepare_payload();
      http::write(ws.next_layer(), refusal, error);
      return;
    }
    ws.read_message_max(std::size_t{1} << 27);
    ws.accept(request_, error);
    if (error) return;
    script(ws);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Request request_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace velmoran::testing
