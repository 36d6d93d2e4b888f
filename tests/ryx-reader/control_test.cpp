// Events and control operations: buffering states, start, stop from any thread, key
// frames, segment limits, start and limits from another thread during restarts, the
// segment-start mark, and free with deferred calls pending.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader_host.h"
#include "side_data_fixture.h"

namespace ryx_test {
namespace {

using ControlTest = ReaderTest;

std::vector<std::string> buffering_lines(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    if (line.find("Recording buffering") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

TEST_F(ControlTest, LogsChangesOfTheBufferingState) {
  struct Case {
    std::vector<guint32> events;
    std::vector<std::string> lines;
  } cases[] = {
      {{64, 64, 65, 64},
       {"[cam] Recording buffering is ok", "[cam] Recording buffering with adjustments",
        "[cam] Recording buffering is ok"}},
      // An unknown code is not remembered as the state.
      {{64, 67, 64}, {"[cam] Recording buffering is ok"}},
      {{66}, {"[cam] Recording buffering is limited"}},
  };
  for (const Case &c : cases) {
    log_.clear();
    start_reader("videocodec=jpeg");
    for (guint32 event : c.events) {
      ryx_sim_stream_push_event(stream(), event);
      drain();
    }
    EXPECT_EQ(buffering_lines(infos()), c.lines);
    free_reader();
  }
}

TEST_F(ControlTest, ARestartKeepsTheLastBufferingState) {
  start_reader("videocodec=jpeg");
  ryx_sim_stream_push_event(stream(), 64);
  drain();
  ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
  drain();
  ryx_sim_stream_push_event(stream(), 64);
  drain();
  EXPECT_EQ(buffering_lines(infos()).size(), 1u);
}

TEST_F(ControlTest, StopOnTheMainContextEndsAtOnce) {
  start_reader("videocodec=jpeg");
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  reader_->stop(reader_);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
  // A second stop finds nothing to tear down and reports the end again.
  reader_->stop(reader_);
  EXPECT_EQ(ends_, 2);
  g_main_context_release(nullptr);
}

TEST_F(ControlTest, StopDropsTheHeldPacket) {
  start_reader("videocodec=jpeg");
  for (guint32 i = 1; i <= 3; i++) {
    ryx_sim_stream_push_frame(stream(), jpeg_frame(i, i * 1000));
  }
  drain();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  reader_->stop(reader_);
  g_main_context_release(nullptr);
  EXPECT_EQ(packets_.size(), 2u);
  EXPECT_EQ(ends_, 1);
}

TEST_F(ControlTest, StopFromAnotherThreadIsDeferredToTheMainContext) {
  start_reader("videocodec=jpeg");
  std::thread other([this] { reader_->stop(reader_); });
  other.join();
  EXPECT_EQ(ends_, 0);
  EXPECT_EQ(ryx_sim_streams_alive(), 1u);
  drain();
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
}

TEST_F(ControlTest, StartPlaysOnlyAStreamCreatedBuffering) {
  // Before setup it only clears the flag.
  create(1000, TRUE);
  reader_->start(reader_);
  EXPECT_FALSE(reader_->prebuffering);
  free_reader();

  start_reader("videocodec=jpeg");
  reader_->start(reader_);
  EXPECT_EQ(ryx_sim_play_calls(), 0u);
  free_reader();

  start_reader("videocodec=jpeg", 1000, TRUE);
  EXPECT_TRUE(ryx_sim_stream_is_buffering(stream()));
  // A restart before start keeps the new stream buffering...
  ryx_sim_stream_push_error(stream(), RYX_ERROR_SOURCE_LOST, "lost");
  drain();
  EXPECT_EQ(ryx_sim_play_calls(), 0u);
  reader_->start(reader_);
  EXPECT_EQ(ryx_sim_play_calls(), 1u);
  EXPECT_FALSE(ryx_sim_stream_is_buffering(stream()));
  // ...and after start every new stream plays at once.
  ryx_sim_stream_push_error(stream(), RYX_ERROR_SOURCE_LOST, "lost");
  drain();
  EXPECT_EQ(ryx_sim_play_calls(), 2u);
  EXPECT_EQ(ends_, 0);
}

TEST_F(ControlTest, FailedPlaysEndTheStream) {
  start_reader("videocodec=jpeg", 1000, TRUE);
  ryx_sim_fail_call("ryx_stream_play", RYX_ERROR_BAD_STATE, "cannot play", FALSE);
  reader_->start(reader_);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(warnings(), std::vector<std::string>{"[cam] Play error: cannot play"});

  // After start, a restart whose play fails ends the stream as well.
  ryx_sim_fail_call("ryx_stream_play", RYX_ERROR_BAD_STATE, "cannot play", FALSE);
  ryx_sim_stream_push_error(stream(), RYX_ERROR_TIMED_OUT, "slow");
  drain();
  EXPECT_EQ(ends_, 2);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
}

TEST_F(ControlTest, KeyFrameRequestsGoToTheStreamOfTheMoment) {
  start_reader("videocodec=jpeg");
  EXPECT_TRUE(reader_->request_key_frame(reader_));
  EXPECT_EQ(ryx_sim_force_key_frame_calls(), 0u);
  drain();
  EXPECT_EQ(ryx_sim_force_key_frame_calls(), 1u);

  // Made before a restart, it reaches the new stream.
  EXPECT_TRUE(reader_->request_key_frame(reader_));
  ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
  drain();
  EXPECT_EQ(ryx_sim_stream_new_calls()->len, 2u);
  EXPECT_EQ(ryx_sim_force_key_frame_calls(), 2u);

  ASSERT_TRUE(g_main_context_acquire(nullptr));
  reader_->stop(reader_);
  g_main_context_release(nullptr);
  EXPECT_TRUE(reader_->request_key_frame(reader_));
  drain();
  EXPECT_EQ(ryx_sim_force_key_frame_calls(), 2u);
}

TEST_F(ControlTest, SegmentLimitsReachTheStreamAndSurviveRestarts) {
  create();
  // Without a stream nothing changes.
  reader_->set_segment_config(reader_, 1, 2, 3, 4, 5, 6);
  free_reader();

  start_reader("videocodec=jpeg");
  reader_->set_segment_config(reader_, 5000000000ull, 60, 0, 1000, G_MAXUINT64, 7);
  GPtrArray *updates = ryx_sim_set_settings_calls();
  ASSERT_EQ(updates->len, 1u);
  guint32 v[4];
  RyxMap *update = static_cast<RyxMap *>(g_ptr_array_index(updates, 0));
  ASSERT_TRUE(ryx_map_get_quad32u(update, "segment.duration", &v[0], &v[1], &v[2], &v[3]));
  EXPECT_EQ(std::vector<guint32>(v, v + 4), (std::vector<guint32>{4294967295u, 60, 0, 0}));
  ASSERT_TRUE(ryx_map_get_quad32u(update, "segment.bytes", &v[0], &v[1], &v[2], &v[3]));
  EXPECT_EQ(std::vector<guint32>(v, v + 4), (std::vector<guint32>{1000, 4294967295u, 7, 0}));

  ryx_sim_stream_push_error(stream(), RYX_ERROR_CONNECTION_RESET, "reset");
  drain();
  GPtrArray *streams = ryx_sim_stream_new_calls();
  ASSERT_EQ(streams->len, 2u);
  RyxMap *restarted = static_cast<RyxMap *>(g_ptr_array_index(streams, 1));
  ASSERT_TRUE(ryx_map_get_quad32u(restarted, "segment.bytes", &v[0], &v[1], &v[2], &v[3]));
  EXPECT_EQ(v[0], 1000u);

  ryx_sim_fail_call("ryx_stream_set_settings", RYX_ERROR_NOT_SUPPORTED, "no segments", FALSE);
  reader_->set_segment_config(reader_, 1, 1, 1, 1, 1, 1);
  EXPECT_TRUE(log_.contains(G_LOG_LEVEL_WARNING,
                            "[cam] Failed to set segment config RYX settings: no segments"));
}

// The framework starts a pre-buffered stream and changes its segment limits from a thread
// of its own, while the main context restarts the stream under it. Each call must meet a
// whole stream: the one before a restart or the one after, never one being released.
TEST_F(ControlTest, StartAndSegmentLimitsFromAnotherThreadMeetWholeStreams) {
  start_reader("videocodec=jpeg", 1000, TRUE);
  std::atomic<bool> restarting{true};
  std::atomic<guint32> last_limit{0};
  std::thread framework([&] {
    for (guint32 i = 1; restarting; i++) {
      reader_->start(reader_);
      reader_->set_segment_config(reader_, i, 0, 0, 0, 0, 0);
      last_limit = i;
    }
  });
  constexpr guint kRestarts = 400;
  GPtrArray *streams = ryx_sim_stream_new_calls();
  for (guint restart = 0; restart < kRestarts && stream() != nullptr; restart++) {
    const guint before = streams->len;
    ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
    for (int i = 0; i < 100 && streams->len == before; i++) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }
  restarting = false;
  framework.join();
  ASSERT_EQ(streams->len, kRestarts + 1);
  ASSERT_GT(last_limit, 0u);

  // The stream plays, and the next one is created with the last limits and plays too.
  EXPECT_FALSE(reader_->prebuffering);
  EXPECT_FALSE(ryx_sim_stream_is_buffering(stream()));
  ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
  drain();
  RyxMap *last = static_cast<RyxMap *>(g_ptr_array_index(streams, streams->len - 1));
  guint32 v[4] = {};
  ASSERT_TRUE(ryx_map_get_quad32u(last, "segment.duration", &v[0], &v[1], &v[2], &v[3]));
  EXPECT_EQ(v[0], last_limit);
  EXPECT_FALSE(ryx_sim_stream_is_buffering(stream()));
  // A play or settings call on a released stream fails, and a failed play ends the stream.
  EXPECT_EQ(ends_, 0);
  for (const std::string &warning : warnings()) {
    ASSERT_EQ(warning, "[cam] ryx_reader_fetch_buffers_dispatch: reset");
  }
}

TEST_F(ControlTest, SegmentStartMarkReadsBackFromPackets) {
  start_reader("videocodec=jpeg");
  for (guint32 mark : {7u, 0u, 1u}) {
    RyxFrame *frame = jpeg_frame(mark + 1, (mark + 1) * 1000);
    ryx_sim_frame_set_segment_start(frame, mark);
    ryx_sim_stream_push_frame(stream(), frame);
  }
  drain();
  ASSERT_EQ(packets_.size(), 2u);
  EXPECT_EQ(reader_->get_segment_start(packets_[0]), 7u);
  EXPECT_EQ(reader_->get_segment_start(packets_[1]), 0u);
  EXPECT_EQ(reader_->get_segment_start(nullptr), 0u);

  AVPacket *odd = av_packet_alloc();
  const guint8 eight[8] = {7};
  ASSERT_EQ(test_add_side_data_82(odd, eight, sizeof eight), 0);
  EXPECT_EQ(reader_->get_segment_start(odd), 0u);
  av_packet_free(&odd);
}

TEST_F(ControlTest, FreeRemovesDeferredCallsThatHaveNotRun) {
  start_reader("videocodec=jpeg");
  EXPECT_TRUE(reader_->request_key_frame(reader_));
  std::thread other([this] { reader_->stop(reader_); });
  other.join();
  free_reader();
  // Had they stayed, they would run now on the freed record.
  drain();
  EXPECT_EQ(ryx_sim_force_key_frame_calls(), 0u);
  EXPECT_EQ(ends_, 0);
}

// ---- Control from any thread: no lock across a call out, no wait for another thread ----

// Waits for a state that another thread brings about; false after a minute without it.
bool wait_until(const std::function<bool()> &state) {
  for (int waited_ms = 0; !state(); waited_ms++) {
    if (waited_ms > 60000) {
      return false;
    }
    g_usleep(1000);
  }
  return true;
}

// A framework's log handler that calls back into the plug-in, from the warning of a
// restart whose stream fails to start.
struct Reentry {
  CommonParameters *reader = nullptr;
  std::string operation;
  int calls = 0;
};

void call_back_into_the_reader(const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
  auto *reentry = static_cast<Reentry *>(data);
  if (strstr(message, "Failed new recording stream") == nullptr) {
    return;
  }
  reentry->calls++;
  CommonParameters *reader = reentry->reader;
  if (reentry->operation == "start") {
    reader->start(reader);
  } else if (reentry->operation == "stop") {
    reader->stop(reader);
  } else if (reentry->operation == "request_key_frame") {
    reader->request_key_frame(reader);
  } else if (reentry->operation == "set_segment_config") {
    reader->set_segment_config(reader, 1000, 0, 0, 0, 0, 0);
  } else {
    reader->get_segment_start(nullptr);
  }
}

// Every control operation from a log handler during a failing restart returns: the
// restart holds no lock of the plug-in's while it logs.
TEST_F(ControlTest, ALogHandlerMayCallEveryOperationDuringAFailingRestart) {
  for (const char *operation :
       {"start", "stop", "request_key_frame", "set_segment_config", "get_segment_start"}) {
    SCOPED_TRACE(operation);
    ends_ = 0;
    start_reader("videocodec=jpeg", 1000, TRUE);
    Reentry reentry;
    reentry.reader = reader_;
    reentry.operation = operation;
    const guint handler =
        g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, call_back_into_the_reader, &reentry);
    ryx_sim_fail_call("ryx_stream_start", RYX_ERROR_NOT_SUPPORTED, "the encoder is gone", FALSE);
    ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
    drain();
    g_log_remove_handler(nullptr, handler);
    EXPECT_EQ(reentry.calls, 1);
    EXPECT_GE(ends_, 1) << "the failed restart ends the stream";
    free_reader();
  }
}

// A log handler that takes a lock of the framework's, while a framework thread that holds
// that lock calls start and sets segment limits: with a lock of the plug-in's held across
// its log call the two threads would take the two locks in turn in opposite orders, and
// wait for each other (ThreadSanitizer reports the order as soon as both have been seen).
TEST_F(ControlTest, ALogHandlerTakingAFrameworkLockMeetsNoLockOfThePlugIns) {
  start_reader("videocodec=jpeg", 1000, TRUE);
  struct Framework {
    std::mutex lock;
    std::atomic<int> warnings{0};
  } framework;
  const guint handler = g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar *, GLogLevelFlags, const gchar *, gpointer data) {
        auto *f = static_cast<Framework *>(data);
        std::lock_guard guard(f->lock);
        f->warnings++;
      },
      &framework);
  std::atomic<bool> running{true};
  std::atomic<int> calls{0};
  std::thread thread([&] {
    for (guint32 i = 1; running; i++) {
      std::lock_guard guard(framework.lock);
      reader_->start(reader_);
      reader_->set_segment_config(reader_, i, 0, 0, 0, 0, 0);
      calls++;
    }
  });
  ASSERT_TRUE(wait_until([&] { return calls > 10; }));
  ryx_sim_fail_call("ryx_stream_start", RYX_ERROR_NOT_SUPPORTED, "the encoder is gone", FALSE);
  ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
  drain();
  const int seen = calls;
  ASSERT_TRUE(wait_until([&] { return calls > seen + 10; })) << "the framework thread stalled";
  running = false;
  thread.join();
  g_log_remove_handler(nullptr, handler);
  // The restart's warning and its failure's.
  EXPECT_EQ(framework.warnings, 2);
  EXPECT_EQ(ends_, 1);
}

// A framework thread's start inside a slow play, or its segment limits inside a slow
// settings call, holds up neither a restart nor a stop on the main context; what the slow
// call gives for the stream they released is no news to the framework.
TEST_F(ControlTest, SlowCallsOfAFrameworkThreadHoldUpNothingOnTheMainContext) {
  struct Case {
    const char *call;
    void (*operation)(CommonParameters *reader);
  } cases[] = {
      {"ryx_stream_play", [](CommonParameters *reader) { reader->start(reader); }},
      {"ryx_stream_set_settings",
       [](CommonParameters *reader) { reader->set_segment_config(reader, 500, 0, 0, 0, 0, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    ends_ = 0;
    log_.clear();
    start_reader("videocodec=jpeg", 1000, TRUE);
    ryx_sim_hold_next_call(c.call);
    std::thread framework([&] { c.operation(reader_); });
    ASSERT_TRUE(wait_until([&] { return ryx_sim_calls_held(c.call) == 1; }));

    const guint streams = ryx_sim_stream_new_calls()->len;
    ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
    drain();
    EXPECT_EQ(ryx_sim_stream_new_calls()->len, streams + 1);
    EXPECT_TRUE(log_.contains(G_LOG_LEVEL_INFO, "ryx stream restarted"));
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    reader_->stop(reader_);
    g_main_context_release(nullptr);
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(ryx_sim_calls_held(c.call), 1u) << "the framework's call waits still";

    ryx_sim_release_call(c.call);
    framework.join();
    EXPECT_EQ(ends_, 1);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"[cam] ryx_reader_fetch_buffers_dispatch: reset"});
    free_reader();
  }
}

// The other way round: a restart inside a slow stream creation holds up neither a start
// nor segment limits from a framework thread. Here the main context runs on a thread of
// its own, as a framework's main loop does. Both reach the new stream: it plays, and it
// gets the limits.
TEST_F(ControlTest, ASlowRestartHoldsUpNoStartOrLimitsOfAFrameworkThread) {
  start_reader("videocodec=jpeg", 1000, TRUE);
  ryx_sim_hold_next_call("ryx_stream_new");
  ryx_sim_stream_push_error(stream(), RYX_ERROR_ENCODER_RESET, "reset");
  std::atomic<bool> restarted{false};
  std::thread main_loop([&] {
    for (int i = 0; i < 1000 && !restarted; i++) {
      g_main_context_iteration(nullptr, FALSE);
      restarted = log_.contains(G_LOG_LEVEL_INFO, "ryx stream restarted");
    }
  });
  ASSERT_TRUE(wait_until([] { return ryx_sim_calls_held("ryx_stream_new") == 1; }));
  reader_->start(reader_);
  reader_->set_segment_config(reader_, 700, 0, 0, 0, 0, 0);
  EXPECT_EQ(ryx_sim_calls_held("ryx_stream_new"), 1u) << "the restart waits still";
  ryx_sim_release_call("ryx_stream_new");
  main_loop.join();
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(ryx_sim_stream_is_buffering(stream()));
  GPtrArray *updates = ryx_sim_set_settings_calls();
  ASSERT_EQ(updates->len, 1u);
  guint32 v[4] = {};
  ASSERT_TRUE(ryx_map_get_quad32u(static_cast<RyxMap *>(g_ptr_array_index(updates, 0)),
                                  "segment.duration", &v[0], &v[1], &v[2], &v[3]));
  EXPECT_EQ(v[0], 700u);
  EXPECT_EQ(ends_, 0);
}

// A framework that stops in its end-of-stream callback gets a report for each stop it made
// outside such a callback, and none for the stops inside it: otherwise stop, report, stop,
// report, ... until the stack overflows. Two stops one after the other still report twice,
// and so does the end that a hang-up brings together with the stop made in its report.
CommonParameters *stopping_reader;
int end_reports;

gboolean stop_at_the_end(gpointer, AVPacket *packet, gint32) {
  if (packet != nullptr) {
    av_packet_free(&packet);
  } else if (++end_reports < 1000) {
    stopping_reader->stop(stopping_reader);
  }
  return TRUE;
}

TEST_F(ControlTest, AStopFromTheEndOfStreamReportReportsNothingAgain) {
  stopping_reader = start_reader("videocodec=jpeg");
  end_reports = 0;
  reader_->on_packet = stop_at_the_end;
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  reader_->stop(reader_);
  EXPECT_EQ(end_reports, 1);
  reader_->stop(reader_);
  EXPECT_EQ(end_reports, 2);
  g_main_context_release(nullptr);
  std::thread other([this] { reader_->stop(reader_); });
  other.join();
  drain();
  EXPECT_EQ(end_reports, 3) << "deferred from another thread";
  free_reader();

  stopping_reader = start_reader("videocodec=jpeg");
  end_reports = 0;
  reader_->on_packet = stop_at_the_end;
  ryx_sim_stream_hang_up(stream());
  drain();
  EXPECT_EQ(end_reports, 2) << "the hang-up's, and the stop's made in it";
}

}  // namespace
}  // namespace ryx_test
