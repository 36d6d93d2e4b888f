// signal_thread.cpp: the thread that turns Ctrl-C into a stop of the reader.
#include "signal_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace ryx_capture {

namespace {

// The thread's own signal to end its wait.
constexpr int kFinish = SIGUSR1;

// Both the mask block_capture_signals sets and the set run() waits on come from here, so a signal
// added here is blocked and taken alike. sigwait needs its signals blocked.
sigset_t capture_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kFinish);
  return set;
}

}  // namespace

void block_capture_signals(sigset_t *previous) {
  const sigset_t set = capture_signals();
  pthread_sigmask(SIG_BLOCK, &set, previous);
}

SignalThread::SignalThread(std::function<void()> interrupt) : interrupt_(std::move(interrupt)) {
  thread_ = std::thread([this] { run(); });
}

void SignalThread::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  {
    // run() holds this mutex while it calls interrupt_, so a call under way ends before active_
    // changes. For the same reason interrupt_ must not call finish().
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  // A signal blocked in the thread stays pending, so kFinish is not lost when run() has not
  // reached sigwait yet.
  pthread_kill(thread_.native_handle(), kFinish);
  thread_.join();
}

void SignalThread::run() {
  const sigset_t set = capture_signals();
  bool interrupted = false;
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0 || signal_number == kFinish) {
      return;
    }
    if (interrupted) {
      _exit(130);
    }
    interrupted = true;
    std::lock_guard lock(mutex_);
    if (active_) {
      interrupt_();
    }
  }
}

}  // namespace ryx_capture
