// The access-unit helper on real streams: the chunks join back into the unit with 4-byte
// start codes and decode to the same pictures, the header region ends at the first coded
// unit, and the frame type follows the units.
#include <gtest/gtest.h>

#include <memory>

#include "common/deleters.h"
#include "ryx-sim.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace {

using ryx_test::Bytes;
using ryx_test::parse_access_units;
using ryx_test::ParsedUnit;

// Passed as the limit for the H.264 and H.265 streams. A continuation chunk may hold at most 700
// bytes, a chunk that opens with a start code 704.
constexpr gsize kMaxChunk = 700;  // small, so that real slices need continuation chunks

// Holds copies of the bytes, so the result stays usable after the frame it was taken from is
// released, which the tests below rely on.
struct Chunks {
  std::vector<Bytes> chunks;
  Bytes joined;
};

// Takes every chunk of the frame, as the client does, up to the end chunk.
Chunks take_all(RyxFrame *frame) {
  Chunks out;
  for (;;) {
    RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
    EXPECT_EQ(0, chunk.status);
    // Null data ends the loop, whatever the size says. The size is checked as well, because a
    // chunk with a size but no data is not a proper end chunk and must not pass for one here.
    if (!chunk.data) {
      EXPECT_EQ(0u, chunk.size);
      break;
    }
    out.chunks.emplace_back(chunk.data, chunk.data + chunk.size);
    out.joined.insert(out.joined.end(), chunk.data, chunk.data + chunk.size);
  }
  return out;
}

AVPictureType picture_type_of(RyxFrameType type) {
  switch (type) {
    case RYX_FRAME_TYPE_H264_P:
    case RYX_FRAME_TYPE_H265_P:
    case RYX_FRAME_TYPE_H265_P_NONREF:
      return AV_PICTURE_TYPE_P;
    case RYX_FRAME_TYPE_H264_B:
    case RYX_FRAME_TYPE_H265_B:
    case RYX_FRAME_TYPE_H265_B_NONREF:
      return AV_PICTURE_TYPE_B;
    case RYX_FRAME_TYPE_H264_SP:
      return AV_PICTURE_TYPE_SP;
    case RYX_FRAME_TYPE_H264_SI:
      return AV_PICTURE_TYPE_SI;
    case RYX_FRAME_TYPE_H264_I:
    case RYX_FRAME_TYPE_H264_IDR:
    case RYX_FRAME_TYPE_H265_I:
    case RYX_FRAME_TYPE_H265_IDR:
    case RYX_FRAME_TYPE_H265_I_NONIRAP:
      return AV_PICTURE_TYPE_I;
    default:
      return AV_PICTURE_TYPE_NONE;
  }
}

// Accepts the 4-byte form only: 0 0 0 1 0x65 passes, 0 0 1 0x65 does not. The size check comes
// first so that a chunk of fewer than four bytes is not indexed past its end.
bool starts_with_start_code(const Bytes &b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

// Tells slice data from parameter sets, SEI and the like by NAL unit type. H.264 slices and slice
// partitions are 1 to 5, so 7 (SPS) is not coded; in H.265 the types below 32 are coded, so 0 and
// 19 are, while 33 (SPS) is not.
bool is_coded(int type, bool h264) {
  return h264 ? type >= 1 && type <= 5 : type < 32;
}

// The file name is a borrowed pointer into the static list in nal_cases(), relative to the
// bitstreams folder.
struct NalCase {
  const char *file;
  AVCodecID codec;
};

class NalAccessUnit : public testing::TestWithParam<NalCase> {};

// Builds the expected bytes of each access unit with the test's own NAL splitter, compares them
// with what the frame hands out, and collects the frame's bytes. At the end both versions of the
// whole stream are decoded, since single units depend on the pictures before them.
TEST_P(NalAccessUnit, ChunksRebuildTheUnitAndDecodeToTheSamePictures) {
  const NalCase &c = GetParam();
  const bool h264 = c.codec == AV_CODEC_ID_H264;
  const Bytes stream = ryx_test::read_file(ryx_test::bitstreams_dir() + "/" + c.file);
  const std::vector<ParsedUnit> parsed = parse_access_units(c.codec, stream);
  ASSERT_FALSE(parsed.empty());
  std::vector<Bytes> units;
  for (const ParsedUnit &p : parsed) {
    units.push_back(p.bytes);
  }

  std::vector<Bytes> rebuilt;
  for (size_t i = 0; i < units.size(); i++) {
    SCOPED_TRACE(testing::Message() << "access unit " << i);
    GError *error = nullptr;
    RyxFrame *frame =
        ryx_sim_frame_new_from_access_unit(h264 ? RYX_FORMAT_H264 : RYX_FORMAT_H265,
                                           units[i].data(), units[i].size(), kMaxChunk, &error);
    // The streamed message is evaluated only when the assertion fails, so error is not
    // dereferenced while it is still null.
    ASSERT_NE(nullptr, frame) << error->message;
    const guint32 header = ryx_frame_get_header_size(frame);
    const RyxFrameType type = ryx_frame_get_frame_type(frame);
    const guint64 size = ryx_frame_get_size(frame);
    Chunks got = take_all(frame);
    // The frame can go now: its properties have been read and take_all() copied the chunks.
    g_object_unref(frame);
    ASSERT_FALSE(got.chunks.empty());
    EXPECT_EQ(size, got.joined.size());

    // The unit again, every NAL unit behind a 4-byte start code.
    const std::vector<ryx_test::NalUnit> nals = ryx_test::split_nal_units(units[i], h264);
    Bytes expected;
    size_t expected_header = 0;
    bool in_header = true;
    bool idr = false, irap = false;
    size_t coded_part_units = 0;
    for (const ryx_test::NalUnit &nal : nals) {
      // Types 9 and 35 are the delimiters. Skipping them before the lines below keeps them out of
      // the expected bytes, the header size and the unit count.
      if (nal.type == (h264 ? 9 : 35)) {
        continue;  // access unit delimiters are left out
      }
      // Once a coded unit has been seen this stays false, so an SEI that follows a slice counts as
      // part of the coded region and not of the header.
      in_header = in_header && !is_coded(nal.type, h264);
      expected.insert(expected.end(), {0, 0, 0, 1});
      expected.insert(expected.end(), nal.bytes.begin(), nal.bytes.end());
      // The header ends after the last unit before the first slice, and that slice's start code is
      // not included. Without such units the expected size stays 0.
      if (in_header) {
        expected_header = expected.size();
      } else {
        coded_part_units++;
      }
      // Type 5 is the H.264 IDR slice; 19 and 20 are the two H.265 IDR types. IRAP covers 16 to
      // 23, so it includes IDR as well as BLA and CRA pictures.
      idr |= h264 ? nal.type == 5 : (nal.type == 19 || nal.type == 20);
      irap |= !h264 && nal.type >= 16 && nal.type <= 23;
    }
    EXPECT_EQ(expected, got.joined);
    EXPECT_EQ(expected_header, header);

    // The header region lies in the first chunk, followed by the first coded unit.
    const Bytes &first = got.chunks[0];
    // Needed before the memcmp below, which reads four bytes after the header. The comparison is
    // strict because at least one byte of the coded unit must follow its start code.
    ASSERT_GT(first.size(), header + 4u);
    EXPECT_EQ(0, memcmp(first.data() + header, "\0\0\0\1", 4));
    // Each coded-part unit opens exactly one chunk; all others are continuations within
    // the limit.
    size_t openers = 1;
    // Chunk 0 is counted by the initial value, as it may begin with header units. Its length is
    // not held to the limit here. Counting start codes is reliable because emulation prevention
    // keeps 0 0 0 1 from occurring inside a NAL unit, so a continuation cannot look like an
    // opener.
    for (size_t k = 1; k < got.chunks.size(); k++) {
      openers += starts_with_start_code(got.chunks[k]);
      EXPECT_LE(got.chunks[k].size(), kMaxChunk + (starts_with_start_code(got.chunks[k]) ? 4 : 0));
    }
    EXPECT_EQ(coded_part_units, openers);

    EXPECT_EQ(parsed[i].pict_type, picture_type_of(type)) << "frame type " << type;
    if (h264) {
      // Comparing two booleans checks both directions: an IDR unit must have the IDR type, and no
      // other unit may have it.
      EXPECT_EQ(idr, type == RYX_FRAME_TYPE_H264_IDR);
      EXPECT_TRUE(RYX_FRAME_TYPE_IS_H264(type));
    } else {
      EXPECT_EQ(idr, type == RYX_FRAME_TYPE_H265_IDR);
      // RYX_FRAME_TYPE_H265_I is expected just for random access pictures that are not IDR, such
      // as CRA. An intra picture outside that range must get another type, which the picture type
      // check above still requires to map to I.
      EXPECT_EQ(irap && !idr, type == RYX_FRAME_TYPE_H265_I);
      EXPECT_TRUE(RYX_FRAME_TYPE_IS_H265(type));
    }
    rebuilt.push_back(std::move(got.joined));
  }

  const ryx_test::Decoded original = ryx_test::decode(c.codec, nullptr, {}, units);
  const ryx_test::Decoded from_frames = ryx_test::decode(c.codec, nullptr, {}, rebuilt);
  // If the source stream itself does not decode cleanly, the comparison says nothing, so the test
  // stops here.
  ASSERT_EQ("", original.error);
  EXPECT_EQ("", from_frames.error);
  // Two empty picture lists would compare equal, so this keeps the last check from passing without
  // any decoded picture.
  EXPECT_FALSE(original.pictures.empty());
  EXPECT_EQ(original.pictures, from_frames.pictures);
}

// Lists the H.264 files first and the H.265 files after them. The names are static because each
// case keeps a bare pointer to its text, which must outlive this call and the tests that use it.
std::vector<NalCase> nal_cases() {
  std::vector<NalCase> cases;
  static std::vector<std::string> names;
  for (const char *ext : {".264", ".h264", ".jsv"}) {
    for (const std::string &f : ryx_test::bitstream_files("h264", {ext})) {
      names.push_back(f);
    }
  }
  // Marks the boundary in the shared list: indexes below it are H.264 and the rest HEVC. Nothing
  // but H.264 names may be added before this line.
  size_t n264 = names.size();
  for (const std::string &f : ryx_test::bitstream_files("h265", ryx_test::kH265Files)) {
    names.push_back(f);
  }
  for (size_t i = 0; i < names.size(); i++) {
    // Paths relative to the bitstreams folder.
    const std::string &dir = ryx_test::bitstreams_dir();
    // rfind with position 0 tests for a prefix. The extra 1 below drops the slash, so with the
    // folder "/data" the name "/data/h264/a.264" becomes "h264/a.264".
    if (names[i].rfind(dir, 0) == 0) {
      names[i] = names[i].substr(dir.size() + 1);
    }
    // The pointer is taken only after the list is complete and this name is shortened, as growing
    // the vector or assigning to the string could invalidate it.
    cases.push_back({names[i].c_str(), i < n264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RealStreams, NalAccessUnit, testing::ValuesIn(nal_cases()),
                         [](const testing::TestParamInfo<NalCase> &info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "h264/a.264" becomes "h264_a_264". The names must also be
                           // unique, so two files must not differ in punctuation alone.
                           std::string name;
                           for (const char *p = info.param.file; *p; p++) {
                             name += g_ascii_isalnum(*p) ? *p : '_';
                           }
                           return name;
                         });

TEST(AccessUnit, ThreeByteStartCodesComeOutAsFourByteOnes) {
  // SPS-like unit, then an IDR slice, with 3-byte start codes and trailing zero padding.
  const guint8 unit[] = {0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0};
  GError *error = nullptr;
  RyxFrame *frame =
      ryx_sim_frame_new_from_access_unit(RYX_FORMAT_H264, unit, sizeof unit, 0, &error);
  ASSERT_NE(nullptr, frame);
  // Four bytes of start code plus the four bytes of the SPS-like unit. The input used a 3-byte
  // code, so the size refers to the output, not to the input.
  EXPECT_EQ(8u, ryx_frame_get_header_size(frame));
  EXPECT_EQ(RYX_FRAME_TYPE_H264_IDR, ryx_frame_get_frame_type(frame));
  Chunks got = take_all(frame);
  // The two zero bytes at the end of the input are missing here, because they are padding and not
  // part of the slice.
  const Bytes expected = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(expected, got.joined);
  EXPECT_EQ(1u, got.chunks.size());
  g_object_unref(frame);
}

// The header region holds parameter sets and SEI only: an access unit delimiter, which
// marks where a unit begins in a byte stream, is left out of the frame, wherever it is.
TEST(AccessUnit, AccessUnitDelimitersAreLeftOut) {
  struct Case {
    const char *name;
    RyxFormat format;
    Bytes unit;
    Bytes frame;
    // Counted in the frame's bytes, after delimiters are gone. In the first case it is 8 for the
    // SPS plus 6 for the PPS, 14 in all. In the last case the SEI comes after the slice, so the
    // header is empty.
    guint32 header_size;
  } cases[] = {
      {"H.264 IDR",
       RYX_FORMAT_H264,
       {0,    0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1,    0x67, 0x42, 0,
        0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84},
       14},
      {"H.264 P picture",
       RYX_FORMAT_H264,
       {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A, 0x02},
       {0, 0, 0, 1, 0x41, 0x9A, 0x02},
       0},
      {"H.265 TRAIL_R with a suffix SEI",
       RYX_FORMAT_H265,
       {0,    0,    0,    1, 0x46, 0x01, 0x50, 0,    0,    0,    1,    0x02,
        0x01, 0xD0, 0x11, 0, 0,    0,    1,    0x50, 0x01, 0x84, 0x01, 0x80},
       {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x11, 0, 0, 0, 1, 0x50, 0x01, 0x84, 0x01, 0x80},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GError *error = nullptr;
    RyxFrame *frame =
        ryx_sim_frame_new_from_access_unit(c.format, c.unit.data(), c.unit.size(), 0, &error);
    ASSERT_NE(nullptr, frame) << error->message;
    EXPECT_EQ(c.header_size, ryx_frame_get_header_size(frame));
    EXPECT_EQ(c.frame, take_all(frame).joined);
    g_object_unref(frame);
  }
}

struct ShortUnitCase {
  const char *name;
  RyxFormat format;
  Bytes bytes;
  RyxFrameType type;
  guint32 header_size;
};

// Units too short for what their header announces are carried through, never read past:
// each unit is copied into a block of exactly its size.
TEST(AccessUnit, UnitsShorterThanTheirHeaderAreCarriedNotRead) {
  // An H.265 NAL header takes two bytes and its type is the first byte shifted right by one: 0x44
  // gives 34, a PPS, with its second header byte absent. In the first case 0x26 gives 19, an IDR
  // slice, and comes first, so there is no header. In the second the truncated PPS precedes the
  // slice and fills a header of 4 + 1 bytes.
  const ShortUnitCase cases[] = {
      {"H.265 PPS of one byte last",
       RYX_FORMAT_H265,
       {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0, 0, 1, 0x44},
       RYX_FRAME_TYPE_H265_IDR,
       0},
      {"H.265 PPS of one byte in the header",
       RYX_FORMAT_H265,
       {0, 0, 0, 1, 0x44, 0, 0, 1, 0x02, 0x01, 0xD0},
       RYX_FRAME_TYPE_H265_P,
       5},
  };
  for (const ShortUnitCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Only the unit's own bytes, so that a read past them is an AddressSanitizer report.
    std::unique_ptr<guint8[]> exact(new guint8[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    GError *error = nullptr;
    RyxFrame *frame =
        ryx_sim_frame_new_from_access_unit(c.format, exact.get(), c.bytes.size(), 0, &error);
    ASSERT_NE(nullptr, frame) << error->message;
    EXPECT_EQ(c.type, ryx_frame_get_frame_type(frame));
    EXPECT_EQ(c.header_size, ryx_frame_get_header_size(frame));
    g_object_unref(frame);
  }
}

struct AuErrorCase {
  const char *name;
  RyxFormat format;
  Bytes bytes;
  gint code;
};

TEST(AccessUnit, UnusableUnitsFailWithAnError) {
  // Some inputs fail for a subtle reason. The second case does contain a start code, but not at
  // the beginning. The JPEG has its end marker before its start marker. In 0x92 the top bit is
  // set. The OBU 0x32 announces 5 bytes and 1 follows. The last case has valid JPEG markers, so
  // only the format can be at fault, and it gets its own error code.
  const AuErrorCase cases[] = {
      {"empty", RYX_FORMAT_H264, {}, RYX_ERROR_INVALID_ARGUMENT},
      {"no start code",
       RYX_FORMAT_H264,
       {0x67, 0x42, 0, 0, 1, 0x65, 0x88},
       RYX_ERROR_INVALID_ARGUMENT},
      {"H.264 parameter sets only",
       RYX_FORMAT_H264,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
       RYX_ERROR_INVALID_ARGUMENT},
      {"H.265 VPS only",
       RYX_FORMAT_H265,
       {0, 0, 0, 1, 0x40, 0x01, 0x0C},
       RYX_ERROR_INVALID_ARGUMENT},
      {"JPEG without SOI", RYX_FORMAT_JPEG, {0xFF, 0xD9, 0xFF, 0xD8}, RYX_ERROR_INVALID_ARGUMENT},
      {"AV1 forbidden bit", RYX_FORMAT_AV1, {0x92, 0x00}, RYX_ERROR_INVALID_ARGUMENT},
      {"AV1 OBU past the end",
       RYX_FORMAT_AV1,
       {0x12, 0x00, 0x32, 0x05, 0x10},
       RYX_ERROR_INVALID_ARGUMENT},
      {"AV1 without a frame", RYX_FORMAT_AV1, {0x12, 0x00}, RYX_ERROR_INVALID_ARGUMENT},
      {"unknown format",
       static_cast<RyxFormat>(7),
       {0xFF, 0xD8, 0xFF, 0xD9},
       RYX_ERROR_NOT_SUPPORTED},
  };
  for (const AuErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    GError *error = nullptr;
    RyxFrame *frame =
        ryx_sim_frame_new_from_access_unit(c.format, c.bytes.data(), c.bytes.size(), 0, &error);
    EXPECT_EQ(nullptr, frame);
    // Must hold before the next check, which hands the error on and reads its message on failure.
    ASSERT_NE(nullptr, error);
    EXPECT_TRUE(g_error_matches(error, RYX_ERROR, c.code)) << error->message;
    g_clear_error(&error);
  }
}

// AV1 units have no start codes to rewrite, so the joined chunks must equal the input byte for
// byte, temporal delimiters included, and the header size is 0.
TEST(AccessUnit, Av1TemporalUnitsAreWholeAndTypedByTheirFrames) {
  for (const std::string &path : ryx_test::bitstream_files("av1", ryx_test::kAv1Files)) {
    SCOPED_TRACE(path);
    const ryx_test::Av1Stream stream = ryx_test::read_av1_stream(path);
    ASSERT_EQ("", stream.error);
    ASSERT_FALSE(stream.units.empty());
    for (size_t i = 0; i < stream.units.size(); i++) {
      SCOPED_TRACE(i);
      const Bytes &tu = stream.units[i].bytes;
      GError *error = nullptr;
      RyxFrame *frame =
          ryx_sim_frame_new_from_access_unit(RYX_FORMAT_AV1, tu.data(), tu.size(), 1000, &error);
      ASSERT_NE(nullptr, frame) << error->message;
      const RyxFrameType type = ryx_frame_get_frame_type(frame);
      EXPECT_EQ(0u, ryx_frame_get_header_size(frame));
      Chunks got = take_all(frame);
      g_object_unref(frame);
      EXPECT_EQ(tu, got.joined);
      for (size_t k = 1; k < got.chunks.size(); k++) {
        EXPECT_LE(got.chunks[k].size(), 1000u);
      }
      EXPECT_TRUE(RYX_FRAME_TYPE_IS_AV1(type));
      // The first unit must be a key frame whatever the container says. Later units are compared
      // with the container's own key flag.
      if (i == 0) {
        EXPECT_EQ(RYX_FRAME_TYPE_AV1_KEY, type);
      } else {
        EXPECT_EQ(stream.units[i].key, type == RYX_FRAME_TYPE_AV1_KEY);
      }
    }
  }
}

TEST(AccessUnit, JpegPictureIsHandedOutWhole) {
  const Bytes picture = ryx_test::read_file(ryx_test::bitstreams_dir() + "/jpeg/monkey12.jpg");
  GError *error = nullptr;
  RyxFrame *frame = ryx_sim_frame_new_from_access_unit(RYX_FORMAT_JPEG, picture.data(),
                                                       picture.size(), 4096, &error);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(RYX_FRAME_TYPE_JPEG, ryx_frame_get_frame_type(frame));
  EXPECT_EQ(picture.size(), ryx_frame_get_size(frame));
  Chunks got = take_all(frame);
  EXPECT_EQ(picture, got.joined);
  // Rounds up, so a remainder gets its own chunk: 10000 bytes would give (10000 + 4095) / 4096 =
  // 3. Unlike the slice streams, the first chunk is held to the limit too.
  EXPECT_EQ((picture.size() + 4095) / 4096, got.chunks.size());
  g_object_unref(frame);
}

}  // namespace
