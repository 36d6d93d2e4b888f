// Streams of the stand-in: pollable fds and hang-up, the bounded pool, pre-buffering,
// source hooks, settings, injected failures and call records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ryx-sim.h"

namespace {

// Gives each test a freshly reset simulator and one stream to work with. The simulator's settings
// and counters are global, so without the resets a pool size, source or injected failure would
// carry over into the next test.
class Stream : public testing::Test {
 protected:
  void SetUp() override { ryx_sim_reset(); }
  void TearDown() override {
    // The test's own stream goes first, so that the count below reports just the streams that a
    // test forgot to release.
    g_clear_object(&stream_);
    EXPECT_EQ(0u, ryx_sim_streams_alive());
    ryx_sim_reset();
  }

  // Creates and starts a stream into stream_ and expects both to succeed. Settings passed in
  // remain the caller's to release, while the default map is released here. It overwrites stream_,
  // so a test that starts a second stream must clear the first one before.
  RyxStream *start(RyxMap *settings = nullptr) {
    RyxMap *own = settings ? settings : ryx_map_new();
    GError *error = nullptr;
    stream_ = ryx_stream_new(own, nullptr, &error);
    if (!settings) {
      g_object_unref(own);
    }
    EXPECT_NE(nullptr, stream_) << error->message;
    EXPECT_TRUE(ryx_stream_start(stream_, &error));
    return stream_;
  }

  RyxStream *stream_ = nullptr;
};

// poll() conditions of the fd, without waiting.
short revents(int fd) {
  pollfd p = {fd, POLLIN, 0};
  EXPECT_LE(0, poll(&p, 1, 0));
  return p.revents;
}

// Makes a frame with one chunk of 6 bytes and the same value for both timestamps, in microseconds.
// The tests push the result and keep no reference to release, also where the push returns FALSE.
RyxFrame *frame(RyxFrameType type, gint64 timestamp = 0) {
  static const guint8 bytes[] = {0, 0, 0, 1, 0x65, 0x88};
  RyxFrame *f = ryx_sim_frame_new(type);
  ryx_sim_frame_add_chunk(f, bytes, sizeof bytes);
  ryx_sim_frame_set_timestamps(f, timestamp, timestamp);
  return f;
}

// Returns the code and clears the location so that it can be reused for the next call. -1 stands
// for no error.
gint error_code(GError **error) {
  gint code = *error ? (*error)->code : -1;
  g_clear_error(error);
  return code;
}

TEST_F(Stream, FdsAreReadableWhileSomethingIsQueuedAndHangUpOnceDrained) {
  start();
  GError *error = nullptr;
  const int fd = ryx_stream_get_fd(stream_, &error);
  const int event_fd = ryx_stream_get_event_fd(stream_, &error);
  ASSERT_LE(0, fd);
  ASSERT_LE(0, event_fd);
  for (int f : {fd, event_fd}) {
    EXPECT_TRUE(fcntl(f, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(f, F_GETFL) & O_NONBLOCK);
  }
  // A quiet stream is neither readable nor hung up, and a read then fails with WOULD_BLOCK. After
  // a hang-up the same read fails with CLOSED, which is how a client tells waiting from the end.
  EXPECT_EQ(0, revents(fd));
  EXPECT_EQ(nullptr, ryx_stream_get_buffer(stream_, &error));
  EXPECT_EQ(RYX_ERROR_WOULD_BLOCK, error_code(&error));

  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR));
  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P));
  ryx_sim_stream_push_event(stream_, RYX_EVENT_BUFFERING_OK);
  EXPECT_EQ(POLLIN, revents(fd));
  EXPECT_EQ(POLLIN, revents(event_fd));

  RyxBuffer *buffer = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(RYX_FRAME_TYPE_H264_IDR, ryx_frame_get_frame_type(ryx_buffer_get_frame(buffer)));
  // Takes the handle's address and sets it to null on success, which prevents a second release by
  // the caller.
  EXPECT_TRUE(ryx_stream_buffer_unref(stream_, &buffer, &error));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_EQ(POLLIN, revents(fd)) << "one frame is still queued";

  // The service ends the stream with a frame and an event still queued: both stay
  // readable, and each fd hangs up only when its queue is empty.
  ryx_sim_stream_hang_up(stream_);
  EXPECT_EQ(POLLIN, revents(fd));
  // Once hung up, the stream accepts no new frames, so the queue can only shrink and the hang-up
  // is certain to be reached.
  EXPECT_FALSE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P)));
  buffer = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, buffer);
  g_object_unref(buffer);
  // An exact comparison: POLLIN must be gone, so a client may stop at POLLHUP without losing a
  // frame.
  EXPECT_EQ(POLLHUP, revents(fd));
  EXPECT_EQ(nullptr, ryx_stream_get_buffer(stream_, &error));
  EXPECT_EQ(RYX_ERROR_CLOSED, error_code(&error));

  EXPECT_EQ(POLLIN, revents(event_fd));
  RyxMap *event = ryx_stream_get_event(stream_, &error);
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(guint32{RYX_EVENT_BUFFERING_OK}, ryx_map_get_uint32(event, "event", 0));
  g_object_unref(event);
  // The two queues are independent. The frame fd already hung up above while this one was still
  // readable.
  EXPECT_EQ(POLLHUP, revents(event_fd));
  EXPECT_EQ(nullptr, ryx_stream_get_event(stream_, &error));
  EXPECT_EQ(RYX_ERROR_CLOSED, error_code(&error));

  // After the release the old descriptor numbers must be invalid, so fcntl() fails on them. A
  // client must not close them itself or use them beyond the stream.
  g_clear_object(&stream_);
  EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the stream closes its fds";
  EXPECT_EQ(-1, fcntl(event_fd, F_GETFD));
}

// An error takes a place in the frame queue: it is returned by the read that reaches it, after the
// earlier frame and before the later one, and it does not end the stream.
TEST_F(Stream, ErrorsAreDeliveredInQueueOrder) {
  start();
  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR));
  ryx_sim_stream_push_error(stream_, RYX_ERROR_ENCODER_RESET, "encoder reset");
  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P));
  GError *error = nullptr;
  RyxBuffer *buffer = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, buffer);
  g_object_unref(buffer);
  EXPECT_EQ(nullptr, ryx_stream_get_buffer(stream_, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_TRUE(g_error_matches(error, RYX_ERROR, RYX_ERROR_ENCODER_RESET));
  EXPECT_STREQ("ryx-error-quark", g_quark_to_string(error->domain));
  EXPECT_STREQ("encoder reset", error->message);
  g_clear_error(&error);
  buffer = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(RYX_FRAME_TYPE_H264_P, ryx_frame_get_frame_type(ryx_buffer_get_frame(buffer)));
  g_object_unref(buffer);
}

// Queued and held frames share the pool: a frame that finds it full is lost, and so is its
// sequence number, which the client sees as a gap.
TEST_F(Stream, FullPoolDropsFramesAndSkipsTheirSequenceNumbers) {
  // Set before the stream is created, as with the other simulator settings in these tests.
  ryx_sim_set_pool_size(2);
  start();
  GError *error = nullptr;
  EXPECT_TRUE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR)));  // 0
  EXPECT_TRUE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P)));    // 1
  EXPECT_FALSE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P)));   // 2
  RyxBuffer *a = ryx_stream_get_buffer(stream_, &error);
  RyxBuffer *b = ryx_stream_get_buffer(stream_, &error);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(0u, ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(a)));
  EXPECT_EQ(1u, ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(b)));
  EXPECT_EQ(2u, ryx_sim_stream_buffers_held(stream_));
  // Taking the two frames moved them from queued to held but freed no room, so number 3 is lost
  // like number 2 was.
  EXPECT_FALSE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P)));  // 3
  EXPECT_EQ(2u, ryx_sim_stream_frames_dropped(stream_));

  // Handed back, or merely released: either way the buffer returns to the pool.
  EXPECT_TRUE(ryx_stream_buffer_unref(stream_, &a, &error));
  g_object_unref(b);
  EXPECT_EQ(0u, ryx_sim_stream_buffers_held(stream_));
  // Both buffers are back, so this one is accepted. It gets number 4, because the lost frames used
  // up 2 and 3.
  EXPECT_TRUE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P)));  // 4
  RyxFrame *numbered = frame(RYX_FRAME_TYPE_H264_P);
  // A number set on the frame itself is kept, and the automatic count goes on from it: the next
  // frame without one gets 101.
  ryx_sim_frame_set_sequence_nbr(numbered, 100);
  EXPECT_TRUE(ryx_sim_stream_push_frame(stream_, numbered));
  EXPECT_EQ(2u, ryx_sim_stream_frames_queued(stream_));
  for (guint32 expected : {4u, 100u}) {
    RyxBuffer *buffer = ryx_stream_get_buffer(stream_, &error);
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(expected, ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(buffer)));
    g_object_unref(buffer);
  }
  EXPECT_TRUE(ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P)));
  RyxBuffer *next = ryx_stream_get_buffer(stream_, &error);
  EXPECT_EQ(101u, ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(next)));
  g_object_unref(next);
}

// A source that waits for the client is told of every take and hand-back, once the
// counts show it; the pool's room counts queued and held frames alike, so the client can
// only make it larger. The watch goes with the stream, before buffers that outlive it.
TEST_F(Stream, ClientWatchSeesEveryTakeAndHandBack) {
  ryx_sim_set_pool_size(3);
  start();
  // Records both counts at the moment of the call, which shows whether the watch runs after the
  // stream has updated them. It lives on the test's stack and must outlast its use by the watch.
  struct Seen {
    RyxStream *stream;
    std::vector<std::pair<guint, guint>> calls;  // frames queued, buffers held
  } seen{stream_, {}};
  ryx_sim_stream_set_client_watch(
      stream_,
      [](gpointer data) {
        auto *s = static_cast<Seen *>(data);
        s->calls.emplace_back(ryx_sim_stream_frames_queued(s->stream),
                              ryx_sim_stream_buffers_held(s->stream));
      },
      &seen);
  EXPECT_EQ(3u, ryx_sim_stream_pool_room(stream_));
  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR));
  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P));
  ryx_sim_stream_push_error(stream_, RYX_ERROR_FAILED, "not a frame");
  // Three places minus two queued frames. The queued error uses no place in the pool.
  EXPECT_EQ(1u, ryx_sim_stream_pool_room(stream_));
  EXPECT_TRUE(seen.calls.empty()) << "pushes are the source's own";
  GError *error = nullptr;
  RyxBuffer *a = ryx_stream_get_buffer(stream_, &error);
  RyxBuffer *b = ryx_stream_get_buffer(stream_, &error);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(1u, ryx_sim_stream_pool_room(stream_));  // taken, not yet back
  EXPECT_EQ(nullptr, ryx_stream_get_buffer(stream_, &error));
  EXPECT_EQ(RYX_ERROR_FAILED, error_code(&error));
  EXPECT_TRUE(ryx_stream_buffer_unref(stream_, &a, &error));
  g_object_unref(b);
  using Counts = std::vector<std::pair<guint, guint>>;
  // One entry per step: taking a leaves 1 queued and 1 held, taking b gives 0 and 2, handing a
  // back 0 and 1, releasing b 0 and 0. The read that returned the error added no entry.
  EXPECT_EQ((Counts{{1, 1}, {0, 2}, {0, 1}, {0, 0}}), seen.calls);
  EXPECT_EQ(3u, ryx_sim_stream_pool_room(stream_));

  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P));
  RyxBuffer *outliving = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, outliving);
  EXPECT_EQ(5u, seen.calls.size());
  g_clear_object(&stream_);
  // Releasing this buffer would be a hand-back, but its stream is gone, so the count must stay at
  // 5. The callback would otherwise query a stream that no longer exists.
  g_object_unref(outliving);
  EXPECT_EQ(5u, seen.calls.size()) << "a watch of a stream that is gone";
}

TEST_F(Stream, BufferOutlivesItsStreamAndBelongsOnlyToIt) {
  start();
  RyxMap *settings = ryx_map_new();
  RyxStream *other = ryx_stream_new(settings, nullptr, nullptr);
  g_object_unref(settings);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(2u, ryx_sim_streams_alive());
  // The last stream is the one created most recently, even though it was never started.
  EXPECT_EQ(other, ryx_sim_last_stream());
  ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR));
  GError *error = nullptr;
  RyxBuffer *buffer = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, buffer);
  // A buffer can be handed back only to the stream it came from. The refused call leaves the
  // handle set, so the buffer is still the caller's and is used further below.
  EXPECT_FALSE(ryx_stream_buffer_unref(other, &buffer, &error));
  EXPECT_EQ(RYX_ERROR_INVALID_ARGUMENT, error_code(&error));
  EXPECT_NE(nullptr, buffer);
  g_object_unref(other);

  g_clear_object(&stream_);
  EXPECT_EQ(nullptr, ryx_sim_last_stream());
  // The frame data is held by the buffer, not by the stream, so its 6 bytes can still be read.
  RyxChunk chunk = ryx_frame_take_chunk(ryx_buffer_get_frame(buffer), nullptr);
  EXPECT_EQ(6u, chunk.size);
  g_object_unref(buffer);  // returns to the pool of a stream that is gone
}

TEST_F(Stream, EffectiveSettingsAndInfo) {
  struct Case {
    const char *name;
    std::function<void(RyxMap *)> settings;
    guint32 format, channel, width, height;
    // The rate keeps the type it was given in, and each case expects the getter of the other type
    // to return its default of 0. A reader of the settings therefore has to try both types.
    gdouble framerate_double;
    guint32 framerate_uint;
  };
  const Case cases[] = {
      {"defaults", [](RyxMap *) {}, RYX_FORMAT_H264, 1, 1920, 1080, 30.0, 0},
      {"given",
       [](RyxMap *m) {
         ryx_map_set_uint32(m, "format", RYX_FORMAT_H265);
         ryx_map_set_uint32(m, "channel", 0);
         ryx_map_set_uint32(m, "framerate", 25);
         ryx_map_set_uint32(m, "width", 1280);
         ryx_map_set_uint32(m, "height", 720);
       },
       RYX_FORMAT_H265, 0, 1280, 720, 0.0, 25},
      {"fractional rate", [](RyxMap *m) { ryx_map_set_double(m, "framerate", 29.97); },
       RYX_FORMAT_H264, 1, 1920, 1080, 29.97, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RyxMap *settings = ryx_map_new();
    c.settings(settings);
    ryx_map_set_string(settings, "keep", "me");
    GError *error = nullptr;
    RyxStream *stream = ryx_stream_new(settings, nullptr, &error);
    ASSERT_NE(nullptr, stream);
    // Changed after the stream was created: the effective settings and the call record must both
    // still say "me", so the stream works on its own copy.
    ryx_map_set_string(settings, "keep", "changed later");
    RyxMap *effective = ryx_stream_get_settings(stream, &error);
    RyxMap *info = ryx_stream_get_info(stream, &error);
    EXPECT_EQ(c.format, ryx_map_get_uint32(effective, "format", 99));
    EXPECT_EQ(c.channel, ryx_map_get_uint32(effective, "channel", 99));
    EXPECT_EQ(c.framerate_double, ryx_map_get_double(effective, "framerate", 0.0));
    EXPECT_EQ(c.framerate_uint, ryx_map_get_uint32(effective, "framerate", 0));
    EXPECT_STREQ("me", ryx_map_get_string(effective, "keep", nullptr));
    EXPECT_EQ(c.width, ryx_map_get_uint32(info, "width", 0));
    EXPECT_EQ(c.height, ryx_map_get_uint32(info, "height", 0));
    GPtrArray *calls = ryx_sim_stream_new_calls();
    // Needed before the index below, since len - 1 on an empty array would wrap around.
    ASSERT_LT(0u, calls->len);
    EXPECT_STREQ("me", ryx_map_get_string(RYX_MAP(g_ptr_array_index(calls, calls->len - 1)), "keep",
                                          nullptr));

    // Settings applied later show in the effective settings.
    RyxMap *update = ryx_map_new();
    ryx_map_set_quad32u(update, "segment.duration", 1, 2, 3, 0);
    EXPECT_TRUE(ryx_stream_set_settings(stream, update, &error));
    g_object_unref(update);
    // The map fetched earlier is released and fetched again, so that the check looks at the
    // settings after the update.
    g_object_unref(effective);
    effective = ryx_stream_get_settings(stream, &error);
    guint32 v2 = 0;
    // Outputs that are not wanted may be null; only the third value is read here.
    EXPECT_TRUE(ryx_map_get_quad32u(effective, "segment.duration", nullptr, nullptr, &v2, nullptr));
    EXPECT_EQ(3u, v2);
    // The update named a single key, and the others must keep their values: settings are merged,
    // not replaced.
    EXPECT_EQ(c.format, ryx_map_get_uint32(effective, "format", 99));

    g_object_unref(effective);
    g_object_unref(info);
    g_object_unref(stream);
    g_object_unref(settings);
  }
  // One creation and one update per case. Checked before the failing creation below, so that it
  // does not enter the count.
  EXPECT_EQ(3u, ryx_sim_stream_new_calls()->len);
  EXPECT_EQ(3u, ryx_sim_set_settings_calls()->len);

  RyxMap *settings = ryx_map_new();
  // The default device has channels 0 and 1, so 5 is refused when the stream is created and not
  // first at its start.
  ryx_map_set_uint32(settings, "channel", 5);
  GError *error = nullptr;
  EXPECT_EQ(nullptr, ryx_stream_new(settings, nullptr, &error));
  EXPECT_EQ(RYX_ERROR_NOT_FOUND, error_code(&error));
  g_object_unref(settings);
}

// ---- Pre-buffering ----

RyxMap *buffering_settings(guint32 buffer_us) {
  RyxMap *settings = ryx_map_new();
  ryx_map_set_uint32(settings, "buffer_us", buffer_us);
  return settings;
}

// Reads events until the queue gives none, and returns their codes in order. The error that ends
// the loop is dropped, so an empty queue and a closed stream look the same to the caller.
std::vector<guint32> drain_events(RyxStream *stream) {
  std::vector<guint32> codes;
  GError *error = nullptr;
  while (RyxMap *event = ryx_stream_get_event(stream, &error)) {
    codes.push_back(ryx_map_get_uint32(event, "event", 0));
    g_object_unref(event);
  }
  g_clear_error(&error);
  return codes;
}

// One second asked for; frames every 100 ms with a key frame every 5: after 3 s the
// buffer still covers a second, starts at a key frame, and is delivered only after play.
TEST_F(Stream, BuffersUntilPlayKeepingTheNewestSecondFromAKeyFrame) {
  RyxMap *settings = buffering_settings(1000000);
  start(settings);
  g_object_unref(settings);
  GError *error = nullptr;
  const int fd = ryx_stream_get_fd(stream_, &error);
  EXPECT_TRUE(ryx_sim_stream_is_buffering(stream_));
  for (int i = 0; i < 30; i++) {
    EXPECT_TRUE(ryx_sim_stream_push_frame(
        stream_, frame(i % 5 == 0 ? RYX_FRAME_TYPE_H264_IDR : RYX_FRAME_TYPE_H264_P, i * 100000)));
    // The queue fills, but the fd stays silent: while the stream buffers, a client that polls must
    // not be woken for frames it cannot take yet.
    EXPECT_EQ(0, revents(fd));
  }
  // Exactly one event, although the buffer goes on covering a second for many more frames after it
  // first did.
  EXPECT_EQ(std::vector<guint32>{RYX_EVENT_BUFFERING_OK}, drain_events(stream_));
  // Frames 15..29: 29 - 20 < 1 s, so the group from 15 stays.
  EXPECT_EQ(15u, ryx_sim_stream_frames_queued(stream_));
  EXPECT_EQ(nullptr, ryx_stream_get_buffer(stream_, &error));
  EXPECT_EQ(RYX_ERROR_WOULD_BLOCK, error_code(&error));

  // Errors are not held back.
  ryx_sim_stream_push_error(stream_, RYX_ERROR_SOURCE_LOST, "lost");
  EXPECT_EQ(POLLIN, revents(fd));
  EXPECT_EQ(nullptr, ryx_stream_get_buffer(stream_, &error));
  EXPECT_EQ(RYX_ERROR_SOURCE_LOST, error_code(&error));
  // With the error read, the fd is silent again, although 15 frames are still held back.
  EXPECT_EQ(0, revents(fd));

  EXPECT_TRUE(ryx_stream_play(stream_, nullptr, &error));
  EXPECT_EQ(1u, ryx_sim_play_calls());
  EXPECT_FALSE(ryx_sim_stream_is_buffering(stream_));
  EXPECT_EQ(POLLIN, revents(fd));
  RyxBuffer *buffer = ryx_stream_get_buffer(stream_, &error);
  ASSERT_NE(nullptr, buffer);
  RyxFrame *first = ryx_buffer_get_frame(buffer);
  EXPECT_EQ(RYX_FRAME_TYPE_H264_IDR, ryx_frame_get_frame_type(first));
  // Frame 15 at 100000 microseconds each. Its sequence number is 15 too, so the frames trimmed
  // from the front used up 0 to 14.
  EXPECT_EQ(1500000, ryx_frame_get_timestamp(first));
  EXPECT_EQ(15u, ryx_frame_get_sequence_nbr(first));
  g_object_unref(buffer);
}

TEST_F(Stream, BufferingEventsReportAShortenedOrLimitedBuffer) {
  RyxMap *settings = buffering_settings(61000000);  // more than the service keeps
  start(settings);
  g_object_unref(settings);
  // The event is already waiting after the start, before any frame has been pushed.
  EXPECT_EQ(std::vector<guint32>{RYX_EVENT_BUFFERING_ADJUSTED}, drain_events(stream_));
  // start() overwrites stream_, so the first stream has to be released here or it would be leaked
  // and fail the count in TearDown().
  g_clear_object(&stream_);

  settings = buffering_settings(1000000);
  start(settings);
  g_object_unref(settings);
  // Frames without time between them never fill a second, but the buffer's memory ends.
  for (int i = 0; i < 1100; i++) {
    ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_P, 0));
  }
  EXPECT_EQ(std::vector<guint32>{RYX_EVENT_BUFFERING_LIMITED}, drain_events(stream_));
  EXPECT_GT(1100u, ryx_sim_stream_frames_queued(stream_));
  EXPECT_LT(0u, ryx_sim_stream_frames_dropped(stream_));
}

// ---- Sources ----

struct Recorder {
  std::vector<std::string> calls;
  RyxStream *stream = nullptr;
  bool fail = false;
};

// Its return value is the state passed to the other hooks. A null return with the error set means
// the source did not start. The maps are the stream's own: what is written here shows up in its
// effective settings and info.
gpointer recorder_start(RyxStream *stream, RyxMap *settings, RyxMap *info, gpointer config,
                        GError **error) {
  auto *r = static_cast<Recorder *>(config);
  r->calls.push_back("start");
  if (r->fail) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_NOT_SUPPORTED, "no such codec");
    return nullptr;
  }
  r->stream = stream;
  ryx_map_set_double(settings, "framerate", 12.5);
  ryx_map_set_uint32(info, "width", 320);
  return r;
}

void recorder_force_key_frame(gpointer state) {
  static_cast<Recorder *>(state)->calls.push_back("key");
}
void recorder_play(gpointer state) {
  static_cast<Recorder *>(state)->calls.push_back("play");
}
// Pushes one last frame from inside the stop hook. This needs the stream's queue and pool to still
// exist, so the stream may be taken down only after this hook returns.
void recorder_stop(gpointer state) {
  auto *r = static_cast<Recorder *>(state);
  r->calls.push_back("stop");
  // The stream is still whole while its source stops.
  ryx_sim_stream_push_frame(r->stream, frame(RYX_FRAME_TYPE_H264_P));
}

const RyxSimSourceClass kRecorder = {recorder_start, recorder_force_key_frame, recorder_play,
                                     recorder_stop};

TEST_F(Stream, SourceHooksRunAndStopRunsOnceAtTheEnd) {
  Recorder recorder;
  // The source is chosen before the stream starts. The recorder must outlive the stream, because
  // releasing the stream calls the stop hook on it.
  ryx_sim_set_source(&kRecorder, &recorder);
  start();
  GError *error = nullptr;
  RyxMap *settings = ryx_stream_get_settings(stream_, &error);
  RyxMap *info = ryx_stream_get_info(stream_, &error);
  EXPECT_EQ(12.5, ryx_map_get_double(settings, "framerate", 0));
  EXPECT_EQ(320u, ryx_map_get_uint32(info, "width", 0));
  g_object_unref(settings);
  g_object_unref(info);
  // A second start is refused and does not reach the source, as the list of calls below contains
  // "start" once.
  EXPECT_FALSE(ryx_stream_start(stream_, &error));
  EXPECT_EQ(RYX_ERROR_BAD_STATE, error_code(&error));
  EXPECT_TRUE(ryx_stream_force_key_frame(stream_, &error));
  EXPECT_TRUE(ryx_stream_play(stream_, nullptr, &error));
  EXPECT_EQ(1u, ryx_sim_force_key_frame_calls());
  g_clear_object(&stream_);
  EXPECT_EQ((std::vector<std::string>{"start", "key", "play", "stop"}), recorder.calls);

  // The simulator still holds the address of this object, so resetting it in place is enough to
  // reuse the source.
  recorder = Recorder{};
  recorder.fail = true;
  RyxMap *empty = ryx_map_new();
  // Created directly, because start() in the fixture expects success and would report the wanted
  // failure as an error.
  stream_ = ryx_stream_new(empty, nullptr, &error);
  g_object_unref(empty);
  EXPECT_FALSE(ryx_stream_start(stream_, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_STREQ("no such codec", error->message);
  EXPECT_EQ(RYX_ERROR_NOT_SUPPORTED, error_code(&error));
  g_clear_object(&stream_);
  // A source whose start failed has no state to stop, so the stop hook must not run for it.
  EXPECT_EQ(std::vector<std::string>{"start"}, recorder.calls) << "no stop without a start";
}

// A source that feeds its stream from its own thread, as the live and file sources do,
// while the client polls and takes buffers on another.
struct Pusher {
  RyxStream *stream = nullptr;
  GThread *thread = nullptr;
  std::atomic<bool> stop{false};
  static constexpr guint kFrames = 300;
};

gpointer pusher_run(gpointer data) {
  auto *p = static_cast<Pusher *>(data);
  for (guint i = 0; i < Pusher::kFrames && !p->stop; i++) {
    ryx_sim_stream_push_frame(p->stream, frame(RYX_FRAME_TYPE_H264_P, i));
    // A short pause after every 16th frame gives the reader a chance to take some, so that the
    // pool is not simply full for the whole run.
    if (i % 16 == 0) {
      g_usleep(100);
    }
  }
  // Runs after the last frame as well as after an early stop. The reader's loop depends on it,
  // since it ends at POLLHUP.
  ryx_sim_stream_hang_up(p->stream);
  return nullptr;
}

gpointer pusher_start(RyxStream *stream, RyxMap *, RyxMap *, gpointer config, GError **) {
  auto *p = static_cast<Pusher *>(config);
  // Must be set before the thread is created, because pusher_run() reads it at once. Thread
  // creation makes the write visible to the new thread.
  p->stream = stream;
  p->thread = g_thread_new("pusher", pusher_run, p);
  return p;
}

void pusher_stop(gpointer state) {
  auto *p = static_cast<Pusher *>(state);
  // The flag first, then the join: in the other order the loop would run to its end before it
  // could be stopped. After the join nothing pushes to the stream any more, so it can be
  // destroyed.
  p->stop = true;
  g_thread_join(p->thread);
}

// A source without the key frame and play hooks leaves them null.
const RyxSimSourceClass kPusher = {pusher_start, nullptr, nullptr, pusher_stop};

TEST_F(Stream, FramesFromAnotherThreadArriveInOrderOrAreCountedAsDropped) {
  Pusher pusher;
  // With only 4 places for 300 frames, drops are likely and allowed; they are counted at the end.
  ryx_sim_set_pool_size(4);
  ryx_sim_set_source(&kPusher, &pusher);
  start();
  GError *error = nullptr;
  const int fd = ryx_stream_get_fd(stream_, &error);
  guint received = 0;
  gint64 last = -1;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // Waits at most 5 seconds, so a lost wake-up shows as a failure instead of a test that hangs.
    ASSERT_LE(0, poll(&p, 1, 5000));
    ASSERT_NE(0, p.revents) << "timed out";
    // Leaving here loses no frame, as the fd hangs up only once the queue is empty.
    if (p.revents & POLLHUP) {
      break;
    }
    RyxBuffer *buffer = ryx_stream_get_buffer(stream_, &error);
    if (!buffer) {
      EXPECT_EQ(RYX_ERROR_WOULD_BLOCK, error_code(&error));
      continue;
    }
    const gint64 seq = ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(buffer));
    // Strictly increasing, but not by one, since a dropped frame leaves a gap.
    EXPECT_LT(last, seq);
    last = seq;
    received++;
    EXPECT_TRUE(ryx_stream_buffer_unref(stream_, &buffer, &error));
  }
  // Nothing may vanish unnoticed: each of the 300 pushed frames was either received or counted as
  // dropped. The pusher has finished by now, because the hang-up is its last step.
  EXPECT_EQ(Pusher::kFrames, received + ryx_sim_stream_frames_dropped(stream_));
  EXPECT_LT(0u, received);
  g_clear_object(&stream_);  // stops the source while the pusher still lives
}

// ---- Failure injection ----

TEST_F(Stream, InjectedFailuresHitTheNamedCallOnceOrUntilCleared) {
  start();
  using Call = std::function<bool(GError **)>;
  RyxMap *map = ryx_map_new();
  // Pairs each function name with a call that returns true on success. Just the function under
  // test gets the error location; helpers that prepare objects get null. Each call cleans up after
  // itself, since it runs six times per entry.
  const std::vector<std::pair<const char *, Call>> calls = {
      {"ryx_system_new",
       [](GError **e) {
         RyxSystem *s = ryx_system_new(e);
         g_clear_object(&s);
         return !*e;
       }},
      {"ryx_system_get_caps",
       [](GError **e) {
         RyxSystem *s = ryx_system_new(nullptr);
         RyxMap *caps = ryx_system_get_caps(s, e);
         g_clear_object(&caps);
         g_object_unref(s);
         return !*e;
       }},
      {"ryx_channel_get",
       [](GError **e) {
         RyxChannel *c = ryx_channel_get(1, e);
         g_clear_object(&c);
         return !*e;
       }},
      {"ryx_channel_get_resolutions",
       [](GError **e) {
         RyxChannel *c = ryx_channel_get(1, nullptr);
         g_free(ryx_channel_get_resolutions(c, nullptr, e));
         g_object_unref(c);
         return !*e;
       }},
      {"ryx_stream_new",
       [map](GError **e) {
         RyxStream *s = ryx_stream_new(map, nullptr, e);
         g_clear_object(&s);
         return !*e;
       }},
      {"ryx_stream_start",
       [map](GError **e) {
         // Needs a new stream each time, because the fixture's stream is already started and a
         // second start would fail by itself.
         RyxStream *s = ryx_stream_new(map, nullptr, nullptr);
         bool ok = ryx_stream_start(s, e);
         g_object_unref(s);
         return ok;
       }},
      {"ryx_stream_get_settings",
       [this](GError **e) {
         RyxMap *m = ryx_stream_get_settings(stream_, e);
         g_clear_object(&m);
         return !*e;
       }},
      {"ryx_stream_get_info",
       [this](GError **e) {
         RyxMap *m = ryx_stream_get_info(stream_, e);
         g_clear_object(&m);
         return !*e;
       }},
      {"ryx_stream_get_fd", [this](GError **e) { return ryx_stream_get_fd(stream_, e) >= 0; }},
      {"ryx_stream_get_event_fd",
       [this](GError **e) { return ryx_stream_get_event_fd(stream_, e) >= 0; }},
      {"ryx_stream_play",
       [this](GError **e) { return bool(ryx_stream_play(stream_, nullptr, e)); }},
      {"ryx_stream_set_settings",
       [this, map](GError **e) { return bool(ryx_stream_set_settings(stream_, map, e)); }},
      {"ryx_stream_force_key_frame",
       [this](GError **e) { return bool(ryx_stream_force_key_frame(stream_, e)); }},
      {"ryx_stream_get_buffer",
       [this](GError **e) {
         // Without a queued frame the call would fail with WOULD_BLOCK even when no failure is
         // injected.
         ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR));
         RyxBuffer *b = ryx_stream_get_buffer(stream_, e);
         g_clear_object(&b);
         return !*e;
       }},
      {"ryx_stream_buffer_unref",
       [this](GError **e) {
         ryx_sim_stream_push_frame(stream_, frame(RYX_FRAME_TYPE_H264_IDR));
         RyxBuffer *b = ryx_stream_get_buffer(stream_, nullptr);
         bool ok = ryx_stream_buffer_unref(stream_, &b, e);
         // Holds in both directions: success clears the handle, failure keeps it. The
         // g_clear_object() below releases the buffer in the failed case and does nothing
         // otherwise.
         EXPECT_EQ(ok, b == nullptr) << "a failed hand-back leaves the handle to the caller";
         g_clear_object(&b);
         return ok;
       }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    GError *error = nullptr;
    // Checks first that the call works without injection, so that the failures below are known to
    // come from it.
    ASSERT_TRUE(call(&error)) << error->message;

    // With FALSE the failure is used up by one call, which the call after it confirms.
    ryx_sim_fail_call(name, RYX_ERROR_DISCONNECTED, "gone", FALSE);
    EXPECT_FALSE(call(&error));
    ASSERT_NE(nullptr, error);
    EXPECT_TRUE(g_error_matches(error, RYX_ERROR, RYX_ERROR_DISCONNECTED));
    EXPECT_STREQ("gone", error->message);
    g_clear_error(&error);
    EXPECT_TRUE(call(&error)) << "only the next call fails";
    g_clear_error(&error);

    ryx_sim_fail_call(name, RYX_ERROR_TIMED_OUT, "slow", TRUE);
    // Two failures in a row show that a failure injected with TRUE persists until it is cleared.
    for (int i = 0; i < 2; i++) {
      EXPECT_FALSE(call(&error));
      EXPECT_EQ(RYX_ERROR_TIMED_OUT, error_code(&error));
    }
    ryx_sim_clear_failures();
    EXPECT_TRUE(call(&error));
    g_clear_error(&error);
  }
  g_object_unref(map);
}

// ---- Channels and resolutions ----

TEST(Channels, ResolutionsStartWithTheBestMatchForTheLegacyFilter) {
  // This test does not use the Stream fixture, so it resets the simulator itself here and at its
  // end.
  ryx_sim_reset();
  const RyxResolution supported[] = {{1920, 1080}, {1280, 720}, {800, 600},
                                     {704, 576},   {640, 480},  {352, 288}};
  ryx_sim_add_channel(3, supported, G_N_ELEMENTS(supported), {1280, 720});
  struct Case {
    const char *legacy;  // NULL: no "legacy" in the filter
    const char *default_video;
    RyxResolution first;
    gint code;  // -1 for success
  };
  // The best match has the smallest sum of width and height differences. For 1000x650, 800x600 is
  // 200 + 50 = 250 away and 1280x720 is 280 + 70 = 350. Named sizes depend on the video standard,
  // and neither names nor standards nor the "x" are case sensitive. A name that is not known, a
  // zero or absent dimension, or an unknown standard is an error and not a fallback.
  const Case cases[] = {
      {nullptr, nullptr, {1920, 1080}, -1},
      {"1280x720", nullptr, {1280, 720}, -1},
      {"640X480", nullptr, {640, 480}, -1},
      {"1000x650", nullptr, {800, 600}, -1},  // 250 away; 1280x720 is 350 away
      {"4CIF", "PAL", {704, 576}, -1},
      {"4cif", "NTSC", {640, 480}, -1},  // 704x480: 64 away from 640x480, 96 from 704x576
      {"D1", nullptr, {704, 576}, -1},   // PAL when not said
      {"CIF", "PAL", {352, 288}, -1},
      {"QCIF", "NTSC", {352, 288}, -1},
      {"VGA", "ntsc", {640, 480}, -1},
      {"2CIF", "PAL", {640, 480}, -1},  // 704x288: 256 away from 640x480, 288 from 704x576
      {"QVGA", "PAL", {352, 288}, -1},
      {"HD", "PAL", {}, RYX_ERROR_INVALID_ARGUMENT},
      {"0x720", nullptr, {}, RYX_ERROR_INVALID_ARGUMENT},
      {"1280x", nullptr, {}, RYX_ERROR_INVALID_ARGUMENT},
      {"4CIF", "SECAM", {}, RYX_ERROR_INVALID_ARGUMENT},
  };
  GError *error = nullptr;
  RyxChannel *channel = ryx_channel_get(3, &error);
  ASSERT_NE(nullptr, channel);
  EXPECT_EQ(3u, ryx_channel_get_number(channel));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.legacy ? c.legacy : "(none)");
    RyxMap *filter = ryx_map_new();
    if (c.legacy) {
      ryx_map_set_string(filter, "select", "legacy");
      ryx_map_set_string(filter, "legacy", c.legacy);
    }
    if (c.default_video) {
      ryx_map_set_string(filter, "default_video", c.default_video);
    }
    RyxResolutionList *list = ryx_channel_get_resolutions(channel, filter, &error);
    g_object_unref(filter);
    if (c.code >= 0) {
      EXPECT_EQ(nullptr, list);
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(c.code, error->code);
      g_clear_error(&error);
      continue;
    }
    ASSERT_NE(nullptr, list) << error->message;
    // The filter changes the order and removes nothing, so the client still sees the sizes that
    // did not match.
    ASSERT_EQ(G_N_ELEMENTS(supported), list->count) << "every supported size, reordered";
    EXPECT_EQ(c.first.width, list->resolutions[0].width);
    EXPECT_EQ(c.first.height, list->resolutions[0].height);
    g_free(list);
  }

  RyxMap *filter = ryx_map_new();
  // A "legacy" entry of the wrong type is refused; it is not treated like an absent one, which
  // would give the unfiltered list.
  ryx_map_set_uint32(filter, "legacy", 720);
  EXPECT_EQ(nullptr, ryx_channel_get_resolutions(channel, filter, &error));
  EXPECT_EQ(RYX_ERROR_INVALID_ARGUMENT, error_code(&error));
  ryx_map_set_string(filter, "legacy", "4CIF");
  ryx_sim_set_resolutions(3, nullptr, 0);
  RyxResolutionList *list = ryx_channel_get_resolutions(channel, filter, &error);
  ASSERT_NE(nullptr, list);
  // A channel without sizes gives a list with count 0, which still has to be freed, and not a null
  // pointer. A caller must check the count before it reads the first entry.
  EXPECT_EQ(0u, list->count);
  g_free(list);
  g_object_unref(filter);

  // The handle obtained earlier remains a valid object, but calls on it now fail in the same way
  // as a new lookup, and it still has to be released.
  ryx_sim_remove_channel(3);
  EXPECT_EQ(nullptr, ryx_channel_get_resolutions(channel, nullptr, &error));
  EXPECT_EQ(RYX_ERROR_NOT_FOUND, error_code(&error));
  EXPECT_EQ(nullptr, ryx_channel_get(3, &error));
  EXPECT_EQ(RYX_ERROR_NOT_FOUND, error_code(&error));
  g_object_unref(channel);

  // The default device: channels 0 and 1, capabilities as configured.
  for (guint32 n : {0u, 1u}) {
    RyxChannel *c = ryx_channel_get(n, &error);
    ASSERT_NE(nullptr, c);
    RyxResolutionList *l = ryx_channel_get_resolutions(c, nullptr, &error);
    EXPECT_EQ(1920u, l->resolutions[0].width);
    g_free(l);
    g_object_unref(c);
  }
  ryx_sim_set_capability("stream.av1", FALSE);
  RyxSystem *system = ryx_system_new(&error);
  RyxMap *caps = ryx_system_get_caps(system, &error);
  // The defaults are the opposite of the expected values, so both results must come from entries
  // present in the map, and switching off one capability leaves the other on.
  EXPECT_FALSE(ryx_map_get_boolean(caps, "stream.av1", TRUE));
  EXPECT_TRUE(ryx_map_get_boolean(caps, "stream.h265", FALSE));
  g_object_unref(caps);
  g_object_unref(system);
  ryx_sim_reset();
}

}  // namespace
