/*
 * Tests the channel from channel.h through its Sender and Receiver handles. Copies of either side
 * share one channel, and it closes when every copy of one side is gone or when close() is called
 * on either side. Each test builds a channel with make_channel, which takes a capacity, or with
 * make_unbounded_channel. It then checks the WaitStatus that the send and recv calls report: the
 * plain, try_, _for and _until forms. Tests that block run the wait on a thread holding its own
 * handle copy and pass the Watchdog rescue token, so a lost wake-up fails the watchdog check
 * instead of hanging the test.
 */
#include "velmoran/base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/test_support.h"
#include "velmoran/base/cancellation.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using testing_support::WakeDeadline;
using testing_support::Watchdog;

// Lets table-driven tests run the same steps against both kinds of channel through
// make_int_channel.
enum class Bound { Bounded, Unbounded };

// The bounded channel has capacity 4, one more than the three values the ordering test queues. So
// a fourth send would still fit, and its Closed result comes from the close, not from a full
// queue.
std::pair<Sender<int>, Receiver<int>> make_int_channel(Bound bound) {
  return bound == Bound::Bounded ? make_channel<int>(4) : make_unbounded_channel<int>();
}

// Each row queues 1, 2 and 3, then closes the channel in one of three ways. In every case the
// receiver must still drain all three in order before each receive form reports Closed.
TEST(ChannelTest, QueuedValuesAreDeliveredInOrderBeforeClosed) {
  enum class CloseBy { DroppingLastSender, SenderClose, ReceiverClose };
  struct Case {
    const char* name;
    Bound bound;
    CloseBy close_by;
  };
  const Case cases[] = {
      {"bounded, last sender dropped", Bound::Bounded, CloseBy::DroppingLastSender},
      {"bounded, sender closes", Bound::Bounded, CloseBy::SenderClose},
      {"bounded, receiver closes", Bound::Bounded, CloseBy::ReceiverClose},
      {"unbounded, last sender dropped", Bound::Unbounded, CloseBy::DroppingLastSender},
      {"unbounded, sender closes", Bound::Unbounded, CloseBy::SenderClose},
      {"unbounded, receiver closes", Bound::Unbounded, CloseBy::ReceiverClose},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = make_int_channel(row.bound);
    // Held in an optional so the DroppingLastSender row can destroy the only sender with reset().
    std::optional<Sender<int>> sender(std::move(tx));
    for (int value : {1, 2, 3})
      ASSERT_TRUE(sender->send(value));

    switch (row.close_by) {
      case CloseBy::DroppingLastSender:
        sender.reset();
        break;
      case CloseBy::SenderClose:
        sender->close();
        break;
      case CloseBy::ReceiverClose:
        rx.close();
        break;
    }
    // Only the two close() rows still hold a sender. It must see the channel as closed and get a
    // refused value back through take_unsent.
    if (sender) {
      EXPECT_TRUE(sender->is_closed());
      SendResult<int> late = sender->send(4);
      EXPECT_EQ(late.status(), WaitStatus::Closed);
      EXPECT_EQ(late.take_unsent(), 4);
    }
    for (int expected : {1, 2, 3}) {
      Received<int> received = rx.recv();
      ASSERT_TRUE(received);
      EXPECT_EQ(*received, expected);
    }
    EXPECT_EQ(rx.recv().status(), WaitStatus::Closed);
    EXPECT_EQ(rx.try_recv().status(), WaitStatus::Closed);
    // Even a one-hour wait returns Closed at once on a closed, drained channel.
    EXPECT_EQ(rx.recv_for(1h).status(), WaitStatus::Closed);
  }
}

// Copies, copy assignment and moves all produce live senders, and the channel stays open until the
// last one is destroyed or reassigned.
TEST(ChannelTest, ChannelStaysOpenWhileAnySenderCopyLives) {
  auto [tx, rx] = make_unbounded_channel<int>();
  std::optional<Sender<int>> copy(tx);
  Sender<int> assigned = *copy;
  { Sender<int> moved = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Empty);
  copy.reset();
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Empty);
  auto [other_tx, other_rx] = make_unbounded_channel<int>();
  assigned = other_tx;  // releases the last sender of the first channel
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Closed);
  // After the assignment, assigned is a sender of the second channel and keeps that channel open.
  EXPECT_EQ(other_rx.try_recv().status(), WaitStatus::Empty);
}

// At capacity 2, once two values are queued, try_send reports Full and send_for reports TimedOut,
// and both hand the string back. A blocking send waits until a receive frees a slot.
TEST(ChannelTest, BoundedChannelPushesBack) {
  auto [tx, rx] = make_channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.size(), 2u);

  SendResult<std::string> full = tx.try_send("c");
  EXPECT_EQ(full.status(), WaitStatus::Full);
  EXPECT_EQ(full.take_unsent(), "c");
  SendResult<std::string> timed_out = tx.send_for("c", 5ms);
  EXPECT_EQ(timed_out.status(), WaitStatus::TimedOut);
  EXPECT_EQ(timed_out.take_unsent(), "c");

  Watchdog watchdog;
  // The thread captures its own Sender copy by value, and its wait is bounded by the watchdog's
  // rescue token.
  std::thread blocked([&, sender = tx] {
    EXPECT_EQ(sender.send("c", watchdog.rescue()).status(), WaitStatus::Ready);
  });
  Received<std::string> first = rx.recv();  // frees the slot the blocked send waits for
  blocked.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(*rx.recv(), "b");
  // "c" comes out last, behind the two values queued before the blocked send began.
  EXPECT_EQ(*rx.recv(), "c");
  EXPECT_FALSE(watchdog.fired());
}

// Ten thousand try_send calls with no receive in between never report Full on an unbounded
// channel.
TEST(ChannelTest, UnboundedSendNeverWaits) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int value = 0; value < 10000; ++value)
    ASSERT_TRUE(tx.try_send(value));
  EXPECT_EQ(rx.size(), 10000u);
}

// The channel owns its queued values. The shared_ptr count shows the queued copy lives until the
// last Receiver copy is destroyed, and the sender sees the channel as closed only at that point.
TEST(ChannelTest, SendFailsOnceEveryReceiverIsGoneAndQueuedValuesAreDropped) {
  auto [tx, rx] = make_unbounded_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  std::optional<Receiver<std::shared_ptr<int>>> first(std::move(rx));
  std::optional<Receiver<std::shared_ptr<int>>> second(*first);
  ASSERT_TRUE(tx.send(queued));

  first.reset();
  EXPECT_FALSE(tx.is_closed());
  // A count of 2 means the local pointer plus the copy still held in the channel, kept there by
  // the remaining receiver.
  EXPECT_EQ(queued.use_count(), 2);

  second.reset();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(queued.use_count(), 1);  // the queued copy went with the last receiver
  SendResult<std::shared_ptr<int>> refused = tx.send(queued);
  EXPECT_EQ(refused.status(), WaitStatus::Closed);
  // The refused send returns the same pointer, so ownership comes back to the caller.
  EXPECT_EQ(refused.take_unsent(), queued);
  EXPECT_EQ(tx.try_send(queued).status(), WaitStatus::Closed);
}

// Each block parks a thread in a blocking call, then destroys the last handle of the other side.
// The parked call must end with Closed.
TEST(ChannelTest, BlockedWaitsEndWhenTheOtherSideGoes) {
  Watchdog watchdog;
  {
    SCOPED_TRACE("recv ends when the last sender goes");
    auto [tx, rx] = make_channel<int>(1);
    std::optional<Sender<int>> sender(std::move(tx));
    std::thread waiter([&, receiver = rx] {
      EXPECT_EQ(receiver.recv(watchdog.rescue()).status(), WaitStatus::Closed);
    });
    sender.reset();
    waiter.join();
  }
  {
    SCOPED_TRACE("send ends when the last receiver goes");
    auto [tx, rx] = make_channel<int>(1);
    // Fills the capacity-1 channel so the thread's send has to block.
    ASSERT_TRUE(tx.send(1));
    std::optional<Receiver<int>> receiver(std::move(rx));
    std::thread waiter([&, sender = tx] {
      EXPECT_EQ(sender.send(2, watchdog.rescue()).status(), WaitStatus::Closed);
    });
    receiver.reset();
    waiter.join();
  }
  EXPECT_FALSE(watchdog.fired());
}

// A cancel from the main thread may land before or after the waiter starts blocking. Either way
// recv_for or send_until must return Cancelled.
TEST(ChannelTest, CancelWakesBlockedRecvAndSend) {
  {
    SCOPED_TRACE("recv on an empty channel");
    auto [tx, rx] = make_unbounded_channel<int>();
    CancellationToken token;
    std::thread waiter([&] {
      EXPECT_EQ(rx.recv_for(testing_support::kHangLimit, token).status(), WaitStatus::Cancelled);
    });
    token.cancel();
    waiter.join();
  }
  {
    SCOPED_TRACE("send on a full channel");
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    CancellationToken token;
    std::thread waiter([&] {
      // limit.passed() staying false shows the cancel ended the wait, not the deadline.
      WakeDeadline limit;
      SendResult<int> result = tx.send_until(2, limit.at(), token);
      EXPECT_FALSE(limit.passed());
      EXPECT_EQ(result.status(), WaitStatus::Cancelled);
      EXPECT_EQ(result.take_unsent(), 2);
    });
    token.cancel();
    waiter.join();
    // The refused 2 was never queued, so only the earlier 1 remains.
    EXPECT_EQ(rx.size(), 1u);
  }
}

// A token cancelled beforehand makes recv and send return Cancelled, even when a value is waiting
// or a slot is free.
TEST(ChannelTest, CancelledTokenWinsOverAReadyValueOrFreeRoom) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(7));
  CancellationToken cancelled;
  cancelled.cancel();

  EXPECT_EQ(rx.recv(cancelled).status(), WaitStatus::Cancelled);
  SendResult<int> refused = tx.send(8, cancelled);
  EXPECT_EQ(refused.status(), WaitStatus::Cancelled);
  EXPECT_EQ(refused.take_unsent(), 8);

  // Nothing was taken or added: the queued value is still the only one.
  EXPECT_EQ(*rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Empty);
}

// SteadyTime::min() is a deadline already passed. An empty wait with it ends in TimedOut, but a
// queued value is still returned.
TEST(ChannelTest, DeadlinesEndWaitsButNeverHideAReadyValue) {
  auto [tx, rx] = make_unbounded_channel<int>();
  EXPECT_EQ(rx.recv_for(2ms).status(), WaitStatus::TimedOut);
  EXPECT_EQ(rx.recv_until(SteadyTime::min()).status(), WaitStatus::TimedOut);
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Empty);

  ASSERT_TRUE(tx.send(5));
  Received<int> past_deadline = rx.recv_until(SteadyTime::min());
  ASSERT_TRUE(past_deadline);
  EXPECT_EQ(*past_deadline, 5);
}

// A refused try_send hands the unique_ptr back. value() on an rvalue Received moves the payload
// out.
TEST(ChannelTest, CarriesMoveOnlyValues) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(42)));
  SendResult<std::unique_ptr<int>> full = tx.try_send(std::make_unique<int>(43));
  ASSERT_EQ(full.status(), WaitStatus::Full);
  EXPECT_EQ(*full.take_unsent(), 43);
  Received<std::unique_ptr<int>> received = rx.recv();
  ASSERT_TRUE(received);
  std::unique_ptr<int> owned = std::move(received).value();
  EXPECT_EQ(*owned, 42);
}

// Two receiver copies take turns calling recv. Each value comes out once, in send order across
// both, and both see Closed after the drain.
TEST(ChannelTest, EachValueGoesToExactlyOneOfSeveralReceivers) {
  auto [tx, rx] = make_unbounded_channel<int>();
  Receiver<int> other = rx;
  for (int value = 0; value < 4; ++value)
    ASSERT_TRUE(tx.send(value));
  { Sender<int> last = std::move(tx); }
  std::vector<int> seen;
  for (const Receiver<int>* receiver : {&rx, &other, &rx, &other}) {
    Received<int> received = receiver->recv();
    ASSERT_TRUE(received);
    seen.push_back(*received);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rx.recv().status(), WaitStatus::Closed);
  EXPECT_EQ(other.recv().status(), WaitStatus::Closed);
}

}  // namespace
}  // namespace velmoran
