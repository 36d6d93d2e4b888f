// The caps table: what setup opens it with (util_ryx2av_new_caps), what a stream's first
// frame writes into it (util_ryx2av_set_caps), and that a failing call leaves the table
// exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bitstream/nal.h"
#include "common/deleters.h"
#include "ryx-reader.h"
#include "ryx-sim.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"
#include "support/log_capture.h"
#include "util_ryx2av/caps.h"

namespace {

using ryx_reader::GHashTablePtr;
using ryx_reader::GObjectPtr;
using ryx_test::Bytes;
using ryx_test::hex;

// Keys and values of the table, with "extradata" as hex of its "extradatasize" bytes.
using Snapshot = std::map<std::string, std::string>;

// Iteration gives no ordering, so the loop leaves "extradata" blank and the hex is filled in
// afterwards, once "extradatasize" is certain to have been seen. Without a size the record stays
// "", because its length cannot be known. Two snapshots compare key by key, which is how the tests
// show that a failed call changed nothing.
Snapshot snapshot(GHashTable *caps) {
  Snapshot out;
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, caps);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const std::string name = static_cast<const char *>(key);
    // The record is bytes, with no terminating zero.
    out[name] = name == "extradata" ? "" : static_cast<const char *>(value);
  }
  if (out.contains("extradata") && out.contains("extradatasize")) {
    const auto *bytes = static_cast<const guint8 *>(g_hash_table_lookup(caps, "extradata"));
    out["extradata"] = hex(std::span(bytes, std::stoul(out["extradatasize"])));
  }
  return out;
}

// Returns the raw record as a copy, so the result does not depend on the table staying alive. A
// missing size or record gives an empty result, which looks the same as a size of "0".
Bytes extradata(GHashTable *caps) {
  const auto *size = static_cast<const char *>(g_hash_table_lookup(caps, "extradatasize"));
  const auto *bytes = static_cast<const guint8 *>(g_hash_table_lookup(caps, "extradata"));
  if (size == nullptr || bytes == nullptr) {
    return {};
  }
  return Bytes(bytes, bytes + std::stoul(size));
}

// The 1920x1080 written here differs from most sizes the tests expect, so a call that failed to
// rewrite "width" and "height" would show.
GHashTablePtr new_caps() {
  // As setup makes it: keys and values freed with g_free, and the keys it writes first.
  GHashTablePtr caps(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  // Every key and value is a fresh g_strdup because the table passes both to g_free. A string
  // literal put in directly would be freed as if it were heap memory.
  g_hash_table_replace(caps.get(), g_strdup("mediatype"), g_strdup("video"));
  g_hash_table_replace(caps.get(), g_strdup("mimetype"), g_strdup("video/x-h264"));
  g_hash_table_replace(caps.get(), g_strdup("width"), g_strdup("1920"));
  g_hash_table_replace(caps.get(), g_strdup("height"), g_strdup("1080"));
  return caps;
}

// The two inputs of the caps functions. The tests put "format", "channel" and "framerate" in
// settings, and "width" and "height" in info. Both start empty, which is itself a tested input:
// absent values come out as zeros, with a rate of 0/1.
struct Maps {
  GObjectPtr<RyxMap> settings{ryx_map_new()};
  GObjectPtr<RyxMap> info{ryx_map_new()};
};

// A frame built as the service builds it, with its first chunk taken.
struct FirstFrame {
  // Held next to the chunk so that both halves of one util_ryx2av_set_caps call travel together.
  // It is null when building the frame failed, and the chunk then keeps its zeroed value.
  GObjectPtr<RyxFrame> frame;
  RyxChunk chunk{};
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return from a void function, and
// this one returns a value. A failed build therefore comes back with a null frame, and callers
// check first.frame before going on.
FirstFrame frame_from_access_unit(RyxFormat format, const Bytes &unit) {
  FirstFrame first;
  GError *error = nullptr;
  first.frame.reset(
      ryx_sim_frame_new_from_access_unit(format, unit.data(), unit.size(), 0, &error));
  EXPECT_NE(nullptr, first.frame) << (error ? error->message : "");
  // Also sets the pointer back to NULL, so the same variable can be handed to the next call that
  // reports errors.
  g_clear_error(&error);
  if (first.frame) {
    first.chunk = ryx_frame_take_chunk(first.frame.get(), &error);
    EXPECT_EQ(nullptr, error);
    g_clear_error(&error);
  }
  return first;
}

// A frame of any type with one chunk of these bytes.
FirstFrame scripted_frame(int type, const Bytes &bytes, guint32 header_size) {
  // The type arrives as a plain int so that tests can pass numbers without naming an enumerator.
  // The header size is stored independently of the bytes, which lets a case make the two disagree
  // on purpose.
  FirstFrame first;
  first.frame.reset(ryx_sim_frame_new(static_cast<RyxFrameType>(type)));
  ryx_sim_frame_add_chunk(first.frame.get(), bytes.data(), bytes.size());
  ryx_sim_frame_set_header_size(first.frame.get(), header_size);
  GError *error = nullptr;
  first.chunk = ryx_frame_take_chunk(first.frame.get(), &error);
  g_clear_error(&error);
  return first;
}

// A code of -1 means that no error was set. This relies on the real error codes being zero or
// above, since set_caps below tells the two apart by the sign.
struct CallResult {
  gboolean ok;
  int code = -1;
  std::string message;
};

// Runs the call with a clean error and turns the outcome into plain values, freeing the error
// itself. The chunk is chosen in order: no_chunk passes a null pointer, otherwise chunk_override
// is used if given, otherwise the frame's own chunk.
CallResult set_caps(const FirstFrame &first, const Maps &maps, GHashTable *caps,
                    const RyxChunk *chunk_override = nullptr, bool no_chunk = false) {
  GError *error = nullptr;
  CallResult r;
  const RyxChunk *chunk = no_chunk ? nullptr : chunk_override ? chunk_override : &first.chunk;
  r.ok = util_ryx2av_set_caps(first.frame.get(), chunk, maps.settings.get(), maps.info.get(), caps,
                              &error);
  if (error != nullptr) {
    EXPECT_EQ(g_quark_from_string("UtilRyx2AvError"), error->domain);
    r.code = error->code;
    r.message = error->message;
    g_error_free(error);
  }
  // Catches both broken combinations: success with an error set, and failure without one. For the
  // latter ok is 0 while the code is still -1, so 0 is compared with true and the check fails.
  EXPECT_EQ(r.ok, r.code < 0) << "the result says whether an error was set";
  return r;
}

// ---- Hand-made first frames ----------------------------------------------------------

const Bytes kH264Frame = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28, 0xAC,
                          0xD9, 0x40, 0x78,                                       // SPS
                          0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80,         // PPS
                          0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x10};  // IDR at 20
// What kH264Frame must turn into: its 8 SPS bytes and 4 PPS bytes appear here without their start
// codes, each after a two-byte length. With the 11 other bytes that makes the 23 expected in
// "extradatasize".
const Bytes kH264Record = {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x08, 0x67, 0x64, 0x00, 0x28,
                           0xAC, 0xD9, 0x40, 0x78, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
// The offsets matter to the tests below. With 4-byte start codes the VPS takes 4 + 24 bytes and
// ends at 28, the SPS ends at 36 and the PPS at 44, where the slice begins.
const Bytes kH265Frame = {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF,
                          0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
                          0x00, 0x00, 0x03, 0x00, 0x3F, 0x95, 0x98, 0x09,  // VPS
                          0x00, 0x00, 0x00, 0x01, 0x42, 0x01, 0x01, 0x01,  // SPS
                          0x00, 0x00, 0x00, 0x01, 0x44, 0x01, 0xC1, 0x72,  // PPS
                          0x00, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF};       // IDR_W_RADL at 44
// The sequence header unit is 5 bytes, two in front of its 3-byte payload. Those 5 bytes alone are
// the expected record, without the temporal delimiter before them or the frame after them.
const Bytes kAv1Frame = {0x12, 0x00,                                       // temporal delimiter
                         0x0A, 0x03, 0x00, 0x00, 0x00,  // sequence header, 3 bytes
                         0x32, 0x01, 0x10};             // frame
// Holds no picture. That is enough here, since the JPEG path succeeds even when it is given no
// chunk at all.
const Bytes kJpegFrame = {0xFF, 0xD8, 0xFF, 0xD9};

struct TypeCase {
  int type;
  const Bytes *bytes;
  // For H.264 and H.265 this must equal the offset at which the parameter sets end, or the call
  // fails. The AV1 case passes with 0 although its sequence header ends at offset 7.
  guint32 header_size;
  const char *codec;  // nullptr: code 5
  const char *mime_type;
};

TEST(SetCaps, FirstFrameTypeDecidesCodecAndRecord) {
  const TypeCase cases[] = {
      {RYX_FRAME_TYPE_H264_I, &kH264Frame, 20, "h264", "video/x-h264"},
      {RYX_FRAME_TYPE_H264_IDR, &kH264Frame, 20, "h264", "video/x-h264"},
      {RYX_FRAME_TYPE_H265_I, &kH265Frame, 44, "hevc", "video/x-h265"},
      {RYX_FRAME_TYPE_H265_IDR, &kH265Frame, 44, "hevc", "video/x-h265"},
      {RYX_FRAME_TYPE_AV1_KEY, &kAv1Frame, 0, "av1", "video/x-av1"},
      {RYX_FRAME_TYPE_JPEG, &kJpegFrame, 0, "mjpeg", "image/jpeg"},
  };
  for (const TypeCase &c : cases) {
    SCOPED_TRACE(c.type);
    // New maps and a new table for each case, so a key written for one type cannot satisfy the
    // checks of the next.
    Maps maps;
    GHashTablePtr caps = new_caps();
    FirstFrame first = scripted_frame(c.type, *c.bytes, c.header_size);
    const CallResult r = set_caps(first, maps, caps.get());
    ASSERT_TRUE(r.ok) << r.message;
    // Not const, because operator[] is used for the lookups. A key that is missing reads as "" and
    // fails its comparison instead of ending the test.
    Snapshot s = snapshot(caps.get());
    EXPECT_EQ(c.codec, s["codec"]);
    EXPECT_EQ(c.mime_type, s["mimetype"]);
    EXPECT_EQ("video", s["mediatype"]) << "keys it does not write stay";
    if (c.type == RYX_FRAME_TYPE_JPEG) {
      EXPECT_EQ("0", s["extradatasize"]);
      // Read from the table directly, since the snapshot shows "" both for a null value and for an
      // empty text. The key must hold a real, zero-terminated string even when there is no record.
      const auto *empty = static_cast<const char *>(g_hash_table_lookup(caps.get(), "extradata"));
      ASSERT_NE(nullptr, empty);
      EXPECT_EQ('\0', empty[0]) << "an empty text";
    } else if (c.type == RYX_FRAME_TYPE_AV1_KEY) {
      EXPECT_EQ("5", s["extradatasize"]);
      EXPECT_EQ("0a03000000", s["extradata"]);
    } else if (RYX_FRAME_TYPE_IS_H264(c.type)) {
      EXPECT_EQ("23", s["extradatasize"]);
      EXPECT_EQ(hex(kH264Record), s["extradata"]);
    } else {
      // 24, 4 and 4 are the lengths of the VPS, SPS and PPS in kH265Frame without their start
      // codes. The sum is 70, the same figure that SecondCallReplacesEveryKey expects.
      EXPECT_EQ(std::to_string(32 + 2 * 3 + 24 + 4 + 4), s["extradatasize"]);
      EXPECT_EQ(0x01, extradata(caps.get())[0]);
    }
  }
}

// Each type comes with a well-formed H.264 frame and its correct header size, so the type alone
// can be the reason for the refusal. The message must carry the number that was passed in.
TEST(SetCaps, FramesADecoderCannotStartFromAreRefused) {
  const int types[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 14, 15, 17, 18, 19, 20, 21, 23, 24, 25, 31};
  for (int type : types) {
    SCOPED_TRACE(type);
    Maps maps;
    GHashTablePtr caps = new_caps();
    const Snapshot before = snapshot(caps.get());
    FirstFrame first = scripted_frame(type, kH264Frame, 20);
    const CallResult r = set_caps(first, maps, caps.get());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(UTIL_RYX2AV_ERROR_NOT_I_FRAME, r.code);
    EXPECT_EQ("first frame is not I-frame, (type: " + std::to_string(type) + ")", r.message);
    EXPECT_EQ(before, snapshot(caps.get()));
  }
}

TEST(SetCaps, FailedParseLeavesTheTableAsItWas) {
  // The PPS takes 8 bytes, so the slice starts at 8 and the case passes a header size of 8. The
  // sizes agree, which leaves the absent SPS as the one thing to report.
  const Bytes no_sps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80,
                        0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
  // Cutting the first 28 bytes removes the VPS with its start code. The slice moves from 44 to 16,
  // hence the header size of 16 in the case below.
  const Bytes no_vps(kH265Frame.begin() + 28, kH265Frame.end());
  const Bytes av1_no_sequence_header = {0x12, 0x00, 0x32, 0x01, 0x10};
  // The last two cases use intact frames and a wrong header size: 12 is where the SPS of
  // kH264Frame ends, not the PPS, and 45 is one past the true 44. Both message texts name the
  // offset found and the size given.
  const struct {
    const char *name;
    int type;
    Bytes bytes;
    guint32 header_size;
    int code;
    const char *message;
  } cases[] = {
      {"H.264 without SPS", RYX_FRAME_TYPE_H264_IDR, no_sps, 8, UTIL_RYX2AV_ERROR_MISSING_SPS,
       "missing SPS"},
      {"H.265 without VPS", RYX_FRAME_TYPE_H265_IDR, no_vps, 16, UTIL_RYX2AV_ERROR_MISSING_VPS,
       "missing VPS"},
      {"AV1 key frame without sequence header", RYX_FRAME_TYPE_AV1_KEY, av1_no_sequence_header, 0,
       UTIL_RYX2AV_ERROR_FAILED, "Could not get codec data from AV1 frame"},
      {"header size other than where the parameter sets end", RYX_FRAME_TYPE_H264_IDR, kH264Frame,
       12, UTIL_RYX2AV_ERROR_FAILED,
       "codec data ends at offset 20 but the frame's header size is 12"},
      {"H.265 header size off by one", RYX_FRAME_TYPE_H265_IDR, kH265Frame, 45,
       UTIL_RYX2AV_ERROR_FAILED, "codec data ends at offset 44 but the frame's header size is 45"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Maps maps;
    // Gives the call something to write besides the codec data. If "camera" or any other key were
    // stored before the parse had succeeded, the snapshot taken afterwards would differ.
    ryx_map_set_uint32(maps.settings.get(), "channel", 3);
    GHashTablePtr caps = new_caps();
    const Snapshot before = snapshot(caps.get());
    FirstFrame first = scripted_frame(c.type, c.bytes, c.header_size);
    const CallResult r = set_caps(first, maps, caps.get());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.message, r.message);
    EXPECT_EQ(before, snapshot(caps.get()));
  }
}

// A chunk without bytes would meet the parser's precondition check, which sets no error:
// it must still fail, and say why.
// An empty AV1 chunk is too short for a sequence header, which the AV1 parser itself
// reports; the H.264/H.265 parser would only warn of its precondition.
TEST(SetCaps, FirstChunkWithoutBytesIsAnError) {
  // These texts are named variables because the cases hold references to them. They have to
  // outlive the array.
  const std::string no_data = "first chunk of the first frame holds no data (size 40)";
  const std::string empty = "first chunk of the first frame holds no data (size 0)";
  const std::string no_av1_record = "Could not get codec data from AV1 frame";
  // A null pointer with size 40 is reported as no data for all three codecs. With size 0 they
  // part: H.264 and H.265 give the "holds no data (size 0)" text, while AV1 gives its parser's
  // message whether the pointer is null or not.
  const struct {
    int type;
    RyxChunk chunk;
    const std::string &message;
  } cases[] = {
      {RYX_FRAME_TYPE_H264_IDR, RyxChunk{nullptr, 40, 0, {}}, no_data},
      {RYX_FRAME_TYPE_H264_IDR, RyxChunk{kH264Frame.data(), 0, 0, {}}, empty},
      {RYX_FRAME_TYPE_H265_IDR, RyxChunk{nullptr, 40, 0, {}}, no_data},
      {RYX_FRAME_TYPE_H265_IDR, RyxChunk{kH264Frame.data(), 0, 0, {}}, empty},
      {RYX_FRAME_TYPE_AV1_KEY, RyxChunk{nullptr, 40, 0, {}}, no_data},
      {RYX_FRAME_TYPE_AV1_KEY, RyxChunk{kH264Frame.data(), 0, 0, {}}, no_av1_record},
      {RYX_FRAME_TYPE_AV1_KEY, RyxChunk{nullptr, 0, 0, {}}, no_av1_record},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ", size " + std::to_string(c.chunk.size));
    Maps maps;
    GHashTablePtr caps = new_caps();
    const Snapshot before = snapshot(caps.get());
    // The frame itself carries good data, and the case's chunk is passed in place of the frame's
    // own. The failure therefore comes from the chunk argument and not from how the frame was
    // built.
    FirstFrame first = scripted_frame(c.type, kH264Frame, 20);
    // Created after the setup and anew for each case, so the check for criticals below covers
    // little more than the call under test.
    ryx_test::LogCapture log;
    const CallResult r = set_caps(first, maps, caps.get(), &c.chunk);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(UTIL_RYX2AV_ERROR_FAILED, r.code);
    EXPECT_EQ(c.message, r.message);
    EXPECT_TRUE(log.at(G_LOG_LEVEL_CRITICAL).empty());
    EXPECT_EQ(before, snapshot(caps.get()));
  }
}

// The null pointer passed here is refused for an H.264 frame in PreconditionsWarnAndChangeNothing.
// The check on the chunk therefore has to depend on the frame type and must not move to the top of
// the function with the others.
TEST(SetCaps, JpegDoesNotReadTheFirstChunk) {
  Maps maps;
  GHashTablePtr caps = new_caps();
  FirstFrame first = scripted_frame(RYX_FRAME_TYPE_JPEG, kJpegFrame, 0);
  const CallResult r = set_caps(first, maps, caps.get(), nullptr, /*no_chunk=*/true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ("mjpeg", snapshot(caps.get())["codec"]);
}

// Calls util_ryx2av_set_caps directly rather than through the set_caps helper, which expects every
// failure to set an error and cannot start with one already present. A failed precondition returns
// FALSE and logs a critical, but leaves the error alone.
TEST(SetCaps, PreconditionsWarnAndChangeNothing) {
  Maps maps;
  GHashTablePtr caps = new_caps();
  const Snapshot before = snapshot(caps.get());
  FirstFrame first = scripted_frame(RYX_FRAME_TYPE_H264_IDR, kH264Frame, 20);
  // Stands for an error left over from an earlier call. This test keeps ownership throughout,
  // because the refused call must neither free nor replace it, and releases it after the loop.
  GError *set = g_error_new_literal(g_quark_from_string("Other"), 1, "earlier");
  const struct {
    RyxFrame *frame;
    const RyxChunk *chunk;
    RyxMap *settings, *info;
    GHashTable *caps;
    GError *preset;
    // The exact source text of the condition, as GLib prints it in the warning. Renaming a
    // parameter of util_ryx2av_set_caps changes this text too.
    const char *expression;
  } cases[] = {
      {nullptr, &first.chunk, maps.settings.get(), maps.info.get(), caps.get(), nullptr,
       "frame != NULL"},
      {first.frame.get(), &first.chunk, nullptr, maps.info.get(), caps.get(), nullptr,
       "stream_settings != NULL"},
      {first.frame.get(), &first.chunk, maps.settings.get(), nullptr, caps.get(), nullptr,
       "stream_info != NULL"},
      {first.frame.get(), &first.chunk, maps.settings.get(), maps.info.get(), nullptr, nullptr,
       "caps != NULL"},
      {first.frame.get(), &first.chunk, maps.settings.get(), maps.info.get(), caps.get(), set,
       "error == NULL || *error == NULL"},
      {first.frame.get(), nullptr, maps.settings.get(), maps.info.get(), caps.get(), nullptr,
       "first_chunk != NULL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expression);
    ryx_test::LogCapture log;
    GError *error = c.preset;
    EXPECT_FALSE(util_ryx2av_set_caps(c.frame, c.chunk, c.settings, c.info, c.caps, &error));
    // Compares pointers, which covers both situations: an error that was already there is still
    // the same object, and in the other cases the variable is still null.
    EXPECT_EQ(c.preset, error);
    const auto criticals = log.at(G_LOG_LEVEL_CRITICAL);
    // An ASSERT because criticals[0] is read next. Exactly one message also means that the call
    // returned at the first failed check.
    ASSERT_EQ(1u, criticals.size());
    EXPECT_EQ(std::string("util_ryx2av_set_caps: assertion '") + c.expression + "' failed",
              criticals[0]);
    // Looks at the real table even in the case that passed a null one.
    EXPECT_EQ(before, snapshot(caps.get()));
  }
  g_error_free(set);
}

// ---- Channel, size and frame rate ----------------------------------------------------

TEST(SetCaps, ChannelSizeAndFrameRateFromTheStream) {
  // A double and an integer rate are stored under the same "framerate" key and differ by type
  // alone. kNone leaves the key out.
  enum Rate { kNone, kDouble, kInteger };
  // The rate is expected as a fraction: 30000.0 / 1001.0 gives 30000/1001 and 29.97 gives
  // 2997/100, while not-a-number gives 0/0. In the last case 3e9 does not fit a signed 32-bit
  // number and prints as 3000000000 - 4294967296 = -1294967296.
  const struct {
    const char *name;
    Rate rate_kind;
    double rate;
    guint32 channel, width, height;
    const char *num, *den, *camera, *width_text, *height_text;
  } cases[] = {
      {"nothing set: zeros, and a rate of 0/1", kNone, 0, 0, 0, 0, "0", "1", "0", "0", "0"},
      {"integer rate", kInteger, 25, 1, 1280, 720, "25", "1", "1", "1280", "720"},
      {"zero integer rate", kInteger, 0, 1, 1280, 720, "0", "1", "1", "1280", "720"},
      {"double rate wins over nothing", kDouble, 30000.0 / 1001.0, 2, 1920, 1080, "30000", "1001",
       "2", "1920", "1080"},
      {"29.97", kDouble, 29.97, 0, 640, 480, "2997", "100", "0", "640", "480"},
      {"a zero double falls back to the integer: none here", kDouble, 0.0, 0, 1, 1, "0", "1", "0",
       "1", "1"},
      {"not a number", kDouble, std::nan(""), 0, 1, 1, "0", "0", "0", "1", "1"},
      // Unsigned values go out through %d.
      {"2^31 and above print negative", kDouble, 3e9, 2147483648u, 4294967295u, 65536,
       "-1294967296", "1", "-2147483648", "-1", "65536"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Maps maps;
    if (c.rate_kind == kDouble) {
      ryx_map_set_double(maps.settings.get(), "framerate", c.rate);
    } else if (c.rate_kind == kInteger) {
      ryx_map_set_uint32(maps.settings.get(), "framerate", static_cast<guint32>(c.rate));
    }
    // A zero in the table of cases means the key is not set at all, for the channel here and for
    // the size below, where the width decides for both. The rate differs: kInteger with 0 does
    // store a zero.
    if (c.channel != 0) {
      ryx_map_set_uint32(maps.settings.get(), "channel", c.channel);
    }
    if (c.width != 0) {
      ryx_map_set_uint32(maps.info.get(), "width", c.width);
      ryx_map_set_uint32(maps.info.get(), "height", c.height);
    }
    GHashTablePtr caps = new_caps();
    // A JPEG frame needs no parameter sets, so nothing about codec data can get in the way of the
    // values checked here.
    FirstFrame first = scripted_frame(RYX_FRAME_TYPE_JPEG, kJpegFrame, 0);
    ASSERT_TRUE(set_caps(first, maps, caps.get()).ok);
    Snapshot s = snapshot(caps.get());
    EXPECT_EQ(c.num, s["frameratenum"]);
    EXPECT_EQ(c.den, s["framerateden"]);
    EXPECT_EQ(c.camera, s["camera"]);
    EXPECT_EQ(c.width_text, s["width"]);
    EXPECT_EQ(c.height_text, s["height"]);
    // The table that setup opens says the same of the stream.
    GHashTablePtr opened(util_ryx2av_new_caps(maps.settings.get(), maps.info.get()));
    Snapshot o = snapshot(opened.get());
    EXPECT_EQ(c.num, o["frameratenum"]);
    EXPECT_EQ(c.den, o["framerateden"]);
    EXPECT_EQ(c.width_text, o["width"]);
    EXPECT_EQ(c.height_text, o["height"]);
  }
}

// The table setup opens: the same six keys whatever the format, the MIME type by it.
TEST(NewCaps, MimeTypeByFormat) {
  const struct {
    const char *name;
    std::optional<guint32> format;
    const char *mime_type;
  } cases[] = {
      {"no format: H.264", std::nullopt, "video/x-h264"},
      {"0", 0, "video/x-h264"},
      {"1", 1, "video/x-h265"},
      {"2", 2, "image/jpeg"},
      {"10", 10, "video/x-av1"},
      {"3 names no codec: JPEG", 3, "image/jpeg"},
      {"2^32 - 1: JPEG", 4294967295u, "image/jpeg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Maps maps;
    // Tests whether a value is present, not whether it is zero. The "0" case thus stores an
    // explicit 0, while the "no format" case leaves the key out, and both must give H.264.
    if (c.format) {
      ryx_map_set_uint32(maps.settings.get(), "format", *c.format);
    }
    GHashTablePtr caps(util_ryx2av_new_caps(maps.settings.get(), maps.info.get()));
    // The whole map is compared, so an additional key fails the test as surely as a wrong value.
    // No "codec", "extradata" or "camera" may appear before a first frame has arrived.
    const Snapshot expected = {{"mediatype", "video"}, {"width", "0"},
                               {"height", "0"},        {"frameratenum", "0"},
                               {"framerateden", "1"},  {"mimetype", c.mime_type}};
    EXPECT_EQ(expected, snapshot(caps.get()));
  }
}

// A second first frame (after a restart) rewrites every key once; the old keys and values
// are freed, which the leak checker sees.
TEST(SetCaps, SecondCallReplacesEveryKey) {
  Maps maps;
  ryx_map_set_double(maps.settings.get(), "framerate", 25.0);
  ryx_map_set_uint32(maps.info.get(), "width", 320);
  ryx_map_set_uint32(maps.info.get(), "height", 240);
  GHashTablePtr caps = new_caps();
  FirstFrame h264 = scripted_frame(RYX_FRAME_TYPE_H264_IDR, kH264Frame, 20);
  ASSERT_TRUE(set_caps(h264, maps, caps.get()).ok);
  // Four keys come from new_caps and six are added by the call: "codec", "extradata",
  // "extradatasize", "frameratenum", "framerateden" and "camera". The count must stay at 10
  // through the later calls, since they replace entries and add none.
  EXPECT_EQ(10u, g_hash_table_size(caps.get()));

  ryx_map_set_double(maps.settings.get(), "framerate", 50.0);
  ryx_map_set_uint32(maps.settings.get(), "channel", 1);
  FirstFrame h265 = scripted_frame(RYX_FRAME_TYPE_H265_IDR, kH265Frame, 44);
  ASSERT_TRUE(set_caps(h265, maps, caps.get()).ok);
  EXPECT_EQ(10u, g_hash_table_size(caps.get()));
  Snapshot s = snapshot(caps.get());
  EXPECT_EQ("hevc", s["codec"]);
  EXPECT_EQ("video/x-h265", s["mimetype"]);
  EXPECT_EQ("50", s["frameratenum"]);
  EXPECT_EQ("1", s["camera"]);
  EXPECT_EQ("70", s["extradatasize"]);

  // Going from a 70-byte record to none checks that the previous stream's record does not stay
  // behind when the new one has nothing to store.
  FirstFrame jpeg = scripted_frame(RYX_FRAME_TYPE_JPEG, kJpegFrame, 0);
  ASSERT_TRUE(set_caps(jpeg, maps, caps.get()).ok);
  EXPECT_EQ(10u, g_hash_table_size(caps.get()));
  EXPECT_EQ("0", snapshot(caps.get())["extradatasize"]);
}

// ---- Real first frames ---------------------------------------------------------------

struct Stream {
  // The same codec named twice: format selects how the simulated service builds the frame, codec
  // selects FFmpeg's splitter and decoder. The two must agree in each entry.
  RyxFormat format;
  AVCodecID codec;
  std::string path;
};

// Called while gtest registers the parameterised tests, before any of them runs. Each file found
// becomes a test of its own.
std::vector<Stream> real_streams() {
  std::vector<Stream> all;
  for (const auto &path : ryx_test::bitstream_files("h264", ryx_test::kH264Files)) {
    all.push_back({RYX_FORMAT_H264, AV_CODEC_ID_H264, path});
  }
  for (const auto &path : ryx_test::bitstream_files("h265", ryx_test::kH265Files)) {
    all.push_back({RYX_FORMAT_H265, AV_CODEC_ID_HEVC, path});
  }
  for (const auto &path : ryx_test::bitstream_files("av1", ryx_test::kAv1Files)) {
    all.push_back({RYX_FORMAT_AV1, AV_CODEC_ID_AV1, path});
  }
  for (const auto &path : ryx_test::bitstream_files("jpeg", {".mjpeg", ".jpg"})) {
    all.push_back({RYX_FORMAT_JPEG, AV_CODEC_ID_MJPEG, path});
  }
  return all;
}

class RealFirstFrame : public testing::TestWithParam<Stream> {};

// The caps of a real stream's first frame, as the service delivers it, describe the stream
// well enough for FFmpeg: its decoder, given the caps' extradata and the rest of the frames
// as length-prefixed units, gives the pictures of the original stream.
TEST_P(RealFirstFrame, CapsDescribeTheStream) {
  const Stream &stream = GetParam();
  const Bytes file = ryx_test::read_file(stream.path);
  Maps maps;
  ryx_map_set_uint32(maps.settings.get(), "channel", 1);
  ryx_map_set_double(maps.settings.get(), "framerate", 30000.0 / 1001.0);
  ryx_map_set_uint32(maps.info.get(), "width", 320);
  ryx_map_set_uint32(maps.info.get(), "height", 240);
  GHashTablePtr caps = new_caps();

  if (stream.format == RYX_FORMAT_H264 || stream.format == RYX_FORMAT_H265) {
    const bool is_h264 = stream.format == RYX_FORMAT_H264;
    const auto units = ryx_test::split_access_units(stream.codec, file);
    // Frames before the first IDR cannot open a stream, so the test starts there. A negative
    // result means there is none, and it has to be ruled out before it is used as an index.
    const int idr = ryx_test::first_idr_access_unit(units, is_h264);
    ASSERT_GE(idr, 0);
    FirstFrame first = frame_from_access_unit(stream.format, units[idr]);
    ASSERT_TRUE(first.frame);
    const CallResult r = set_caps(first, maps, caps.get());
    ASSERT_TRUE(r.ok) << r.message;
    Snapshot s = snapshot(caps.get());
    EXPECT_EQ(is_h264 ? "h264" : "hevc", s["codec"]);
    EXPECT_EQ(is_h264 ? "video/x-h264" : "video/x-h265", s["mimetype"]);
    EXPECT_EQ("30000", s["frameratenum"]);
    EXPECT_EQ("1001", s["framerateden"]);
    EXPECT_EQ("1", s["camera"]);

    // The first frame without its header, then the rest of the stream, all length-prefixed.
    const guint32 header = ryx_frame_get_header_size(first.frame.get());
    // Starts at the same IDR as the prefixed list. Both decoders then see the same frames, and
    // their pictures can be compared one to one.
    std::vector<Bytes> reference(units.begin() + idr, units.end());
    std::vector<Bytes> prefixed;
    const auto nals = ryx_test::split_nal_units(units[idr], is_h264);
    // Finds the first slice of the IDR unit and keeps everything from its start code to the end of
    // the unit, later slices included. What came before it, the parameter sets among them, is
    // dropped, so for this unit the decoder has to rely on the caps' extradata.
    for (size_t i = 0; i < nals.size(); i++) {
      // The first coded slice, where the record's scan ends.
      const int t = nals[i].type;
      if (is_h264 ? (t == bitstream::h264::kSlice || t == bitstream::h264::kIdrSlice)
                  : (t == bitstream::h265::kTrailR || bitstream::h265::is_idr(t))) {
        prefixed.push_back(ryx_test::to_length_prefixed(
            std::span(units[idr]).subspan(nals[i].start_code), is_h264));
        break;
      }
    }
    // Zero entries here would mean that no slice type was recognised, and the comparison below
    // would then run without the IDR picture.
    ASSERT_EQ(1u, prefixed.size());
    EXPECT_GT(header, 0u);
    for (size_t i = idr + 1; i < units.size(); i++) {
      prefixed.push_back(ryx_test::to_length_prefixed(units[i], is_h264));
    }
    // The reference decode gets the units as they stand in the file, start codes and parameter
    // sets included, and therefore no extradata.
    const auto expected = ryx_test::decode(stream.codec, nullptr, {}, reference);
    const auto ours = ryx_test::decode(stream.codec, nullptr, extradata(caps.get()), prefixed);
    ASSERT_EQ("", expected.error);
    ASSERT_EQ("", ours.error);
    // Two empty picture lists would compare equal, so the reference must have produced something
    // before the comparison means anything.
    ASSERT_FALSE(expected.pictures.empty());
    EXPECT_EQ(expected.pictures, ours.pictures);
  } else if (stream.format == RYX_FORMAT_AV1) {
    const ryx_test::Av1Stream av1 = ryx_test::read_av1_stream(stream.path);
    ASSERT_EQ("", av1.error);
    ASSERT_FALSE(av1.units.empty());
    FirstFrame first = frame_from_access_unit(RYX_FORMAT_AV1, av1.units[0].bytes);
    ASSERT_TRUE(first.frame);
    // Only a key frame of AV1 is accepted as a first frame, so a file whose first unit is anything
    // else is reported here rather than as a caps failure.
    ASSERT_EQ(RYX_FRAME_TYPE_AV1_KEY, ryx_frame_get_frame_type(first.frame.get()));
    const CallResult r = set_caps(first, maps, caps.get());
    ASSERT_TRUE(r.ok) << r.message;
    Snapshot s = snapshot(caps.get());
    EXPECT_EQ("av1", s["codec"]);
    EXPECT_EQ("video/x-av1", s["mimetype"]);
    // FFmpeg's own extradata for the stream begins with the same sequence header.
    const Bytes record = extradata(caps.get());
    // An empty record would match the start of any extradata, and first() requires a count no
    // larger than the span. Both checks have to come before the comparison.
    ASSERT_FALSE(record.empty());
    ASSERT_GE(av1.extradata.size(), record.size());
    EXPECT_EQ(hex(record), hex(std::span(av1.extradata).first(record.size())));
  } else {
    const auto pictures = ryx_test::split_access_units(AV_CODEC_ID_MJPEG, file);
    ASSERT_FALSE(pictures.empty());
    FirstFrame first = frame_from_access_unit(RYX_FORMAT_JPEG, pictures[0]);
    ASSERT_TRUE(first.frame);
    const CallResult r = set_caps(first, maps, caps.get());
    ASSERT_TRUE(r.ok) << r.message;
    Snapshot s = snapshot(caps.get());
    EXPECT_EQ("mjpeg", s["codec"]);
    EXPECT_EQ("image/jpeg", s["mimetype"]);
    EXPECT_EQ("0", s["extradatasize"]);
  }
}

// Test names in gtest may hold letters, digits and underscores, so a file called "a-b.h264"
// becomes "a_b_h264". Names must also be unique within the suite: the directory is dropped, so two
// files in different directories may not end up with the same name.
std::string stream_name(const testing::TestParamInfo<Stream> &info) {
  std::string name = std::filesystem::path(info.param.path).filename().string();
  for (char &c : name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(RealStreams, RealFirstFrame, testing::ValuesIn(real_streams()),
                         stream_name);

}  // namespace
