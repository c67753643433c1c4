// Races that lose a wake-up only now and then: many rounds, exact totals, and
// every wait bounded so that a lost wake-up fails instead of hanging.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/test_support.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/oneshot.h"

namespace velmoran {
namespace {

using testing_support::kWakeLimit;
using testing_support::Watchdog;

TEST(ChannelStressTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr std::int64_t kPerProducer = 2000;
  struct Case {
    const char* name;
    std::size_t capacity;  // 0: unbounded
  };
  const Case cases[] = {{"capacity 1", 1}, {"capacity 2", 2}, {"unbounded", 0}};

  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog;
    auto [tx, rx] = row.capacity == 0 ? make_unbounded_channel<std::int64_t>()
                                      : make_channel<std::int64_t>(row.capacity);
    std::optional<Sender<std::int64_t>> sender(std::move(tx));

    std::vector<std::int64_t> received_count(kConsumers, 0);
    std::vector<std::int64_t> received_sum(kConsumers, 0);
    std::vector<int> order_breaks(kConsumers, 0);
    std::vector<std::jthread> threads;
    for (int consumer = 0; consumer < kConsumers; ++consumer) {
      threads.emplace_back([&, consumer, receiver = rx] {
        std::vector<std::int64_t> last_seen(kProducers, -1);
        for (;;) {
          Received<std::int64_t> received = receiver.recv(watchdog.rescue());
          if (!received) {
            EXPECT_EQ(received.status(), WaitStatus::Closed);
            return;
          }
          const std::int64_t value = *received;
          const auto producer = static_cast<std::size_t>(value / kPerProducer);
          // One producer's values reach any one consumer in sending order.
          if (value <= last_seen[producer]) ++order_breaks[consumer];
          last_seen[producer] = value;
          ++received_count[consumer];
          received_sum[consumer] += value;
        }
      });
    }
    for (int producer = 0; producer < kProducers; ++producer) {
      threads.emplace_back([&, producer, producer_tx = *sender] {
        for (std::int64_t index = 0; index < kPerProducer; ++index) {
          SendResult<std::int64_t> sent =
              producer_tx.send(producer * kPerProducer + index, watchdog.rescue());
          ASSERT_TRUE(sent) << wait_status_name(sent.status());
        }
      });
    }
    // The producers hold the only other senders: the channel closes when they end.
    sender.reset();
    threads.clear();

    constexpr std::int64_t kTotal = kProducers * kPerProducer;
    std::int64_t count = 0;
    std::int64_t sum = 0;
    for (int consumer = 0; consumer < kConsumers; ++consumer) {
      count += received_count[consumer];
      sum += received_sum[consumer];
      EXPECT_EQ(order_breaks[consumer], 0);
    }
    EXPECT_EQ(count, kTotal);
    EXPECT_EQ(sum, kTotal * (kTotal - 1) / 2);
    EXPECT_FALSE(watchdog.fired());
  }
}

// Waiters that leave because their token was cancelled may have taken the
// wake-up meant for a value or a free slot; the others must still be woken.
// Some senders and one receiver quit at cancellation points mid-stream while
// the rest carry on over a channel of capacity 1; the totals must still add up.
TEST(ChannelStressTest, WaitersCancelledMidStreamNeverStrandTheOthers) {
  constexpr int kSteadySenders = 3;
  constexpr int kQuittingSenders = 3;
  constexpr std::int64_t kPerSteadySender = 1500;
  Watchdog watchdog;
  auto [tx, rx] = make_channel<std::int64_t>(1);
  std::optional<Sender<std::int64_t>> sender(std::move(tx));
  std::optional<Receiver<std::int64_t>> receiver(std::move(rx));

  std::vector<CancellationToken> quitter_tokens(kQuittingSenders);
  CancellationToken quitting_receiver_token;
  std::atomic<std::int64_t> sent_by_quitters = 0;
  std::atomic<std::int64_t> received = 0;
  std::atomic<std::int64_t> received_by_quitter = 0;
  std::atomic<int> failures = 0;

  std::vector<std::jthread> threads;
  for (int index = 0; index < kSteadySenders; ++index) {
    threads.emplace_back([&, steady_tx = *sender] {
      for (std::int64_t value = 0; value < kPerSteadySender; ++value) {
        if (!steady_tx.send(value, watchdog.rescue())) ++failures;
      }
    });
  }
  for (int index = 0; index < kQuittingSenders; ++index) {
    threads.emplace_back([&, index, quitter_tx = *sender] {
      for (;;) {
        SendResult<std::int64_t> sent = quitter_tx.send(index, quitter_tokens[index]);
        if (!sent) {
          if (sent.status() != WaitStatus::Cancelled) ++failures;
          return;
        }
        ++sent_by_quitters;
      }
    });
  }
  threads.emplace_back([&, quitter_rx = *receiver] {
    for (;;) {
      Received<std::int64_t> value = quitter_rx.recv(quitting_receiver_token);
      if (!value) {
        if (value.status() != WaitStatus::Cancelled) ++failures;
        return;
      }
      ++received_by_quitter;
    }
  });
  sender.reset();

  // The steady receiver sets off the cancellations as the stream goes on.
  for (;;) {
    Received<std::int64_t> value = receiver->recv(watchdog.rescue());
    if (!value) {
      EXPECT_EQ(value.status(), WaitStatus::Closed);
      break;
    }
    const std::int64_t count = ++received;
    if (count == 200) quitting_receiver_token.cancel();
    for (int index = 0; index < kQuittingSenders; ++index) {
      if (count == 400 + 300 * index) quitter_tokens[index].cancel();
    }
  }
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received.load() + received_by_quitter.load(),
            kSteadySenders * kPerSteadySender + sent_by_quitters.load());
  EXPECT_FALSE(watchdog.fired());
}

// Each round, a set of waiters starts waiting on a fresh token at the same
// moment as the main thread cancels it. Whether the cancel lands before, during
// or after the wait begins, every wait must end with Cancelled long before its
// deadline; one still waiting at the deadline has slept through its wake-up.
// Manual time has no deadline of its own: there the watchdog ends a hang.
TEST(CancellationStressTest, CancelRacingWaitsThatAreStartingAlwaysWakesThem) {
  constexpr int kRounds = 300;

  // Everything one round waits on, fresh each round.
  struct Round {
    Round(Receiver<int> open_empty, std::pair<Sender<int>, Receiver<int>> full,
          std::pair<OneShotSender<int>, OneShotReceiver<int>> oneshot)
        : empty_channel(std::move(open_empty)),
          full_channel(std::move(full.first)),
          full_channel_receiver(std::move(full.second)),
          reply(std::move(oneshot.second)),
          unsent_reply(std::move(oneshot.first)) {}

    CancellationToken token;
    testing_support::WakeDeadline limit;
    Receiver<int> empty_channel;  // stays open: its sender lives outside the round
    Sender<int> full_channel;     // capacity 1, already holding a value
    Receiver<int> full_channel_receiver;
    OneShotReceiver<int> reply;
    OneShotSender<int> unsent_reply;
    ManualClock manual_clock;
  };
  auto [keep_open, empty_rx] = make_unbounded_channel<int>();

  // Each waiter returns whether its wait ended as it must: Cancelled, before
  // the round's deadline.
  auto woke_in_time = [](const Round& r, auto status, auto cancelled) {
    return status == cancelled && !r.limit.passed();
  };
  constexpr WaitStatus kWaitCancelled = WaitStatus::Cancelled;
  constexpr SleepStatus kSleepCancelled = SleepStatus::Cancelled;
  struct Waiter {
    const char* name;
    std::function<bool(Round&)> wait;
  };
  const std::vector<Waiter> waiters = {
      {"recv on an empty channel",
       [&](Round& r) {
         return woke_in_time(r, r.empty_channel.recv_until(r.limit.at(), r.token).status(),
                             kWaitCancelled);
       }},
      {"send on a full channel",
       [&](Round& r) {
         return woke_in_time(r, r.full_channel.send_until(2, r.limit.at(), r.token).status(),
                             kWaitCancelled);
       }},
      {"one-shot recv",
       [&](Round& r) {
         return woke_in_time(r, r.reply.recv_until(r.limit.at(), r.token).status(), kWaitCancelled);
       }},
      {"real sleep",
       [&](Round& r) {
         return woke_in_time(r, sleep_until(r.limit.at(), r.token), kSleepCancelled);
       }},
      {"manual clock sleep",
       [&](Round& r) {
         return woke_in_time(r, r.manual_clock.sleep_for(std::chrono::hours(1), r.token),
                             kSleepCancelled);
       }},
      {"poll on the event fd made during the cancel",
       [](Round& r) {
         Result<int> fd = r.token.event_fd();
         if (!fd) return false;
         pollfd entry{*fd, POLLIN, 0};
         const int ready = ::poll(&entry, 1, static_cast<int>(kWakeLimit.count() * 1000));
         return ready == 1 && entry.revents == POLLIN;
       }},
      {"sleep on a child made during the cancel",
       [&](Round& r) {
         CancellationToken child = r.token.child_token();
         return woke_in_time(r, sleep_until(r.limit.at(), child), kSleepCancelled);
       }},
  };
  constexpr std::ptrdiff_t kParties = 8;  // the waiters and the cancelling thread
  ASSERT_EQ(static_cast<std::ptrdiff_t>(waiters.size()) + 1, kParties);

  Watchdog watchdog(std::chrono::seconds(60));
  std::unique_ptr<Round> round;
  std::barrier<> start(kParties);
  std::barrier<> finish(kParties);
  std::vector<int> failures(waiters.size(), 0);  // each written by its waiter's thread only
  int setup_failures = 0;
  std::vector<std::jthread> threads;
  for (std::size_t waiter = 0; waiter < waiters.size(); ++waiter) {
    threads.emplace_back([&, waiter] {
      for (int index = 0; index < kRounds; ++index) {
        start.arrive_and_wait();
        if (!waiters[waiter].wait(*round)) ++failures[waiter];
        finish.arrive_and_wait();
      }
    });
  }
  for (int index = 0; index < kRounds; ++index) {
    round = std::make_unique<Round>(empty_rx, make_channel<int>(1), make_oneshot<int>());
    if (!round->full_channel.send(1)) ++setup_failures;

    start.arrive_and_wait();
    if (index % 2 == 1) std::this_thread::yield();  // vary which side is ahead
    round->token.cancel();
    finish.arrive_and_wait();
  }
  threads.clear();
  EXPECT_EQ(setup_failures, 0);
  for (std::size_t waiter = 0; waiter < waiters.size(); ++waiter) {
    EXPECT_EQ(failures[waiter], 0) << waiters[waiter].name;
  }
  EXPECT_FALSE(watchdog.fired());
}

TEST(OneShotStressTest, SendOrDropRacingReceiveIsNeverLost) {
  constexpr int kRounds = 2000;
  Watchdog watchdog;
  std::optional<OneShotSender<int>> sender;
  std::optional<OneShotReceiver<int>> receiver;
  std::barrier<> start(2);
  std::barrier<> finish(2);
  std::atomic<int> failures = 0;

  std::jthread receiving([&] {
    for (int index = 0; index < kRounds; ++index) {
      start.arrive_and_wait();
      Received<int> received = receiver->recv(watchdog.rescue());
      const bool sent = index % 3 != 0;
      if (sent ? !(received && *received == index) : received.status() != WaitStatus::Closed) {
        ++failures;
      }
      finish.arrive_and_wait();
    }
  });
  for (int index = 0; index < kRounds; ++index) {
    auto [tx, rx] = make_oneshot<int>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    start.arrive_and_wait();
    if (index % 3 != 0) {
      if (!std::move(*sender).send(index)) ++failures;
    }
    sender.reset();
    finish.arrive_and_wait();
  }
  receiving.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(watchdog.fired());
}

}  // namespace
}  // namespace velmoran
