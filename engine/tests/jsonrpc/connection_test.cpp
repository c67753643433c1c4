/*
 * Tests Connection, which sends JSON-RPC requests through a ConnectionHandle and routes incoming
 * messages through a Dispatcher to handlers that answer through a Responder. Outgoing requests get
 * numeric ids counting up from 0, and answers are matched to them by id. RawPeer drives one
 * connection over in-memory channels and sees exactly the texts it writes. PipePair joins two
 * connections over real pipes framed as lines. LossyTransport injects per-request delivery
 * failures. The tests cover error replies, end of input, deadlines, cancellation and close.
 */
#include "velmoran/jsonrpc/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/task.h"

namespace velmoran::jsonrpc {
namespace {

using namespace std::chrono_literals;

// An upper bound for every wait in these tests: long enough for a slow machine, yet a hang still
// ends as a failure instead of stalling the run.
constexpr auto kPatience = 30s;

// One connection under test and the raw other end of its transport, from
// which a test reads exactly what the connection wrote and writes what it
// receives.
struct RawPeer {
  // Two unbounded channels, one in each direction. The connection's ends go into its
  // ChannelTransport, and the test keeps the other ends in optionals so hang_up can destroy the
  // sender.
  explicit RawPeer(Dispatcher dispatcher = {}) {
    auto [to_connection, connection_in] = make_unbounded_channel<std::string>();
    auto [connection_out, from_connection] = make_unbounded_channel<std::string>();
    to_connection_.emplace(std::move(to_connection));
    from_connection_.emplace(std::move(from_connection));
    auto started = Connection::start(
        std::make_unique<ChannelTransport>(std::move(connection_in), std::move(connection_out)),
        std::move(dispatcher));
    EXPECT_TRUE(started.has_value());
    connection = std::move(started).value();
  }

  void send(const std::string& text) { EXPECT_TRUE(to_connection_->send(text)); }

  // The next text the connection wrote; fails the test after kPatience.
  std::string next() {
    auto received = from_connection_->recv_for(kPatience);
    EXPECT_EQ(received.status(), WaitStatus::Ready);
    // On timeout the failed check has already been recorded, and an empty string is returned so
    // the test can go on.
    return received ? std::move(received).value() : std::string();
  }

  bool nothing_more_within(std::chrono::milliseconds wait) {
    // True only when the wait times out; a closed channel counts as false.
    return from_connection_->recv_for(wait).status() == WaitStatus::TimedOut;
  }

  // Every text the connection wrote until it closed its end; fails the test
  // when the end does not come within kPatience.
  std::vector<std::string> rest() {
    std::vector<std::string> texts;
    for (;;) {
      // Reads until a receive fails, and expects that failure to be a close rather than a timeout.
      auto received = from_connection_->recv_for(kPatience);
      if (!received) {
        EXPECT_EQ(received.status(), WaitStatus::Closed);
        return texts;
      }
      texts.push_back(std::move(received).value());
    }
  }

  // Ends the stream as the peer going away would.
  void hang_up() { to_connection_.reset(); }

  std::unique_ptr<Connection> connection;

 private:
  std::optional<Sender<std::string>> to_connection_;
  std::optional<Receiver<std::string>> from_connection_;
};

// The value a task's body returned (a request's outcome); the task itself
// cannot fail here.
template <class T>
T outcome_of(Task<T>& task) {
  auto joined = task.join();
  EXPECT_TRUE(joined.has_value());
  return std::move(joined).value();
}

// Returns a default Json after a failed parse, so callers compare against something rather than
// crash.
json::Json parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Json();
}

TEST(Connection, MatchesAnswersToRequestsByIdInAnyOrder) {
  RawPeer peer;
  ConnectionHandle handle = peer.connection->handle();
  CancellationToken token;
  // The second request is started only after the first has been written, so the ids are fixed at 0
  // and 1.
  auto first = spawn([&] { return handle.request("first", json::Json({{"n", 1}}), token); });
  const json::Json first_request = parsed(peer.next());
  auto second = spawn([&] { return handle.request("second", std::nullopt, token); });
  const json::Json second_request = parsed(peer.next());

  EXPECT_EQ(first_request.dump(), R"({"jsonrpc":"2.0","id":0,"method":"first","params":{"n":1}})");
  // A request without params leaves the member out.
  EXPECT_EQ(second_request.dump(), R"({"jsonrpc":"2.0","id":1,"method":"second"})");

  // The answers arrive in the reverse order and are still matched to their callers by id.
  peer.send(R"({"jsonrpc":"2.0","id":1,"result":"two"})");
  peer.send(R"({"jsonrpc":"2.0","id":0,"result":{"one":true}})");
  auto first_answer = outcome_of(first);
  auto second_answer = outcome_of(second);
  ASSERT_TRUE(first_answer.has_value());
  ASSERT_TRUE(second_answer.has_value());
  EXPECT_EQ(*first_answer, json::Json({{"one", true}}));
  EXPECT_EQ(*second_answer, json::Json("two"));
}

// An error answer comes back as ErrorResponse with its code, message and data intact.
TEST(Connection, AnErrorAnswerComesBackUnchanged) {
  RawPeer peer;
  CancellationToken token;
  auto call = spawn([&] { return peer.connection->handle().request("m", std::nullopt, token); });
  peer.next();
  peer.send(
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32002,"message":"Resource not found","data":"session not found: x"}})");
  auto answer = outcome_of(call);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().reason, FailureReason::ErrorResponse);
  EXPECT_EQ(answer.error().error,
            (RpcError{-32002, "Resource not found", json::Json("session not found: x")}));
}

TEST(Connection, AnswersUnknownRequestsWithMethodNotFoundAndDropsUnknownNotifications) {
  Dispatcher dispatcher;
  dispatcher.on_request("ping", [](ConnectionHandle, Request, Responder reply) {
    std::move(reply).respond(json::Json::object());
  });
  RawPeer peer(std::move(dispatcher));
  // A notification with no handler gets no reply. A request with no handler gets "Method not
  // found" with its string id echoed. "ping" then shows that the connection goes on, and the final
  // check shows that nothing was sent for the notification.
  peer.send(R"({"jsonrpc":"2.0","method":"no/such/notification","params":{}})");
  peer.send(R"({"jsonrpc":"2.0","id":"abc","method":"session/fork","params":{}})");
  peer.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(peer.next(),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(peer.next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_TRUE(peer.nothing_more_within(100ms));
}

TEST(Connection, DispatchesInArrivalOrderToTheFirstMatchingHandler) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  Dispatcher dispatcher;
  // Two handlers are registered for "note", but only the first runs, since "second note" is never
  // recorded. Dispatch follows arrival order.
  dispatcher
      .on_notification("note",
                       [&](ConnectionHandle, Notification note) {
                         const json::Json params = std::move(note.params).value_or(json::Json());
                         record("first note " + params.at("n").dump());
                       })
      .on_notification("note", [&](ConnectionHandle, Notification) { record("second note"); })
      .on_request("ask", [&](ConnectionHandle, Request request, Responder reply) {
        record("ask " + request.id.to_string());
        std::move(reply).respond(json::Json("ok"));
      });
  RawPeer peer(std::move(dispatcher));
  peer.send(R"({"jsonrpc":"2.0","method":"note","params":{"n":1}})");
  peer.send(R"({"jsonrpc":"2.0","id":"q","method":"ask"})");
  peer.send(R"({"jsonrpc":"2.0","method":"note","params":{"n":2}})");
  peer.send(R"({"jsonrpc":"2.0","id":9,"method":"ask"})");
  // Waits for the two answers to "ask"; because dispatch follows arrival order, both notes have
  // been handled by then.
  peer.next();
  peer.next();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"first note 1", "ask \"q\"", "first note 2", "ask 9"}));
}

TEST(Connection, AResponderAnswersAtMostOnce) {
  Dispatcher dispatcher;
  dispatcher.on_request("once", [&](ConnectionHandle, Request, Responder reply) {
    EXPECT_TRUE(std::move(reply).respond(json::Json(1)));
  });
  dispatcher.on_request("throws", [&](ConnectionHandle, Request, Responder reply) {
    std::move(reply).respond(json::Json("answered"));
    throw std::runtime_error("after answering");
  });
  dispatcher.on_request("throws early", [&](ConnectionHandle, Request, Responder) {
    throw std::runtime_error("before answering");
  });
  RawPeer peer(std::move(dispatcher));
  // An answer sent before a throw stands and nothing more is sent. A throw before answering is
  // turned into an Internal error with the data "request handler failed". Request 3 shows that the
  // connection still works.
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"throws"})");
  peer.send(R"({"jsonrpc":"2.0","id":2,"method":"throws early"})");
  peer.send(R"({"jsonrpc":"2.0","id":3,"method":"once"})");
  EXPECT_EQ(peer.next(), R"({"jsonrpc":"2.0","id":1,"result":"answered"})");
  EXPECT_EQ(
      peer.next(),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Internal error","data":"request handler failed"}})");
  EXPECT_EQ(peer.next(), R"({"jsonrpc":"2.0","id":3,"result":1})");
  EXPECT_TRUE(peer.nothing_more_within(100ms));
}

TEST(Connection, AnswersTextsThatAreNotMessages) {
  RawPeer peer;
  struct Case {
    const char* name;
    const char* text;
    const char* reply;
  };
  // Text that is not JSON gets a parse error with a null id. A request without the version member
  // keeps its id 5 in the Invalid Request reply. A batch is rejected as a whole with a null id.
  // None of these closes the connection.
  const Case cases[] = {
      {"not json", "hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"a request without version", R"({"id":5,"method":"m"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    peer.send(row.text);
    EXPECT_EQ(peer.next(), row.reply);
  }
  EXPECT_FALSE(peer.connection->is_closed());
}

TEST(Connection, WaitingRequestsFailWhenTheStreamEndsAndLaterOnesAreNotSent) {
  RawPeer peer;
  ConnectionHandle handle = peer.connection->handle();
  CancellationToken token;
  auto waiting = spawn([&] { return handle.request("fs/write_text_file", std::nullopt, token); });
  // The request has been written; hanging up then fails it as NeverAnswered.
  peer.next();
  peer.hang_up();
  auto failed = outcome_of(waiting);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, FailureReason::NeverAnswered);
  EXPECT_EQ(
      display_text(failed.error().error),
      "Internal error: \"response to `fs/write_text_file` never received: oneshot canceled\"");

  // The input ended without an error, so the connection closes with no end error, and later
  // requests fail as NotSent without being written.
  EXPECT_TRUE(peer.connection->wait_closed(token));
  EXPECT_TRUE(handle.is_closed());
  EXPECT_FALSE(peer.connection->end_error().has_value());
  auto late = handle.request("fs/read_text_file", std::nullopt, token);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().reason, FailureReason::NotSent);
  EXPECT_EQ(late.error().error,
            RpcError::internal("failed to send outgoing request `fs/read_text_file`"));
  peer.connection->close();
  // After close, notify reports false.
  EXPECT_FALSE(handle.notify("session/update", std::nullopt));
}

TEST(Connection, ARequestGivesUpAtItsDeadlineOrCancellationAndALateAnswerIsDropped) {
  RawPeer peer;
  ConnectionHandle handle = peer.connection->handle();
  CancellationToken token;
  // The request is still written, as the next read shows, taking id 0; the cancelled one below
  // takes id 1.
  auto timed = handle.request("slow", std::nullopt, token, deadline_after(50ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().reason, FailureReason::DeadlinePassed);
  EXPECT_EQ(timed.error().error, RpcError::internal("no response to `slow` in time"));
  peer.next();

  CancellationToken cancel;
  auto cancelled = spawn([&] { return handle.request("stuck", std::nullopt, cancel); });
  peer.next();
  cancel.cancel();
  auto outcome = outcome_of(cancelled);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().reason, FailureReason::Cancelled);

  // Answers for both arrive late and go nowhere; the connection carries on.
  peer.send(R"({"jsonrpc":"2.0","id":0,"result":"late"})");
  peer.send(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
  auto next = spawn([&] { return handle.request("next", std::nullopt, token); });
  EXPECT_EQ(parsed(peer.next())["id"], 2);
  peer.send(R"({"jsonrpc":"2.0","id":2,"result":"on time"})");
  auto answer = outcome_of(next);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, json::Json("on time"));
}

TEST(Connection, CloseFailsWaitingRequestsAndCancelsSpawnedTasks) {
  RawPeer peer;
  ConnectionHandle handle = peer.connection->handle();
  std::atomic<bool> task_started{false};
  std::atomic<bool> task_saw_cancel{false};
  // The task sleeps until its token is cancelled or kPatience passes, and records which of the two
  // happened.
  ASSERT_TRUE(handle.spawn([&](const CancellationToken& token) {
    task_started = true;
    sleep_for(kPatience, token);
    task_saw_cancel = token.is_cancelled();
  }));
  CancellationToken token;
  auto waiting = spawn([&] { return handle.request("m", std::nullopt, token); });
  peer.next();
  // A task cancelled before its body starts never runs; let it start first.
  for (int wait = 0; wait < 1000 && !task_started; ++wait)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(task_started);
  peer.connection->close();
  // Checked right after close returns, so close has waited for the task to see the cancellation.
  EXPECT_TRUE(task_saw_cancel);
  auto failed = outcome_of(waiting);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, FailureReason::NeverAnswered);
  // After close, spawn refuses new tasks and the closed token is cancelled.
  EXPECT_FALSE(handle.spawn([](const CancellationToken&) {}));
  EXPECT_TRUE(handle.closed_token().is_cancelled());
}

// Regression: the end of the input used to stop the writer at once, so a
// client that sent its requests and closed its end got no answers at all.
TEST(Connection, AnswersDueAtTheEndOfTheInputAreWrittenBeforeCloseReturns) {
  // Holds back the answer to "later" until the test has seen the connection close on end of input.
  std::latch input_ended(1);
  std::atomic<bool> waiter_saw_cancel{false};
  Dispatcher dispatcher;
  dispatcher.on_request("later", [&](ConnectionHandle connection, Request, Responder reply) {
    ASSERT_TRUE(connection.spawn([&, reply = std::move(reply)](const CancellationToken&) mutable {
      // The answer is made only after the input has ended.
      input_ended.wait();
      EXPECT_TRUE(std::move(reply).respond(json::Json("late answer")));
    }));
  });
  dispatcher.on_request("endless", [&](ConnectionHandle connection, Request, Responder reply) {
    ASSERT_TRUE(connection.spawn([&, reply = std::move(reply)](const CancellationToken& token) {
      sleep_for(kPatience, token);
      waiter_saw_cancel = token.is_cancelled();
      static_cast<void>(reply);
    }));
  });
  RawPeer peer(std::move(dispatcher));
  // "bogus" is answered at once with method not found. "later" is answered by a task only after
  // the input has ended. "endless" never answers, and its task is cancelled by close.
  peer.send(R"({"jsonrpc":"2.0","id":1,"method":"bogus"})");
  peer.send(R"({"jsonrpc":"2.0","id":2,"method":"later"})");
  peer.send(R"({"jsonrpc":"2.0","id":3,"method":"endless"})");
  peer.hang_up();
  CancellationToken token;
  // wait_closed returns once the input has ended, while the answer to "later" is still
  // outstanding; counting down then lets it be made, and close must write it before returning.
  ASSERT_TRUE(peer.connection->wait_closed(token));
  input_ended.count_down();
  peer.connection->close();

  EXPECT_TRUE(waiter_saw_cancel);
  // Exactly two texts are written; the dropped Responder for "endless" writes nothing.
  EXPECT_EQ(peer.rest(), (std::vector<std::string>{
                             serialize(ErrorResponse{RequestId(1), RpcError::method_not_found()}),
                             serialize(Response{RequestId(2), json::Json("late answer")})}));
}

// Two connections joined by two pipes, one per direction, framed as lines.
struct PipePair {
  // Each side reads from one pipe and writes into the other, so the left connection's output is
  // the right connection's input and the other way round.
  PipePair(Dispatcher left_dispatcher, Dispatcher right_dispatcher) {
    int left_to_right[2];
    int right_to_left[2];
    EXPECT_EQ(::pipe2(left_to_right, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(right_to_left, O_CLOEXEC), 0);
    left = start(right_to_left[0], left_to_right[1], std::move(left_dispatcher));
    right = start(left_to_right[0], right_to_left[1], std::move(right_dispatcher));
  }

  // Wraps the descriptors in an FdReader and an FdWriter under a LineTransport and starts a
  // connection on them.
  static std::unique_ptr<Connection> start(int read_fd, int write_fd, Dispatcher dispatcher) {
    auto reader = FdReader::create(read_fd);
    EXPECT_TRUE(reader.has_value());
    auto transport = std::make_unique<LineTransport>(std::move(reader).value(),
                                                     std::make_unique<FdWriter>(write_fd));
    auto connection = Connection::start(std::move(transport), std::move(dispatcher));
    EXPECT_TRUE(connection.has_value());
    return std::move(connection).value();
  }

  std::unique_ptr<Connection> left;
  std::unique_ptr<Connection> right;
};

TEST(Connection, AHandlerThatAsksThePeerWaitsInATaskWhileReadingGoesOn) {
  Dispatcher asking;
  asking.on_request("prompt", [](ConnectionHandle connection, Request, Responder reply) {
    // The handler makes its request to the peer inside a spawned task and returns at once, so the
    // reader stays free to deliver the answer that request waits for.
    connection.spawn(
        [connection, reply = std::move(reply)](const CancellationToken& token) mutable {
          auto permission = connection.request("request_permission", std::nullopt, token);
          // On failure it answers "refused", so the check below tells a failed inner request from
          // the expected answer.
          std::move(reply).respond(permission ? *permission : json::Json("refused"));
        });
  });
  Dispatcher answering;
  answering.on_request("request_permission", [](ConnectionHandle, Request, Responder reply) {
    std::move(reply).respond(json::Json("allow_once"));
  });
  PipePair pair(std::move(asking), std::move(answering));
  CancellationToken token;
  auto answer =
      pair.right->handle().request("prompt", std::nullopt, token, deadline_after(kPatience));
  ASSERT_TRUE(answer.has_value()) << display_text(answer.error().error);
  EXPECT_EQ(*answer, json::Json("allow_once"));
}

TEST(Connection, CarriesLongMessagesBothWaysOverPipesAtOnce) {
  // Both sides send 256 KiB at the same time; the pipes hold 64 KiB, so this
  // only finishes when neither side stops reading while it writes.
  const std::string big(256 * 1024, 'b');
  auto echo = [](ConnectionHandle, Request request, Responder reply) {
    const json::Json params = std::move(request.params).value_or(json::Json());
    std::move(reply).respond(params.at("text"));
  };
  Dispatcher left_dispatcher;
  left_dispatcher.on_request("echo", echo);
  Dispatcher right_dispatcher;
  right_dispatcher.on_request("echo", echo);
  PipePair pair(std::move(left_dispatcher), std::move(right_dispatcher));
  CancellationToken token;
  // Runs on its own thread, so both sides send their large requests at the same time.
  auto from_left = spawn([&] {
    return pair.left->handle().request("echo", json::Json({{"text", big}}), token,
                                       deadline_after(kPatience));
  });
  auto from_right = pair.right->handle().request("echo", json::Json({{"text", big}}), token,
                                                 deadline_after(kPatience));
  auto left_answer = outcome_of(from_left);
  ASSERT_TRUE(from_right.has_value());
  ASSERT_TRUE(left_answer.has_value());
  EXPECT_EQ(from_right->get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(left_answer->get_ref<const std::string&>().size(), big.size());
}

TEST(Connection, AnOwnerClosingARunningConnectionStopsAWriteThePeerDoesNotTake) {
  // A 1 MiB answer is far more than the pipe holds, and nothing reads from_connection, so the
  // connection's write blocks part way through.
  const std::string big(1024 * 1024, 'b');
  Dispatcher dispatcher;
  dispatcher.on_request("big", [&](ConnectionHandle, Request, Responder reply) {
    std::move(reply).respond(json::Json(big));
  });
  int to_connection[2];
  int from_connection[2];
  ASSERT_EQ(::pipe2(to_connection, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_connection, O_CLOEXEC), 0);
  auto connection = PipePair::start(to_connection[0], from_connection[1], std::move(dispatcher));
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"big"})"
                              "\n";
  // The request is written raw, with a trailing newline as the line framing the LineTransport
  // expects.
  ASSERT_EQ(::write(to_connection[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  // The answer has started; the pipe holds far less than it, and nobody reads.
  pollfd written{from_connection[0], POLLIN, 0};
  // Waits until some of the answer is readable, which shows that the write has begun.
  ASSERT_EQ(::poll(&written, 1, static_cast<int>(kPatience / 1ms)), 1);
  // Returns only when the blocked write gives up.
  connection->close();
  // close must end the write blocked on the full pipe; the test would hang otherwise.
  EXPECT_TRUE(connection->is_closed());
  ::close(to_connection[1]);
  ::close(from_connection[0]);
}

TEST(Connection, ClosingOneEndOfThePipesEndsTheOther) {
  PipePair pair(Dispatcher{}, Dispatcher{});
  // Closing the left connection ends the right connection's input, so it closes cleanly with no
  // end error.
  pair.left->close();
  CancellationToken token;
  auto done = spawn([&] { return pair.right->wait_closed(token); });
  auto closed = done.join();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(pair.right->end_error().has_value());
}

// A transport that fails every request for the method "lost" without ending
// the stream, as an HTTP transport does when one POST fails.
class LossyTransport final : public Transport {
 public:
  // A single channel carries events from send back to receive: send pushes replies or failures
  // that receive later returns.
  LossyTransport() {
    auto [sender, receiver] = make_unbounded_channel<IncomingEvent>();
    events_.emplace(std::move(sender));
    incoming_.emplace(std::move(receiver));
  }
  Result<std::optional<IncomingEvent>> receive(const CancellationToken& token) override {
    auto received = incoming_->recv(token);
    // Any failed receive, including one after close or cancellation, is reported as end of stream.
    if (!received) return std::optional<IncomingEvent>();
    return std::optional<IncomingEvent>(std::move(received).value());
  }
  Result<void> send(const OutgoingMessage& message, const CancellationToken&) override {
    // "lost" produces a DeliveryFailure for its own id. Any other request is answered at once with
    // its method name as the result, and a message without an id gets nothing.
    if (message.method == "lost") {
      events_->send(DeliveryFailure{*message.request_id, "connection refused"});
    } else if (message.request_id) {
      events_->send(serialize(Response{*message.request_id, json::Json(message.method)}));
    }
    return ok();
  }
  // Closing the receiver makes the next receive return no event, which ends the connection's
  // input.
  void close() override { incoming_->close(); }

 private:
  std::optional<Sender<IncomingEvent>> events_;
  std::optional<Receiver<IncomingEvent>> incoming_;
};

TEST(Connection, ADeliveryFailureFailsOnlyItsRequest) {
  auto connection = Connection::start(std::make_unique<LossyTransport>(), Dispatcher{});
  ASSERT_TRUE(connection.has_value());
  ConnectionHandle handle = (*connection)->handle();
  CancellationToken token;
  // The failure reaches only this request, as TransportFailed, with the transport's message inside
  // the error.
  auto lost = handle.request("lost", std::nullopt, token, deadline_after(kPatience));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().reason, FailureReason::TransportFailed);
  EXPECT_EQ(lost.error().error, RpcError::internal("request `lost` failed: connection refused"));
  // The connection stays open and the next request is answered as usual.
  auto kept = handle.request("kept", std::nullopt, token, deadline_after(kPatience));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, json::Json("kept"));
  EXPECT_FALSE(handle.is_closed());
}

}  // namespace
}  // namespace velmoran::jsonrpc
