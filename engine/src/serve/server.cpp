/*
 * Serves the engine over HTTP and WebSocket on one listening socket, using Boost.Asio and Beast.
 * Server::start checks the options, binds the acceptor and runs one io_context on kIoThreads
 * threads. Each accepted socket gets its own strand and an HttpSession, which answers GET requests
 * under kRestPrefix through answer_rest_get and turns an authorized upgrade on kWebSocketPath into
 * a WsSession. A WsSession starts an ACP agent on its own thread through AgentThreads and bridges
 * it with a SocketTransport: frames on the agent channel are sent into a channel the agent
 * receives from, and the agent's messages are posted back to the socket's write queue. The
 * Server's destructor cancels the shared stop token, stops the io_context and joins the I/O
 * threads, and only then joins the agent threads.
 */
#include "velmoran/serve/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "velmoran/acp/agent_server.h"
#include "velmoran/acp/engine_adapter.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/jsonrpc/transport.h"
#include "velmoran/serve/frame.h"
#include "velmoran/serve/rest.h"

namespace velmoran::serve {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Threads that answer sockets; a REST read of a large history folder ties up
// one of them, not the sockets served by the others.
constexpr unsigned kIoThreads = 4;
// A request head larger than this is refused; GET requests have no body.
constexpr std::uint32_t kMaxRequestHeadBytes = 64 * 1024;
// A larger body makes the parser fail, and a failed read closes the connection without a reply.
constexpr std::uint64_t kMaxRequestBodyBytes = 64 * 1024;
// Each request read must finish within this time. A socket upgraded to WebSocket clears the limit
// and relies on the WebSocket stream's own timeouts.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// How much of a message one read takes at most.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The agent connections' threads; each marks itself done when it returns,
// and done ones are joined when the next one starts.
class AgentThreads {
 public:
  template <class Body>
  void start(Body body) {
    // Finished runs are removed before a new one starts. Destroying a jthread joins it, and done
    // is set as the body's last step, so that join waits at most for the thread's return.
    std::lock_guard lock(mutex_);
    runs_.remove_if([](const Run& run) { return run.done->load(); });
    // The flag is held by both the Run and the thread, so it stays valid whichever of them is
    // destroyed first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    runs_.push_back(Run{done, std::jthread([body = std::move(body), done]() mutable {
                          body();
                          done->store(true);
                        })});
  }
  void join_all() {
    // The list is swapped out under the lock and cleared outside it. Joining can wait for an agent
    // to finish, and this keeps that wait from holding the mutex start needs.
    std::list<Run> runs;
    {
      std::lock_guard lock(mutex_);
      runs.swap(runs_);
    }
    runs.clear();
  }

 private:
  struct Run {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Run> runs_;
};

// What every socket of one server shares.
struct Shared {
  std::shared_ptr<client::EngineClient> engine;
  std::shared_ptr<const acp::AgentEngine> agent;
  std::optional<std::string> token;
  // Cancelled by the Server's destructor; every agent thread is given it.
  CancellationToken stop;
  AgentThreads agents;
};

// Compares in time independent of where the texts first differ.
bool same_secret(std::string_view given, std::string_view expected) {
  // Only a length mismatch ends the comparison early. For equal lengths every byte pair is XORed
  // into difference, so "ab" against "ac" gives 0x01 and fails only after both bytes are read.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t byte_idx = 0; byte_idx < given.size(); ++byte_idx) {
    difference |= static_cast<unsigned char>(given[byte_idx] ^ expected[byte_idx]);
  }
  return difference == 0;
}

template <class Request>
bool is_authorized(const Shared& shared, const Request& request) {
  // With no token set, every request passes. Otherwise the Authorization header must equal "Bearer
  // " plus the token byte for byte; a missing header reads as empty and fails on length.
  if (!shared.token) return true;
  const auto header = request[http::field::authorization];
  return same_secret(std::string_view(header.data(), header.size()), "Bearer " + *shared.token);
}

http::response<http::string_body> json_response(unsigned status, std::string body, unsigned version,
                                                bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  // Only a 401 names the Bearer scheme. prepare_payload sets Content-Length from the body.
  if (status == 401) response.set(http::field::www_authenticate, "Bearer");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

std::string error_body(std::string_view text) {
  return json::to_compact(json::Json{{"error", std::string(text)}});
}

class WsSession;

// The agent server's transport over one socket: messages from "agent" frames
// come in through a channel the socket's reader fills; each message sent goes
// out as one frame through the socket's write queue.
class SocketTransport final : public jsonrpc::Transport {
 public:
  SocketTransport(Receiver<std::string> incoming, std::shared_ptr<WsSession> session)
      : incoming_(std::move(incoming)), session_(std::move(session)) {}
  // Closing from the destructor as well covers an agent that returns without calling close;
  // closed_ keeps the two calls from both acting.
  ~SocketTransport() override { close(); }

  Result<std::optional<jsonrpc::IncomingEvent>> receive(const CancellationToken& token) override {
    // A ready message becomes an event, and cancellation becomes an operation_canceled error. Any
    // other wait status returns an empty optional, the end of input that end() brings about by
    // closing the sender.
    auto received = incoming_.recv(token);
    if (received.status() == WaitStatus::Ready) {
      return std::optional<jsonrpc::IncomingEvent>(std::move(received).value());
    }
    if (received.status() == WaitStatus::Cancelled) {
      return IoError::custom(std::errc::operation_canceled, "cancelled");
    }
    return std::optional<jsonrpc::IncomingEvent>();
  }
  Result<void> send(const jsonrpc::OutgoingMessage& message, const CancellationToken&) override;
  void close() override;

 private:
  Receiver<std::string> incoming_;
  // Keeps the session alive for as long as the agent owns this transport, even after the socket
  // has ended.
  std::shared_ptr<WsSession> session_;
  std::once_flag closed_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<Shared> shared)
      : ws_(std::move(socket)), shared_(std::move(shared)) {}

  void run(http::request<http::string_body> request) {
    // Timeouts and keep-alive pings take the library's suggested server settings; HttpSession
    // cleared its own timeout before handing the socket over.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "velmoran"); }));
    // The handshake answers the request HttpSession has already read. If it fails, nothing more is
    // started, and the session is freed when its last handler lets go of it.
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (!error) self->start_agent();
    });
  }

  // From the agent's thread: queues one frame. False once the socket is gone.
  bool post_frame(std::string frame) {
    // ended_ is the only member read off the socket's executor, hence atomic; queue_, writing_ and
    // closing_ are touched only in handlers run there. A true result means only that the frame was
    // posted, not that it was written.
    if (ended_.load()) return false;
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (!self->writing_) self->write_next();
    });
    return true;
  }

  // From the agent's thread once it is done: close after the queued frames.
  void finish() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      // If a write is in flight, its completion handler reaches the close once the queue drains;
      // otherwise write_next gets there now.
      self->closing_ = true;
      if (!self->writing_) self->write_next();
    });
  }

 private:
  void start_agent() {
    // The sender stays with the session for the reader to fill, and the receiver goes to the
    // transport. The channel is unbounded, so the reader never waits on a slow agent.
    auto [sender, receiver] = make_unbounded_channel<std::string>();
    incoming_.emplace(std::move(sender));
    auto transport = std::make_unique<SocketTransport>(std::move(receiver), shared_from_this());
    // The agent thread owns the transport. When serve_acp_agent returns, destroying the transport
    // closes it, which asks the session to close after its queued frames. The agent's result is
    // discarded.
    shared_->agents.start([shared = shared_, transport = std::move(transport)]() mutable {
      static_cast<void>(acp::serve_acp_agent(shared->agent, std::move(transport), shared->stop));
    });
    // Reading starts only once the sender exists, because deliver sends into it.
    read_next();
  }

  void read_next() {
    // The message limit checked at each frame's header is lowered to what
    // the message has so far plus one frame, so one frame cannot pass the
    // frame limit either.
    ws_.read_message_max(std::min(kMaxMessageBytes, message_bytes_ + kMaxFrameBytes));
    // Each read takes at most kReadChunkBytes into buffer_, which collects a message across reads
    // until it is complete.
    ws_.async_read_some(buffer_, kReadChunkBytes,
                        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                          self->on_read(error, bytes);
                        });
  }

  void on_read(beast::error_code error, std::size_t bytes) {
    if (error) {
      end();
      return;
    }
    // message_bytes_ counts the current message so far and feeds the limit set in the next
    // read_next.
    message_bytes_ += bytes;
    if (!ws_.is_message_done()) {
      read_next();
      return;
    }
    // A complete text message goes to deliver, while a binary one is dropped. Both clear the
    // buffer and the count before the next message.
    if (ws_.got_text() && !deliver(beast::buffers_to_string(buffer_.data()))) {
      end();
      return;
    }
    buffer_.consume(buffer_.size());
    message_bytes_ = 0;
    read_next();
  }

  // False when the agent no longer reads.
  bool deliver(const std::string& text) {
    auto frame = read_frame(text);
    // Text that is not a frame, or a frame of another channel, is ignored, and the socket stays
    // open.
    if (!frame || frame->channel != FrameChannel::Agent) return true;
    // message_text re-serializes the data compactly, so the agent receives normalized JSON rather
    // than the frame's original bytes.
    return static_cast<bool>(incoming_->send(message_text(frame->data)));
  }

  void write_next() {
    if (queue_.empty()) {
      // With the queue drained and a close requested, a normal close frame is sent, and the socket
      // ends whatever the close's result.
      if (closing_ && !ended_.load()) {
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->end(); });
      }
      return;
    }
    // writing_ keeps a single write in flight. The frame is popped only in the completion handler,
    // so the buffer given to async_write stays alive until the write is over.
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->writing_ = false;
                      self->queue_.pop_front();
                      if (error) {
                        self->end();
                        return;
                      }
                      self->write_next();
                    });
  }

  // The socket is over: the agent sees the end of its input, and what it
  // still sends is dropped.
  void end() {
    // exchange lets only the first call act, whether it comes from a read error, a write error or
    // the close.
    if (ended_.exchange(true)) return;
    queue_.clear();
    // Closing the sender lets the agent's receive see the end of input. The queue is cleared so no
    // later frame is written.
    if (incoming_) incoming_->close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  // Bytes of the message being read; reset after each complete message.
  std::size_t message_bytes_ = 0;
  // Empty until start_agent runs, which is why end() checks it before closing.
  std::optional<Sender<std::string>> incoming_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> ended_{false};
};

Result<void> SocketTransport::send(const jsonrpc::OutgoingMessage& message,
                                   const CancellationToken&) {
  auto frame = agent_frame(message.text);
  // The agent writes JSON of its own: a text that is not is a bug, not the
  // peer's doing; it is dropped rather than ending the socket.
  if (!frame) return ok();
  // post_frame refuses once the socket has ended, and the agent then gets a broken-pipe error
  // carrying kReceiverGone.
  if (!session_->post_frame(std::move(*frame))) {
    return IoError::custom(std::errc::broken_pipe, std::string(jsonrpc::kReceiverGone));
  }
  return ok();
}

void SocketTransport::close() {
  // Both steps run once, whichever caller comes first, the agent's own close or the destructor:
  // the receiver is closed, and the session is asked to flush and close the socket.
  std::call_once(closed_, [this] {
    incoming_.close();
    session_->finish();
  });
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void run() {
    // The first read runs on the socket's executor, the strand the acceptor gave it.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    // A fresh parser is made for each request because a parser handles one message, so the limits
    // and the timeout are set again each time.
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeadBytes);
    parser_->body_limit(kMaxRequestBodyBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_read(error);
                     });
  }

  void on_read(beast::error_code error) {
    if (error) {
      close();
      return;
    }
    auto request = parser_->release();
    // Authorization is worked out before the upgrade check, so both paths use the same result.
    const bool authorized = is_authorized(*shared_, request);
    if (websocket::is_upgrade(request)) {
      // A refused upgrade always closes the connection after the reply.
      if (!authorized) return reply(401, error_body(kUnauthorized), request, false);
      // The target must match kWebSocketPath exactly, so an added query string makes it a 404.
      if (std::string_view(request.target().data(), request.target().size()) != kWebSocketPath)
        return reply(404, error_body(kNotFound), request, false);
      // The socket moves from this session to the WebSocket one, with the HTTP timeout cleared
      // first. This session ends once no handler holds it.
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), shared_)->run(std::move(request));
      return;
    }
    // The method is checked before authorization, so a POST without a token gets 405, not 401; a
    // GET without one gets 401.
    if (request.method() != http::verb::get) {
      return reply(405, error_body(kMethodNotAllowed), request, request.keep_alive());
    }
    if (!authorized) return reply(401, error_body(kUnauthorized), request, request.keep_alive());
    const std::string_view target(request.target().data(), request.target().size());
    if (!target.starts_with(kRestPrefix)) {
      return reply(404, error_body(kNotFound), request, request.keep_alive());
    }
    RestAnswer answer = answer_rest_get(*shared_->engine, target);
    reply(answer.status, std::move(answer.body), request, request.keep_alive());
  }

  void reply(unsigned status, std::string body, const http::request<http::string_body>& request,
             bool keep_alive) {
    // response_ is a member so that it outlives the asynchronous write. A connection not kept
    // alive is shut down after the write.
    response_ = json_response(status, std::move(body), request.version(), keep_alive);
    http::async_write(
        stream_, response_,
        [self = shared_from_this(), keep_alive](beast::error_code error, std::size_t) {
          if (error || !keep_alive) {
            self->close();
            return;
          }
          // A kept-alive connection goes back to reading with the same buffer, so bytes already
          // read beyond the last request are kept for the next one.
          self->read();
        });
  }

  void close() {
    beast::error_code ignored;
    // Only the sending side is shut down; the socket itself is closed when the session is
    // destroyed.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

Result<net::ip::address> listen_address(const ServeOptions& options) {
  // localhost maps to the IPv4 loopback without a lookup. Any other host must be a numeric
  // address; a name fails with kInvalidListenAddress and the parser's message.
  if (options.host == "localhost") return net::ip::address(net::ip::address_v4::loopback());
  beast::error_code error;
  auto address = net::ip::make_address(options.host, error);
  if (error) {
    return EngineError::config(
        fill_placeholders(kInvalidListenAddress, {options.host, error.message()}));
  }
  return address;
}

std::string address_text(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

struct Server::State {
  // The concurrency hint matches the number of threads that run the context.
  net::io_context io{static_cast<int>(kIoThreads)};
  // The work guard keeps run() from returning while no operation is pending.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<Shared> shared;
  std::string address;
  std::vector<std::jthread> threads;

  void accept_next() {
    // Each accepted socket gets a new strand, so its handlers never run at once even with several
    // I/O threads. An aborted accept means the acceptor or the context was stopped, and it ends
    // the loop; any other error drops that socket and keeps accepting.
    acceptor->async_accept(net::make_strand(io),
                           [this](beast::error_code error, tcp::socket socket) {
                             if (error == net::error::operation_aborted) return;
                             if (!error)
                               std::make_shared<HttpSession>(std::move(socket), shared)->run();
                             accept_next();
                           });
  }
};

Result<void> check_listen_options(const ServeOptions& options) {
  const net::ip::address address = VELMORAN_TRY(listen_address(options));
  const bool has_token = options.token && !options.token->empty();
  if (!address.is_loopback() && !has_token) {
    return EngineError::config(fill_placeholders(kOpenListenNeedsToken, {options.host}));
  }
  return ok();
}

Result<std::unique_ptr<Server>> Server::start(std::shared_ptr<client::EngineClient> engine,
                                              ServeOptions options) {
  VELMORAN_TRY(check_listen_options(options));
  // The address is parsed again here, because check_listen_options returns only success or
  // failure.
  const net::ip::address address = VELMORAN_TRY(listen_address(options));
  auto state = std::make_unique<State>();
  state->shared = std::make_shared<Shared>();
  state->shared->agent = acp::agent_engine_of(engine);
  state->shared->engine = std::move(engine);
  // Only a non-empty token is stored, so an absent shared token means no authorization is asked.
  if (options.token && !options.token->empty()) state->shared->token = std::move(options.token);

  const tcp::endpoint endpoint(address, options.port);
  beast::error_code error;
  // Each step runs only if the one before it succeeded, and the first error is reported together
  // with the endpoint's text.
  state->acceptor.emplace(state->io);
  state->acceptor->open(endpoint.protocol(), error);
  if (!error) state->acceptor->set_option(net::socket_base::reuse_address(true), error);
  if (!error) state->acceptor->bind(endpoint, error);
  if (!error) state->acceptor->listen(net::socket_base::max_listen_connections, error);
  if (error) {
    return IoError::custom(
        std::errc::address_not_available,
        fill_placeholders(kCannotListen, {address_text(endpoint), error.message()}));
  }
  // The address is read back from the bound socket, so port 0 reports the port the system chose.
  state->address = address_text(state->acceptor->local_endpoint());
  // The guard and the first accept are in place before the threads start, so run() has work from
  // the outset.
  state->work.emplace(net::make_work_guard(state->io));
  state->accept_next();
  for (unsigned thread_idx = 0; thread_idx < kIoThreads; ++thread_idx) {
    state->threads.emplace_back([io = &state->io] { io->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // The stop token is cancelled first so that agents waiting on it wake. Then the context stops,
  // clearing threads joins the I/O threads, and only after that are the agent threads joined.
  state_->shared->stop.cancel();
  state_->io.stop();
  state_->threads.clear();
  state_->shared->agents.join_all();
}

const std::string& Server::address() const {
  return state_->address;
}

}  // namespace velmoran::serve
