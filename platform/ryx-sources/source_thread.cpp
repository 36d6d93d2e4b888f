// source_thread.cpp: a frame source's thread, stopped from anywhere.
#include "source_thread.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "ryx.h"

namespace ryx_sim {

bool SourceThread::start(const char *name, std::function<void()> loop,
                         std::function<void()> dispose, GError **error) {
  loop_ = std::move(loop);
  dispose_ = std::move(dispose);
  // Held until thread_ is set: a loop that is stopped on its own thread at once must find
  // it there.
  std::lock_guard lock(mutex_);
  try {
    thread_ = std::thread(&SourceThread::run, this, name);
  } catch (const std::system_error &e) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "cannot start the %s thread: %s", name,
                e.what());
    return false;
  }
  return true;
}

void SourceThread::run(const char *name) {
  pthread_setname_np(pthread_self(), name);
  { std::lock_guard lock(mutex_); }
  loop_();
  if (dispose_on_exit_) {
    // Out of the object first: disposing frees it.
    std::function<void()> dispose = std::move(dispose_);
    dispose();
  }
}

void SourceThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
    dispose_on_exit_ = true;
    return;
  }
  thread_.join();
  std::function<void()> dispose = std::move(dispose_);
  dispose();
}

bool SourceThread::sleep_until(gint64 due) {
  std::unique_lock lock(mutex_);
  while (!stopping()) {
    const gint64 now = g_get_monotonic_time();
    if (now >= due) {
      return true;
    }
    wake_.wait_for(lock, std::chrono::microseconds(due - now));
  }
  return false;
}

bool SourceThread::wait(const std::function<bool()> &ready) {
  std::unique_lock lock(mutex_);
  while (!stopping()) {
    if (ready()) {
      return true;
    }
    wake_.wait(lock);
  }
  return false;
}

void SourceThread::wake() {
  // Taken and let go, so that a wait that asked before the change is already waiting.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

}  // namespace ryx_sim
