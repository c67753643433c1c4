/*
 * Tests that spawn runs a body on its own thread and that join hands back its value, its error or
 * a task-join error of kind Panicked or Cancelled. A body may take no argument, a
 * CancellationToken or a std::stop_token, and the tests check that cancelling that token, whether
 * by abort, by a parent token, by destroying the Task or by assigning over it, wakes a body
 * blocked in a wait. Rendezvous makes sure a body is already waiting before the test cancels it.
 * wait_for_cancel fails the test when that wait ends by its deadline rather than by cancellation.
 */
#include "velmoran/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/test_support.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/clock.h"
#include "velmoran/base/oneshot.h"

namespace velmoran {
namespace {

using testing_support::Gate;
using testing_support::kHangLimit;
using testing_support::Rendezvous;

// Exact to_string texts for the two TaskJoinError kinds; several tests compare against them.
constexpr const char* kPanickedText = "Task join error: task panicked";
constexpr const char* kCancelledText = "Task join error: task was cancelled";

// Blocks until the token is cancelled; fails the test if that wake-up is lost.
void wait_for_cancel(const CancellationToken& token) {
  // A cancelled token wins over an expired deadline, so the returned status cannot show a lost
  // wake-up; only the kWakeLimit clock check below can.
  testing_support::WakeDeadline limit;
  (void)sleep_until(limit.at(), token);
  EXPECT_FALSE(limit.passed()) << "the sleep missed its cancellation";
}

TEST(TaskTest, JoinYieldsTheBodysValue) {
  // The three spawns cover a plain body, a token-taking body and a void body; all run before any
  // join.
  Task<int> plain = spawn([] { return 6 * 7; });
  // The token is not cancelled while the body runs normally, so the expected text is "running".
  Task<std::string> with_token = spawn([](const CancellationToken& token) {
    return std::string(token.is_cancelled() ? "cancelled" : "running");
  });
  // Atomic because the body writes it on the task's thread and the test reads it after join.
  std::atomic<bool> ran = false;
  Task<void> nothing = spawn([&] { ran = true; });

  Result<int> value = plain.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  Result<std::string> text = with_token.join();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "running");
  EXPECT_TRUE(nothing.join().has_value());
  EXPECT_TRUE(ran);
}

// A body returning Result<int> yields Task<int>, not a nested result. Its error comes out of join
// with its kind and text unchanged, not wrapped as a task-join error.
TEST(TaskTest, BodyResultIsFlattenedAndItsErrorPassesThroughUnchanged) {
  Task<int> good = spawn([]() -> Result<int> { return 3; });
  Task<int> bad = spawn([]() -> Result<int> { return EngineError::parse("bad digit"); });
  Task<void> bad_void = spawn([]() -> Result<void> { return EngineError::other("no"); });

  Result<int> good_result = good.join();
  ASSERT_TRUE(good_result);
  EXPECT_EQ(*good_result, 3);
  Result<int> bad_result = bad.join();
  ASSERT_FALSE(bad_result);
  EXPECT_EQ(bad_result.error().kind(), EngineError::Kind::Parse);
  EXPECT_EQ(bad_result.error().to_string(), "Parse error: bad digit");
  Result<void> bad_void_result = bad_void.join();
  ASSERT_FALSE(bad_void_result);
  EXPECT_EQ(bad_void_result.error().kind(), EngineError::Kind::Other);
}

TEST(TaskTest, AnEscapingExceptionJoinsAsPanicked) {
  struct Case {
    const char* name;
    // std::function gives both throwing lambdas one type, so they fit in a single array.
    std::function<int()> body;
  };
  const Case cases[] = {
      {"standard exception", []() -> int { throw std::runtime_error("boom"); }},
      {"non-standard exception", []() -> int { throw 17; }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A thrown int, which is not a std::exception, must also join as Panicked.
    Task<int> task = spawn(row.body);
    Result<int> result = task.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EngineError::Kind::TaskJoin);
    ASSERT_NE(result.error().task_join(), nullptr);
    EXPECT_EQ(result.error().task_join()->kind, TaskJoinError::Kind::Panicked);
    EXPECT_EQ(result.error().to_string(), kPanickedText);
  }
}

TEST(TaskTest, AbortedTaskJoinsAsCancelledAndItsValueIsDropped) {
  Rendezvous started;
  Task<int> task = spawn([&](const CancellationToken& token) {
    started.arrive();
    wait_for_cancel(token);
    return 1;  // returned after the abort: dropped
  });
  // Waiting for the arrival makes the abort land while the body is blocked. Aborting before the
  // body starts would test the already-cancelled path instead.
  ASSERT_TRUE(started.wait_for_arrivals(1));
  task.abort();
  Result<int> result = task.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), EngineError::Kind::TaskJoin);
  EXPECT_EQ(result.error().task_join()->kind, TaskJoinError::Kind::Cancelled);
  EXPECT_EQ(result.error().to_string(), kCancelledText);
}

TEST(TaskTest, BodyTakingAStopTokenReceivesTheTasksToken) {
  Rendezvous started;
  std::atomic<bool> woke_cancelled = false;
  // recv_until on a channel that is never sent to can end only by cancellation or by the deadline.
  // So a Cancelled status within the limit shows that the stop_token follows the task's abort.
  Task<void> task = spawn([&](std::stop_token token) {
    started.arrive();
    auto [tx, rx] = make_unbounded_channel<int>();
    testing_support::WakeDeadline limit;
    woke_cancelled =
        rx.recv_until(limit.at(), token).status() == WaitStatus::Cancelled && !limit.passed();
  });
  ASSERT_TRUE(started.wait_for_arrivals(1));
  task.abort();
  Result<void> result = task.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), kCancelledText);
  EXPECT_TRUE(woke_cancelled);
}

TEST(TaskTest, CancellingTheParentTokenCancelsTheTask) {
  CancellationToken session;
  // This spawn form passes the child token to wait_for_cancel as its argument. Cancelling the
  // parent session must reach that child.
  Task<void> turn = spawn(wait_for_cancel, session.child_token());
  session.cancel();
  Result<void> result = turn.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), kCancelledText);
}

TEST(TaskTest, AbortingOneTaskLeavesItsParentAlone) {
  CancellationToken session;
  Task<void> turn = spawn(wait_for_cancel, session.child_token());
  // The abort cancels only the task's own child token; the parent must stay uncancelled.
  turn.abort();
  EXPECT_FALSE(turn.join().has_value());
  EXPECT_FALSE(session.is_cancelled());
}

TEST(TaskTest, BodyWhoseTokenIsAlreadyCancelledNeverRuns) {
  CancellationToken cancelled;
  cancelled.cancel();
  std::atomic<bool> ran = false;
  // The token is cancelled before spawn, so join reports Cancelled and the body is never entered.
  Task<void> task = spawn([&] { ran = true; }, cancelled);
  Result<void> result = task.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), kCancelledText);
  EXPECT_FALSE(ran);
}

TEST(TaskTest, AbortAfterTheBodyFinishedKeepsItsValue) {
  Task<int> task = spawn([] { return 5; });
  // is_finished has no notification, so it is polled. An abort after the body has returned must
  // not discard the value 5.
  ASSERT_TRUE(testing_support::eventually([&] { return task.is_finished(); }));
  task.abort();
  Result<int> result = task.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

TEST(TaskTest, IsFinishedTurnsTrueOnlyWhenTheBodyReturns) {
  Gate gate;
  // The body blocks on the gate, so is_finished must still be false. A true result also shows the
  // gate was opened rather than timed out.
  Task<bool> task = spawn([&] { return gate.wait(); });
  EXPECT_FALSE(task.is_finished());
  gate.open();
  Result<bool> result = task.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(TaskTest, DestroyingAnUnjoinedTaskCancelsAndWaitsForTheBody) {
  std::atomic<bool> body_returned = false;
  {
    // started is declared before task, so the task is destroyed first and the body's reference to
    // started stays valid until the body returns.
    Rendezvous started;
    Task<void> task = spawn([&](const CancellationToken& token) {
      started.arrive();
      wait_for_cancel(token);
      body_returned = true;
    });
    ASSERT_TRUE(started.wait_for_arrivals(1));
  }
  // The Task destructor at the closing brace must cancel and join; otherwise body_returned could
  // still be false here.
  EXPECT_TRUE(body_returned);
}

TEST(TaskTest, AssigningOverARunningTaskCancelsAndJoinsIt) {
  std::atomic<bool> first_returned = false;
  Rendezvous started;
  Task<int> task = spawn([&](const CancellationToken& token) {
    started.arrive();
    wait_for_cancel(token);
    first_returned = true;
    return 1;
  });
  ASSERT_TRUE(started.wait_for_arrivals(1));
  // Move-assigning over the running task must cancel and join the old body before this line
  // finishes, which first_returned confirms.
  task = spawn([] { return 2; });
  EXPECT_TRUE(first_returned);
  Result<int> result = task.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2);
}

TEST(TaskTest, CarriesMoveOnlyResultsAndBodies) {
  auto [reply, answer] = make_oneshot<int>();
  // Moving the receiver into the lambda makes the body move-only, and the unique_ptr result is
  // move-only too. -1 appears only if recv yields no value.
  Task<std::unique_ptr<int>> task = spawn([answer = std::move(answer)]() mutable {
    Received<int> received = answer.recv();
    return std::make_unique<int>(received ? *received : -1);
  });
  // The body is already blocked in recv; the send releases it with 8.
  ASSERT_TRUE(std::move(reply).send(8));
  Result<std::unique_ptr<int>> result = task.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, 8);
}

}  // namespace
}  // namespace velmoran
