// Events and control operations: buffering states, start, stop from any thread, key
// frames, segment limits, start and limits from another thread during restarts, the
// segment-start mark, and free with deferred calls pending.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace ryx_test
