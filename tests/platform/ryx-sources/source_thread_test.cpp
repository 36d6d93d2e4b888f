// source_thread_test.cpp: a source's thread stops and its source goes exactly once, after
// its loop has returned, whether the stop comes from another thread or from the loop.
#include <gtest/gtest.h>

#include "source_thread.h"

#include <atomic>
#include <future>
#include <thread>

namespace {

constexpr gint64 kHourUs = gint64{3600} * G_USEC_PER_SEC;

// A source as the live and file sources are: the thread is a member, and disposing frees
// the whole of it. ASan catches the helper touching itself after that.
struct Source {
  ryx_sim::SourceThread thread;
  std::atomic<bool> loop_returned{false};
  std::thread::id loop_thread;
};

struct Disposal {
  std::thread::id thread;
  bool loop_returned;
};

// Starts a source whose loop is `body`; the future tells how it was disposed of.
Source *start(const std::function<void(Source *)> &body, std::promise<Disposal> *disposed) {
  auto *source = new Source;
  GError *error = nullptr;
  const bool started = source->thread.start(
      "test-source",
      [source, body] {
        source->loop_thread = std::this_thread::get_id();
        body(source);
        source->loop_returned = true;
      },
      [source, disposed] {
        disposed->set_value({std::this_thread::get_id(), source->loop_returned.load()});
        delete source;
      },
      &error);
  EXPECT_TRUE(started) << (error ? error->message : "");
  g_clear_error(&error);
  return source;
}

TEST(SourceThread, StopFromAnotherThreadEndsTheWaitAndJoins) {
  std::promise<Disposal> disposed;
  std::promise<void> sleeping;
  std::atomic<bool> woke_for_stop{false};
  Source *source = start(
      [&](Source *s) {
        sleeping.set_value();
        // An hour away: only the stop can end this wait.
        woke_for_stop = !s->thread.sleep_until(g_get_monotonic_time() + kHourUs);
      },
      &disposed);
  sleeping.get_future().wait();
  // A stop that left the wait alone would return an hour from now: the test's timeout.
  source->thread.stop();
  // Disposed of by stop itself, on this thread, once the loop was over.
  std::future<Disposal> result = disposed.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Disposal disposal = result.get();
  EXPECT_EQ(disposal.thread, std::this_thread::get_id());
  EXPECT_TRUE(disposal.loop_returned);
  EXPECT_TRUE(woke_for_stop);
}

// The stream's last reference dropped inside a call of the source: stop runs on the
// source's own thread, returns while the loop is still on the stack, and the thread frees
// the source once the loop is done with it.
TEST(SourceThread, StopOnItsOwnThreadLeavesTheDisposalToTheThread) {
  std::promise<Disposal> disposed;
  std::atomic<bool> stopping_after_stop{false};
  std::atomic<bool> sleep_refused{false};
  start(
      [&](Source *s) {
        s->thread.stop();
        stopping_after_stop = s->thread.stopping();
        sleep_refused = !s->thread.sleep_until(g_get_monotonic_time() + kHourUs);
      },
      &disposed);
  std::future<Disposal> result = disposed.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Disposal disposal = result.get();
  EXPECT_NE(disposal.thread, std::this_thread::get_id());
  EXPECT_TRUE(disposal.loop_returned);
  EXPECT_TRUE(stopping_after_stop);
  EXPECT_TRUE(sleep_refused);
}

// A wait ends at the wake that follows the change it waits for, however close the two
// come: none is lost between asking and waiting. A stop ends a wait that would never end.
TEST(SourceThread, WaitEndsAtTheWakeAfterTheChange) {
  constexpr int kRounds = 2000;
  std::promise<Disposal> disposed;
  std::atomic<int> changes{0};
  std::atomic<int> rounds{0};
  std::atomic<bool> stopped_wait{false};
  Source *source = start(
      [&](Source *s) {
        for (int i = 1; i <= kRounds; i++) {
          if (!s->thread.wait([&] { return changes.load() >= i; })) {
            return;
          }
          rounds = i;
        }
        stopped_wait = !s->thread.wait([] { return false; });
      },
      &disposed);
  for (int i = 1; i <= kRounds; i++) {
    changes = i;
    source->thread.wake();
    while (rounds.load() < i) {
      std::this_thread::yield();
    }
  }
  source->thread.stop();
  EXPECT_TRUE(disposed.get_future().get().loop_returned);
  EXPECT_EQ(kRounds, rounds.load());
  EXPECT_TRUE(stopped_wait);
}

// A due time that has passed needs no wait, and a loop that ended by itself is joined.
TEST(SourceThread, PastDueTimeAndFinishedLoop) {
  std::promise<Disposal> disposed;
  std::promise<bool> slept;
  Source *source = start(
      [&](Source *s) {
        slept.set_value(s->thread.sleep_until(g_get_monotonic_time() - 1) && !s->thread.stopping());
      },
      &disposed);
  EXPECT_TRUE(slept.get_future().get());
  source->thread.stop();
  const Disposal disposal = disposed.get_future().get();
  EXPECT_EQ(disposal.thread, std::this_thread::get_id());
  EXPECT_TRUE(disposal.loop_returned);
}

}  // namespace
