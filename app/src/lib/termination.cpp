/*
 * Ends the process on SIGTERM, SIGINT or SIGHUP from one detached thread that takes the signals
 * with sigwait while they are blocked in the installing thread and in every thread started after
 * it. On the first signal it records the signal, kills the started process groups and calls the
 * registered request; with none registered it dies by the signal at once. Once the request has
 * run, a second signal or the end of the grace period kills the groups again and ends the process.
 * finish_if_signalled lets the normal exit path end by the recorded signal.
 */
#include "termination.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "velmoran/base/termination.h"

namespace velmoran::app {

namespace {

std::mutex termination_mutex;
std::function<void()> termination_request;  // guarded by termination_mutex
// Zero means no signal yet. The waiting thread stores the signal before calling the request, so
// the exit path the request starts sees it in finish_if_signalled.
std::atomic<int> received_signal{0};

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Restores the default action and unblocks only this signal, so raise ends the process as killed
// by it. _Exit(128 + n) covers a raise that returns; SIGTERM (15) gives status 143.
[[noreturn]] void die_by(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only_this;
  sigemptyset(&only_this);
  sigaddset(&only_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace

void install_termination_handler(std::chrono::seconds grace) {
  const sigset_t signals = termination_signals();
  // Threads inherit this mask, so threads started earlier would keep the signals unblocked and
  // could take one instead of the waiting thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, grace] {
    int first = 0;
    // sigwait returns nonzero only on failure, so the loop retries until a signal is actually
    // taken.
    while (sigwait(&signals, &first) != 0) {
    }
    received_signal = first;
    kill_started_process_groups();
    std::function<void()> request;
    {
      std::lock_guard lock(termination_mutex);
      // The callback is copied under the lock and called after the lock is released, so it may
      // itself call set_termination_request without deadlocking.
      request = termination_request;
    }
    if (!request) die_by(first);
    request();
    // The exit path ends the process itself; this thread only makes sure it
    // does, on a second signal or when the grace period runs out.
    timespec timeout{static_cast<time_t>(grace.count()), 0};
    siginfo_t info;
    // sigtimedwait returns a signal number or -1 on timeout; a grace of zero seconds makes it only
    // poll for a pending signal.
    const int again = sigtimedwait(&signals, &info, &timeout);
    kill_started_process_groups();
    // Ends by the second signal if one came, otherwise by the first.
    die_by(again > 0 ? again : first);
  }).detach();
}

void set_termination_request(std::function<void()> on_signal) {
  std::lock_guard lock(termination_mutex);
  termination_request = std::move(on_signal);
}

void finish_if_signalled() {
  const int signal_number = received_signal.load();
  if (signal_number != 0) die_by(signal_number);
}

}  // namespace velmoran::app
