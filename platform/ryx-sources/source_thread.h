// source_thread.h: the thread that a frame source feeds its stream from, and its end.
//
// A source stops when its stream's last reference goes, and that may happen on the
// source's own thread: a client that drops the stream from inside a call of the source
// (a push, a hang-up) ends it there. Such a stop cannot join; it tells the thread to stop,
// and the thread disposes of the source once its loop has returned and left the stream
// alone. Every other stop joins the thread and disposes of the source itself.
#ifndef RYX_SOURCES_SOURCE_THREAD_H
#define RYX_SOURCES_SOURCE_THREAD_H

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ryx_sim {

class SourceThread {
 public:
  SourceThread() = default;
  SourceThread(const SourceThread &) = delete;
  SourceThread &operator=(const SourceThread &) = delete;

  // Runs `loop` on a new thread named `name` (at most 15 characters). `dispose` frees the
  // source that owns this object, and this object with it. FALSE with error set when no
  // thread can be had; the source is then still the caller's to free.
  bool start(const char *name, std::function<void()> loop, std::function<void()> dispose,
             GError **error);

  // Tells the loop to stop, then disposes of the source: here after the thread ended, or
  // on the thread itself once the loop returns when this runs on it. The source must not
  // be touched after the call. Call it once.
  void stop();

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Waits until the monotonic time `due` (microseconds); FALSE when told to stop first.
  bool sleep_until(gint64 due);

  // Waits until ready() holds, asking it again at every wake(); FALSE when told to stop
  // first. ready runs with this object's lock held, so a change that makes it hold is
  // never missed when wake() follows the change; ready must not call wake().
  bool wait(const std::function<bool()> &ready);
  // Has a wait ask again, from any thread.
  void wake();

 private:
  void run(const char *name);

  std::function<void()> loop_;
  std::function<void()> dispose_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  // Set by a stop on the thread itself; read there too, once the loop has returned.
  bool dispose_on_exit_ = false;
};

}  // namespace ryx_sim

#endif  // RYX_SOURCES_SOURCE_THREAD_H
