#include "velmoran/jsonrpc/connection.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "velmoran/base/channel.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/oneshot.h"
#include "velmoran/base/task.h"
#include "velmoran/jsonrpc/pieces.h"

namespace velmoran::jsonrpc {

namespace detail {

struct ResponderState {
  ResponderState(std::shared_ptr<ConnectionCore> owner, RequestId request_id)
      : core(std::move(owner)), id(std::move(request_id)) {}

  std::shared_ptr<ConnectionCore> core;
  RequestId id;
  std::atomic<bool> answered{false};
};

using RequestOutcome = Result<json::Json, RequestFailure>;

// How many bytes of queued messages the writer takes for one send at most.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::unique_ptr<Transport> transport, Dispatcher dispatcher)
      : ConnectionCore(std::move(transport), std::move(dispatcher),
                       make_unbounded_channel<OutgoingMessage>()) {}

  Transport& transport() { return *transport_; }
  const CancellationToken& token() const { return token_; }

  // --- the reader thread ---------------------------------------------------

  void read_loop() {
    for (;;) {
      auto event = transport_->receive(token_);
      if (!event) {
        // A cancelled token means someone already ended the connection.
        end(token_.is_cancelled() ? std::nullopt : std::optional(std::move(event).error()));
        return;
      }
      if (!*event) {
        end(std::nullopt);
        return;
      }
      if (auto* failure = std::get_if<DeliveryFailure>(&**event)) {
        fail_delivery(*failure);
      } else {
        handle_text(std::get<std::string>(**event));
      }
    }
  }

  // --- the writer thread ---------------------------------------------------

  // Sends what queued up while the previous send was under way in one go, so
  // a slow reader on the other side costs one write per batch, not one per
  // message. Runs on after the end of the input until the queue is closed and
  // drained, or the owner stops it.
  void write_loop() {
    std::vector<OutgoingMessage> batch;
    for (;;) {
      auto first = outgoing_queue_.recv(stop_writing_);
      if (!first) return;
      batch.clear();
      std::size_t bytes = 0;
      add_to_batch(batch, bytes, std::move(first).value());
      if (batch.back().join_frame != nullptr) linger_for_pieces(batch, bytes);
      join_pieces(batch);
      auto sent = transport_->send_all(batch, stop_writing_);
      if (!sent) {
        if (!stop_writing_.is_cancelled()) end(std::move(sent).error());
        // Nothing queued from now on could be written.
        outgoing_.close();
        return;
      }
    }
  }

  // Adds `message` and then whatever else is queued, up to kMaxBatchBytes.
  void add_to_batch(std::vector<OutgoingMessage>& batch, std::size_t& bytes,
                    OutgoingMessage message) {
    bytes += message.text.size();
    batch.push_back(std::move(message));
    while (bytes < kMaxBatchBytes) {
      auto next = outgoing_queue_.try_recv();
      if (!next) return;
      bytes += next->text.size();
      batch.push_back(std::move(next).value());
    }
  }

  // Streamed pieces come in bursts; waiting a moment for the rest of a burst
  // sends it as one message instead of hundreds. The wait ends at once when
  // anything but a piece arrives, so answers and requests are not held back.
  void linger_for_pieces(std::vector<OutgoingMessage>& batch, std::size_t& bytes) {
    const SteadyTime until = deadline_after(kPieceLinger);
    while (bytes < kMaxBatchBytes && batch.back().join_frame != nullptr) {
      auto next = outgoing_queue_.recv_until(until, stop_writing_);
      if (!next) return;
      add_to_batch(batch, bytes, std::move(next).value());
    }
  }

  // --- sending -------------------------------------------------------------

  RequestOutcome request(std::string_view method, std::optional<json::Json> params,
                         const CancellationToken& token, SteadyTime deadline) {
    std::optional<RequestId> id;
    std::optional<OneShotReceiver<RequestOutcome>> reply;
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        id.emplace(next_id_++);
        auto [sender, receiver] = make_oneshot<RequestOutcome>();
        pending_.emplace(*id, Pending{std::string(method), std::move(sender)});
        reply.emplace(std::move(receiver));
      }
    }
    if (!id) return not_sent(method);
    OutgoingMessage message{serialize(Request{*id, std::string(method), std::move(params)}), *id,
                            std::string(method), nullptr};
    if (!outgoing_.send(std::move(message))) {
      forget(*id);
      return not_sent(method);
    }

    auto received = reply->recv_until(deadline, token);
    switch (received.status()) {
      case WaitStatus::Ready:
        return std::move(received).value();
      case WaitStatus::Cancelled:
        abandon(*id);
        return RequestFailure{FailureReason::Cancelled,
                              RpcError::internal(fill_placeholders(kRequestCancelled, {method}))};
      case WaitStatus::TimedOut:
        abandon(*id);
        return RequestFailure{
            FailureReason::DeadlinePassed,
            RpcError::internal(fill_placeholders(kRequestDeadlinePassed, {method}))};
      case WaitStatus::Closed:
      case WaitStatus::Empty:
      case WaitStatus::Full:
        break;
    }
    return never_answered(method);
  }

  bool send_message(const Message& message) {
    return send_outgoing(OutgoingMessage{serialize(message), std::nullopt, {}, nullptr});
  }

  // Still queues after the end of the input: the peer that stopped writing
  // may still read the answers to what it sent.
  bool send_outgoing(OutgoingMessage message) {
    // A transport whose session is over cannot deliver anything more.
    if (transport_->has_ended()) return false;
    return static_cast<bool>(outgoing_.send(std::move(message)));
  }

  bool adopt(Task<void> task) {
    if (task.is_finished()) {
      // Either no thread could start, or the body already ran (or was skipped
      // because the connection had just ended).
      auto joined = task.join();
      return joined.has_value() || joined.error().kind() != EngineError::Kind::Io;
    }
    {
      std::lock_guard lock(mutex_);
      if (!tasks_taken_) {
        std::erase_if(tasks_, [](const Task<void>& done) { return done.is_finished(); });
        tasks_.push_back(std::move(task));
        return true;
      }
    }
    // The owner has joined the tasks already; the connection has ended, so
    // this body sees its token cancelled and is joined here as it returns.
    static_cast<void>(task.join());
    return true;
  }

  // --- ending --------------------------------------------------------------

  // Ends the exchange: waiting requests fail, no new one is sent, the tasks'
  // token and the reader are cancelled. The writer goes on with what is
  // queued until the owner closes the connection.
  void end(std::optional<EngineError> error) {
    std::map<RequestId, Pending> abandoned;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      end_error_ = std::move(error);
      abandoned.swap(pending_);
    }
    for (auto& [id, pending] : abandoned) {
      std::move(pending.reply).send(never_answered(pending.method));
    }
    token_.cancel();
    ended_changed_.notify_all();
  }

  // Drops what is queued and stops the writer, even inside a blocked write.
  // The token goes first: a writer woken by the closed queue would otherwise
  // still drain it.
  void stop_writing() {
    stop_writing_.cancel();
    outgoing_.close();
  }

  // Lets the writer write what is queued and then return.
  void finish_writing() { outgoing_.close(); }

  bool is_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // The tasks left to join; called by the owner after `end`.
  std::vector<Task<void>> take_tasks() {
    std::lock_guard lock(mutex_);
    tasks_taken_ = true;
    return std::move(tasks_);
  }

  bool is_closed() const {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return true;
    }
    return transport_->has_ended();
  }

  bool wait_closed(const CancellationToken& token) {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, token.stop_token(), [&] { return ended_; });
    return ended_;
  }

  std::optional<EngineError> end_error() const {
    std::lock_guard lock(mutex_);
    return end_error_;
  }

 private:
  ConnectionCore(std::unique_ptr<Transport> transport, Dispatcher dispatcher,
                 std::pair<Sender<OutgoingMessage>, Receiver<OutgoingMessage>> queue)
      : transport_(std::move(transport)),
        dispatcher_(std::move(dispatcher)),
        outgoing_(std::move(queue.first)),
        outgoing_queue_(std::move(queue.second)) {}

  struct Pending {
    std::string method;
    OneShotSender<RequestOutcome> reply;
  };

  static RequestFailure not_sent(std::string_view method) {
    return RequestFailure{FailureReason::NotSent,
                          RpcError::internal(fill_placeholders(kFailedToSendRequest, {method}))};
  }

  static RequestFailure never_answered(std::string_view method) {
    return RequestFailure{
        FailureReason::NeverAnswered,
        RpcError::internal(fill_placeholders(kResponseNeverReceived, {method, kOneshotCanceled}))};
  }

  std::optional<Pending> take_pending(const RequestId& id) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return std::nullopt;
    Pending pending = std::move(found->second);
    pending_.erase(found);
    return pending;
  }

  void forget(const RequestId& id) { static_cast<void>(take_pending(id)); }

  void abandon(const RequestId& id) {
    // Only a request still pending is the transport's business; one that was
    // answered meanwhile has no work left anywhere.
    if (take_pending(id)) transport_->abandon(id);
  }

  void fail_delivery(const DeliveryFailure& failure) {
    auto pending = take_pending(failure.request_id);
    if (!pending) return;
    std::string text =
        fill_placeholders(kRequestFailedInTransport, {pending->method, failure.description});
    std::move(pending->reply)
        .send(RequestFailure{FailureReason::TransportFailed, RpcError::internal(std::move(text))});
  }

  void handle_text(const std::string& text) {
    auto message = parse_message(text);
    if (!message) {
      const MessageFault& fault = message.error();
      send_message(ErrorResponse{fault.id, fault.error});
      return;
    }
    std::visit([&](auto& kind) { handle(std::move(kind)); }, *message);
  }

  void handle(Response response) {
    auto pending = take_pending(response.id);
    // An answer nobody waits for (abandoned, or an id we never sent) is dropped.
    if (pending) std::move(pending->reply).send(RequestOutcome(std::move(response.result)));
  }

  void handle(ErrorResponse response) {
    if (!response.id) return;
    auto pending = take_pending(*response.id);
    if (pending) {
      std::move(pending->reply)
          .send(RequestFailure{FailureReason::ErrorResponse, std::move(response.error)});
    }
  }

  void handle(Request request) {
    auto state = std::make_shared<ResponderState>(shared_from_this(), request.id);
    const RequestHandler* handler = &dispatcher_.other_request_;
    for (const auto& [method, candidate] : dispatcher_.requests_) {
      if (method == request.method) {
        handler = &candidate;
        break;
      }
    }
    try {
      if (*handler) {
        (*handler)(ConnectionHandle(shared_from_this()), std::move(request), Responder(state));
      } else {
        Responder(state).respond_error(RpcError::method_not_found());
      }
    } catch (...) {
      // A handler bug must not end the connection; the peer still learns that
      // its request failed.
      if (!state->answered.exchange(true)) {
        send_message(ErrorResponse{state->id, RpcError::internal("request handler failed")});
      }
    }
  }

  void handle(Notification notification) {
    const NotificationHandler* handler = &dispatcher_.other_notification_;
    for (const auto& [method, candidate] : dispatcher_.notifications_) {
      if (method == notification.method) {
        handler = &candidate;
        break;
      }
    }
    if (!*handler) return;
    try {
      (*handler)(ConnectionHandle(shared_from_this()), std::move(notification));
    } catch (...) {
      // Nobody to tell: notifications have no answer.
    }
  }

  // Never null; closed by the owner only after the writer thread has
  // returned, so `close` never overlaps a `send`.
  std::unique_ptr<Transport> transport_;
  const Dispatcher dispatcher_;
  // Cancelled when the connection ends: wakes the reader and the tasks.
  CancellationToken token_;
  // Cancelled when the owner ends a running connection; until then the
  // writer outlives `token_` to write the answers still due.
  CancellationToken stop_writing_;
  // Every message goes out through this queue, in the order it was queued.
  Sender<OutgoingMessage> outgoing_;
  Receiver<OutgoingMessage> outgoing_queue_;

  mutable std::mutex mutex_;
  std::condition_variable_any ended_changed_;
  bool ended_ = false;
  std::optional<EngineError> end_error_;
  std::int64_t next_id_ = 0;
  std::map<RequestId, Pending> pending_;
  std::vector<Task<void>> tasks_;
  // Set once the owner has taken `tasks_` to join them.
  bool tasks_taken_ = false;
};

}  // namespace detail

std::string_view failure_reason_name(FailureReason reason) {
  switch (reason) {
    case FailureReason::ErrorResponse:
      return "ErrorResponse";
    case FailureReason::NotSent:
      return "NotSent";
    case FailureReason::TransportFailed:
      return "TransportFailed";
    case FailureReason::NeverAnswered:
      return "NeverAnswered";
    case FailureReason::Cancelled:
      return "Cancelled";
    case FailureReason::DeadlinePassed:
      return "DeadlinePassed";
  }
  return "?";
}

// --- Responder ---------------------------------------------------------------

const RequestId& Responder::id() const {
  return state_->id;
}

bool Responder::respond(json::Json result) && {
  auto state = std::move(state_);
  if (state->answered.exchange(true)) return false;
  return state->core->send_message(Response{state->id, std::move(result)});
}

bool Responder::respond_error(RpcError error) && {
  auto state = std::move(state_);
  if (state->answered.exchange(true)) return false;
  return state->core->send_message(ErrorResponse{state->id, std::move(error)});
}

// --- Dispatcher --------------------------------------------------------------

Dispatcher& Dispatcher::on_request(std::string method, RequestHandler handler) {
  requests_.emplace_back(std::move(method), std::move(handler));
  return *this;
}

Dispatcher& Dispatcher::on_notification(std::string method, NotificationHandler handler) {
  notifications_.emplace_back(std::move(method), std::move(handler));
  return *this;
}

Dispatcher& Dispatcher::on_other_request(RequestHandler handler) {
  other_request_ = std::move(handler);
  return *this;
}

Dispatcher& Dispatcher::on_other_notification(NotificationHandler handler) {
  other_notification_ = std::move(handler);
  return *this;
}

// --- ConnectionHandle --------------------------------------------------------

Result<json::Json, RequestFailure> ConnectionHandle::request(std::string_view method,
                                                             std::optional<json::Json> params,
                                                             const CancellationToken& token,
                                                             SteadyTime deadline) const {
  return core_->request(method, std::move(params), token, deadline);
}

bool ConnectionHandle::notify(std::string_view method, std::optional<json::Json> params) const {
  return core_->send_message(Notification{std::string(method), std::move(params)});
}

bool ConnectionHandle::notify_piece(const std::shared_ptr<const JoinFrame>& frame,
                                    std::string_view piece) const {
  return core_->send_outgoing(piece_message(frame, piece));
}

bool ConnectionHandle::adopt(Task<void> task) const {
  return core_->adopt(std::move(task));
}

bool ConnectionHandle::is_closed() const {
  return core_->is_closed();
}

CancellationToken ConnectionHandle::closed_token() const {
  return core_->token();
}

// --- Connection --------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::start(std::unique_ptr<Transport> transport,
                                                      Dispatcher dispatcher) {
  auto core = std::make_shared<detail::ConnectionCore>(std::move(transport), std::move(dispatcher));
  std::unique_ptr<Connection> connection(new Connection(core));
  try {
    connection->writer_ = std::jthread([core] { core->write_loop(); });
    connection->reader_ = std::jthread([core] { core->read_loop(); });
  } catch (const std::system_error& error) {
    return IoError::from_errno(error.code().value());
  }
  return connection;
}

Connection::~Connection() {
  close();
}

ConnectionHandle Connection::handle() const {
  return ConnectionHandle(core_);
}

bool Connection::is_closed() const {
  return core_->is_closed();
}

bool Connection::wait_closed(const CancellationToken& token) const {
  return core_->wait_closed(token);
}

std::optional<EngineError> Connection::end_error() const {
  return core_->end_error();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  // A peer that stopped writing to us may still read what we owe it; a
  // connection its owner ends while it runs owes nothing more.
  const bool ended_by_itself = core_->is_ended();
  core_->end(std::nullopt);
  if (!ended_by_itself) core_->stop_writing();
  if (reader_.joinable()) reader_.join();
  // Joined, not destroyed: destroying a task that has not started yet would
  // skip its body. Their tokens were cancelled by `end`; answers they queue
  // before returning are still written.
  for (Task<void>& task : core_->take_tasks())
    static_cast<void>(task.join());
  core_->finish_writing();
  if (writer_.joinable()) writer_.join();
  core_->transport().close();
}

}  // namespace velmoran::jsonrpc
