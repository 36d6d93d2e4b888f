// live_source_test.cpp: the simulated camera through the video service's client API.
//
// Streams of every format are read as the plug-in reads them (fd, buffers, chunks), and
// FFmpeg decodes what they carry.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "bitstream/obu.h"
#include "ryx-sim.h"
#include "support/decode.h"
#include "support/live_stream.h"

namespace {

using ryx_test::codec_for_format;
using ryx_test::Decoder;
using ryx_test::Frame;
using ryx_test::MapPtr;
using ryx_test::run_stream;
using ryx_test::settings_for;
using ryx_test::StreamRun;

namespace h264 = bitstream::h264;
namespace h265 = bitstream::h265;
namespace av1 = bitstream::av1;

// The key frame that begins the stream afresh, as the camera makes it at its start and on
// request.
bool is_intra(RyxFrameType type) {
  return type == RYX_FRAME_TYPE_H264_IDR || type == RYX_FRAME_TYPE_H265_IDR ||
         type == RYX_FRAME_TYPE_JPEG || type == RYX_FRAME_TYPE_AV1_KEY;
}

// NAL unit types of an Annex-B range.
std::vector<int> nal_types(const std::vector<uint8_t> &bytes, size_t end, bool h264) {
  std::vector<int> types;
  bitstream::AnnexbUnits units{std::span(bytes).first(end)};
  std::span<const uint8_t> unit;
  while (units.next(&unit)) {
    types.push_back(h264 ? h264::nal_type(unit[0]) : h265::nal_type(unit[0]));
  }
  return types;
}

bool contains(const std::vector<int> &types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// OBU types of a temporal unit (low-overhead format), up to the first malformed OBU.
std::vector<int> obu_types(const std::vector<uint8_t> &bytes) {
  std::vector<int> types;
  av1::ObuError error;
  for (size_t pos = 0; pos < bytes.size();) {
    const std::optional<av1::Obu> obu = av1::read_obu(bytes, pos, &error);
    if (!obu) {
      ADD_FAILURE() << "malformed OBU at " << pos;
      break;
    }
    types.push_back(obu->header.type);
    pos += obu->size;
  }
  return types;
}

// Whether the frame carries the parameter sets (or AV1 sequence header) a decoder
// needs to start at it.
void expect_parameter_sets(RyxFormat format, const Frame &frame, const std::string &where) {
  SCOPED_TRACE(where);
  switch (format) {
    case RYX_FORMAT_H264: {
      ASSERT_GT(frame.header_size, 0u);
      const auto types = nal_types(frame.bytes, frame.header_size, true);
      EXPECT_TRUE(contains(types, h264::kSps) && contains(types, h264::kPps))
          << "SPS and PPS in the header";
      break;
    }
    case RYX_FORMAT_H265: {
      ASSERT_GT(frame.header_size, 0u);
      const auto types = nal_types(frame.bytes, frame.header_size, false);
      EXPECT_TRUE(contains(types, h265::kVps) && contains(types, h265::kSps) &&
                  contains(types, h265::kPps));
      break;
    }
    case RYX_FORMAT_AV1:
      EXPECT_TRUE(contains(obu_types(frame.bytes), av1::kSequenceHeader)) << "sequence header OBU";
      break;
    case RYX_FORMAT_JPEG:
      ASSERT_GE(frame.bytes.size(), 4u);
      EXPECT_EQ(frame.bytes[0], 0xff);
      EXPECT_EQ(frame.bytes[1], 0xd8);
      break;
  }
}

class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ryx_sim_reset(); }
  void TearDown() override {
    ryx_sim_reset();
    EXPECT_EQ(ryx_sim_streams_alive(), 0u);
  }
};

class LiveFormatTest : public LiveSourceTest, public ::testing::WithParamInterface<RyxFormat> {};

// Real time at 100 frames per second, a key frame requested after the sixth frame with
// a GOP far longer than the run: every key frame but the first is the requested one.
TEST_P(LiveFormatTest, StreamStartsIntraHonoursKeyRequestsAndDecodes) {
  const RyxFormat format = GetParam();
  MapPtr settings = settings_for(format, 320, 240);
  ryx_map_set_uint32(settings.get(), "framerate", 100);
  for (const char *key : {"h264.gop_length", "h265.gop_length", "av1.gop_length"}) {
    ryx_map_set_uint32(settings.get(), key, 1000);
  }
  constexpr size_t kFrames = 30, kRequestAfter = 5;
  // A pool that holds the whole run, so that every frame comes also when a busy machine
  // stalls the reader for longer than the default pool's 8 frames (a camera drops frames
  // then, as FullPoolDropsFrames shows).
  ryx_sim_set_pool_size(kFrames);
  // The camera may be ahead of the reader (on a slow processor it encodes each frame
  // late, back to back) and its encoder ahead of its output: the request applies to the
  // first picture that the camera starts after it, which the pictures it had started
  // before and after the request bound.
  guint64 started_before = 0, started_after = 0;
  const StreamRun run =
      run_stream(settings.get(), {FALSE, kFrames, 0},
                 [&](RyxStream *stream, size_t i, const RyxSimLiveConfig &config) {
                   if (i == kRequestAfter) {
                     started_before = __atomic_load_n(&config.pictures, __ATOMIC_ACQUIRE);
                     ASSERT_TRUE(ryx_stream_force_key_frame(stream, nullptr));
                     started_after = __atomic_load_n(&config.pictures, __ATOMIC_ACQUIRE);
                   }
                 });
  ASSERT_TRUE(run.hung_up);
  ASSERT_EQ(run.frames.size(), kFrames);
  EXPECT_EQ(run.dropped, 0u);

  EXPECT_TRUE(is_intra(run.frames[0].type)) << "type " << run.frames[0].type;
  expect_parameter_sets(format, run.frames[0], "first frame");
  if (format == RYX_FORMAT_H264) {
    // x264's user-data SEI (its version and settings) rides with the first frame.
    EXPECT_TRUE(
        contains(nal_types(run.frames[0].bytes, run.frames[0].header_size, true), h264::kSei));
  }

  if (format != RYX_FORMAT_JPEG) {
    size_t requested = 0;
    for (size_t i = 1; i < kFrames; i++) {
      if (is_intra(run.frames[i].type)) {
        EXPECT_EQ(requested, 0u) << "one key frame only, found another at " << i;
        requested = i;
        expect_parameter_sets(format, run.frames[i], "requested key frame");
      } else {
        EXPECT_EQ(run.frames[i].header_size, 0u) << "frame " << i;
      }
    }
    EXPECT_GT(requested, kRequestAfter);
    EXPECT_GE(requested, started_before);
    EXPECT_LE(requested, started_after) << "the key frame came late";
  }

  for (size_t i = 1; i < kFrames; i++) {
    EXPECT_EQ(run.frames[i].sequence, run.frames[i - 1].sequence + 1);
    EXPECT_EQ(run.frames[i].timestamp - run.frames[i - 1].timestamp, 10000) << "frame " << i;
    EXPECT_EQ(run.frames[i].custom_timestamp - run.frames[i].timestamp,
              run.frames[0].custom_timestamp - run.frames[0].timestamp);
  }
  EXPECT_LT(std::llabs(run.frames[0].custom_timestamp - g_get_real_time()), 60 * G_USEC_PER_SEC);
  // Paced: a frame's timestamp is when it is due on the monotonic clock, and none reaches
  // the client before then.
  for (const Frame &frame : run.frames) {
    EXPECT_GE(frame.taken_us, frame.timestamp) << "frame " << frame.sequence << " came early";
  }

  Decoder decoder(codec_for_format(format));
  ASSERT_TRUE(decoder.ok());
  for (const Frame &frame : run.frames) {
    decoder.decode(frame.bytes.data(), frame.bytes.size());
  }
  decoder.flush();
  EXPECT_EQ(decoder.errors, 0);
  ASSERT_EQ(decoder.pictures.size(), kFrames);
  for (size_t i = 0; i < kFrames; i++) {
    EXPECT_EQ(decoder.pictures[i].width, 320);
    EXPECT_EQ(decoder.pictures[i].height, 240);
    if (i > 0) {
      EXPECT_FALSE(decoder.pictures[i] == decoder.pictures[i - 1])
          << "picture " << i << " did not move";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LiveFormatTest,
                         ::testing::Values(RYX_FORMAT_H264, RYX_FORMAT_H265, RYX_FORMAT_AV1,
                                           RYX_FORMAT_JPEG),
                         [](const auto &info) {
                           switch (info.param) {
                             case RYX_FORMAT_H264:
                               return std::string("H264");
                             case RYX_FORMAT_H265:
                               return std::string("H265");
                             case RYX_FORMAT_AV1:
                               return std::string("AV1");
                             default:
                               return std::string("JPEG");
                           }
                         });

// Fast: no pacing, the GOP length and a fractional frame rate honoured in the
// timestamps, and a hang-up after exactly max_frames.
TEST_F(LiveSourceTest, FastRunKeepsStreamTimeAndGopLength) {
  MapPtr settings = settings_for(RYX_FORMAT_H265, 256, 144);
  ryx_map_set_double(settings.get(), "framerate", 0.5);
  ryx_map_set_uint32(settings.get(), "h265.gop_length", 10);
  // When each frame arrived, on the monotonic clock that the timestamps count on.
  std::vector<gint64> taken_at;
  const StreamRun run =
      run_stream(settings.get(), {TRUE, 25, 0}, [&](RyxStream *, size_t, const RyxSimLiveConfig &) {
        taken_at.push_back(g_get_monotonic_time());
      });
  ASSERT_TRUE(run.hung_up);
  ASSERT_EQ(run.frames.size(), 25u);
  for (size_t i = 0; i < run.frames.size(); i++) {
    EXPECT_EQ(is_intra(run.frames[i].type), i % 10 == 0) << "frame " << i;
    if (i > 0) {
      EXPECT_EQ(run.frames[i].timestamp - run.frames[i - 1].timestamp, 2000000);
    }
  }
  // A frame's timestamp is the moment it is due; paced, none would arrive before it. 25
  // frames at one every two seconds are 48 s of video, far more than any processor takes
  // to encode them fast.
  EXPECT_LT(taken_at.back(), run.frames.back().timestamp) << "the camera waited for the due time";
}

// A limit in "segment.duration" (milliseconds) starts a segment at a key frame each time
// it is reached, with marks counting up from 1.
TEST_F(LiveSourceTest, SegmentDurationMarksKeyFrames) {
  MapPtr settings = settings_for(RYX_FORMAT_H264, 320, 240);
  ryx_map_set_uint32(settings.get(), "framerate", 25);
  ryx_map_set_uint32(settings.get(), "h264.gop_length", 1000);
  ryx_map_set_quad32u(settings.get(), "segment.duration", 200, 0, 0, 0);
  const StreamRun run = run_stream(settings.get(), {TRUE, 23, 0});
  ASSERT_EQ(run.frames.size(), 23u);
  guint32 expected_mark = 1;
  for (size_t i = 0; i < run.frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // 200 ms at 25 fps: every fifth frame after the first.
    const bool starts = i > 0 && i % 5 == 0;
    EXPECT_EQ(run.frames[i].segment, starts ? expected_mark : 0u);
    EXPECT_EQ(is_intra(run.frames[i].type), i == 0 || starts);
    expected_mark += starts;
  }
}

// The client holding every buffer of the pool makes the camera drop frames, and their
// sequence numbers are skipped.
TEST_F(LiveSourceTest, FullPoolDropsFrames) {
  ryx_sim_set_pool_size(2);
  MapPtr settings = settings_for(RYX_FORMAT_JPEG, 160, 120);
  ryx_map_set_uint32(settings.get(), "framerate", 100);
  RyxSimLiveConfig config = {FALSE, 0, 0};
  ryx_sim_set_source(ryx_sim_live_source(), &config);
  GError *error = nullptr;
  RyxStream *stream = ryx_stream_new(settings.get(), nullptr, &error);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(ryx_stream_start(stream, &error));
  const gint fd = ryx_stream_get_fd(stream, nullptr);
  std::vector<RyxBuffer *> held;
  std::vector<guint32> sequences;
  while (held.size() < 2) {
    struct pollfd pfd = {fd, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 5000), 0);
    if (RyxBuffer *buffer = ryx_stream_get_buffer(stream, nullptr)) {
      sequences.push_back(ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(buffer)));
      held.push_back(buffer);
    }
  }
  // The camera goes on at 100 frames per second and finds no free buffer.
  for (int waited_ms = 0; ryx_sim_stream_frames_dropped(stream) == 0 && waited_ms < 60000;
       waited_ms += 10) {
    g_usleep(10000);
  }
  EXPECT_GT(ryx_sim_stream_frames_dropped(stream), 0u);
  for (RyxBuffer *buffer : held) {
    ryx_stream_buffer_unref(stream, &buffer, nullptr);
  }
  // Frames keep coming once buffers are free, with the dropped numbers skipped.
  bool gap = false;
  for (int taken = 0; taken < 10 && !gap;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 5000), 0);
    RyxBuffer *buffer = ryx_stream_get_buffer(stream, nullptr);
    if (buffer == nullptr) {
      continue;
    }
    taken++;
    sequences.push_back(ryx_frame_get_sequence_nbr(ryx_buffer_get_frame(buffer)));
    ryx_stream_buffer_unref(stream, &buffer, nullptr);
    gap = sequences.back() != sequences[sequences.size() - 2] + 1;
  }
  EXPECT_TRUE(gap) << "no sequence number was skipped";
  g_object_unref(stream);
}

// Fast, the camera waits for a free buffer however slowly the client takes its frames:
// with a pool of one buffer and a client that dawdles over each, every frame arrives and
// no sequence number is skipped. In real time a full pool loses frames (above).
TEST_F(LiveSourceTest, FastCameraWaitsForItsClient) {
  ryx_sim_set_pool_size(1);
  MapPtr settings = settings_for(RYX_FORMAT_JPEG, 160, 120);
  const StreamRun run =
      run_stream(settings.get(), {TRUE, 40, 0}, [](RyxStream *, size_t, const RyxSimLiveConfig &) {
        g_usleep(3000);  // many pictures' encoding time
      });
  ASSERT_TRUE(run.hung_up);
  ASSERT_EQ(run.frames.size(), 40u);
  EXPECT_EQ(run.dropped, 0u);
  for (size_t i = 1; i < run.frames.size(); i++) {
    EXPECT_EQ(run.frames[i].sequence, run.frames[i - 1].sequence + 1) << "frame " << i;
  }
}

// A pre-buffered stream hands its frames over at play, then goes on live: the held
// frames are more than the pool has buffers, and none of the live ones is lost to them.
TEST_F(LiveSourceTest, PlayDeliversThePrebufferAndLiveFramesWithoutGap) {
  MapPtr settings = settings_for(RYX_FORMAT_H264, 160, 120);
  ryx_map_set_uint32(settings.get(), "framerate", 100);
  ryx_map_set_uint32(settings.get(), "h264.gop_length", 10);
  ryx_map_set_uint32(settings.get(), "buffer_us", 200000);
  // Room for the 40 frames taken, so that a busy machine that stalls this reader does not
  // make the camera drop one.
  ryx_sim_set_pool_size(64);
  RyxSimLiveConfig config = {FALSE, 0, 0};
  ryx_sim_set_source(ryx_sim_live_source(), &config);
  GError *error = nullptr;
  RyxStream *stream = ryx_stream_new(settings.get(), nullptr, &error);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(ryx_stream_start(stream, &error));
  g_usleep(300000);  // 30 frames, of which the pre-buffer keeps 200 ms from a key frame
  EXPECT_TRUE(ryx_sim_stream_is_buffering(stream));
  EXPECT_EQ(ryx_stream_get_buffer(stream, nullptr), nullptr);
  ASSERT_TRUE(ryx_stream_play(stream, nullptr, &error));
  g_usleep(25000);  // live frames arrive while the handed-over ones still wait
  const gint fd = ryx_stream_get_fd(stream, nullptr);
  std::vector<guint32> sequences;
  RyxFrameType first_type = RYX_FRAME_TYPE_NONE;
  while (sequences.size() < 40) {
    struct pollfd pfd = {fd, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 5000), 0);
    RyxBuffer *buffer = ryx_stream_get_buffer(stream, nullptr);
    if (buffer == nullptr) {
      continue;
    }
    RyxFrame *frame = ryx_buffer_get_frame(buffer);
    if (sequences.empty()) {
      first_type = ryx_frame_get_frame_type(frame);
    }
    sequences.push_back(ryx_frame_get_sequence_nbr(frame));
    ryx_stream_buffer_unref(stream, &buffer, nullptr);
  }
  EXPECT_EQ(first_type, RYX_FRAME_TYPE_H264_IDR) << "the pre-buffer starts at a key frame";
  for (size_t i = 1; i < sequences.size(); i++) {
    EXPECT_EQ(sequences[i], sequences[i - 1] + 1) << "frame " << i;
  }
  g_object_unref(stream);
}

// Settings the camera cannot honour fail the start with the service's error.
TEST_F(LiveSourceTest, UnusableSettingsFailTheStart) {
  struct Case {
    const char *name;
    std::function<void(RyxMap *)> set;
    gint code;
  };
  const Case cases[] = {
      {"unknown format", [](RyxMap *m) { ryx_map_set_uint32(m, "format", 7); },
       RYX_ERROR_NOT_SUPPORTED},
      {"odd width", [](RyxMap *m) { ryx_map_set_uint32(m, "width", 321); },
       RYX_ERROR_INVALID_ARGUMENT},
      {"frame rate too high", [](RyxMap *m) { ryx_map_set_double(m, "framerate", 1000.0); },
       RYX_ERROR_INVALID_ARGUMENT},
      {"unknown rate control", [](RyxMap *m) { ryx_map_set_uint32(m, "rc.mode", 9); },
       RYX_ERROR_INVALID_ARGUMENT},
  };
  RyxSimLiveConfig config = {TRUE, 1, 0};
  ryx_sim_set_source(ryx_sim_live_source(), &config);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MapPtr settings = settings_for(RYX_FORMAT_H264, 320, 240);
    c.set(settings.get());
    GError *error = nullptr;
    RyxStream *stream = ryx_stream_new(settings.get(), nullptr, &error);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(ryx_stream_start(stream, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code) << error->message;
    g_error_free(error);
    g_object_unref(stream);
  }
}

// Rate control settings reach the encoder: a low cap makes smaller frames than no cap.
TEST_F(LiveSourceTest, BitrateCapShrinksFrames) {
  auto total = [](guint32 bitrate) {
    MapPtr settings = settings_for(RYX_FORMAT_H264, 640, 360);
    ryx_map_set_uint32(settings.get(), "framerate", 25);
    if (bitrate) {
      ryx_map_set_uint32(settings.get(), "bitrate", bitrate);
      ryx_map_set_uint32(settings.get(), "rc.mode", 2);
    }
    size_t bytes = 0;
    for (const Frame &f : run_stream(settings.get(), {TRUE, 25, 0}).frames) {
      bytes += f.bytes.size();
    }
    return bytes;
  };
  const size_t uncapped = total(0);
  const size_t capped = total(20000);
  EXPECT_LT(capped * 2, uncapped) << "capped " << capped << ", uncapped " << uncapped;
}

}  // namespace
