/*
 * Tests the one-shot channel from oneshot.h. make_oneshot returns a sender, which sends by being
 * called as an rvalue, and a receiver that gets the one value. After the value is taken, or after
 * the sender is destroyed or replaced without sending, the receiver reports Closed. Once the
 * receiver is gone, send returns the value. Waits on other threads carry the Watchdog rescue
 * token, so a lost wake-up fails instead of hanging.
 */
#include "velmoran/base/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "concurrency/test_support.h"
#include "velmoran/base/cancellation.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using testing_support::Watchdog;

TEST(OneShotTest, DeliversTheValueOnceThenReportsClosed) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Empty);
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(std::move(tx).send("allow_once"));

  Received<std::string> received = rx.recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "allow_once");
  EXPECT_EQ(rx.recv().status(), WaitStatus::Closed);
  EXPECT_EQ(rx.try_recv().status(), WaitStatus::Closed);
}

TEST(OneShotTest, ReceiverWaitingOnAnotherThreadGetsTheValue) {
  Watchdog watchdog;
  auto [tx, rx] = make_oneshot<int>();
  // The receiver moves into the thread, and the main thread's send may come before or after recv
  // starts waiting.
  std::thread waiter([&, receiver = std::move(rx)]() mutable {
    Received<int> received = receiver.recv(watchdog.rescue());
    ASSERT_TRUE(received) << wait_status_name(received.status());
    EXPECT_EQ(*received, 9);
  });
  ASSERT_TRUE(std::move(tx).send(9));
  waiter.join();
  EXPECT_FALSE(watchdog.fired());
}

TEST(OneShotTest, SenderGoneWithoutSendingMeansClosed) {
  Watchdog watchdog;
  {
    SCOPED_TRACE("dropped before the receive");
    auto [tx, rx] = make_oneshot<int>();
    { OneShotSender<int> dropped = std::move(tx); }
    EXPECT_EQ(rx.recv().status(), WaitStatus::Closed);
  }
  {
    SCOPED_TRACE("dropped while the receiver waits");
    auto [tx, rx] = make_oneshot<int>();
    std::optional<OneShotSender<int>> sender(std::move(tx));
    std::thread waiter([&] { EXPECT_EQ(rx.recv(watchdog.rescue()).status(), WaitStatus::Closed); });
    sender.reset();
    waiter.join();
  }
  {
    SCOPED_TRACE("replaced by assignment");
    auto [tx, rx] = make_oneshot<int>();
    auto [other_tx, other_rx] = make_oneshot<int>();
    // Move-assigning over tx destroys its unsent sender, which closes rx. tx now sends to
    // other_rx.
    tx = std::move(other_tx);
    EXPECT_EQ(rx.try_recv().status(), WaitStatus::Closed);
    ASSERT_TRUE(std::move(tx).send(3));
    EXPECT_EQ(*other_rx.recv(), 3);
  }
  EXPECT_FALSE(watchdog.fired());
}

TEST(OneShotTest, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  { OneShotReceiver<std::unique_ptr<int>> dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  SendResult<std::unique_ptr<int>> refused = std::move(tx).send(std::make_unique<int>(5));
  EXPECT_EQ(refused.status(), WaitStatus::Closed);
  EXPECT_EQ(*refused.take_unsent(), 5);
}

TEST(OneShotTest, ValueSentButNeverReceivedIsDestroyedWithTheReceiver) {
  auto value = std::make_shared<int>(1);
  {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    ASSERT_TRUE(std::move(tx).send(value));
    // A count of 2 means the local pointer plus the copy held in the one-shot until the receiver
    // is destroyed at the end of the block.
    EXPECT_EQ(value.use_count(), 2);
  }
  EXPECT_EQ(value.use_count(), 1);
}

// A cancelled wait does not close the one-shot. A value sent afterwards is still delivered to an
// uncancelled recv.
TEST(OneShotTest, CancelEndsTheWaitAndALaterValueIsKept) {
  auto [tx, rx] = make_oneshot<int>();
  CancellationToken token;
  std::thread waiter([&] {
    testing_support::WakeDeadline limit;
    EXPECT_EQ(rx.recv_until(limit.at(), token).status(), WaitStatus::Cancelled);
    EXPECT_FALSE(limit.passed());
  });
  token.cancel();
  waiter.join();

  ASSERT_TRUE(std::move(tx).send(4));
  EXPECT_EQ(rx.recv(token).status(), WaitStatus::Cancelled);  // the cancelled token still wins
  EXPECT_EQ(*rx.recv(), 4);
}

TEST(OneShotTest, DeadlineEndsTheWait) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.recv_for(2ms).status(), WaitStatus::TimedOut);
  // SteadyTime::min() is a deadline already passed. It gives TimedOut while nothing has been sent,
  // and the value once it has.
  EXPECT_EQ(rx.recv_until(SteadyTime::min()).status(), WaitStatus::TimedOut);
  ASSERT_TRUE(std::move(tx).send(1));
  EXPECT_EQ(*rx.recv_until(SteadyTime::min()), 1);
}

}  // namespace
}  // namespace velmoran
