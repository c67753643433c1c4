// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// Each test starts its own server on a random port, queues the responses it
// wants (status, headers, body pieces with pauses, a cut connection, a server
// that never answers) and afterwards reads back what the client sent. Nothing
// leaves the loopback interface.
//
//   testing::LoopbackServer server;
//   server.push(testing::ScriptedResponse::text(429, "slow down", {{"Retry-After", "7"}}));
//   auto response = post_json(client, server.url("/v1/chat"), headers, body, token);
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
//
// Requests are answered in arrival order with the queued responses, one each;
// a request that finds the queue empty gets 500 with the body kNoScriptedResponse.
// Connections are kept alive between requests unless the response says
// otherwise, so a client's connection reuse can be observed.
//
// Threading: every member may be called from any thread while the server runs;
// the server serves each connection on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmoran::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kNoScriptedResponse = "no scripted response left";

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;   // the request line's target, such as "/v1/chat?x=1"
  HeaderPairs headers;  // in arrival order, names as sent, values without surrounding blanks
  std::string body;     // read by Content-Length

  // The first value of a header, its name compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// Bytes of a response body, written after an optional pause.
struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

enum class BodyFraming : std::uint8_t {
  ContentLength,  // Content-Length of all pieces together; the connection stays open
  Chunked,        // Transfer-Encoding: chunked, one chunk per piece
  UntilClose,     // no length; the server closes the connection after the last piece
};

struct ScriptedResponse {
  std::uint16_t status = 200;
  HeaderPairs headers;  // written in this order, after the framing header
  std::vector<BodyPiece> body;
  BodyFraming framing = BodyFraming::ContentLength;
  // Closes the connection after the pieces although the framing promised more:
  // Content-Length counts one byte more than is sent; a chunked body lacks its
  // last chunk.
  bool cut = false;
  // After the status, headers and pieces, sends nothing more and holds the
  // connection open, the body unfinished (as for `cut`), until the client
  // closes it or the server stops: a stream that has gone quiet.
  bool stall = false;
  // Sends nothing at all, not even a status: a server that never answers.
  bool silent = false;
  // Runs on the connection's thread once the request has been read, before
  // anything of the answer is sent: a test's hook for changing the world at
  // the moment the client waits for this answer.
  std::function<void()> before_answer;

  // A complete response with one body piece (none when `body` is empty).
  static ScriptedResponse text(std::uint16_t status, std::string body, HeaderPairs headers = {});
  // A 200 text/event-stream response, chunked, with `stream` cut into pieces
  // of `piece_size` bytes (the last may be shorter).
  static ScriptedResponse event_stream(std::string_view stream, std::size_t piece_size);
  // A response whose body is given as raw bytes, pieces of it as they are.
  static ScriptedResponse with_pieces(std::uint16_t status, HeaderPairs headers,
                                      std::vector<BodyPiece> pieces, BodyFraming framing);
};

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 on a port the system picks. Throws std::system_error
  // when the socket cannot be set up.
  LoopbackServer();
  // Stops serving: closes the listener and every connection and joins every
  // thread; pauses and stalls end at once.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Queues the answer to the next unanswered request.
  void push(ScriptedResponse response);

  // Every request received so far, in arrival order (a request counts once
  // its body has been read, before it is answered).
  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false after `timeout`.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Connections accepted so far.
  std::size_t connections_accepted() const;
  // Connections the client has closed (the server read the end of the stream
  // or a reset) so far.
  std::size_t connections_closed_by_client() const;
  // Waits until the client has closed at least `count` connections; false
  // after `timeout`.
  [[nodiscard]] bool wait_for_client_closes(std::size_t count,
                                            std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<ScriptedResponse> next_response();
  // Waits for `fd` to be readable (or closed) or the server to stop; false on stop
  // or after `timeout` (negative: no time limit).
  bool wait_readable(int fd, int timeout_ms) const;
  bool pause(std::chrono::milliseconds duration) const;
  void note_client_close();

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once the server stops
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedResponse> queue_;
  std::vector<ReceivedRequest> requests_;
  std::size_t accepted_ = 0;
  std::size_t client_closes_ = 0;

  std::vector<std::jthread> connection_threads_;  // guarded by mutex_
  std::jthread accept_thread_;
};

// A port on 127.0.0.1 where nothing listens: bound by a socket that is closed
// again, so a connection attempt is refused.
std::uint16_t closed_port();

// True when something accepts a TCP connection on 127.0.0.1 at `port` now.
bool accepts_connections(std::uint16_t port);

}  // namespace velmoran::testing
