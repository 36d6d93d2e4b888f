// Frame buffer assembly on frames small enough to read: the payload layout (length
// prefixes, which SEI units stay, continuation chunks, whole JPEG and AV1 frames) and every
// way a frame can fail, each with both memory sources; and real streams whose frames have
// their first chunk end with the header region.
#include <gtest/gtest.h>
extern "C" {
#include <libavcodec/defs.h>
}

#include <string>
#include <tuple>

#include "common/codecs.h"
#include "frames.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"
#include "support/log_capture.h"
#include "util_ryx2av/buffer.h"
#include "util_ryx2av/error.h"

using namespace ryx_test;
using ryx_reader::AVBufferRefPtr;

namespace {

// H.264 units (from the NAL unit header on).
const Bytes kSps264 = {0x67, 0x42, 0x00, 0x1e, 0xab};
const Bytes kPps264 = {0x68, 0xce, 0x38, 0x80};
// Eight bytes long, counted from the unit header; the tables below spell out such lengths, as in
// be32(8), so changing a unit's size means changing them too.
const Bytes kSeiUserData264 = {0x06, 0x05, 0x04, 0xaa, 0xbb, 0xcc, 0xdd, 0x80};  // type 5
const Bytes kSeiRecovery264 = {0x06, 0x06, 0x01, 0x84, 0x80};                    // type 6
const Bytes kSeiPicTiming264 = {0x06, 0x01, 0x02, 0x11, 0x22, 0x80};             // type 1
// 0x26 is still NAL unit type 6, but the nonzero nal_ref_idc makes the first byte differ from
// 0x06, the one value accepted for a kept H.264 SEI unit.
const Bytes kSeiRefIdc264 = {0x26, 0x05, 0x01, 0x55, 0x80};  // nal_ref_idc 1: not an SEI we keep
const Bytes kIdr264 = {0x65, 0x88, 0x84, 0x21, 0xa0};
// H.265 units.
const Bytes kVps265 = {0x40, 0x01, 0x0c, 0x01, 0xff};
const Bytes kSps265 = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kPps265 = {0x44, 0x01, 0xc1, 0x72};
// 0x4e is type 39, the prefix SEI, shifted left by one; the second byte 0x01 stands for temporal
// id 0, and the third is the payload type. A kept H.265 unit has to match in all three bytes.
const Bytes kPrefixUserData265 = {0x4e, 0x01, 0x05, 0x02, 0xaa, 0xbb, 0x80};
const Bytes kPrefixRecovery265 = {0x4e, 0x01, 0x06, 0x01, 0x00, 0x80};
const Bytes kSuffixUserData265 = {0x50, 0x01, 0x05, 0x02, 0xcc, 0xdd, 0x80};  // type 40
const Bytes kPrefixTid2265 = {0x4e, 0x02, 0x05, 0x02, 0xee, 0xff, 0x80};      // temporal id 1
// Five bytes, the same as kIdr264: the tests that run both formats write be32(5) for either one.
const Bytes kIdr265 = {0x26, 0x01, 0xaf, 0x09, 0x40};

// Header sizes and length prefixes are 32-bit, while a vector's size is a size_t.
uint32_t size32(const Bytes &bytes) {
  return static_cast<uint32_t>(bytes.size());
}

// One frame and the buffer it must become. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores.
struct LayoutCase {
  const char *name;
  int type;
  // Counted from the start of the first chunk, start codes included. 0 means there is no header
  // region, and the units of the first chunk are then taken whole, with no choice among them.
  uint32_t header_size;
  std::vector<Bytes> chunks;
  // For H.264 and H.265 each 4-byte start code is replaced by the 4-byte length of its unit; for
  // JPEG and AV1 this is the chunks joined unchanged.
  Bytes payload;
};

// The header sizes are the bytes before the first coded unit's start code.
const LayoutCase kLayoutCases[] = {
    {"H264UserDataSeiKeptParameterSetsDropped",
     5,
     size32(cat({sc(), kSps264, sc(), kPps264, sc(), kSeiUserData264})),
     {cat({sc(), kSps264, sc(), kPps264, sc(), kSeiUserData264, sc(), kIdr264})},
     cat({be32(8), kSeiUserData264, be32(5), kIdr264})},
    {"H264SeiTypes5And6KeptInHeaderOrderOthersDropped",
     5,
     size32(cat({sc(), kSeiRecovery264, sc(), kSps264, sc(), kSeiPicTiming264, sc(), kSeiRefIdc264,
                 sc(), kPps264, sc(), kSeiUserData264})),
     {cat({sc(), kSeiRecovery264, sc(), kSps264, sc(), kSeiPicTiming264, sc(), kSeiRefIdc264, sc(),
           kPps264, sc(), kSeiUserData264, sc(), kIdr264})},
     cat({be32(5), kSeiRecovery264, be32(8), kSeiUserData264, be32(5), kIdr264})},
    {"H265PrefixSei5And6KeptSuffixAndOtherTemporalIdDropped",
     13,
     size32(cat({sc(), kVps265, sc(), kSps265, sc(), kPps265, sc(), kPrefixUserData265, sc(),
                 kSuffixUserData265, sc(), kPrefixTid2265, sc(), kPrefixRecovery265})),
     {cat({sc(), kVps265, sc(), kSps265, sc(), kPps265, sc(), kPrefixUserData265, sc(),
           kSuffixUserData265, sc(), kPrefixTid2265, sc(), kPrefixRecovery265, sc(), kIdr265})},
     cat({be32(7), kPrefixUserData265, be32(6), kPrefixRecovery265, be32(5), kIdr265})},
    {"H264SeiUnitsKeptOnlyFromH264Frames",
     13,
     size32(cat({sc(), kVps265, sc(), kSeiUserData264})),
     {cat({sc(), kVps265, sc(), kSeiUserData264, sc(), kIdr265})},
     cat({be32(5), kIdr265})},
    {"HeaderSize0CopiesTheFirstChunkWhole", 1, 0, {cat({sc(), kIdr264})}, cat({be32(5), kIdr264})},
    {"HeaderOf6BytesKeepsNothing",
     5,
     6,
     {cat({sc(), {0x06, 0x05}, sc(), kIdr264})},
     cat({be32(5), kIdr264})},
    {"HeaderOf7BytesKeepsA3ByteSei",
     5,
     7,
     {cat({sc(), {0x06, 0x05, 0x80}, sc(), kIdr264})},
     cat({be32(3), Bytes{0x06, 0x05, 0x80}, be32(5), kIdr264})},
    {"UnitsShorterThan3BytesNeverKept",
     5,
     size32(cat({sc(), {0x06, 0x05}, sc(), kSps264})),
     {cat({sc(), {0x06, 0x05}, sc(), kSps264, sc(), kIdr264})},
     cat({be32(5), kIdr264})},
    {"ContinuationChunksExtendTheOpenUnit",
     1,
     size32(cat({sc(), kSps264, sc(), kPps264})),
     {cat({sc(), kSps264, sc(), kPps264, sc(), {0x41, 0x11, 0x22}}),
      {0x33, 0x44, 0x55, 0x66, 0x77},
      {0x00},
      cat({sc(), {0x41, 0x99}})},
     cat({be32(9), Bytes{0x41, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00}, be32(2),
          Bytes{0x41, 0x99}})},
    {"FirstChunkEndsAtTheHeaderTheNextOpensTheFirstUnit",
     5,
     size32(cat({sc(), kSps264, sc(), kPps264, sc(), kSeiUserData264})),
     {cat({sc(), kSps264, sc(), kPps264, sc(), kSeiUserData264}),
      cat({sc(), kIdr264}),
      {0x33, 0x44}},
     cat({be32(8), kSeiUserData264, be32(7), kIdr264, Bytes{0x33, 0x44}})},
    {"EveryUnitOfItsOwnChunk",
     8,
     0,
     {cat({sc(), kIdr265}), cat({sc(), kIdr265, {0x01}}), cat({sc(), {0x02, 0x01, 0xd0}})},
     cat({be32(5), kIdr265, be32(6), kIdr265, Bytes{0x01}, be32(3), Bytes{0x02, 0x01, 0xd0}})},
    {"JpegIsItsChunksBackToBack",
     16,
     0,
     {{0xff, 0xd8, 0xff, 0xe0}, {0x00, 0x00, 0x00, 0x01}, {0x12}, {0xff, 0xd9}},
     {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x00, 0x00, 0x01, 0x12, 0xff, 0xd9}},
    {"Av1IsItsChunksBackToBackSequenceHeaderIncluded",
     22,
     0,
     {{0x12, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00}, {0x32, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50}},
     {0x12, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x32, 0x05, 0x10, 0x20, 0x30, 0x40, 0x50}},
    {"Av1InterFrame", 23, 0, {{0x12, 0x00}, {0x32, 0x01, 0x07}}, {0x12, 0x00, 0x32, 0x01, 0x07}},
};

// The bool picks the memory source: true for the pool, false for FFmpeg's own allocator.
class Layout : public ::testing::TestWithParam<std::tuple<LayoutCase, bool>> {};

TEST_P(Layout, PayloadAsTabled) {
  const auto &[c, pooled] = GetParam();
  // Declared before the buffer, so it is destroyed after it: a block still held when an assertion
  // ends the test early goes back to a source that still exists.
  MemorySource source(pooled);
  FramePtr frame = make_frame(c.type, c.chunks, c.header_size);
  g_autoptr(GError) error = nullptr;
  // The settings, info and caps arguments are null here, so this checks the payload alone; the
  // Caps tests cover the first frame of a stream, which passes all three.
  AVBufferRefPtr buffer(util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr,
                                                  source.gemla(), nullptr, &error));
  // Has to stop the test, since the lines below read through the pointer. The message is evaluated
  // only on failure, when the error is expected to be set.
  ASSERT_NE(nullptr, buffer) << error->message;
  ASSERT_EQ(c.payload.size(), static_cast<size_t>(buffer->size));
  EXPECT_EQ(c.payload, Bytes(buffer->data, buffer->data + buffer->size));
  // Decoders read this far past the data; the pool fills fresh blocks with a pattern.
  EXPECT_EQ(Bytes(AV_INPUT_BUFFER_PADDING_SIZE, 0),
            Bytes(buffer->data + buffer->size,
                  buffer->data + buffer->size + AV_INPUT_BUFFER_PADDING_SIZE));
  // The extra take is the one that returns the end of the frame: a frame of one chunk is taken
  // from twice, and the four-chunk continuation case five times.
  EXPECT_EQ(c.chunks.size() + 1, ryx_sim_frame_takes(frame.get())) << "every chunk taken";
  // Allocations are compared only for the pool; one block per frame means the payload is built in
  // place, without growing or moving to a second block.
  if (pooled) {
    EXPECT_EQ(1u, source.allocations());
    EXPECT_EQ(1u, source.blocks_in_use());
  }
  // Drops the reference held here, which has to release the block at once; the count is read while
  // the source is still alive.
  buffer.reset();
  EXPECT_EQ(0u, source.blocks_in_use()) << "the block went back to its pool";
}

// Each row runs twice, once per memory source, and the source's name is appended so that the two
// runs have different test names.
INSTANTIATE_TEST_SUITE_P(Frames, Layout,
                         ::testing::Combine(::testing::ValuesIn(kLayoutCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  source_name(std::get<1>(info.param));
                         });

// The writing pass never goes past its capacity, leaving out a unit that does not fit
// rather than cutting it.
TEST(CopySeiUnits, CountsThenWritesOnlyUnitsThatFit) {
  // The region is 30 bytes: three start codes and units of 8, 5 and 5 bytes. The parameter set
  // between the two SEI units must be passed over without ending the walk.
  Bytes header = cat({sc(), kSeiUserData264, sc(), kSps264, sc(), kSeiRecovery264});
  Bytes chunk = cat({header, sc(), kIdr264});
  // A null output with capacity 0 asks for the size only. Here it is 21: a length and 8 bytes,
  // then a length and 5 bytes.
  uint32_t counted = copy_sei_units(chunk.data(), chunk.size(), TRUE, size32(header), nullptr, 0);
  EXPECT_EQ(4 + 8 + 4 + 5u, counted);
  // Filled with a value that the expected output does not contain, so bytes left unwritten show up
  // in the comparison.
  Bytes out(counted, 0xEE);
  EXPECT_EQ(counted,
            copy_sei_units(chunk.data(), chunk.size(), TRUE, size32(header), out.data(), counted));
  EXPECT_EQ(cat({be32(8), kSeiUserData264, be32(5), kSeiRecovery264}), out);

  // With 11 bytes of room, the first unit needs 4 + 8 = 12 and is left out, while the second needs
  // 4 + 5 = 9 and is written at the very start. The result is what was written, 9, not what would
  // have been needed, and the last two bytes keep their fill.
  Bytes small(11, 0xEE);
  EXPECT_EQ(9u, copy_sei_units(chunk.data(), chunk.size(), TRUE, size32(header), small.data(),
                               small.size()));
  EXPECT_EQ(cat({be32(5), kSeiRecovery264, Bytes(2, 0xEE)}), small) << "the first unit did not fit";
  // A header size of 40 against a chunk of 39 bytes: the function reports nothing to keep instead
  // of reading beyond the chunk.
  EXPECT_EQ(0u, copy_sei_units(chunk.data(), chunk.size(), TRUE, size32(chunk) + 1, nullptr, 0))
      << "a header larger than the chunk";
}

// The walk over the header region as the algorithm is written: each unit's payload
// runs from 4 bytes after its start to the next 00 00 00 01 wholly inside the region,
// searched byte by byte. copy_sei_units and the frame path must find the same units.
Bytes reference_sei_units(const Bytes &data, bool is_h264, uint32_t header_size) {
  Bytes out;
  // Seven bytes is the least that can hold a kept unit: a 4-byte start code and 3 bytes of SEI.
  // The second condition keeps the indexing below inside the data, and the first makes sure that
  // the first payload starts inside the region.
  if (header_size <= 6 || header_size > data.size()) {
    return out;
  }
  // The bound is the region, not the chunk: a start code whose last bytes lie beyond header_size
  // does not end a unit, and its leading zeros count as payload.
  auto is_start_code = [&](size_t at) {
    return at + 4 <= header_size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
           data[at + 3] == 1;
  };
  // The first unit is taken to start at offset 0; its start code is skipped without being looked
  // at, so callers must pass data that begins with one.
  size_t unit = 0;
  for (;;) {
    const size_t payload = unit + 4;
    // The search begins right after the start code, so two start codes in a row give a unit of no
    // bytes, which the length test below rejects.
    size_t next = payload;
    while (next < header_size && !is_start_code(next)) {
      next++;
    }
    const bool found = next < header_size;
    const size_t end = found ? next : header_size;
    // Cannot wrap below zero: a further round is entered only when bytes remain after the start
    // code, so payload stays below header_size.
    const size_t n = end - payload;
    const uint8_t *p = data.data() + payload;
    // The length test comes first because the pointer is read up to its third byte. It applies to
    // H.264 too, where only two bytes are compared, so a unit of just 06 05 is dropped in either
    // format.
    const bool retained =
        n >= 3 && (is_h264 ? p[0] == 0x06 && (p[1] == 5 || p[1] == 6)
                           : p[0] == 0x4e && p[1] == 0x01 && (p[2] == 5 || p[2] == 6));
    // The length takes the place of the start code, 4 bytes for 4, so the result can never be
    // longer than the region: 00 00 00 01 06 05 80 becomes the length 3 followed by 06 05 80.
    if (retained) {
      const Bytes length = be32(static_cast<uint32_t>(n));
      out.insert(out.end(), length.begin(), length.end());
      out.insert(out.end(), p, p + n);
    }
    // A start code that is the region's last 4 bytes opens a unit without content, so nothing
    // after it could be kept.
    if (!found || next + 4 == header_size) {
      return out;
    }
    unit = next;
  }
}

// Random header regions over the bytes that matter (zeros, 01, the SEI headers and
// payload types), as the first chunk of a frame; the frame path's SEI part and
// copy_sei_units both equal the reference, also with more retained units than the frame
// path keeps from its single pass.
TEST(CopySeiUnits, FindsWhatTheBytewiseWalkFinds) {
  const Bytes pieces[] = {
      sc(),         {0x00},       {0x00, 0x00, 0x01}, {0x01}, {0x06},      {0x05}, {0x06, 0x05},
      {0x06, 0x06}, {0x4e, 0x01}, {0x4e, 0x01, 0x05}, {0x80}, {0x41, 0x9a}};
  // The fixed seed gives the same headers on each run, so a failing round can be repeated.
  GRand *rand = g_rand_new_with_seed(1234);
  // One pool serves all rounds; each round's buffer is released at the end of its loop body,
  // before the next frame asks for a block.
  MemorySource source(true);
  size_t retained_frames = 0;
  for (int round = 0; round < 20000; round++) {
    const bool is_h264 = round % 2 == 0;
    // The upper bound is exclusive, so a header has up to 29 pieces, and every tenth round up to
    // 199, which makes room for many kept units.
    const int count = g_rand_int_range(rand, 0, round % 10 == 0 ? 200 : 30);
    // Starts with a start code because both the reference and the frame path count on one at
    // offset 0. With no pieces added the region is 4 bytes, too short to keep anything.
    Bytes header = sc();
    for (int i = 0; i < count; i++) {
      header = cat({header, pieces[g_rand_int_range(rand, 0, G_N_ELEMENTS(pieces))]});
    }
    const uint32_t header_size = size32(header);
    const Bytes expected = reference_sei_units(header, is_h264, header_size);
    // The header bytes are printed with a failure, so the case can be turned into a row of the
    // layout table.
    SCOPED_TRACE(testing::PrintToString(header));
    // The coded unit's start code has to sit exactly at header_size, or the frame path fails
    // instead of giving a payload. Its zeros directly after the region also test that the walk
    // does not look past the end of it.
    const Bytes chunk = cat({header, sc(), is_h264 ? kIdr264 : kIdr265});
    EXPECT_EQ(expected.size(),
              copy_sei_units(chunk.data(), chunk.size(), is_h264, header_size, nullptr, 0));
    // The extra bytes keep the vector non-empty when no unit is expected, so that the writing call
    // still gets a real pointer; the capacity passed is the exact size.
    Bytes out(expected.size() + 3, 0xEE);
    ASSERT_EQ(expected.size(), copy_sei_units(chunk.data(), chunk.size(), is_h264, header_size,
                                              out.data(), expected.size()));
    EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())));

    // Types 5 and 13 are the intra frames that the layout table uses for H.264 and H.265.
    FramePtr frame = make_frame(is_h264 ? 5 : 13, {chunk}, header_size);
    g_autoptr(GError) error = nullptr;
    AVBufferRefPtr buffer(util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr,
                                                    source.gemla(), nullptr, &error));
    ASSERT_NE(nullptr, buffer) << error->message;
    // The kept SEI units come first, then the coded unit with its own length.
    const Bytes payload = cat({expected, be32(5), is_h264 ? kIdr264 : kIdr265});
    ASSERT_EQ(payload, Bytes(buffer->data, buffer->data + buffer->size));
    retained_frames += expected.empty() ? 0 : 1;
  }
  g_rand_free(rand);
  // Guards against a test that passes by comparing empty results: more than 1000 of the 20000
  // headers must hold something to keep.
  EXPECT_GT(retained_frames, 1000u) << "the random headers rarely hold a retained unit";
}

// More retained units than the frame path keeps from its first pass.
TEST(CopySeiUnits, ManyRetainedUnitsInOneHeader) {
  for (bool is_h264 : {true, false}) {
    const Bytes &unit = is_h264 ? kSeiUserData264 : kPrefixUserData265;
    Bytes header;
    // Twenty units of 8 bytes for H.264 or 7 for H.265 give 240 or 220 bytes once each has its
    // length in front.
    for (int i = 0; i < 20; i++) {
      header = cat({header, sc(), unit});
    }
    const Bytes expected = reference_sei_units(header, is_h264, size32(header));
    // Checks the reference itself against the arithmetic, so that the reference and the frame path
    // cannot agree on too few units.
    ASSERT_EQ(20 * (4 + unit.size()), expected.size());
    FramePtr frame = make_frame(is_h264 ? 5 : 13,
                                {cat({header, sc(), is_h264 ? kIdr264 : kIdr265})}, size32(header));
    g_autoptr(GError) error = nullptr;
    // No memory source is given, so this also covers a null one.
    AVBufferRefPtr buffer(util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr, nullptr,
                                                    nullptr, &error));
    ASSERT_NE(nullptr, buffer) << error->message;
    EXPECT_EQ(cat({expected, be32(5), is_h264 ? kIdr264 : kIdr265}),
              Bytes(buffer->data, buffer->data + buffer->size));
  }
}

}  // namespace

namespace {

// One way to fail and everything that can be observed of it: domain, code, exact message and how
// far the frame was read.
struct ErrorCase {
  const char *name;
  // A function rather than a frame, because taking chunks uses a frame up and each row runs once
  // per memory source.
  FramePtr (*build)();
  bool service_error;  // the service's error passes through; else UtilRyx2AvError
  int code;
  const char *message;
  unsigned takes;  // chunks taken before the failure, the failing take included
};

// 18 bytes, a 9-byte header region followed by a 9-byte coded unit; the sizes and offsets in the
// messages below come from these. It has to stay after the unit constants, since globals of one
// source file are initialized in the order they are defined.
const Bytes kFrame264 = cat({sc(), kSps264, sc(), kIdr264});
const uint32_t kHeader264 = size32(cat({sc(), kSps264}));

// Three chunks of 18, 3 and 6 bytes, 27 in all. The second continues the open unit, and the third
// opens a new one. A complete read takes four times, the last for the end.
FramePtr h264_with_tail() {
  return make_frame(5, {kFrame264, {0x11, 0x22, 0x33}, cat({sc(), {0x41, 0x9a}})}, kHeader264);
}

// Chunks of 3, 2 and 2 bytes, 7 in all, with no header size given.
FramePtr jpeg() {
  return make_frame(16, {{0xff, 0xd8, 0x00}, {0x01, 0x02}, {0xff, 0xd9}});
}

const ErrorCase kErrorCases[] = {
    {"NoChunks", [] { return make_frame(5, {}); }, false, UTIL_RYX2AV_ERROR_MISSING_CHUNKS,
     "missing chunks", 1},
    {"NoChunksJpeg", [] { return make_frame(16, {}); }, false, UTIL_RYX2AV_ERROR_MISSING_CHUNKS,
     "missing chunks", 1},
    {"FirstTakeFailedWhateverTheServiceSays",
     [] {
       FramePtr frame = h264_with_tail();
       // The index counts takes from 0. A failure on the very first one is reported as missing
       // chunks, and the service's own error is replaced; from the second take on, the service's
       // error is what the caller gets.
       ryx_sim_frame_fail_take(frame.get(), 0, RYX_ERROR_IO, "read failed", TRUE);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_MISSING_CHUNKS, "missing chunks", 1},
    {"FirstTakeFailedAv1",
     [] {
       FramePtr frame = make_frame(22, {{0x12, 0x00}});
       ryx_sim_frame_fail_take(frame.get(), 0, RYX_ERROR_IO, "read failed", TRUE);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_MISSING_CHUNKS, "missing chunks", 1},
    {"ThreeByteStartCode",
     [] {
       // A start code of 00 00 01 is valid in Annex B streams, but a frame's first chunk is
       // required to begin with the 4-byte form.
       return make_frame(5, {{0x00, 0x00, 0x01, 0x65, 0x88}});
     },
     false, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK,
     "missing separator sequence in first block", 1},
    {"FirstChunkShorterThanAStartCode",
     [] {
       return make_frame(12, {{0x00, 0x00, 0x00}});
     },
     false, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK,
     "missing separator sequence in first block", 1},
    {"HeaderLargerThanTheFirstChunk", [] { return make_frame(5, {kFrame264}, 20); }, false,
     UTIL_RYX2AV_ERROR_FAILED, "header size 20 is larger than the first chunk (18 bytes)", 1},
    {"NoCodedUnitAfterTheHeader",
     [] {
       // The coded unit follows the parameter set directly, so offset 9 holds 0x65. Since the
       // first chunk has bytes after its header, the failure is decided without a second take.
       return make_frame(5, {cat({sc(), kSps264, kIdr264})}, kHeader264);
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "no start code of a coded unit at the end of the header (offset 9)", 1},
    // The header may end the first chunk, but a coded unit of at least its 4-byte start
    // code must follow, at the start of the next chunk.
    {"HeaderIsTheWholeFrame",
     [] {
       // The chunk ends where the header does, so a second take is needed to learn that no coded
       // unit follows.
       return make_frame(5, {cat({sc(), kSps264})}, kHeader264);
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "no start code of a coded unit at the end of the header (offset 9)", 2},
    {"ChunkAfterTheHeaderOpensNoUnit",
     [] {
       return make_frame(5, {cat({sc(), kSps264}), kIdr264}, kHeader264);
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "no start code of a coded unit at the end of the header (offset 9)", 2},
    {"ChunkAfterTheHeaderShorterThanAStartCode",
     [] {
       return make_frame(5, {cat({sc(), kSps264}), {0x00, 0x00, 0x00}}, kHeader264);
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "no start code of a coded unit at the end of the header (offset 9)", 2},
    {"StartCodeSplitAcrossTheFirstTwoChunks",
     [] {
       // The chunk has 11 bytes, two more than its header, so the coded unit must begin in it. The
       // remaining 00 00 is not joined with the next chunk's 00 01, and the second chunk is never
       // taken.
       return make_frame(5, {cat({sc(), kSps264, {0x00, 0x00}}), cat({{0x00, 0x01}, kIdr264})},
                         kHeader264);
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "no start code of a coded unit at the end of the header (offset 9)", 1},
    {"FirstChunkLargerThanTheFrame",
     [] {
       FramePtr frame = h264_with_tail();
       // One byte less than the first chunk's 18, so the very first chunk is already too much.
       ryx_sim_frame_set_size(frame.get(), 17);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "chunks add up to more than the frame size (17 bytes)", 1},
    {"ChunksAddUpToMoreThanTheFrame",
     [] {
       FramePtr frame = h264_with_tail();
       // The first two chunks give 21 bytes and fit; the third would make 27. The check has to
       // come before the copy, because it is what keeps the writes within the declared size.
       ryx_sim_frame_set_size(frame.get(), 24);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "chunks add up to more than the frame size (24 bytes)", 3},
    {"ChunksAddUpToMoreThanTheFrameJpeg",
     [] {
       FramePtr frame = jpeg();
       // 3 + 2 fits in 6 bytes, and the last two bytes go beyond it.
       ryx_sim_frame_set_size(frame.get(), 6);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "chunks add up to more than the frame size (6 bytes)", 3},
    {"ChunksAddUpToLessThanTheFrame",
     [] {
       FramePtr frame = h264_with_tail();
       // A frame that is too short can only be recognised at its end, hence the fourth take, which
       // returns no chunk.
       ryx_sim_frame_set_size(frame.get(), 40);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "chunks add up to 27 bytes, less than the frame size (40 bytes)", 4},
    {"ChunksAddUpToLessThanTheFrameJpeg",
     [] {
       FramePtr frame = jpeg();
       ryx_sim_frame_set_size(frame.get(), 8);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED,
     "chunks add up to 7 bytes, less than the frame size (8 bytes)", 4},
    {"FrameTooLargeForAPacket",
     [] {
       FramePtr frame = h264_with_tail();
       // The shift is done in 64 bits, since 1 << 40 does not fit an int. Only the declared size
       // is huge; the chunks still hold 27 bytes, and the frame must be refused on the declared
       // size.
       ryx_sim_frame_set_size(frame.get(), guint64{1} << 40);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "frame of 1099511627776 bytes is too large for a packet", 1},
    {"FrameTooLargeForAPacketAv1",
     [] {
       FramePtr frame = make_frame(23, {{0x12, 0x00}});
       // The smallest size that is refused for its magnitude: 2147483648 is one more than the
       // largest int, and FFmpeg's packet size is an int.
       ryx_sim_frame_set_size(frame.get(), guint64{1} << 31);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "frame of 2147483648 bytes is too large for a packet", 1},
    {"LaterTakeFailed",
     [] {
       FramePtr frame = h264_with_tail();
       // Index 2 is the third chunk, so two chunks have already been accepted when the error
       // arrives, and the partly built buffer has to be given up.
       ryx_sim_frame_fail_take(frame.get(), 2, RYX_ERROR_CONNECTION_RESET, "connection reset",
                               TRUE);
       return frame;
     },
     true, RYX_ERROR_CONNECTION_RESET, "connection reset", 3},
    {"LaterTakeFailedJpeg",
     [] {
       FramePtr frame = jpeg();
       ryx_sim_frame_fail_take(frame.get(), 1, RYX_ERROR_IO, "chunk lost", TRUE);
       return frame;
     },
     true, RYX_ERROR_IO, "chunk lost", 2},
    {"LaterTakeSetsAnErrorWithoutTheMark",
     [] {
       FramePtr frame = h264_with_tail();
       // With FALSE the error is set but the returned chunk does not carry the failure mark, so
       // the code under test has to look at the error and not at the chunk alone.
       ryx_sim_frame_fail_take(frame.get(), 1, RYX_ERROR_PROTOCOL, "bad chunk", FALSE);
       return frame;
     },
     true, RYX_ERROR_PROTOCOL, "bad chunk", 2},
    {"LaterTakeSetsAnErrorWithoutTheMarkOnTheEndChunk",
     [] {
       FramePtr frame = h264_with_tail();
       // Index 3 is the take that ends the frame. All 27 bytes have arrived by then, yet the frame
       // must still fail: an error on the end chunk is not a normal end.
       ryx_sim_frame_fail_take(frame.get(), 3, RYX_ERROR_PROTOCOL, "bad end", FALSE);
       return frame;
     },
     true, RYX_ERROR_PROTOCOL, "bad end", 4},
    {"LaterTakeSetsAnErrorWithoutTheMarkAv1",
     [] {
       FramePtr frame = make_frame(22, {{0x12, 0x00}, {0x32, 0x00}});
       ryx_sim_frame_fail_take(frame.get(), 1, RYX_ERROR_PROTOCOL, "bad chunk", FALSE);
       return frame;
     },
     true, RYX_ERROR_PROTOCOL, "bad chunk", 2},
    {"ChunkWithASizeAndNoData",
     [] {
       FramePtr frame = make_frame(5, {kFrame264}, kHeader264);
       // Added after the frame's own chunk, so it has index 1 in the message. The null pointer has
       // to be noticed before anything is copied from it.
       ryx_sim_frame_add_chunk(frame.get(), nullptr, 10);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "chunk 1 has 10 bytes and no data", 2},
    {"ChunkWithASizeAndNoDataJpeg",
     [] {
       FramePtr frame = jpeg();
       ryx_sim_frame_add_chunk(frame.get(), nullptr, 10);
       return frame;
     },
     false, UTIL_RYX2AV_ERROR_FAILED, "chunk 3 has 10 bytes and no data", 4},
};

class Errors : public ::testing::TestWithParam<std::tuple<ErrorCase, bool>> {};

// Runs each row with both memory sources and checks that a failure leaves nothing behind, whether
// it comes before or after the block is taken.
TEST_P(Errors, FailWithTheirErrorAndReleaseTheBlock) {
  const auto &[c, pooled] = GetParam();
  MemorySource source(pooled);
  FramePtr frame = c.build();
  g_autoptr(GError) error = nullptr;
  // Held as a plain pointer because null is the expected result.
  AVBufferRef *buffer = util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr,
                                                  source.gemla(), nullptr, &error);
  EXPECT_EQ(nullptr, buffer);
  ASSERT_NE(nullptr, error);
  // Looks the domain up by its string, so the name itself is fixed by this test; renaming the
  // library's domain makes it fail.
  EXPECT_EQ(c.service_error ? RYX_ERROR : g_quark_from_string("UtilRyx2AvError"), error->domain);
  EXPECT_EQ(c.code, error->code);
  EXPECT_STREQ(c.message, error->message);
  // Fixes the point at which reading stops, so a check that moves to a later chunk is noticed even
  // if its message stays the same.
  EXPECT_EQ(c.takes, ryx_sim_frame_takes(frame.get()));
  EXPECT_EQ(0u, source.blocks_in_use());
}

INSTANTIATE_TEST_SUITE_P(Frames, Errors,
                         ::testing::Combine(::testing::ValuesIn(kErrorCases), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  source_name(std::get<1>(info.param));
                         });

// A plain TEST, so it does not use the fixture class of the same name above; the parameterized
// ones are listed under Frames/Errors. The type is checked before the first take, which leaves the
// frame's chunks untouched for the caller.
TEST(Errors, UnsupportedFrameTypesTakeNoChunk) {
  for (int type : {0, 17, 18, 19, 20, 21, 25}) {
    FramePtr frame = make_frame(type, {kFrame264}, kHeader264);
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(nullptr, util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr, nullptr,
                                                 nullptr, &error));
    ASSERT_NE(nullptr, error) << type;
    EXPECT_EQ(UTIL_RYX2AV_ERROR_FAILED, error->code);
    EXPECT_STREQ("unsupported frame type", error->message);
    EXPECT_EQ(0u, ryx_sim_frame_takes(frame.get())) << type;
  }
}

TEST(Errors, PoolOutOfMemory) {
  MemorySource source(true);
  // Too little for the block of either frame, so the request to the pool itself fails. Both frames
  // are tried to cover the H.264 way and the JPEG way of building a payload.
  gemla_sim_set_capacity(source.gemla(), 16);
  for (auto build : {h264_with_tail, jpeg}) {
    FramePtr frame = build();
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(nullptr, util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr,
                                                 source.gemla(), nullptr, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(UTIL_RYX2AV_ERROR_FAILED, error->code);
    EXPECT_STREQ("Out of memory", error->message);
  }
}

// FFmpeg cannot wrap the block (no memory for the buffer's own records): the block goes
// back to the memory source it came from. From av_malloc the block itself fails first.
TEST(Errors, FfmpegOutOfMemory) {
  for (bool pooled : {true, false}) {
    for (auto build : {h264_with_tail, jpeg}) {
      SCOPED_TRACE(source_name(pooled));
      MemorySource source(pooled);
      FramePtr frame = build();
      g_autoptr(GError) error = nullptr;
      {
        // The limit is confined to this inner block, so that only the call under test runs with it
        // and not the checks that follow.
        FfmpegAllocLimit limit(16);
        EXPECT_EQ(nullptr, util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr,
                                                     source.gemla(), nullptr, &error));
      }
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(UTIL_RYX2AV_ERROR_FAILED, error->code);
      EXPECT_STREQ("Out of memory", error->message);
      // Without the pool no block was obtained in the first place, so there is nothing to count.
      if (pooled) {
        EXPECT_EQ(1u, source.allocations()) << "the block was taken";
        EXPECT_EQ(0u, source.blocks_in_use()) << "and given back";
      }
    }
  }
}

TEST(Errors, MissingErrorLocationIsAPrecondition) {
  // Set up before the call, so that the critical message is captured and can be compared.
  LogCapture log;
  FramePtr frame = h264_with_tail();
  // The last argument is the null error location. The call must return before it touches the
  // frame, as the take count below shows.
  EXPECT_EQ(nullptr, util_ryx2av_create_buffer(nullptr, frame.get(), nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
  // GLib puts the text of the checked condition into the message, so rewording that condition in
  // the function breaks this comparison even when its meaning is the same.
  EXPECT_TRUE(log.contains(G_LOG_LEVEL_CRITICAL,
                           "util_ryx2av_create_buffer: assertion 'error != NULL && *error == "
                           "NULL' failed"));
  EXPECT_EQ(0u, ryx_sim_frame_takes(frame.get()));
}

}  // namespace

namespace {

using ryx_reader::GHashTablePtr;
using ryx_reader::GObjectPtr;

// The first frame of a stream also completes its caps.
class Caps : public ::testing::Test {
 protected:
  // Passes settings, info and caps together, which makes the function treat the frame as the first
  // of its stream.
  AVBufferRef *create(RyxFrame *frame, GError **error) {
    return util_ryx2av_create_buffer(nullptr, frame, settings_.get(), info_.get(), source_.gemla(),
                                     caps_.get(), error);
  }
  // The string belongs to the table and is gone once the entry is removed; null when the key is
  // absent.
  const char *caps(const char *key) {
    return static_cast<const char *>(g_hash_table_lookup(caps_.get(), key));
  }

  // First among the members and so destroyed last; buffers that are local to a test are released
  // before it.
  MemorySource source_{true};
  GObjectPtr<RyxMap> settings_{ryx_map_new()};
  GObjectPtr<RyxMap> info_{ryx_map_new()};
  // Keys and values are both freed with g_free, so whatever is put in the table must be allocated
  // with GLib, keys included.
  GHashTablePtr caps_{g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)};
};

TEST_F(Caps, FilledWithTheBufferAndKeptAfterALaterFailure) {
  FramePtr frame = jpeg();
  g_autoptr(GError) error = nullptr;
  AVBufferRefPtr buffer(create(frame.get(), &error));
  ASSERT_NE(nullptr, buffer);
  EXPECT_STREQ("mjpeg", caps("codec"));
  EXPECT_EQ(7, buffer->size);

  // Emptied so that the codec found below can only have been written by the second, failing call.
  g_hash_table_remove_all(caps_.get());
  FramePtr failing = jpeg();
  // The caps are made from the first chunk, so failing the second take lets them be written and
  // then fails the frame.
  ryx_sim_frame_fail_take(failing.get(), 1, RYX_ERROR_IO, "chunk lost", TRUE);
  // The same error variable can be used again because the successful call left it null, which the
  // function requires.
  EXPECT_EQ(nullptr, create(failing.get(), &error));
  EXPECT_STREQ("mjpeg", caps("codec")) << "caps written before the failure stay";
}

// The opposite order to the test above: these checks come before the caps are written, so the
// table has to stay empty.
TEST_F(Caps, UntouchedWhenTheFrameFailsBeforeThem) {
  struct {
    const char *name;
    FramePtr frame;
    int code;
    const char *message;
  } cases[] = {
      {"not an intra frame", make_frame(1, {kFrame264, {0x11}}, kHeader264),
       UTIL_RYX2AV_ERROR_NOT_I_FRAME, "first frame is not I-frame, (type: 1)"},
      {"header outside the first chunk", make_frame(5, {kFrame264}, 30), UTIL_RYX2AV_ERROR_FAILED,
       "header size 30 is larger than the first chunk (18 bytes)"},
      {"chunks beyond the frame size", jpeg(), UTIL_RYX2AV_ERROR_FAILED,
       "chunks add up to more than the frame size (2 bytes)"},
  };
  // Index 2 is the JPEG row, so this line depends on the order of the table. Its first chunk has 3
  // bytes, one more than the size set here.
  ryx_sim_frame_set_size(cases[2].frame.get(), 2);
  for (auto &c : cases) {
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(nullptr, create(c.frame.get(), &error)) << c.name;
    ASSERT_NE(nullptr, error) << c.name;
    EXPECT_EQ(c.code, error->code) << c.name;
    EXPECT_STREQ(c.message, error->message) << c.name;
    EXPECT_EQ(1u, ryx_sim_frame_takes(c.frame.get())) << c.name;
    EXPECT_EQ(0u, g_hash_table_size(caps_.get())) << c.name;
  }
  // Counts over all three rows, so it also shows that the frame is checked before the memory
  // source is asked for a block.
  EXPECT_EQ(0u, source_.allocations()) << "no block taken for a frame that fails early";
}

// A first chunk of no bytes: the AV1 parser finds no sequence header in it and says so;
// the H.264 and H.265 path fails on the missing start code before any caps are made.
TEST_F(Caps, EmptyFirstChunk) {
  // A real address with size 0. An empty vector may give a null pointer, so the chunk is added by
  // hand; the expected errors differ from the "missing chunks" of a frame that has none.
  static const guint8 kNoBytes[1] = {0};
  // Holds the sequence header that the caps need, but in the second chunk. The single take
  // expected below shows that it is not searched for there.
  const Bytes rest = {0x12, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00};
  const struct {
    int type;
    int code;
    const char *message;
  } cases[] = {
      {22, UTIL_RYX2AV_ERROR_FAILED, "Could not get codec data from AV1 frame"},
      {5, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK,
       "missing separator sequence in first block"},
      {13, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK,
       "missing separator sequence in first block"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    FramePtr frame(ryx_sim_frame_new(static_cast<RyxFrameType>(c.type)));
    ryx_sim_frame_add_chunk(frame.get(), kNoBytes, 0);
    ryx_sim_frame_add_chunk(frame.get(), rest.data(), rest.size());
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(nullptr, create(frame.get(), &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(UTIL_RYX2AV_ERROR, error->domain);
    EXPECT_EQ(c.code, error->code);
    EXPECT_STREQ(c.message, error->message);
    EXPECT_EQ(1u, ryx_sim_frame_takes(frame.get()));
    EXPECT_EQ(0u, g_hash_table_size(caps_.get()));
  }
  EXPECT_EQ(0u, source_.allocations());
}

}  // namespace

namespace {

using ryx_reader::GHashTablePtr;
using ryx_reader::GObjectPtr;

// A frame as chunks that can be cut differently and built again.
struct Chunked {
  // The number of the service's frame type, in the form that make_frame takes.
  int type = 0;
  uint32_t header_size = 0;
  std::vector<Bytes> chunks;
};

// The frame the service makes of one access unit, taken apart (the frame is used up).
Chunked service_chunks(AVCodecID codec, const Bytes &unit) {
  g_autoptr(GError) error = nullptr;
  FramePtr frame(ryx_sim_frame_new_from_access_unit(
      static_cast<RyxFormat>(ryx_reader::codecs::codec_of_id(codec)->format), unit.data(),
      unit.size(), 0, &error));
  Chunked out;
  if (frame == nullptr) {
    ADD_FAILURE() << error->message;
    return out;
  }
  out.type = ryx_frame_get_frame_type(frame.get());
  out.header_size = ryx_frame_get_header_size(frame.get());
  // A chunk of size 0 marks the end. The bytes are copied out because they are cut and used for
  // more than one frame.
  for (RyxChunk chunk = ryx_frame_take_chunk(frame.get(), nullptr); chunk.size > 0;
       chunk = ryx_frame_take_chunk(frame.get(), nullptr)) {
    out.chunks.emplace_back(chunk.data, chunk.data + chunk.size);
  }
  return out;
}

// The same frame with its first chunk cut where the header region ends, so that the first
// coded unit's start code opens the second chunk. false when there is no header to cut at.
bool split_at_header(Chunked *frame) {
  // A header that already fills the first chunk counts as nothing to cut, since the second piece
  // would be empty.
  if (frame->header_size == 0 || frame->chunks.empty() ||
      frame->header_size >= frame->chunks[0].size()) {
    return false;
  }
  Bytes &first = frame->chunks[0];
  // The tail is copied before the chunk is shortened, and the insertion comes last because it may
  // move the vector's elements and leave the reference dangling. An 18-byte chunk with a 9-byte
  // header becomes 9 and 9 bytes; header_size and the total stay the same.
  Bytes coded(first.begin() + frame->header_size, first.end());
  first.resize(frame->header_size);
  frame->chunks.insert(frame->chunks.begin() + 1, std::move(coded));
  return true;
}

// The payload, and the caps' record when caps are given.
Bytes payload_of(const Chunked &chunked, const MemorySource &source, GHashTable *caps) {
  FramePtr frame = make_frame(chunked.type, chunked.chunks, chunked.header_size);
  GObjectPtr<RyxMap> settings(ryx_map_new());
  GObjectPtr<RyxMap> info(ryx_map_new());
  g_autoptr(GError) error = nullptr;
  AVBufferRefPtr buffer(util_ryx2av_create_buffer(nullptr, frame.get(), settings.get(), info.get(),
                                                  source.gemla(), caps, &error));
  if (buffer == nullptr) {
    ADD_FAILURE() << (error ? error->message : "no buffer and no error");
    return {};
  }
  return Bytes(buffer->data, buffer->data + buffer->size);
}

// The record is raw bytes that may contain zeros, so its length comes from a second entry, kept as
// decimal text. Empty when either entry is missing.
Bytes record_of(GHashTable *caps) {
  auto *record = static_cast<const guint8 *>(g_hash_table_lookup(caps, "extradata"));
  auto *size = static_cast<const gchar *>(g_hash_table_lookup(caps, "extradatasize"));
  if (record == nullptr || size == nullptr) {
    return {};
  }
  return Bytes(record, record + g_ascii_strtoull(size, nullptr, 10));
}

// A real stream: a file of the bitstreams folder, or a few frames from an encoder, whose
// headers carry a user-data SEI unit that the payload keeps in front.
struct SplitCase {
  std::string name;
  AVCodecID codec;
  std::string path;     // or empty with an encoder
  const char *encoder;  // libx264, libx265
};

// Called while the tests are being registered, before any of them runs, so it only lists the
// streams; reading and encoding are left to the test.
std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> out;
  for (const auto &path : bitstream_files("h264", ryx_test::kH264Files)) {
    // For a path without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole
    // path is used as the name.
    out.push_back({path.substr(path.find_last_of('/') + 1), AV_CODEC_ID_H264, path, nullptr});
  }
  for (const auto &path : bitstream_files("h265", ryx_test::kH265Files)) {
    out.push_back({path.substr(path.find_last_of('/') + 1), AV_CODEC_ID_HEVC, path, nullptr});
  }
  out.push_back({"libx264", AV_CODEC_ID_H264, "", "libx264"});
  out.push_back({"libx265", AV_CODEC_ID_HEVC, "", "libx265"});
  return out;
}

class FirstChunkEndsAtTheHeader : public ::testing::TestWithParam<std::tuple<SplitCase, bool>> {};

// Every frame with a header region, its first chunk cut where the region ends: the payload
// is byte for byte that of the frame in one piece, and the stream decodes to the pictures
// of the original. The caps come from the uncut first frame, whose parameter sets are
// parsed up to the first coded unit in the first chunk.
TEST_P(FirstChunkEndsAtTheHeader, GivesThePayloadOfTheUncutFrame) {
  const auto &[c, pooled] = GetParam();
  Bytes stream;
  if (c.encoder != nullptr) {
    std::string error;
    stream = encode_annexb(c.encoder, AV_PIX_FMT_YUV420P, 8, &error);
    // An encoder that gives no stream skips the case with its reason instead of failing it.
    if (stream.empty()) {
      GTEST_SKIP() << error;
    }
  } else {
    stream = read_file(c.path);
  }
  const std::vector<Bytes> units = split_access_units(c.codec, stream);
  ASSERT_FALSE(units.empty());
  // Decoded without a record, as the original access units still carry their parameter sets.
  const Decoded reference = decode(c.codec, nullptr, {}, units);
  ASSERT_EQ("", reference.error);

  MemorySource source(pooled);
  GHashTablePtr caps(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  std::vector<Bytes> payloads;
  size_t cut = 0;
  for (size_t i = 0; i < units.size(); i++) {
    SCOPED_TRACE("access unit " + std::to_string(i));
    Chunked frame = service_chunks(c.codec, units[i]);
    ASSERT_FALSE(frame.chunks.empty());
    // Has to be made before the cut below changes the frame. Only the first unit gets the caps
    // table, as in a real stream.
    const Bytes whole = payload_of(frame, source, i == 0 ? caps.get() : nullptr);
    // A unit without a header to cut at still adds its payload, since the decoder needs the
    // complete sequence of frames.
    if (!split_at_header(&frame)) {
      payloads.push_back(whole);
      continue;
    }
    cut++;
    ASSERT_EQ(frame.header_size, frame.chunks[0].size());
    // Checks the header size itself: it must end right before the coded unit's start code, or the
    // comparison would be made on a different kind of cut.
    ASSERT_EQ(Bytes({0, 0, 0, 1}), Bytes(frame.chunks[1].begin(), frame.chunks[1].begin() + 4));
    payloads.push_back(payload_of(frame, source, nullptr));
    ASSERT_EQ(whole, payloads.back());
  }
  // Without this, a stream in which nothing was ever cut would pass.
  EXPECT_GT(cut, 0u) << "at least the first frame has a header region";
  EXPECT_EQ(0u, source.blocks_in_use());

  // The payloads no longer contain the parameter sets of the header region, so the decoder has to
  // get them from this record.
  const Bytes record = record_of(caps.get());
  ASSERT_FALSE(record.empty());
  const Decoded ours = decode(c.codec, nullptr, record, payloads);
  EXPECT_EQ("", ours.error);
  // Equal pictures show that the lengths, the kept units and the record fit together, which
  // comparing two payloads with each other cannot show.
  EXPECT_EQ(reference.pictures, ours.pictures);
}

INSTANTIATE_TEST_SUITE_P(RealStreams, FirstChunkEndsAtTheHeader,
                         ::testing::Combine(::testing::ValuesIn(split_cases()), ::testing::Bool()),
                         [](const auto &info) {
                           std::string name = std::get<0>(info.param).name + "_" +
                                              source_name(std::get<1>(info.param));
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, while file names also hold dots or dashes: "a-b.264" would
                           // become "a_b_264". Two files that differ only in such characters would
                           // end up with the same name.
                           for (char &ch : name) {
                             if (!g_ascii_isalnum(ch)) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

}  // namespace
