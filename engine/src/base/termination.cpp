#include "velmoran/base/termination.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "velmoran/base/process.h"

namespace velmoran {

namespace {

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void kill_started_process_groups() {
  started_process_groups().kill_all();
}

void end_started_processes_on_termination_signals() {
  const sigset_t signals = termination_signals();
  // Blocked here, before any other thread exists, so every thread inherits
  // the mask and only the waiting thread below ever takes these signals.
  // Children get an empty mask from the spawner.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    kill_started_process_groups();
    // Ends the process the way the signal would have, so that whoever sent
    // it sees the usual status.
    ::signal(received, SIG_DFL);
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, received);
    pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
    ::raise(received);
  }).detach();
}

}  // namespace velmoran
