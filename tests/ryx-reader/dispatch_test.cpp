// Buffer dispatch: packets held back by one, durations and dts, gaps in the sequence,
// empty frames, failed conversions, hang-ups and the error classifier.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pictures/pictures.h"
#include "reader_host.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace ryx_test {
namespace {

using DispatchTest = ReaderTest;

// A packet's duration comes from the frame after it, so four frames give three packets and the
// fourth stays held.
TEST_F(DispatchTest, HoldsBackOnePacketAndGivesEachItsDuration) {
  start_reader("videocodec=jpeg");
  const gint64 pts[] = {100, 200, 150, 300};
  for (guint i = 0; i < 4; i++) {
    ryx_sim_stream_push_frame(stream(), jpeg_frame(i + 1, pts[i]));
    drain();
    // The first packet is only held.
    EXPECT_EQ(packets_.size(), i);
  }
  ASSERT_EQ(packets_.size(), 3u);
  // Durations count from the highest pts so far: 200 - 100 = 100, then 0 because 150 lies below
  // 200, then 300 - 200 = 100 rather than 300 - 150. The dts equals the pts except where the next
  // pts is lower: -850 is that next pts, 150, less 1000.
  struct {
    gint64 pts, dts, duration;
  } expected[] = {{100, 100, 100}, {200, -850, 0}, {150, 150, 100}};
  for (guint i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets_[i]->pts, expected[i].pts);
    EXPECT_EQ(packets_[i]->dts, expected[i].dts);
    EXPECT_EQ(packets_[i]->duration, expected[i].duration);
    EXPECT_EQ(packets_[i]->stream_index, 3);
    // A set buf means the packet data is reference counted, so it does not depend on the service
    // buffer, which has gone back by then.
    EXPECT_NE(packets_[i]->buf, nullptr);
  }
  // Service buffers go back as soon as the packet exists.
  EXPECT_EQ(ryx_sim_stream_buffers_held(stream()), 0u);
  EXPECT_EQ(ends_, 0);
}

// A loss is the distance from the previous sequence number less one, reported with the number that
// arrived: 13 - 10 - 1 = 2 at 13. The distance is taken modulo 2^32, so 4294967295 to 0 is one
// step, and 4294967295 to 2 loses 0 and 1. An older number reports nothing, although 5 - 10 would
// wrap to a huge distance.
TEST_F(DispatchTest, ReportsGapsInTheSequence) {
  struct Case {
    const char *name;
    std::vector<guint32> sequence;
    std::vector<guint32> lost;  // pairs: lost, sequence
  } cases[] = {
      {"gap", {10, 13}, {2, 13}},     {"next", {10, 11}, {}},
      {"repeat", {10, 10}, {}},       {"older", {10, 5}, {}},
      {"wrap", {4294967295u, 0}, {}}, {"gap_across_wrap", {4294967295u, 2}, {2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    start_reader("videocodec=jpeg");
    gint64 pts = 0;
    for (guint32 seq : c.sequence) {
      ryx_sim_stream_push_frame(stream(), jpeg_frame(seq, pts += 40000));
      drain();
    }
    std::vector<guint32> got;
    for (const Lost &l : lost_) {
      got.push_back(l.lost);
      got.push_back(l.sequence);
    }
    EXPECT_EQ(got, c.lost);
    // start_reader() overwrites reader_, so the old reader has to be freed before the next case or
    // nothing would free it.
    free_reader();
  }
}

TEST_F(DispatchTest, WithoutAFramesLostCallbackNothingIsReported) {
  // create() reads this flag when it fills the config, so it is set before start_reader(). The
  // jump from 1 to 9 would otherwise report seven lost frames.
  report_lost_ = false;
  start_reader("videocodec=jpeg");
  ryx_sim_stream_push_frame(stream(), jpeg_frame(1, 1000));
  ryx_sim_stream_push_frame(stream(), jpeg_frame(9, 2000));
  drain();
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(packets_.size(), 1u);
}

// Frame 11 arrives empty, so 13 is measured from 10: 13 - 10 - 1 = 2 lost, and the held packet
// lasts 3000 - 1000 = 2000.
TEST_F(DispatchTest, EmptyFramesGoBackUntouched) {
  start_reader("videocodec=jpeg");
  ryx_sim_stream_push_frame(stream(), jpeg_frame(10, 1000));
  RyxFrame *empty = jpeg_frame(11, 2000);
  ryx_sim_frame_set_empty(empty, TRUE);
  ryx_sim_stream_push_frame(stream(), empty);
  ryx_sim_stream_push_frame(stream(), jpeg_frame(13, 3000));
  drain();
  // The empty frame neither counts as seen nor yields a packet.
  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_[0].lost, 2u);
  EXPECT_EQ(lost_[0].sequence, 13u);
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0]->duration, 2000);
  EXPECT_EQ(ryx_sim_stream_buffers_held(stream()), 0u);
}

// on_frames_lost is a plain function pointer, so the lambda below cannot capture and reaches the
// reader through this variable.
CommonParameters *reader_to_stop;

// The step from 1 to 5 runs the callback while the dispatch is still busy with frame 5. After
// stop() it must not deliver the held packet of frame 1.
TEST_F(DispatchTest, AFramesLostCallbackThatStopsEndsTheDispatch) {
  reader_to_stop = start_reader("videocodec=jpeg");
  // The framework gives up on a gap: stop, on the thread that runs the main context.
  reader_->on_frames_lost = [](gpointer, guint32, guint32) -> gboolean {
    reader_to_stop->stop(reader_to_stop);
    return TRUE;
  };
  guint service_warnings = 0;
  // Counting warnings and criticals of the "ryx" log domain reveals a dispatch that goes on
  // calling the service after the stop.
  const guint handler = g_log_set_handler(
      "ryx", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
      [](const gchar *, GLogLevelFlags, const gchar *, gpointer count) {
        ++*static_cast<guint *>(count);
      },
      &service_warnings);
  ryx_sim_stream_push_frame(stream(), jpeg_frame(1, 1000));
  ryx_sim_stream_push_frame(stream(), jpeg_frame(5, 2000));
  drain();
  // The handler writes to a local variable, so it has to be removed before the test returns and
  // TearDown runs.
  g_log_remove_handler("ryx", handler);
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(packets_.empty());
  // The stopped reader makes no more service calls, which would have no stream.
  EXPECT_EQ(service_warnings, 0u);
  EXPECT_EQ(ryx_sim_streams_alive(), 0u);
}

TEST_F(DispatchTest, AnEmptyFrameTheStreamDoesNotTakeBackIsStillReleased) {
  start_reader("videocodec=jpeg");
  RyxFrame *empty = jpeg_frame(1, 1000);
  ryx_sim_frame_set_empty(empty, TRUE);
  ryx_sim_stream_push_frame(stream(), empty);
  // Armed before drain(), so the dispatch meets the failure when it hands the empty frame back;
  // the frame must still be released.
  ryx_sim_fail_call("ryx_stream_buffer_unref", RYX_ERROR_IO, "pool gone", FALSE);
  drain();
  EXPECT_EQ(ryx_sim_stream_buffers_held(stream()), 0u);
}

// The number of the failed frame 2 is taken as seen, otherwise 3 after 1 would report one lost
// frame. Frame 1 is delivered when frame 3 arrives, and frame 3 stays held.
TEST_F(DispatchTest, AFailedConversionDropsTheFrameButCountsIt) {
  start_reader("videocodec=jpeg");
  ryx_sim_stream_push_frame(stream(), jpeg_frame(1, 1000));
  RyxFrame *broken = jpeg_frame(2, 2000);
  ryx_sim_frame_fail_take(broken, 0, RYX_ERROR_IO, "chunk lost", TRUE);
  ryx_sim_stream_push_frame(stream(), broken);
  ryx_sim_stream_push_frame(stream(), jpeg_frame(3, 3000));
  drain();
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(log_.contains(G_LOG_LEVEL_WARNING, "[cam] Failed buffer: "));
  EXPECT_TRUE(lost_.empty());
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0]->pts, 1000);
  EXPECT_EQ(ryx_sim_stream_buffers_held(stream()), 0u);
}

TEST_F(DispatchTest, HangUpEndsTheStreamAtEveryDispatch) {
  start_reader("videocodec=jpeg");
  ryx_sim_stream_push_frame(stream(), jpeg_frame(1, 1000));
  drain();
  ryx_sim_stream_hang_up(stream());
  // A hung-up stream stays ready, so drain() would spin up to its limit of 1000 iterations; two
  // single iterations are enough here.
  g_main_context_iteration(nullptr, FALSE);
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_GE(ends_, 2);
  // The held packet is not delivered by a hang-up.
  EXPECT_TRUE(packets_.empty());
}

// A framework whose on_packet iterates the main context (a nested loop that waits for a
// writer, say) while more frames are queued. The running dispatch must not be entered
// again from inside its own callback; what it left queued comes afterwards, in order. And
// a nested loop that runs until nothing is ready ends: the source's fd is out of its poll.
struct Nesting {
  int depth = 0;
  int max_depth = 0;
  int nested_iterations = 0;
  guint queued_after_nested_loop = 0;
};
// The callback is static and its user_data is the fixture, so test and callback share this record;
// the test resets it first.
Nesting nesting;

class NestingTest : public ReaderTest {
 protected:
  static gboolean iterating_on_packet(gpointer user_data, AVPacket *packet, gint32 stream_index);
};

// Records the packet before nesting, so packets_ keeps the order of delivery even if the nested
// loop delivered more. Only the first packet nests, as nested_iterations is no longer 0
// afterwards.
gboolean NestingTest::iterating_on_packet(gpointer user_data, AVPacket *packet,
                                          gint32 stream_index) {
  nesting.depth++;
  nesting.max_depth = std::max(nesting.max_depth, nesting.depth);
  const bool first = nesting.nested_iterations == 0;
  ReaderTest::on_packet(user_data, packet, stream_index);
  if (first && packet != nullptr) {
    // The limit stops a source that stays ready from looping forever: the counter then reaches
    // 100, which the test reports as a loop that never ran dry.
    for (int i = 0; i < 100; i++) {
      nesting.nested_iterations++;
      if (!g_main_context_iteration(nullptr, FALSE)) {
        break;
      }
    }
    // Read before the callback returns: packet 1 is delivered on the arrival of frame 2, so two of
    // the four frames are used up.
    nesting.queued_after_nested_loop = ryx_sim_stream_frames_queued(ryx_sim_last_stream());
  }
  nesting.depth--;
  return TRUE;
}

TEST_F(NestingTest, ACallbackThatIteratesTheContextGetsNoSecondDispatch) {
  nesting = {};
  start_reader("videocodec=jpeg");
  // create() installs the fixture's own callback, so the replacement goes in after setup and
  // before a frame is queued.
  reader_->on_packet = iterating_on_packet;
  for (guint i = 1; i <= 4; i++) {
    ryx_sim_stream_push_frame(stream(), jpeg_frame(i, i * 1000));
  }
  drain();
  EXPECT_EQ(nesting.max_depth, 1) << "a packet was delivered inside the callback of another";
  EXPECT_LT(nesting.nested_iterations, 100) << "the nested loop never ran dry";
  EXPECT_EQ(nesting.queued_after_nested_loop, 2u) << "frames 3 and 4 wait for the dispatch";
  ASSERT_EQ(packets_.size(), 3u) << "frame 4 is held";
  for (guint i = 0; i < 3; i++) {
    EXPECT_EQ(packets_[i]->pts, (i + 1) * 1000);
  }
  EXPECT_EQ(ryx_sim_stream_buffers_held(stream()), 0u);
}

// Each frame costs the main context one poll that finds something: the dispatch changes
// nothing in the poll set, which would wake the context up once more.
gint ready_polls = 0;
// A poll function gets no user data, so the count lives in a global. Timeouts (0) and errors
// (negative) are not counted.
gint counting_poll(GPollFD *fds, guint n, gint timeout) {
  const gint ready = g_poll(fds, n, timeout);
  if (ready > 0) {
    ready_polls++;
  }
  return ready;
}

TEST_F(DispatchTest, EachFrameWakesTheContextOnce) {
  start_reader("videocodec=jpeg");
  drain();
  // The default context outlives this test, so its poll function is kept and put back.
  GPollFunc previous = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, counting_poll);
  ready_polls = 0;
  constexpr guint kFrames = 8;
  for (guint i = 1; i <= kFrames; i++) {
    ryx_sim_stream_push_frame(stream(), jpeg_frame(i, i * 1000));
    // More iterations than the frame needs, so that an extra wake-up is counted too.
    for (int j = 0; j < 5; j++) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }
  g_main_context_set_poll_func(nullptr, previous);
  EXPECT_EQ(packets_.size(), kFrames - 1);
  EXPECT_EQ(ready_polls, static_cast<gint>(kFrames));
}

struct ErrorCase {
  const char *name;
  gint code;
  bool restarts;
  bool ends;
  const char *warning;  // "" for none
};

class ErrorClassifierTest : public ReaderTest, public ::testing::WithParamInterface<ErrorCase> {};

// One packet is held when the error arrives, so the restart branch can show that it is dropped
// with the old stream.
TEST_P(ErrorClassifierTest, CarriesOnRestartsOrEnds) {
  const ErrorCase &c = GetParam();
  start_reader("videocodec=jpeg");
  ryx_sim_stream_push_frame(stream(), jpeg_frame(1, 1000));
  drain();
  ryx_sim_stream_push_error(stream(), c.code, "trouble");
  drain();
  EXPECT_EQ(ryx_sim_stream_new_calls()->len, c.restarts ? 2u : 1u);
  EXPECT_EQ(ends_, c.ends ? 1 : 0);
  std::vector<std::string> expected_warnings;
  if (*c.warning) {
    expected_warnings.push_back(c.warning);
  }
  EXPECT_EQ(warnings(), expected_warnings);
  EXPECT_EQ(log_.contains(G_LOG_LEVEL_INFO, "[cam] ryx stream restarted"), c.restarts);
  // stream() asks for the last stream each time, so it now gives the new one. With the old state
  // kept, frame 50 would push out the packet of frame 1 and report 50 - 1 - 1 = 48 lost frames.
  if (c.restarts) {
    // The new stream starts afresh: its first frame is only held, and no gap is seen
    // across the restart.
    ryx_sim_stream_push_frame(stream(), jpeg_frame(50, 9000));
    drain();
    EXPECT_TRUE(packets_.empty());
    EXPECT_TRUE(lost_.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorClassifierTest,
    ::testing::Values(
        ErrorCase{"no_buffer_space", 14, false, false,
                  "[cam] ryx_reader_fetch_buffers_dispatch no buffer space: trouble"},
        ErrorCase{"would_block", 13, false, false, ""},
        ErrorCase{"interrupted", 20, false, false, ""},
        ErrorCase{"disconnected", 6, true, false,
                  "[cam] ryx_reader_fetch_buffers_dispatch: trouble"},
        ErrorCase{"protocol", 10, true, false, "[cam] ryx_reader_fetch_buffers_dispatch: trouble"},
        ErrorCase{"service_restarted", 15, true, false,
                  "[cam] ryx_reader_fetch_buffers_dispatch: trouble"},
        ErrorCase{"io", 19, true, false, "[cam] ryx_reader_fetch_buffers_dispatch: trouble"},
        ErrorCase{"closed", 5, false, true, ""}, ErrorCase{"no_memory", 11, false, true, ""},
        ErrorCase{"bad_state", 12, false, true, ""}, ErrorCase{"shutdown", 21, false, true, ""},
        ErrorCase{"failed", 0, false, true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Both sources hand service errors to the same classifier: by code, over the whole range.
TEST_F(DispatchTest, BothSourcesClassifyEveryCode) {
  for (const bool from_events : {false, true}) {
    for (gint code = 0; code <= 25; code++) {
      SCOPED_TRACE(std::string(from_events ? "event source, code " : "buffer source, code ") +
                   std::to_string(code));
      // Log, end count and simulator are put back each round, because the checks below expect
      // exact totals.
      log_.clear();
      ends_ = 0;
      ryx_sim_reset();
      start_reader("videocodec=jpeg");
      // The event source meets the error as a failing ryx_stream_get_event, which the pushed event
      // makes it call; the buffer source gets it from the stream itself.
      if (from_events) {
        ryx_sim_fail_call("ryx_stream_get_event", code, "trouble", FALSE);
        ryx_sim_stream_push_event(stream(), 64);
      } else {
        ryx_sim_stream_push_error(stream(), code, "trouble");
      }
      drain();
      const char *where =
          from_events ? "ryx_reader_handle_ryx_events" : "ryx_reader_fetch_buffers_dispatch";
      // Codes 6 to 10 and 15 to 19 restart, 13, 14 and 20 carry on, and the other 13 of the 26 end
      // the stream. Of those that carry on, just 14 warns.
      const bool restarts = (code >= 6 && code <= 10) || (code >= 15 && code <= 19);
      const bool carries_on = code == 13 || code == 14 || code == 20;
      std::vector<std::string> expected;
      if (code == 14) {
        expected.push_back(std::string("[cam] ") + where + " no buffer space: trouble");
      } else if (restarts) {
        expected.push_back(std::string("[cam] ") + where + ": trouble");
      }
      EXPECT_EQ(warnings(), expected);
      EXPECT_EQ(ryx_sim_stream_new_calls()->len, restarts ? 2u : 1u);
      EXPECT_EQ(ends_, restarts || carries_on ? 0 : 1);
      free_reader();
    }
  }
}

TEST_F(DispatchTest, CapsAreRetriedUntilAFrameConverts) {
  start_reader("videocodec=jpeg");
  // The table is fetched once and read again below, so the codec has to appear in this same table.
  GHashTable *caps = common_reader_get_caps(reader_);
  RyxFrame *broken = jpeg_frame(1, 1000);
  ryx_sim_frame_fail_take(broken, 0, RYX_ERROR_IO, "chunk lost", TRUE);
  ryx_sim_stream_push_frame(stream(), broken);
  drain();
  EXPECT_EQ(g_hash_table_lookup(caps, "codec"), nullptr);
  // This frame is only held, yet it fills in the codec: caps follow conversion, not delivery.
  ryx_sim_stream_push_frame(stream(), jpeg_frame(2, 2000));
  drain();
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(caps, "codec")), "mjpeg");
  EXPECT_EQ(ryx_sim_stream_buffers_held(stream()), 0u);
}

TEST_F(DispatchTest, AFailedRestartEndsTheStream) {
  start_reader("videocodec=jpeg");
  // Armed after the first start, so it hits the ryx_stream_new call of the restart.
  ryx_sim_fail_call("ryx_stream_new", RYX_ERROR_DISCONNECTED, "service gone", FALSE);
  ryx_sim_stream_push_error(stream(), RYX_ERROR_BROKEN_PIPE, "pipe broke");
  drain();
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(
      log_.contains(G_LOG_LEVEL_WARNING, "[cam] Failed new recording stream: service gone"));
  EXPECT_FALSE(log_.contains(G_LOG_LEVEL_INFO, "restarted"));
}

// ---- The codec configuration record --------------------------------------------------

struct RecordCodec {
  const char *options;
  RyxFormat format;
  AVCodecID codec;
  const char *a, *b;  // two streams of the codec whose records differ
};
const RecordCodec kH264Records = {"videocodec=h264", RYX_FORMAT_H264, AV_CODEC_ID_H264,
                                  "h264/SVA_Base_B.264", "h264/BASQP1_Sony_C.jsv"};
const RecordCodec kH265Records = {"videocodec=h265", RYX_FORMAT_H265, AV_CODEC_ID_HEVC,
                                  "h265/full_qcif_10f.265", "h265/cars_320x240.h265"};
const RecordCodec kAv1Records = {"videocodec=av1", RYX_FORMAT_AV1, AV_CODEC_ID_AV1, "av1/rgb.ivf",
                                 "av1/itut_t35.ivf"};

// Key frames of real streams as the service hands them out, and what the plug-in makes of
// them.
class RecordTest : public ReaderTest {
 protected:
  // The first key frame of a stream of the repository, as one access unit.
  static Bytes first_key_unit(const RecordCodec &c, const char *relative) {
    const std::string path = bitstreams_dir() + "/" + relative;
    if (c.format == RYX_FORMAT_AV1) {
      return read_av1_stream(path).units.at(0).bytes;
    }
    const std::vector<Bytes> units = split_access_units(c.codec, read_file(path));
    return units.at(size_t(first_idr_access_unit(units, c.format == RYX_FORMAT_H264)));
  }

  static RyxFrame *frame_of(const RecordCodec &c, const Bytes &unit, guint32 number) {
    GError *error = nullptr;
    RyxFrame *frame =
        ryx_sim_frame_new_from_access_unit(c.format, unit.data(), unit.size(), 0, &error);
    EXPECT_NE(frame, nullptr) << error->message;
    stamp(frame, number);
    return frame;
  }

  static void stamp(RyxFrame *frame, guint32 number) {
    ryx_sim_frame_set_sequence_nbr(frame, number);
    ryx_sim_frame_set_timestamps(frame, number * 40000, 0);
  }

  // The record in the caps of a stream that begins with the unit.
  Bytes caps_record_of(const RecordCodec &c, const Bytes &unit) {
    start_reader(c.options);
    ryx_sim_stream_push_frame(stream(), frame_of(c, unit, 1));
    drain();
    const Bytes record = caps_record();
    free_reader();
    return record;
  }

  Bytes caps_record() const {
    auto *caps = static_cast<GHashTable *>(reader_->caps_list->data);
    const auto *record = static_cast<const uint8_t *>(g_hash_table_lookup(caps, "extradata"));
    const size_t size = g_ascii_strtoull(
        static_cast<const char *>(g_hash_table_lookup(caps, "extradatasize")), nullptr, 10);
    return Bytes(record, record + size);
  }

  void push(RyxFrame *frame) {
    ryx_sim_stream_push_frame(stream(), frame);
    drain();
  }

  void clear_packets() {
    for (AVPacket *packet : packets_) {
      av_packet_free(&packet);
    }
    packets_.clear();
  }

  // The new extradata of each delivered packet, empty for none.
  std::vector<Bytes> new_extradata() const {
    std::vector<Bytes> records;
    for (const AVPacket *packet : packets_) {
      size_t size = 0;
      const uint8_t *side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
      records.push_back(side != nullptr ? Bytes(side, side + size) : Bytes());
    }
    return records;
  }

  // The delivered packets decoded as the framework decodes them: opened with the record it
  // read from the caps, and applying each packet's new extradata.
  std::vector<ryx_pictures::Picture> decode_packets(AVCodecID codec, const Bytes &caps) const {
    ryx_pictures::Decoder decoder({.codec = codec, .extradata = caps});
    EXPECT_TRUE(decoder.ok()) << decoder.error();
    for (const AVPacket *packet : packets_) {
      decoder.send(packet);
      decoder.receive();
    }
    decoder.send(nullptr);
    decoder.receive();
    return decoder.pictures;
  }

  // An access unit's pictures, decoded straight from its Annex-B bytes.
  static std::vector<ryx_pictures::Picture> decode_unit(AVCodecID codec, const Bytes &unit) {
    ryx_pictures::Decoder decoder({.codec = codec});
    decoder.send(unit);
    decoder.receive();
    decoder.send(nullptr);
    decoder.receive();
    return decoder.pictures;
  }
};

// A key frame whose parameter sets differ from the last record given carries the record
// made of it as new extradata, the same record that caps would hold for it; key frames
// that repeat the configuration carry none. Here configuration A, A again, B, then A.
TEST_F(RecordTest, NewParameterSetsGoWithTheirPacketAsNewExtradata) {
  for (const RecordCodec &c : {kH264Records, kH265Records, kAv1Records}) {
    SCOPED_TRACE(c.options);
    const Bytes unit_a = first_key_unit(c, c.a), unit_b = first_key_unit(c, c.b);
    const Bytes record_a = caps_record_of(c, unit_a), record_b = caps_record_of(c, unit_b);
    ASSERT_NE(record_a, record_b);

    clear_packets();
    start_reader(c.options);
    const Bytes *sequence[] = {&unit_a, &unit_a, &unit_b, &unit_a, &unit_a};
    guint32 number = 0;
    for (const Bytes *unit : sequence) {
      push(frame_of(c, *unit, ++number));
    }
    ASSERT_EQ(packets_.size(), 4u) << "the fifth is held back";
    EXPECT_EQ(new_extradata(), (std::vector<Bytes>{{}, {}, record_b, record_a}));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    free_reader();
  }
}

// The packet of the frame that changes the configuration is held back, and the restart
// that a recoverable error brings drops it: its record was never given. The new stream's
// caps hold that record again, and its first packet brings it to the framework, whose
// decoder, opened with the first record, then decodes every picture. H.264 configuration
// A, A, B, the error, then B, B, B.
TEST_F(RecordTest, AChangeWhosePacketARestartDropsStillReachesTheFramework) {
  const RecordCodec &c = kH264Records;
  const Bytes unit_a = first_key_unit(c, c.a), unit_b = first_key_unit(c, c.b);
  const Bytes record_a = caps_record_of(c, unit_a), record_b = caps_record_of(c, unit_b);
  const std::vector<ryx_pictures::Picture> picture_a = decode_unit(c.codec, unit_a);
  const std::vector<ryx_pictures::Picture> picture_b = decode_unit(c.codec, unit_b);
  ASSERT_EQ(picture_a.size(), 1u);
  ASSERT_EQ(picture_b.size(), 1u);
  // Every code that restarts the stream.
  for (const gint code : {6, 7, 8, 9, 10, 15, 16, 17, 18, 19}) {
    SCOPED_TRACE("error code " + std::to_string(code));
    clear_packets();
    start_reader(c.options);
    const guint streams = ryx_sim_stream_new_calls()->len;
    guint32 number = 0;
    for (const Bytes *unit : {&unit_a, &unit_a, &unit_b}) {
      push(frame_of(c, *unit, ++number));
    }
    ryx_sim_stream_push_error(stream(), code, "the encoder starts again");
    drain();
    ASSERT_EQ(ryx_sim_stream_new_calls()->len, streams + 1) << "restarted";
    for (int i = 0; i < 3; i++) {
      push(frame_of(c, unit_b, ++number));
    }
    ASSERT_EQ(packets_.size(), 4u) << "frames 1, 2, 4 and 5; 3 was dropped, 6 is held";
    EXPECT_EQ(new_extradata(), (std::vector<Bytes>{{}, {}, record_b, {}}));
    EXPECT_EQ(decode_packets(c.codec, record_a),
              (std::vector<ryx_pictures::Picture>{picture_a[0], picture_a[0], picture_b[0],
                                                  picture_b[0]}));
    free_reader();
  }
}

// A frame of the service as its bytes: its header region, and its chunks after it (the
// first of them the rest of the first chunk).
struct FrameParts {
  RyxFrameType type;
  Bytes header;
  std::vector<Bytes> chunks;
};

FrameParts parts_of(RyxFrame *frame) {
  FrameParts parts{ryx_frame_get_frame_type(frame), {}, {}};
  const guint32 header_size = ryx_frame_get_header_size(frame);
  for (RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr); chunk.data != nullptr;
       chunk = ryx_frame_take_chunk(frame, nullptr)) {
    const guint64 skip = parts.chunks.empty() && parts.header.empty() ? header_size : 0;
    if (skip > 0) {
      parts.header.assign(chunk.data, chunk.data + skip);
    }
    parts.chunks.emplace_back(chunk.data + skip, chunk.data + chunk.size);
  }
  g_object_unref(frame);
  return parts;
}

// header_in_first_chunk false: the first chunk is the header region alone.
RyxFrame *frame_from_parts(const FrameParts &parts, bool header_in_first_chunk) {
  RyxFrame *frame = ryx_sim_frame_new(parts.type);
  Bytes first = parts.header;
  if (header_in_first_chunk) {
    first.insert(first.end(), parts.chunks[0].begin(), parts.chunks[0].end());
  }
  ryx_sim_frame_add_chunk(frame, first.data(), first.size());
  for (size_t i = header_in_first_chunk ? 1 : 0; i < parts.chunks.size(); i++) {
    ryx_sim_frame_add_chunk(frame, parts.chunks[i].data(), parts.chunks[i].size());
  }
  ryx_sim_frame_set_header_size(frame, guint32(parts.header.size()));
  return frame;
}

// A frame's new parameter sets are found in its header region whatever picture follows:
// the record parse stops only at an IDR or TRAIL_R slice (H.265) or a slice (H.264), but
// the header region ends where the service says. Every other picture type leads frames
// with the parameter sets of stream B here, and each packet brings B's record; so does a
// frame whose first chunk is its header region alone, the first coded unit opening the
// next chunk.
TEST_F(RecordTest, AHeaderInFrontOfAnyPictureBringsItsRecord) {
  struct Case {
    const RecordCodec *codec;
    int nal_type;  // of the first slice; -1: as it is
    bool header_in_first_chunk;
  } cases[] = {
      {&kH265Records, 0, true},   {&kH265Records, 2, true},   {&kH265Records, 4, true},
      {&kH265Records, 6, true},   {&kH265Records, 8, true},   {&kH265Records, 16, true},
      {&kH265Records, 17, true},  {&kH265Records, 18, true},  {&kH265Records, 21, true},
      {&kH264Records, 2, true},   {&kH265Records, -1, false}, {&kH265Records, 21, false},
      {&kH264Records, -1, false},
  };
  for (const Case &t : cases) {
    const RecordCodec &c = *t.codec;
    SCOPED_TRACE(std::string(c.options) + ", first slice of type " + std::to_string(t.nal_type) +
                 (t.header_in_first_chunk ? "" : ", header alone in the first chunk"));
    const Bytes unit_a = first_key_unit(c, c.a), unit_b = first_key_unit(c, c.b);
    const Bytes record_b = caps_record_of(c, unit_b);
    FrameParts parts = parts_of(frame_of(c, unit_b, 0));
    if (t.nal_type >= 0) {
      guint8 &header = parts.chunks[0][4];  // behind the slice's 4-byte start code
      header = c.codec == AV_CODEC_ID_H264 ? guint8((header & 0xE0) | t.nal_type)
                                           : guint8((header & 0x81) | (t.nal_type << 1));
    }
    clear_packets();
    start_reader(c.options);
    push(frame_of(c, unit_a, 1));
    RyxFrame *frame = frame_from_parts(parts, t.header_in_first_chunk);
    stamp(frame, 2);
    push(frame);
    push(frame_of(c, unit_a, 3));
    ASSERT_EQ(packets_.size(), 2u);
    EXPECT_EQ(new_extradata(), (std::vector<Bytes>{{}, record_b}));
    free_reader();
  }
}

}  // namespace
}  // namespace ryx_test
