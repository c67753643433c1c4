#include "velmoran/serve/ws_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "velmoran/base/channel.h"
#include "velmoran/serve/frame.h"
#include "velmoran/tools/web_url.h"

namespace velmoran::serve {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// How much of a message one read takes at most.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The socket's side of the transport. Every member runs on the io thread.
class Link {
 public:
  // Virtual so that the transport's unique_ptr<Link> destroys the SocketLink it actually holds.
  virtual ~Link() = default;
  // Starts the reader, which posts messages to `incoming` until it ends.
  virtual void start_reading(Sender<std::string> incoming) = 0;
  // Sends one text message; `done` learns whether it went out.
  virtual void write(std::shared_ptr<const std::string> frame, std::function<void(bool)> done) = 0;
  // Closes the socket: pending operations end with an error.
  virtual void shut() = 0;
  // Resolves, connects, sets up TLS and shakes hands; `done` gets the failure
  // text, or nothing.
  virtual void open(const WebSocketEndpoint& endpoint, std::optional<std::string> authorization,
                    std::function<void(std::optional<std::string>)> done) = 0;
};

// The handshake request in the order the server and proxies expect, and
// nothing else (no User-Agent).
void order_handshake(websocket::request_type& request, const std::string& host_header,
                     const std::optional<std::string>& authorization) {
  // Beast has already generated a Sec-WebSocket-Key and checks the server's Sec-WebSocket-Accept
  // against it, so the key is saved before every field is erased and put back in.
  const std::string key(request[http::field::sec_websocket_key]);
  // Erasing every field, rather than overwriting some, drops anything else Beast added (such as
  // its User-Agent), so only the fields below go out, in this order.
  while (request.begin() != request.end())
    request.erase(request.begin());
  request.insert(http::field::host, host_header);
  request.insert(http::field::connection, "Upgrade");
  request.insert(http::field::upgrade, "websocket");
  request.insert(http::field::sec_websocket_version, "13");
  request.insert(http::field::sec_websocket_key, key);
  // The header is added only when a token was given; dial_websocket has already rejected control
  // characters in it.
  if (authorization) request.insert(http::field::authorization, *authorization);
}

// A declined upgrade with a parsed status line becomes, for example, "HTTP error: 401
// Unauthorized". Any other error, or a decline where no status was read (result_int of 0), gives
// the error code's own message.
std::string handshake_failure(const beast::error_code& error,
                              const websocket::response_type& response) {
  if (error == websocket::error::upgrade_declined && response.result_int() != 0) {
    const auto reason = response.reason();
    return "HTTP error: " + std::to_string(response.result_int()) + " " +
           std::string(reason.data(), reason.size());
  }
  return error.message();
}

// One Link for both plain and TLS streams, with the TLS-only steps chosen at compile time. Every
// async handler captures `this`, so the link must outlive its pending operations; the transport
// keeps it until the io thread has been joined.
template <class Socket>
class SocketLink final : public Link {
 public:
  // The extra arguments go to the stream's constructor. A plain stream gets none; a TLS stream
  // gets the ssl::context by reference, so that context must outlive the link.
  template <class... Args>
  explicit SocketLink(net::io_context& io, Args&... args) : resolver_(io), ws_(io, args...) {}

  // Runs resolve, connect, secure_then_handshake, handshake and finish in that order, each step
  // failing straight to finish with its error text. endpoint_ and done_ are stored because the
  // later steps run after this returns.
  void open(const WebSocketEndpoint& endpoint, std::optional<std::string> authorization,
            std::function<void(std::optional<std::string>)> done) override {
    endpoint_ = endpoint;
    done_ = std::move(done);
    ws_.set_option(websocket::stream_base::decorator(
        [host = endpoint.host_header, authorization = std::move(authorization)](
            websocket::request_type& request) { order_handshake(request, host, authorization); }));
    // Starts at the full message limit; read_next narrows it before every read.
    ws_.read_message_max(kMaxMessageBytes);
    resolver_.async_resolve(endpoint.host, std::to_string(endpoint.port),
                            [this](beast::error_code error, tcp::resolver::results_type results) {
                              if (error) return finish(error.message());
                              connect(results);
                            });
  }

  // Must run on the io thread after open succeeded. incoming_ is set before the first read so that
  // on_read can deliver.
  void start_reading(Sender<std::string> incoming) override {
    incoming_.emplace(std::move(incoming));
    read_next();
  }

  // Each call sends the whole string as one text message. `frame` is captured by the handler so
  // the buffer stays alive until the write completes.
  void write(std::shared_ptr<const std::string> frame, std::function<void(bool)> done) override {
    ws_.text(true);
    ws_.async_write(
        net::buffer(*frame),
        [frame, done = std::move(done)](beast::error_code error, std::size_t) { done(!error); });
  }

  // Cancelling the resolver and closing the TCP socket makes any pending resolve, connect, read or
  // write finish with an error. That ends a dial through finish or the reader through end_reading.
  // Close errors are ignored.
  void shut() override {
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(
        results, [this](beast::error_code error, const tcp::endpoint&) {
          if (error) return finish(error.message());
          secure_then_handshake();
        });
  }

  void secure_then_handshake() {
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      auto& tls = ws_.next_layer();
      // Sets the SNI server name. A failure is reported with the code from OpenSSL's error queue.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str())) {
        return finish(
            beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category())
                .message());
      }
      // Peer verification plus the host name check means a certificate issued for another name
      // fails the TLS handshake.
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
      tls.async_handshake(ssl::stream_base::client, [this](beast::error_code error) {
        if (error) return finish(error.message());
        handshake();
      });
    } else {
      handshake();
    }
  }

  void handshake() {
    // Sends the Host header form (host with the port only when the URL had one) and the URL's
    // target. response_ keeps the server's answer so that handshake_failure can read its status.
    ws_.async_handshake(response_, endpoint_.host_header, endpoint_.target,
                        [this](beast::error_code error) {
                          if (error) return finish(handshake_failure(error, response_));
                          finish(std::nullopt);
                        });
  }

  void finish(std::optional<std::string> failure) {
    // done_ is moved out before the call, so it cannot run twice and its captures are released;
    // the callback may stop the io_context.
    auto done = std::move(done_);
    done(std::move(failure));
  }

  void read_next() {
    // The message limit is checked at each frame's header; lowering it to
    // what the message has so far plus one frame keeps every frame within
    // the frame limit too.
    ws_.read_message_max(std::min(kMaxMessageBytes, message_bytes_ + kMaxFrameBytes));
    // A read takes at most kReadChunkBytes (64 KiB) and appends to buffer_, so a larger message
    // arrives over several reads. For example, after 100 bytes of a message the limit becomes 100
    // + kMaxFrameBytes unless kMaxMessageBytes is lower.
    ws_.async_read_some(
        buffer_, kReadChunkBytes,
        [this](beast::error_code error, std::size_t bytes) { on_read(error, bytes); });
  }

  // Any error ends reading, including an exceeded limit or the socket closed by shut. Partial
  // reads accumulate in buffer_ and message_bytes_ until the message is done. A text message is
  // then delivered, while a binary one is discarded. In both cases the buffer and the count are
  // reset for the next message.
  void on_read(beast::error_code error, std::size_t bytes) {
    if (error) return end_reading();
    message_bytes_ += bytes;
    if (!ws_.is_message_done()) return read_next();
    if (ws_.got_text() && !deliver(beast::buffers_to_string(buffer_.data()))) {
      return end_reading();
    }
    buffer_.consume(buffer_.size());
    message_bytes_ = 0;
    read_next();
  }

  // False once nobody takes the messages any more.
  bool deliver(const std::string& text) {
    auto frame = read_frame(text);
    // Text that read_frame rejects, or a frame on another channel, is skipped and reading goes on.
    // Only a failed send stops the reader.
    if (!frame || frame->channel != FrameChannel::Agent) return true;
    return static_cast<bool>(incoming_->send(message_text(frame->data)));
  }

  // The transport sees the end of the stream after what is queued.
  void end_reading() { incoming_.reset(); }

  tcp::resolver resolver_;
  Socket ws_;
  WebSocketEndpoint endpoint_;
  std::function<void(std::optional<std::string>)> done_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  // Bytes of the current message read so far; it is reset to 0 at each message's end.
  std::size_t message_bytes_ = 0;
  // Optional so that end_reading can drop the sender.
  std::optional<Sender<std::string>> incoming_;
};

// The socket, its io thread, the writer thread and the message queues.
class WebSocketTransport final : public jsonrpc::Transport {
 public:
  // Without the work guard, io_.run would return as soon as nothing was pending. The io thread
  // started in start keeps running until the destructor resets the guard.
  WebSocketTransport() : work_(net::make_work_guard(io_)) {}

  // Order matters here. The channels are closed and shut is posted, so the reader and any pending
  // write fail, and a writer waiting on a write's future gets false and returns. The writer is
  // joined, and only then is the guard released so that io_.run can return and the io thread can
  // be joined. Only after that are the link and the context destroyed as members.
  ~WebSocketTransport() override {
    if (channels_) channels_->close();
    net::post(io_, [link = link_.get()] { link->shut(); });
    if (writer_.joinable()) writer_.join();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Dials on the caller's thread. Errors: the failure's text.
  std::optional<std::string> open(const WebSocketEndpoint& endpoint,
                                  std::optional<std::string> authorization,
                                  const CancellationToken& cancel) {
    // A cancel that comes before anything is built reports the same text as a cancel during the
    // dial.
    if (cancel.is_cancelled()) return std::string(kDialCancelled);
    if (endpoint.secure) {
      // The context is owned by the transport and made before the link, because the TLS stream
      // keeps a reference to it.
      tls_.emplace(ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      link_ = std::make_unique<SocketLink<TlsSocket>>(io_, *tls_);
    } else {
      link_ = std::make_unique<SocketLink<PlainSocket>>(io_);
    }
    std::optional<std::string> failure;
    bool finished = false;
    // The callback runs inside io_.run below, on this same thread, so the locals it writes by
    // reference are still alive. io_.stop is needed because the work guard would otherwise keep
    // run going.
    link_->open(endpoint, std::move(authorization), [&](std::optional<std::string> outcome) {
      failure = std::move(outcome);
      finished = true;
      io_.stop();
    });
    {
      // A cancel from another thread posts shut onto the io_context, so the pending step fails and
      // done is still called. `wake` holds the registration only while run is going.
      auto wake = cancel.on_cancel([this] { net::post(io_, [this] { link_->shut(); }); });
      io_.run();
    }
    // A stopped io_context returns at once from run, so it must be restarted before start's io
    // thread runs it.
    io_.restart();
    // Cancellation wins over the outcome: a dial that finished just as the cancel fired still
    // reports kDialCancelled.
    if (!finished || cancel.is_cancelled()) return std::string(kDialCancelled);
    return failure;
  }

  // Starts the reader and the writer once the socket is open.
  void start() {
    // Both channels are unbounded, so neither the reader nor send waits for room.
    auto [incoming_sender, incoming_receiver] = make_unbounded_channel<std::string>();
    auto [outgoing_sender, outgoing_receiver] = make_unbounded_channel<std::string>();
    channels_.emplace(std::move(incoming_receiver), std::move(outgoing_sender));
    // Posted because every Link member must run on the io thread; it runs once the io thread below
    // starts.
    net::post(io_, [link = link_.get(), sender = std::move(incoming_sender)]() mutable {
      link->start_reading(std::move(sender));
    });
    io_thread_ = std::thread([this] { io_.run(); });
    writer_ = std::thread(
        [this, queue = std::move(outgoing_receiver)]() mutable { write_all(std::move(queue)); });
  }

  // receive, send and close assume start has run and set channels_.
  Result<std::optional<jsonrpc::IncomingEvent>> receive(const CancellationToken& token) override {
    return channels_->receive(token);
  }
  Result<void> send(const jsonrpc::OutgoingMessage& message,
                    const CancellationToken& token) override {
    return channels_->send(message, token);
  }
  void close() override { channels_->close(); }

 private:
  // The writer: one frame at a time, each flushed before the next is taken.
  // Ending drops the queue, so later sends fail.
  void write_all(Receiver<std::string> queue) {
    for (;;) {
      auto text = queue.recv();
      // Any status other than Ready ends the writer.
      if (text.status() != WaitStatus::Ready) return;
      auto frame = agent_frame(*text);
      // A message that agent_frame rejects is skipped, not treated as an error.
      if (!frame) continue;
      auto sent = std::make_shared<std::promise<bool>>();
      auto outcome = sent->get_future();
      net::post(io_, [link = link_.get(), sent,
                      frame = std::make_shared<const std::string>(std::move(*frame))] {
        link->write(frame, [sent](bool ok) { sent->set_value(ok); });
      });
      // Waiting here keeps at most one write outstanding on the stream, which Beast requires. A
      // failed write ends the loop.
      if (!outcome.get()) return;
    }
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  // Declared before link_, so it is destroyed after the TLS stream that refers to it.
  std::optional<ssl::context> tls_;
  std::unique_ptr<Link> link_;
  std::optional<jsonrpc::ChannelTransport> channels_;
  std::thread io_thread_;
  std::thread writer_;
};

// For IPv6 hosts, strips the first and last characters (the URL's brackets) for the resolver; for
// example, "[::1]" becomes "::1".
std::string host_for_dialing(const tools::UrlHost& host) {
  if (host.kind == tools::UrlHost::Kind::Ipv6) {
    const std::string text = host.to_string();
    return text.substr(1, text.size() - 2);
  }
  return host.to_string();
}

}  // namespace

// Rejects control characters other than tab, and DEL. For example, "a\r\nX: y" fails and "a\tb"
// passes. Bytes from 0x80 up and an empty value pass.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char byte) {
    const auto code = static_cast<unsigned char>(byte);
    return (code < 0x20 && code != '\t') || code == 0x7F;
  });
}

Result<WebSocketEndpoint, std::string> parse_websocket_url(std::string_view url) {
  auto parsed = tools::parse_web_url(url);
  if (!parsed.has_value()) return std::string(tools::url_error_text(parsed.error()));
  const tools::WebUrl& web = parsed.value();
  if (web.scheme != "ws" && web.scheme != "wss") {
    return "URL scheme not supported: " + web.scheme;
  }
  if (!web.host || web.host->kind == tools::UrlHost::Kind::Empty) {
    return std::string("no host name in the URL");
  }
  WebSocketEndpoint endpoint;
  endpoint.secure = web.scheme == "wss";
  endpoint.host = host_for_dialing(*web.host);
  // The port comes from the URL, then from the parser's default for the scheme, and otherwise 443
  // for wss or 80 for ws.
  endpoint.port = web.port_or_default().value_or(endpoint.secure ? 443 : 80);
  endpoint.host_header = web.host->to_string();
  // The Host header carries a port only when the URL spelled one out.
  if (web.port) endpoint.host_header += ":" + std::to_string(*web.port);
  // An empty path becomes "/", since a request target cannot be empty.
  endpoint.target = web.path.empty() ? "/" : web.path;
  if (web.query) endpoint.target += "?" + *web.query;
  return endpoint;
}

Result<std::unique_ptr<jsonrpc::Transport>, DialFailure> dial_websocket(
    std::string_view url, const std::optional<std::string>& auth_token,
    const CancellationToken& cancel) {
  auto endpoint = parse_websocket_url(url);
  // The stage tells the caller which step failed: Url, Token or Connect.
  if (!endpoint.has_value()) return DialFailure{DialFailure::Stage::Url, endpoint.error()};
  std::optional<std::string> authorization;
  if (auth_token) {
    if (!is_valid_header_value(*auth_token)) {
      return DialFailure{DialFailure::Stage::Token, std::string(kInvalidHeaderValue)};
    }
    authorization = "Bearer " + *auth_token;
  }
  auto transport = std::make_unique<WebSocketTransport>();
  if (auto failure = transport->open(endpoint.value(), std::move(authorization), cancel)) {
    return DialFailure{DialFailure::Stage::Connect, std::move(*failure)};
  }
  // start is reached only after a successful open, so the reader and writer never touch an
  // unopened socket.
  transport->start();
  return std::unique_ptr<jsonrpc::Transport>(std::move(transport));
}

}  // namespace velmoran::serve
