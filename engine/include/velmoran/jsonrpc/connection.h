// A JSON-RPC 2.0 connection over one transport, for either role.
//
// A `Connection` reads the transport on a reader thread of its own and writes
// through a writer thread that drains an unbounded queue, so sending never
// waits for the peer (two peers both busy writing to full pipes cannot
// deadlock). It
// - sends requests and waits for their answers, matched by id; every request
//   still waiting fails when the stream ends;
// - sends notifications;
// - hands incoming requests and notifications to the handlers of its
//   `Dispatcher`, one at a time in arrival order, on the reader thread. A
//   request no handler takes is answered with -32601 "Method not found"; a
//   notification no handler takes is dropped. A text that is not a message is
//   answered with -32700 "Parse error" or -32600 "Invalid Request".
//
//   Dispatcher dispatcher;
//   dispatcher.on_request("ping", [](ConnectionHandle, Request, Responder reply) {
//     std::move(reply).respond(json::Json::object());
//   });
//   auto connection = VELMORAN_TRY(Connection::start(std::move(transport), dispatcher));
//   auto answer = connection->handle().request("initialize", params, token);
//
// Handlers run on the reader thread: a handler that has to wait (for the
// user, or for the peer's answer to a request of its own) must move its
// `Responder` into a task (`ConnectionHandle::spawn`) and return, or the
// connection stops reading.
//
// The end of the input (or a failed read) ends the exchange but not the
// writing: a peer that has stopped writing may still read. Waiting requests
// fail and the tasks' token is cancelled, while answers and notifications
// queued before the end, and those the tasks queue until they have returned,
// are written when the owner closes the connection. Only an owner that closes
// a running connection drops what is still queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/base/task.h"
#include "velmoran/jsonrpc/message.h"
#include "velmoran/jsonrpc/transport.h"

namespace velmoran::jsonrpc {

// The connection's own failure texts, carried as the data of an
// RpcError::internal. "{}" is the method; for kResponseNeverReceived the
// second is kOneshotCanceled.
inline constexpr std::string_view kFailedToSendRequest = "failed to send outgoing request `{}`";
inline constexpr std::string_view kResponseNeverReceived = "response to `{}` never received: {}";
inline constexpr std::string_view kOneshotCanceled = "oneshot canceled";
// The method, then the transport's description.
inline constexpr std::string_view kRequestFailedInTransport = "request `{}` failed: {}";
inline constexpr std::string_view kRequestCancelled = "request `{}` cancelled";
inline constexpr std::string_view kRequestDeadlinePassed = "no response to `{}` in time";

// Why a request has no result.
enum class FailureReason : std::uint8_t {
  ErrorResponse,    // the peer answered with an error object
  NotSent,          // the connection had ended; nothing was sent
  TransportFailed,  // the transport could not deliver it, or lost its answer
  NeverAnswered,    // the connection ended before the answer came
  Cancelled,        // the caller's token was cancelled; a late answer is dropped
  DeadlinePassed,   // the caller's deadline passed; a late answer is dropped
};

// The enumerator's name as written in code, for test output and diagnostics.
std::string_view failure_reason_name(FailureReason reason);

struct RequestFailure {
  FailureReason reason = FailureReason::ErrorResponse;
  // The peer's error, or for the other reasons RpcError::internal with one of
  // the texts above filled in.
  RpcError error;
};

namespace detail {
class ConnectionCore;
struct ResponderState;
}  // namespace detail

class ConnectionHandle;

// Answers one incoming request. Answering consumes it, so a request is
// answered at most once; dropping it unanswered answers nothing.
//
// Threading: owned by one thread at a time; may be moved to any thread.
class Responder {
 public:
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() = default;

  const RequestId& id() const;

  // Queues the answer. False when nothing more can be written (see
  // `ConnectionHandle::notify`); nothing is sent then. Never blocks.
  bool respond(json::Json result) &&;
  bool respond_error(RpcError error) &&;

 private:
  friend class detail::ConnectionCore;
  explicit Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
  // Shared with the dispatcher, which answers -32603 in its place when a
  // handler throws before answering.
  std::shared_ptr<detail::ResponderState> state_;
};

using RequestHandler = std::function<void(ConnectionHandle, Request, Responder)>;
using NotificationHandler = std::function<void(ConnectionHandle, Notification)>;

// The handlers of a connection, tried in the order they were added; the first
// whose method matches exactly takes the message.
class Dispatcher {
 public:
  Dispatcher& on_request(std::string method, RequestHandler handler);
  Dispatcher& on_notification(std::string method, NotificationHandler handler);
  // Takes the requests no handler matched (default: -32601 "Method not found").
  Dispatcher& on_other_request(RequestHandler handler);
  // Takes the notifications no handler matched (default: dropped).
  Dispatcher& on_other_notification(NotificationHandler handler);

 private:
  friend class detail::ConnectionCore;
  std::vector<std::pair<std::string, RequestHandler>> requests_;
  std::vector<std::pair<std::string, NotificationHandler>> notifications_;
  RequestHandler other_request_;
  NotificationHandler other_notification_;
};

// A copyable handle of a running connection, for sending and for spawning the
// connection's tasks. Holding one keeps the connection's state, not its
// threads or its stream: those end with the `Connection`.
//
// Threading: every member may be called from any thread, concurrently.
class ConnectionHandle {
 public:
  // Sends a request with the next id (0, 1, 2 ...) and blocks for its answer:
  // the result, or the failure (see `FailureReason`). `params` absent leaves
  // "params" out. Waits until the answer comes, the connection ends, `token`
  // is cancelled or `deadline` passes; an answer that is there when the
  // deadline passes still counts.
  Result<json::Json, RequestFailure> request(std::string_view method,
                                             std::optional<json::Json> params,
                                             const CancellationToken& token,
                                             SteadyTime deadline = SteadyTime::max()) const;

  // Queues a notification. False once nothing more can be written: the owner
  // closed the connection, a write failed or the transport's session is over.
  // After the end of the input it still queues (see the top of this file).
  // Never blocks.
  bool notify(std::string_view method, std::optional<json::Json> params) const;

  // Queues the notification of `frame` carrying `piece` (pieces.h): pieces
  // of one frame still waiting for the writer are sent joined. False as for
  // `notify`. Never blocks.
  bool notify_piece(const std::shared_ptr<const JoinFrame>& frame, std::string_view piece) const;

  // Runs `body(token)` on a thread of its own with a token that is cancelled
  // when the connection ends; the `Connection` joins it when it is closed.
  // `body` runs even when the connection ends before the thread gets to it
  // (it may owe an answer), then with its token already cancelled. `body` may
  // be move-only (it may own a `Responder`). False (and `body` does not run)
  // when the connection has already ended or no thread could be started.
  // Never blocks.
  template <class Fn>
  bool spawn(Fn&& body) const {
    if (is_closed()) return false;
    // The task's own token stays uncancelled, so its body is never skipped.
    return adopt(
        velmoran::spawn([body = std::forward<Fn>(body),
                         token = closed_token().child_token()]() mutable { body(token); }));
  }

  // True once the connection has ended: the stream ended or failed, a write
  // failed, or the owner closed it.
  bool is_closed() const;

  // Cancelled when the connection ends.
  CancellationToken closed_token() const;

 private:
  friend class Connection;
  friend class detail::ConnectionCore;
  // Keeps `task` for the owner to join; false when it could not start.
  bool adopt(Task<void> task) const;
  explicit ConnectionHandle(std::shared_ptr<detail::ConnectionCore> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnectionCore> core_;
};

// The owner of a running connection: its reader and writer threads, its
// transport and the tasks spawned on it.
//
// Threading: `handle()`, `is_closed()`, `wait_closed()` and `end_error()` may
// be called from any thread; `close()` and destruction belong to the owner,
// never to a handler or task of this connection.
class Connection {
 public:
  // Starts reading and writing `transport`. Fails with `Io` when a thread
  // cannot be started. Never blocks.
  static Result<std::unique_ptr<Connection>> start(std::unique_ptr<Transport> transport,
                                                   Dispatcher dispatcher);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection (see `close()`).
  ~Connection();

  ConnectionHandle handle() const;

  bool is_closed() const;

  // Blocks until the connection has ended or `token` is cancelled; true when
  // it has ended.
  bool wait_closed(const CancellationToken& token) const;

  // Why the connection ended: nothing while it runs and after the plain end of
  // the stream or `close()`; the transport's error after a failed read or
  // write.
  std::optional<EngineError> end_error() const;

  // Ends the connection: waiting requests fail (NeverAnswered), spawned tasks
  // are cancelled and joined, the transport is closed. When the stream had
  // already ended by itself (end of input, failed read), everything queued,
  // by the tasks too until they returned, is written first: this then blocks
  // until the peer has taken it or a write fails. When the connection was
  // still running, queued messages not yet written are dropped. Idempotent.
  // Blocks until the threads have returned.
  void close();

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ConnectionCore> core_;
  std::jthread reader_;
  std::jthread writer_;
  bool closed_ = false;
};

}  // namespace velmoran::jsonrpc
