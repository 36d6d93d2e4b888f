// signal_thread.h: Ctrl-C and SIGTERM, taken on a thread of their own, as a framework's
// control thread stops a reader from outside its main loop.
#ifndef RYX_CAPTURE_SIGNAL_THREAD_H
#define RYX_CAPTURE_SIGNAL_THREAD_H

#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

namespace ryx_capture {

// The signals every thread must block from the start (block_capture_signals), so that only
// this thread takes them.
void block_capture_signals(sigset_t *previous);

// Waits for SIGINT and SIGTERM; the first one calls `interrupt` on this thread, a second
// one quits at once (exit status 130, as a shell reports Ctrl-C).
class SignalThread {
 public:
  explicit SignalThread(std::function<void()> interrupt);
  ~SignalThread() { finish(); }
  SignalThread(const SignalThread &) = delete;
  SignalThread &operator=(const SignalThread &) = delete;

  // After this, `interrupt` runs no more; a signal still quits at the second one.
  void finish();

 private:
  void run();

  std::function<void()> interrupt_;
  std::thread thread_;
  std::mutex mutex_;
  bool active_ = true;
  bool finished_ = false;
};

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_SIGNAL_THREAD_H
