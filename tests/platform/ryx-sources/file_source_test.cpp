// file_source_test.cpp: the stand-in service's file source, driven through the client
// interface as the plug-in drives a stream: what a replayed stream reports, that a fast
// replay loses nothing, looping, pacing, broken files and stopping mid-replay; and the
// sources' table of codecs against FFmpeg.
#include <gtest/gtest.h>

#include <ryx-sim.h>
#include <source_codecs.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/deleters.h"
#include "pictures/pictures.h"
#include "support/av1_forms.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"
#include "support/temp_dir.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

std::string stream_path(const std::string &name) {
  return ryx_test::bitstreams_dir() + "/" + name;
}

struct Frame {
  RyxFrameType type;
  guint32 sequence;
  gint64 timestamp;
  std::vector<guint8> bytes;
  gint64 taken_us;  // the monotonic clock when the client got it
};

// A client of one stream: the test's side of what the plug-in does with it.
class Client {
 public:
  // Starts a stream of the file source with this configuration; NULL with error set when
  // the service refuses.
  bool start(const RyxSimFileConfig &config, GError **error, RyxMap *settings = nullptr) {
    config_ = config;
    ryx_sim_set_source(ryx_sim_file_source(), &config_);
    Ref<RyxMap> own(ryx_map_new());
    stream_.reset(ryx_stream_new(settings != nullptr ? settings : own.get(), nullptr, error));
    return stream_ != nullptr && ryx_stream_start(stream_.get(), error);
  }

  RyxStream *stream() const { return stream_.get(); }
  // What the source told its configuration of the file's units.
  guint64 units() const { return __atomic_load_n(&config_.units, __ATOMIC_ACQUIRE); }
  Ref<RyxMap> settings() const {
    return Ref<RyxMap>(ryx_stream_get_settings(stream_.get(), nullptr));
  }
  Ref<RyxMap> info() const { return Ref<RyxMap>(ryx_stream_get_info(stream_.get(), nullptr)); }

  // The next frame; FALSE at the end of the stream, with the service's error (closed or a
  // failure) in `error`. hold_us keeps the buffer that long before handing it back.
  bool next(Frame &frame, GError **error, gint64 hold_us = 0) {
    const gint fd = ryx_stream_get_fd(stream_.get(), nullptr);
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    for (;;) {
      GError *local = nullptr;
      RyxBuffer *buffer = ryx_stream_get_buffer(stream_.get(), &local);
      if (buffer != nullptr) {
        frame.taken_us = g_get_monotonic_time();
        read_frame(ryx_buffer_get_frame(buffer), frame);
        if (hold_us > 0) {
          g_usleep(hold_us);
        }
        ryx_stream_buffer_unref(stream_.get(), &buffer, nullptr);
        return true;
      }
      if (!g_error_matches(local, RYX_ERROR, RYX_ERROR_WOULD_BLOCK) ||
          g_get_monotonic_time() > deadline) {
        g_propagate_error(error, local);
        return false;
      }
      g_error_free(local);
      struct pollfd pfd = {fd, POLLIN, 0};
      poll(&pfd, 1, 100);
    }
  }

  // Every frame up to the end of the stream; the end's error is kept in end_error.
  std::vector<Frame> all(gint64 hold_us = 0) {
    std::vector<Frame> frames;
    Frame frame;
    while (next(frame, &end_error, hold_us)) {
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  ~Client() {
    stream_.reset();
    ryx_sim_set_source(nullptr, nullptr);
    g_clear_error(&end_error);
  }

  GError *end_error = nullptr;

 private:
  static void read_frame(RyxFrame *ryx_frame, Frame &frame) {
    frame.type = ryx_frame_get_frame_type(ryx_frame);
    frame.sequence = ryx_frame_get_sequence_nbr(ryx_frame);
    frame.timestamp = ryx_frame_get_timestamp(ryx_frame);
    frame.bytes.clear();
    for (;;) {
      RyxChunk chunk = ryx_frame_take_chunk(ryx_frame, nullptr);
      if (chunk.data == nullptr || chunk.size == 0) {
        break;
      }
      frame.bytes.insert(frame.bytes.end(), chunk.data, chunk.data + chunk.size);
    }
  }

  RyxSimFileConfig config_ = {};
  Ref<RyxStream> stream_;
};

class FileSource : public testing::Test {
 protected:
  void SetUp() override { ryx_sim_reset(); }
  void TearDown() override {
    ryx_sim_reset();
    EXPECT_EQ(ryx_sim_streams_alive(), 0u);
  }
  ~FileSource() override { g_clear_error(&end_error); }

  // A copy of the first `bytes` bytes of a stream, as a file cut off in transfer.
  std::string cut_copy(const std::string &name, gsize bytes) {
    std::vector<uint8_t> data = ryx_test::read_file(stream_path(name));
    data.resize(MIN(bytes, data.size()));
    return write_temp(g_path_get_basename(name.c_str()), data);
  }
  std::string write_temp(gchar *base_name, const std::vector<uint8_t> &data) {
    const std::string path = dir_.write(base_name, std::string(data.begin(), data.end()));
    g_free(base_name);
    return path;
  }
  // Every frame of a fast replay of the file; end_error holds how it ended.
  std::vector<Frame> replay(const std::string &path) {
    Client client;
    GError *error = nullptr;
    if (!client.start({path.c_str(), FALSE, TRUE, 0, 0, FALSE, 0}, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return {};
    }
    std::vector<Frame> frames = client.all();
    g_clear_error(&end_error);
    end_error = client.end_error;
    client.end_error = nullptr;
    return frames;
  }

  GError *end_error = nullptr;

 private:
  ryx_test::TempDir dir_;
};

// What a started stream reports comes from the file: codec, size and frame rate, whatever
// the client asked for. A file without a rate gets the configured one, or 25.
TEST_F(FileSource, StreamReportsWhatTheFileHolds) {
  struct Case {
    const char *stream;
    double configured_rate;
    guint32 format;
    double framerate;
    guint32 width, height;
  } cases[] = {
      {"h264/cars_320x240.h264", 0, RYX_FORMAT_H264, 25, 320, 240},  // rate from the VUI
      {"h264/SVA_Base_B.264", 0, RYX_FORMAT_H264, 25, 176, 144},     // none: 25
      {"h264/SVA_Base_B.264", 12.5, RYX_FORMAT_H264, 12.5, 176, 144},
      {"h265/wpp_ctu16.h265", 0, RYX_FORMAT_H265, 24, 384, 216},  // cropped from 384x224
      {"av1/itut_t35.ivf", 0, RYX_FORMAT_AV1, 30000.0 / 1001, 1920, 1080},
      {"av1/annexb.obu", 10, RYX_FORMAT_AV1, 10, 300, 300},
      {"jpeg/cars_320x240.mjpeg", 0, RYX_FORMAT_JPEG, 25, 320, 240},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " configured rate " + std::to_string(c.configured_rate));
    const std::string path = stream_path(c.stream);
    Client client;
    Ref<RyxMap> requested(ryx_map_new());
    ryx_map_set_uint32(requested.get(), "format", RYX_FORMAT_JPEG);
    ryx_map_set_uint32(requested.get(), "width", 1920);
    GError *error = nullptr;
    ASSERT_TRUE(client.start({path.c_str(), FALSE, TRUE, c.configured_rate, 0, FALSE, 0}, &error,
                             requested.get()))
        << error->message;
    Ref<RyxMap> settings = client.settings();
    Ref<RyxMap> info = client.info();
    EXPECT_EQ(ryx_map_get_uint32(settings.get(), "format", 99), c.format);
    double rate = ryx_map_get_double(settings.get(), "framerate", 0);
    if (rate == 0) {
      rate = ryx_map_get_uint32(settings.get(), "framerate", 0);
    }
    EXPECT_NEAR(rate, c.framerate, 1e-9);
    EXPECT_EQ(ryx_map_get_uint32(info.get(), "width", 0), c.width);
    EXPECT_EQ(ryx_map_get_uint32(info.get(), "height", 0), c.height);
  }
}

// However slowly the client takes frames, and with a pool of one buffer, a fast replay
// delivers every unit of the file once, in order, with timestamps at the frame rate (in
// display order: the file has B-frames), and then ends the stream.
TEST_F(FileSource, FastReplayDeliversEveryUnitWithOneBuffer) {
  ryx_sim_set_pool_size(1);
  const std::string path = stream_path("h264/cars_320x240.h264");
  Client client;
  GError *error = nullptr;
  ASSERT_TRUE(client.start({path.c_str(), FALSE, TRUE, 0, 0, FALSE, 0}, &error)) << error->message;
  const std::vector<Frame> frames = client.all(2000);
  ASSERT_EQ(frames.size(), 30u);
  EXPECT_TRUE(g_error_matches(client.end_error, RYX_ERROR, RYX_ERROR_CLOSED))
      << (client.end_error ? client.end_error->message : "no error");
  EXPECT_EQ(ryx_sim_stream_frames_dropped(client.stream()), 0u);
  EXPECT_EQ(frames[0].type, RYX_FRAME_TYPE_H264_IDR);
  std::vector<gint64> shown;
  for (gsize i = 0; i < frames.size(); i++) {
    EXPECT_TRUE(i == 0 || frames[i].sequence == frames[i - 1].sequence + 1) << "frame " << i;
    shown.push_back(frames[i].timestamp - frames[0].timestamp);
  }
  std::sort(shown.begin(), shown.end());
  for (gsize i = 0; i < shown.size(); i++) {
    EXPECT_EQ(shown[i], gint64(i) * 40000) << "picture " << i;  // 25 fps
  }
}

// A frame is stamped with the time it is shown at, as a camera stamps a picture with the
// moment it took it, while frames come in decode order: FFmpeg's decoder, fed the frames
// as they come with their timestamps, shows them in the order of those timestamps, one
// frame apart. Every H.264 and H.265 stream of the folder, most of which reorder their
// pictures, and two x265 streams joined at a CRA picture of the second, whose count
// starts afresh there.
TEST_F(FileSource, FramesAreStampedWithTheTimeTheyAreShown) {
  std::vector<std::string> streams = ryx_test::bitstream_files("h264", ryx_test::kH264Files);
  const std::vector<std::string> h265 = ryx_test::bitstream_files("h265", ryx_test::kH265Files);
  streams.insert(streams.end(), h265.begin(), h265.end());
  {
    // Open GOPs: every key frame after the first is a CRA picture, with its parameter
    // sets in front.
    const char *kOpenGop = "open-gop=1:bframes=0:keyint=5:min-keyint=5:repeat-headers=1";
    std::string error;
    const ryx_test::Bytes first = ryx_test::encode_annexb(
        {.encoder = "libx265", .width = 160, .height = 96, .frames = 10, .params = kOpenGop},
        &error);
    const ryx_test::Bytes second = ryx_test::encode_annexb(
        {.encoder = "libx265", .width = 192, .height = 96, .frames = 10, .params = kOpenGop},
        &error);
    ASSERT_FALSE(first.empty() || second.empty()) << error;
    const std::vector<ryx_test::Bytes> units =
        ryx_test::split_access_units(AV_CODEC_ID_HEVC, second);
    ASSERT_EQ(units.size(), 10u);
    std::vector<uint8_t> joined = first;
    for (size_t i = 5; i < units.size(); i++) {
      joined.insert(joined.end(), units[i].begin(), units[i].end());
    }
    streams.push_back(write_temp(g_strdup("joined_at_cra.h265"), joined));
  }
  ASSERT_FALSE(streams.empty());
  for (const std::string &path : streams) {
    SCOPED_TRACE(path);
    const std::vector<Frame> frames = replay(path);
    ASSERT_FALSE(frames.empty());
    const bool is_h264 =
        std::find(ryx_test::kH264Files.begin(), ryx_test::kH264Files.end(),
                  path.substr(path.find_last_of('.'))) != ryx_test::kH264Files.end();
    // A decoder that holds back as many pictures as any stream may reorder.
    ryx_pictures::Decoder decoder(
        {.codec = is_h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, .reorder_depth = 16});
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::vector<gint64> stamped;
    for (const Frame &frame : frames) {
      stamped.push_back(frame.timestamp);
      ryx_reader::AVPacketPtr packet(av_packet_alloc());
      ASSERT_EQ(av_new_packet(packet.get(), int(frame.bytes.size())), 0);
      memcpy(packet->data, frame.bytes.data(), frame.bytes.size());
      packet->pts = frame.timestamp;
      decoder.send(packet.get());
      decoder.receive();
    }
    decoder.send(nullptr);
    decoder.receive();
    std::sort(stamped.begin(), stamped.end());
    std::vector<gint64> shown;
    for (const ryx_pictures::Picture &picture : decoder.pictures) {
      shown.push_back(picture.pts);
    }
    EXPECT_EQ(shown, stamped);
    const gint64 step = stamped.size() > 1 ? stamped[1] - stamped[0] : 0;
    for (gsize i = 1; i < stamped.size(); i++) {
      EXPECT_NEAR(stamped[i] - stamped[i - 1], step, 1) << "picture " << i;
    }
  }
}

// Every AV1 frame is one temporal unit in the low-overhead form, delimiter first, whatever
// form the file has: the Annex B and the low-overhead file of the same pictures replay to
// the same frames.
TEST_F(FileSource, Av1FramesAreLowOverheadTemporalUnitsInEveryFileForm) {
  std::vector<Frame> replays[2];
  const char *streams[2] = {"av1/annexb.obu", "av1/section5.obu"};
  for (int i = 0; i < 2; i++) {
    const std::string path = stream_path(streams[i]);
    Client client;
    GError *error = nullptr;
    ASSERT_TRUE(client.start({path.c_str(), FALSE, TRUE, 0, 0, FALSE, 0}, &error))
        << error->message;
    replays[i] = client.all();
  }
  ASSERT_EQ(replays[0].size(), 10u);
  ASSERT_EQ(replays[1].size(), 10u);
  EXPECT_EQ(replays[0][0].type, RYX_FRAME_TYPE_AV1_KEY);
  for (gsize i = 0; i < replays[0].size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::vector<guint8> &bytes = replays[0][i].bytes;
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x12);  // temporal delimiter, obu_has_size_field
    EXPECT_EQ(bytes[1], 0x00);  // obu_size 0
    EXPECT_EQ(bytes, replays[1][i].bytes);
    EXPECT_EQ(replays[0][i].type, replays[1][i].type);
  }
}

// However a file writes its OBUs, the frames are the service's: an IVF file's temporal
// units in each form the standard allows replay to the very frames of the file as its
// encoder wrote it, with 12 00 first and the sequence header right after (where the
// client takes the stream's record from); only a padding OBU in front of the sequence
// header stays, behind it. A delimiter with a payload is no delimiter.
TEST_F(FileSource, Av1FramesAreTheSameInEveryFormOfTheirObus) {
  using ryx_test::Av1Form;
  for (const char *stream : {"av1/rgb.ivf", "av1/av1-1-b8-22-svc-L1T2.ivf"}) {
    SCOPED_TRACE(stream);
    const std::vector<Frame> original = replay(stream_path(stream));
    ASSERT_FALSE(original.empty());
    ASSERT_GE(original[0].bytes.size(), 3u);
    EXPECT_EQ(original[0].bytes[0], 0x12);
    EXPECT_EQ(original[0].bytes[1], 0x00);
    EXPECT_EQ(original[0].bytes[2], 0x0A);  // obu_type 1, the sequence header, with obu_size
    const std::vector<uint8_t> file = ryx_test::read_file(stream_path(stream));
    for (Av1Form form : {Av1Form::kPaddedDelimiter, Av1Form::kPaddedSizes, Av1Form::kLastUnsized,
                         Av1Form::kNoDelimiter, Av1Form::kPaddingFirst}) {
      SCOPED_TRACE(ryx_test::av1_form_name(form));
      const std::vector<uint8_t> rewritten = ryx_test::rewrite_ivf(file, form);
      ASSERT_FALSE(rewritten.empty());
      ASSERT_NE(rewritten, file);
      const std::vector<Frame> frames =
          replay(write_temp(g_strdup_printf("%s.ivf", ryx_test::av1_form_name(form)), rewritten));
      EXPECT_TRUE(g_error_matches(end_error, RYX_ERROR, RYX_ERROR_CLOSED))
          << (end_error ? end_error->message : "no error");
      ASSERT_EQ(frames.size(), original.size());
      for (gsize i = 0; i < frames.size(); i++) {
        std::vector<uint8_t> expected = original[i].bytes;
        // The padding stays, after the sequence header (header byte, obu_size, payload).
        if (form == Av1Form::kPaddingFirst && expected.size() > 4 && expected[2] == 0x0A &&
            expected[3] < 0x80) {
          expected.insert(expected.begin() + 4 + expected[3], {0x7A, 0x03, 0xAA, 0xBB, 0xCC});
        }
        EXPECT_EQ(frames[i].bytes, expected) << "frame " << i;
        EXPECT_EQ(frames[i].type, original[i].type) << "frame " << i;
      }
    }
  }
  const std::string broken =
      write_temp(g_strdup("delimiter_payload.ivf"),
                 ryx_test::rewrite_ivf(ryx_test::read_file(stream_path("av1/rgb.ivf")),
                                       Av1Form::kDelimiterPayload));
  EXPECT_TRUE(replay(broken).empty());
  ASSERT_NE(end_error, nullptr);
  EXPECT_EQ(end_error->code, RYX_ERROR_FAILED);
  EXPECT_NE(std::string(end_error->message).find("temporal delimiter with a payload of 1 bytes"),
            std::string::npos)
      << end_error->message;
}

// An end of sequence (or of the stream) closes the access unit before it. FFmpeg's H.265
// parser hands it out at the start of the next unit, where the service never has it: the
// replay moves it back to the end of the frame it closes, and drops one that the file
// begins with, which closes nothing.
TEST_F(FileSource, EndOfSequenceEndsTheFrameItCloses) {
  const std::vector<Frame> original = replay(stream_path("h265/cars_320x240.h265"));
  ASSERT_EQ(original.size(), 30u);
  const std::vector<uint8_t> ends = {0, 0, 0, 1, 0x48, 0x01,   // EOS_NUT
                                     0, 0, 0, 1, 0x4A, 0x01};  // EOB_NUT
  std::vector<uint8_t> file = ends;
  for (gsize i = 0; i < original.size(); i++) {
    if (i == 17) {  // the CRA
      file.insert(file.end(), ends.begin(), ends.end());
    }
    file.insert(file.end(), original[i].bytes.begin(), original[i].bytes.end());
  }
  const std::vector<Frame> frames = replay(write_temp(g_strdup("ends.h265"), file));
  ASSERT_EQ(frames.size(), original.size());
  for (gsize i = 0; i < frames.size(); i++) {
    std::vector<uint8_t> expected = original[i].bytes;
    if (i == 16) {
      expected.insert(expected.end(), ends.begin(), ends.end());
    }
    EXPECT_EQ(frames[i].bytes, expected) << "frame " << i;
  }
}

// A looping replay starts the file again at its end, its timestamps go on a frame after
// the file's last picture, and a frame limit ends it wherever the limit falls.
TEST_F(FileSource, LoopStartsOverAndTimestampsGoOn) {
  // 3 units, shown as the first, the third, the second.
  const std::string path = stream_path("h265/main10_422_176x144.h265");
  Client client;
  GError *error = nullptr;
  ASSERT_TRUE(client.start({path.c_str(), TRUE, TRUE, 0, 8, FALSE, 0}, &error)) << error->message;
  const std::vector<Frame> frames = client.all();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_TRUE(g_error_matches(client.end_error, RYX_ERROR, RYX_ERROR_CLOSED));
  const gint64 step = frames[2].timestamp - frames[0].timestamp;
  EXPECT_GT(step, 0);
  EXPECT_EQ(frames[1].timestamp - frames[0].timestamp, 2 * step);
  for (gsize i = 3; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].bytes, frames[i % 3].bytes) << "frame " << i;
    EXPECT_EQ(frames[i].timestamp - frames[i % 3].timestamp, gint64(i / 3) * 3 * step)
        << "frame " << i;
  }
}

// A looping replay opens the file again at its end, then without probing it: every stream
// of the folder replays the same frames in its second pass as in its first.
TEST_F(FileSource, EveryStreamLoopsToTheSameFrames) {
  const std::vector<std::string> streams =
      ryx_test::bitstream_files("", ryx_test::kReplayableFiles);
  ASSERT_FALSE(streams.empty());
  for (const std::string &path : streams) {
    SCOPED_TRACE(path);
    const std::vector<Frame> once = replay(path);
    ASSERT_FALSE(once.empty());
    Client client;
    GError *error = nullptr;
    ASSERT_TRUE(client.start({path.c_str(), TRUE, TRUE, 0, 2 * once.size(), FALSE, 0}, &error))
        << error->message;
    const std::vector<Frame> twice = client.all();
    ASSERT_EQ(twice.size(), 2 * once.size());
    for (gsize i = 0; i < twice.size(); i++) {
      EXPECT_EQ(twice[i].bytes, once[i % once.size()].bytes) << "frame " << i;
    }
  }
}

// Asked to, a replay ends with the file's first unit once more, its timestamp going on,
// and tells how many units the file has: every stream of the folder. A failure ends it
// without the repeat, and the count takes in the units the failure left unread.
TEST_F(FileSource, RepeatFirstEndsWithTheFirstUnitAndCountsTheFile) {
  const std::vector<std::string> streams =
      ryx_test::bitstream_files("", ryx_test::kReplayableFiles);
  ASSERT_FALSE(streams.empty());
  for (const std::string &path : streams) {
    SCOPED_TRACE(path);
    const std::vector<Frame> once = replay(path);
    ASSERT_FALSE(once.empty());
    Client client;
    GError *error = nullptr;
    RyxSimFileConfig config = {path.c_str(), FALSE, TRUE, 0, 0, TRUE, 0};
    ASSERT_TRUE(client.start(config, &error)) << error->message;
    const std::vector<Frame> frames = client.all();
    EXPECT_TRUE(g_error_matches(client.end_error, RYX_ERROR, RYX_ERROR_CLOSED));
    ASSERT_EQ(frames.size(), once.size() + 1);
    for (gsize i = 0; i < once.size(); i++) {
      EXPECT_EQ(frames[i].bytes, once[i].bytes) << "frame " << i;
    }
    EXPECT_EQ(frames.back().bytes, once.front().bytes);
    EXPECT_EQ(frames.back().type, once.front().type);
    if (once.size() > 1) {
      // A frame after the file's last picture; times are rounded to microseconds.
      gint64 first = G_MAXINT64, last = G_MININT64;
      for (gsize i = 0; i < once.size(); i++) {
        first = MIN(first, frames[i].timestamp);
        last = MAX(last, frames[i].timestamp);
      }
      EXPECT_NEAR(frames.back().timestamp - last, (last - first) / gint64(once.size() - 1), 1);
    }
    EXPECT_EQ(client.units(), once.size());
  }

  // 24 units: the file cut in the 16th, or whole with the forbidden bit set in the 6th
  // unit's first OBU (an IVF frame: 12 bytes of header, then the unit).
  std::vector<uint8_t> data = ryx_test::read_file(stream_path("av1/rgb.ivf"));
  gsize pos = 32;
  for (int unit = 0; unit < 5; unit++) {
    pos +=
        12 + (data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 | guint32(data[pos + 3]) << 24);
  }
  data[pos + 12] |= 0x80;
  struct Broken {
    std::string path;
    gsize frames;
  };
  for (const Broken &broken : {Broken{cut_copy("av1/rgb.ivf", 20000), 15},
                               Broken{write_temp(g_strdup("forbidden.ivf"), data), 5}}) {
    SCOPED_TRACE(broken.path);
    Client client;
    GError *error = nullptr;
    RyxSimFileConfig config = {broken.path.c_str(), FALSE, TRUE, 0, 0, TRUE, 0};
    ASSERT_TRUE(client.start(config, &error)) << error->message;
    EXPECT_EQ(client.all().size(), broken.frames);
    EXPECT_TRUE(g_error_matches(client.end_error, RYX_ERROR, RYX_ERROR_FAILED));
    EXPECT_EQ(client.units(), broken.frames == 15 ? 16u : 24u);
  }
}

// The end of a replay hangs the event fd up at once, and a client ends the stream there:
// it comes only once the client has taken every frame, however far ahead the replay is,
// so that no frame is lost at the end.
TEST_F(FileSource, StreamEndsOnlyOnceEveryFrameIsTaken) {
  const std::string path = stream_path("h264/MPS_MW_A.264");  // 150 units
  for (gboolean fast : {gboolean(TRUE), gboolean(FALSE)}) {
    SCOPED_TRACE(fast ? "fast" : "paced");
    Client client;
    GError *error = nullptr;
    ASSERT_TRUE(client.start({path.c_str(), FALSE, fast, 2000, 0, FALSE, 0}, &error))
        << error->message;
    const gint event_fd = ryx_stream_get_event_fd(client.stream(), nullptr);
    gsize frames = 0;
    bool ended_early = false;
    Frame frame;
    while (client.next(frame, &client.end_error, 200)) {
      frames++;
      struct pollfd pfd = {event_fd, POLLIN, 0};
      ASSERT_GE(poll(&pfd, 1, 0), 0);
      ended_early = ended_early || ((pfd.revents & POLLHUP) != 0 &&
                                    ryx_sim_stream_frames_queued(client.stream()) > 0);
    }
    // A paced replay is a camera: one that a loaded client cannot keep up with drops what
    // finds the pool full, and counts it.
    const guint64 dropped = fast ? 0 : ryx_sim_stream_frames_dropped(client.stream());
    EXPECT_EQ(frames + dropped, 150u);
    if (fast) {
      EXPECT_EQ(ryx_sim_stream_frames_dropped(client.stream()), 0u);
    }
    EXPECT_FALSE(ended_early) << "the event fd hung up with frames still queued";
    EXPECT_TRUE(g_error_matches(client.end_error, RYX_ERROR, RYX_ERROR_CLOSED));
  }
}

// A paced replay delivers at the frame rate, as a camera would: no frame reaches the client
// before it is due. The k-th frame is due k frame periods after the first, whose timestamp
// is the monotonic time the replay began at.
TEST_F(FileSource, PacedReplayKeepsTheFrameRate) {
  const std::string path = stream_path("h264/SVA_Base_B.264");  // 17 units, no rate
  Client client;
  GError *error = nullptr;
  ASSERT_TRUE(client.start({path.c_str(), FALSE, FALSE, 200, 0, FALSE, 0}, &error))
      << error->message;
  const std::vector<Frame> frames = client.all();
  ASSERT_EQ(frames.size(), 17u);
  EXPECT_EQ(frames.back().timestamp - frames.front().timestamp, 16 * 5000);
  for (size_t k = 0; k < frames.size(); k++) {
    EXPECT_GE(frames[k].taken_us, frames.front().timestamp + gint64(k) * 5000)
        << "frame " << k << " came before it was due";
  }
}

// A file that is not a replayable stream fails the start with its name in the error; a
// file cut short delivers its whole units and then ends the stream with an error that
// names the file, never a crash or a partial frame.
TEST_F(FileSource, BrokenFilesFailWithTheirName) {
  const std::string text = write_temp(g_strdup("notes.h264"), {'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string missing = stream_path("h264/no-such-file.264");
  for (const std::string &path : {text, missing}) {
    SCOPED_TRACE(path);
    Client client;
    GError *error = nullptr;
    EXPECT_FALSE(client.start({path.c_str(), FALSE, TRUE, 0, 0, FALSE, 0}, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find(path), std::string::npos) << error->message;
    g_error_free(error);
  }
  struct Cut {
    const char *stream;
    gsize bytes;
    gsize whole_units;
  } cuts[] = {
      {"av1/rgb.ivf", 20000, 15},
      {"av1/section5.obu", 20000, 4},
      {"jpeg/cars_320x240.mjpeg", 20000, 1},
  };
  for (const Cut &cut : cuts) {
    SCOPED_TRACE(cut.stream);
    const std::string path = cut_copy(cut.stream, cut.bytes);
    Client client;
    GError *error = nullptr;
    ASSERT_TRUE(client.start({path.c_str(), FALSE, TRUE, 0, 0, FALSE, 0}, &error))
        << error->message;
    EXPECT_EQ(client.all().size(), cut.whole_units);
    ASSERT_NE(client.end_error, nullptr);
    EXPECT_EQ(client.end_error->code, RYX_ERROR_FAILED);
    EXPECT_NE(std::string(client.end_error->message).find(path), std::string::npos)
        << client.end_error->message;
  }
}

// A JPEG picture whose coding FFmpeg's decoder lacks gets no picture size from it; the
// start names the coding from the frame header rather than suggest a cut file. A coding it
// has keeps the old reason for a picture whose size FFmpeg did not find.
TEST_F(FileSource, JpegCodingFfmpegLacksIsNamed) {
  const std::vector<uint8_t> picture = ryx_test::read_file(stream_path("jpeg/monkey12.jpg"));
  // The frame header's marker (SOF0 to SOF3), after the segments in front of it.
  gsize sof = 2;
  while (sof + 4 <= picture.size() && !(picture[sof + 1] >= 0xC0 && picture[sof + 1] <= 0xC3)) {
    sof += 2 + (gsize(picture[sof + 2]) << 8 | picture[sof + 3]);
  }
  ASSERT_LT(sof + 1, picture.size()) << "no SOF0..SOF3 in monkey12.jpg";
  struct Case {
    guint8 marker;
    const char *reason;  // after the file's name
  } cases[] = {
      {0xC9,
       "a JPEG picture coded with extended sequential DCT, arithmetic coding (SOF9), which "
       "FFmpeg does not decode"},
      {0xCB,
       "a JPEG picture coded with lossless, arithmetic coding (SOF11), which FFmpeg does "
       "not decode"},
      {0xC7,
       "a JPEG picture coded with differential lossless, Huffman coding (SOF7), which "
       "FFmpeg does not decode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<uint8_t> bytes = picture;
    bytes[sof + 1] = c.marker;
    const std::string path = write_temp(g_strdup_printf("sof%02x.jpg", c.marker), bytes);
    Client client;
    GError *error = nullptr;
    EXPECT_FALSE(client.start({path.c_str(), FALSE, TRUE, 0, 0, FALSE, 0}, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, RYX_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(std::string(error->message), path + ": " + c.reason);
    g_error_free(error);
  }
}

// Dropping the stream stops the replay wherever it is: waiting for pool space or for the
// next frame's time.
TEST_F(FileSource, StreamCanGoMidReplay) {
  const std::string path = stream_path("h264/MPS_MW_A.264");
  for (gboolean fast : {gboolean(TRUE), gboolean(FALSE)}) {
    SCOPED_TRACE(fast ? "fast" : "paced");
    Client client;
    GError *error = nullptr;
    ASSERT_TRUE(client.start({path.c_str(), TRUE, fast, 0.5, 0, FALSE, 0}, &error))
        << error->message;
    Frame frame;
    ASSERT_TRUE(client.next(frame, &error)) << error->message;
    g_usleep(20000);
  }
}

// The sources' names are FFmpeg's, for the codec of the row: the demuxers the replay takes
// as they are, and the simulated camera's encoder.
TEST(SourceCodecs, NamesAreFfmpegsForTheRowsCodec) {
  for (const ryx_sim::SourceCodec *codec : ryx_sim::kSourceCodecs) {
    SCOPED_TRACE(avcodec_get_name(codec->id));
    for (const char *name : codec->demuxers) {
      EXPECT_NE(nullptr, av_find_input_format(name)) << "demuxer " << name;
      EXPECT_TRUE(ryx_sim::is_source_demuxer(name));
    }
    // Whether an encoder is there depends on how FFmpeg was built; one that is must make
    // the row's codec.
    if (const AVCodec *encoder = avcodec_find_encoder_by_name(codec->encoder)) {
      EXPECT_EQ(codec->id, encoder->id) << "encoder " << codec->encoder;
    }
  }
  EXPECT_FALSE(ryx_sim::is_source_demuxer("mov,mp4,m4a,3gp,3g2,mj2"));
}

}  // namespace
