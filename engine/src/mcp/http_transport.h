// The streamable HTTP transport of the MCP client.
//
// Every message sent is one HTTP POST to the server's endpoint, made on a
// thread of its own (an "exchange") so that a slow answer never holds up the
// next message. The POST carries "Accept: application/json,
// text/event-stream", the session id once the server has given one
// ("Mcp-Session-Id"), the negotiated protocol revision once known
// ("Mcp-Protocol-Version") and the configured extra headers. The answer is
//   202/204            nothing (a notification or response was accepted);
//   application/json   one message or an array of messages;
//   text/event-stream  a stream of events whose "message" events each carry
//                      one message; notifications and requests of the server
//                      may come before the answer.
// A request whose exchange fails (a status that is not 2xx, a broken stream, a
// stream that ends before the answer) fails alone, as a `DeliveryFailure`.
// The session has ended, and the transport ends its incoming stream, when the
// server answers 404 to a request carrying the session id or can no longer be
// reached at all. `close()` releases the session with an HTTP DELETE.
//
// The client opens no standalone GET stream: it installs nothing that would
// use the server's own notifications, and requests of the server come on the
// POST stream of the request they belong to.
//
// Error texts name statuses and libcurl's descriptions; they never hold a
// header value.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "velmoran/base/channel.h"
#include "velmoran/jsonrpc/transport.h"
#include "velmoran/llm/http_client.h"

namespace velmoran::mcp {

// Header names the transport sets itself; a configured header of one of these
// names (in any letter case) is refused.
inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "Mcp-Protocol-Version";

struct HttpTransportOptions {
  // Longest wait for a connection, handshakes included.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait for the DELETE that releases the session.
  std::chrono::milliseconds release_timeout{std::chrono::seconds(2)};
};

// Threading: as `jsonrpc::Transport`; `set_protocol_version` and
// `session_id` from any thread.
class StreamableHttpTransport final : public jsonrpc::Transport {
 public:
  // Fails with `Internal` when the HTTP client cannot be built, or with the
  // text kHeaderSetByTransport (`InvalidArgument`) for a colliding header.
  static Result<std::unique_ptr<StreamableHttpTransport>> create(std::string url,
                                                                 llm::HeaderList extra_headers,
                                                                 HttpTransportOptions options = {});
  StreamableHttpTransport(const StreamableHttpTransport&) = delete;
  StreamableHttpTransport& operator=(const StreamableHttpTransport&) = delete;
  ~StreamableHttpTransport() override;

  Result<std::optional<jsonrpc::IncomingEvent>> receive(const CancellationToken& token) override;
  // Starts the exchange and returns; its outcome arrives through `receive`.
  // Errors: `Io` kSessionClosed once the transport or the session has ended.
  Result<void> send(const jsonrpc::OutgoingMessage& message,
                    const CancellationToken& token) override;
  // Ends the exchange of that request, if it still runs.
  void abandon(const jsonrpc::RequestId& request_id) override;
  // Ends every exchange, releases the session (DELETE, when the server gave a
  // session id and is still there) and ends the incoming stream. Blocks up to
  // the release time-out.
  void close() override;
  // True once the session has ended or the transport was closed, which an
  // exchange records before it reports the failure that ended the session.
  bool has_ended() const override;

  // The revision to name in later requests.
  void set_protocol_version(std::string version);
  std::optional<std::string> session_id() const;

 private:
  struct Exchange {
    std::optional<jsonrpc::RequestId> request_id;
    CancellationToken token;
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  StreamableHttpTransport(std::string url, llm::HeaderList extra_headers,
                          std::shared_ptr<llm::HttpClient> client, HttpTransportOptions options);
  StreamableHttpTransport(
      std::string url, llm::HeaderList extra_headers, std::shared_ptr<llm::HttpClient> client,
      HttpTransportOptions options,
      std::pair<Sender<jsonrpc::IncomingEvent>, Receiver<jsonrpc::IncomingEvent>> incoming);

  void run_exchange(const jsonrpc::OutgoingMessage& message, const CancellationToken& token);
  llm::HeaderList request_headers() const;
  // Fails the exchange's request (if it is one) with `description`.
  void fail(const jsonrpc::OutgoingMessage& message, std::string description);
  // Fails the exchange's request with `description` as the session's last
  // word: the session counts as gone before the failure is reported, so a
  // caller that sees the failure already sees the session ended.
  void end_session_with(const jsonrpc::OutgoingMessage& message, std::string description);
  void deliver(std::string text);
  void release_session();

  const std::string url_;
  const llm::HeaderList extra_headers_;
  const std::shared_ptr<llm::HttpClient> client_;
  const HttpTransportOptions options_;

  // Filled by the exchanges, drained by `receive`; closed when the session
  // ends or the transport closes.
  Sender<jsonrpc::IncomingEvent> incoming_sender_;
  Receiver<jsonrpc::IncomingEvent> incoming_;

  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::list<Exchange> exchanges_;
  bool closed_ = false;
  bool session_gone_ = false;
};

inline constexpr std::string_view kSessionClosed = "the MCP session is closed";
// The header's name as configured.
inline constexpr std::string_view kHeaderSetByTransport =
    "the header '{}' is set by the transport itself";

}  // namespace velmoran::mcp
