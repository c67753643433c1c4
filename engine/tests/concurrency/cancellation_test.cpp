/*
 * Exercises CancellationToken. Copies share one cancel state, and child tokens take cancellation
 * from their ancestors but never pass it up or sideways. on_cancel callbacks run once, either on
 * the cancelling thread or at once when the token is already cancelled. event_fd exposes the state
 * as a descriptor that poll can wait on. The is_readable helper polls with a zero timeout, so it
 * reads the current state without blocking.
 */
#include "velmoran/base/cancellation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/test_support.h"

namespace velmoran {
namespace {

using testing_support::kHangLimit;

bool is_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // With a timeout of 0, poll returns at once; a signalled fd gives a result of 1 with POLLIN set.
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(CancellationTokenTest, CopiesShareOneStateAndCancelIsPermanent) {
  CancellationToken token;
  const CancellationToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(copy.stop_token().stop_requested());
  EXPECT_EQ(token, copy);
  // Equality follows the shared state, so a fresh token differs even though neither one is
  // cancelled.
  EXPECT_NE(token, CancellationToken());

  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.stop_token().stop_requested());
  copy.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancellationTokenTest, CancellationFlowsDownTheTreeOnly) {
  struct Case {
    const char* name;
    // Index into the all array built in each row.
    int cancelled;  // 0 root, 1 child, 2 sibling, 3 grandchild
    bool root, child, sibling, grandchild;
  };
  const Case cases[] = {
      {"root cancels everything", 0, true, true, true, true},
      {"child cancels itself and below", 1, false, true, false, true},
      {"sibling leaves the others", 2, false, false, true, false},
      {"grandchild cancels only itself", 3, false, false, false, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    CancellationToken root;
    CancellationToken child = root.child_token();
    CancellationToken sibling = root.child_token();
    CancellationToken grandchild = child.child_token();
    const CancellationToken* all[] = {&root, &child, &sibling, &grandchild};
    // Each row cancels one token: cancel reaches that token's descendants but never its parent or
    // its siblings.
    all[row.cancelled]->cancel();
    EXPECT_EQ(root.is_cancelled(), row.root);
    EXPECT_EQ(child.is_cancelled(), row.child);
    EXPECT_EQ(sibling.is_cancelled(), row.sibling);
    EXPECT_EQ(grandchild.is_cancelled(), row.grandchild);
  }
}

TEST(CancellationTokenTest, ChildOfACancelledTokenIsBornCancelled) {
  CancellationToken root;
  root.cancel();
  EXPECT_TRUE(root.child_token().is_cancelled());
  EXPECT_TRUE(root.child_token().child_token().is_cancelled());
}

TEST(CancellationTokenTest, GrandchildStaysLinkedAfterItsParentHandleIsGone) {
  CancellationToken root;
  std::optional<CancellationToken> middle = root.child_token();
  CancellationToken leaf = middle->child_token();
  // Dropping the middle handle must not cut the link; the root still reaches the leaf.
  middle.reset();
  root.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
}

TEST(CancellationTokenTest, OnCancelRunsOnceOnTheCancellingThread) {
  CancellationToken token;
  std::vector<std::thread::id> runs;
  // The returned registration is kept alive for the whole test, since destroying it unregisters
  // the callback.
  auto registration = token.on_cancel([&] { runs.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(runs.empty());

  std::thread::id canceller;
  std::thread other([&] {
    canceller = std::this_thread::get_id();
    token.cancel();
    // The repeated cancel must not run the callback again; other.join below makes the write to
    // runs visible to this thread.
    token.cancel();
  });
  other.join();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], canceller);
}

TEST(CancellationTokenTest, OnCancelOfACancelledTokenRunsAtOnceHere) {
  CancellationToken token;
  token.cancel();
  std::optional<std::thread::id> ran_on;
  auto registration = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancellationTokenTest, DestroyedRegistrationNeverRuns) {
  CancellationToken token;
  int runs = 0;
  {
    auto registration = token.on_cancel([&] { ++runs; });
    // After the move only the moved-to object owns the callback, and it is destroyed at the
    // closing brace, before cancel.
    CancellationCallback moved = std::move(registration);
  }
  token.cancel();
  EXPECT_EQ(runs, 0);
}

TEST(CancellationTokenTest, RegistrationOnATemporaryChildStillHearsTheParent) {
  CancellationToken root;
  int runs = 0;
  // The child token is a temporary destroyed at the end of this statement, yet the registration
  // still hears root's cancel.
  auto registration = root.child_token().on_cancel([&] { ++runs; });
  root.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancellationTokenTest, EventFdTurnsReadableOnCancelAndStaysSo) {
  CancellationToken token;
  Result<int> fd = token.event_fd();
  ASSERT_TRUE(fd) << fd.error().to_string();
  EXPECT_FALSE(is_readable(*fd));
  // A token makes its descriptor once, and later calls return the same number.
  Result<int> again = token.event_fd();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fd);

  token.cancel();
  EXPECT_TRUE(is_readable(*fd));
  // Polling never reads from the fd, so it stays readable.
  EXPECT_TRUE(is_readable(*fd));  // polling does not consume the signal
}

TEST(CancellationTokenTest, EventFdOfACancelledTokenIsReadableAtOnce) {
  CancellationToken root;
  root.cancel();
  CancellationToken child = root.child_token();
  // The child is born cancelled, so its fd is signalled as soon as it is created.
  Result<int> fd = child.event_fd();
  ASSERT_TRUE(fd) << fd.error().to_string();
  EXPECT_TRUE(is_readable(*fd));
}

TEST(CancellationTokenTest, EventFdIsCloseOnExecNonBlockingAndClosedWithTheToken) {
  int fd = -1;
  {
    CancellationToken token;
    Result<int> made = token.event_fd();
    ASSERT_TRUE(made) << made.error().to_string();
    fd = *made;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  errno = 0;
  // Once the token is destroyed its descriptor is closed, so fcntl on that number fails with
  // EBADF.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(CancellationTokenTest, PollOverAPipeWakesWhenAnotherThreadCancels) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  CancellationToken session;
  CancellationToken turn = session.child_token();
  Result<int> cancel_fd = turn.event_fd();
  ASSERT_TRUE(cancel_fd) << cancel_fd.error().to_string();

  std::atomic<int> ready = -1;
  short pipe_events = -1;
  short cancel_events = -1;
  std::thread poller([&] {
    pollfd entries[2] = {{pipe_fds[0], POLLIN, 0}, {*cancel_fd, POLLIN, 0}};
    // The timeout is kHangLimit.count() times 1000 milliseconds, so a missed wake fails the test
    // instead of hanging it.
    ready = ::poll(entries, 2, static_cast<int>(kHangLimit.count() * 1000));
    pipe_events = entries[0].revents;
    cancel_events = entries[1].revents;
  });
  // Cancelling session rather than turn shows cancellation reaching the child's fd; if this runs
  // before poll starts, the fd is already readable and poll still returns.
  session.cancel();
  poller.join();

  // Only the cancel fd is ready, because the pipe is never written to.
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(pipe_events, 0);
  EXPECT_EQ(cancel_events, POLLIN);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace velmoran
