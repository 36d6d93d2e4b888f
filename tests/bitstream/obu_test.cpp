// OBUs and leb128: every temporal unit of the real AV1 streams reads as OBUs that tile it
// exactly, and malformed headers and sizes are told apart.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bitstream/obu.h"
#include "common/av_format_owners.h"
#include "common/deleters.h"
#include "support/bitstreams.h"

using namespace bitstream::av1;
using Bytes = std::vector<uint8_t>;

// A value is absent only when the data ends before a byte with a clear top bit. Eight bytes that
// all have it set still give a result, with terminated false and the ninth byte left unread.
TEST(Leb128, ReadsAsTheAv1SpecificationReadsIt) {
  struct Case {
    const char *what;
    Bytes data;
    std::optional<Leb128> want;
  } cases[] = {
      {"one byte", {0x05}, Leb128{5, 1, true}},
      {"two bytes, low group first", {0x80, 0x01}, Leb128{128, 2, true}},
      {"padded zero", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Leb128{0, 8, true}},
      {"no end in 8 bytes",
       {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       Leb128{1, 8, false}},
      {"cut", {0x80, 0x80}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_leb128(c.data, 0);
    // Both sides must agree on presence before want is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, c.want->value);
      EXPECT_EQ(got->length, c.want->length);
      EXPECT_EQ(got->terminated, c.want->terminated);
    }
  }
  // The values sit on both sides of the 7-bit group limits, up to the largest that 8 groups can
  // hold (56 bits).
  for (uint64_t value : {0ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 56) - 1}) {
    Bytes out;
    append_leb128(&out, value);
    const auto back = read_leb128(out, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, value);
    EXPECT_EQ(back->length, out.size());
    // The shortest form takes one byte per started group of 7 bits: 128 has 8 significant bits, so
    // (8 + 6) / 7 = 2. Zero is set apart because __builtin_clzll(0) is undefined.
    EXPECT_EQ(out.size(), value == 0 ? 1u : (64 - __builtin_clzll(value) + 6) / 7);
  }
}

TEST(Obu, MalformedOnesAreToldApart) {
  struct Case {
    const char *what;
    Bytes data;
    ObuError error;
  } cases[] = {
      {"forbidden bit", {0x92, 0x00}, ObuError::kForbiddenBit},
      {"cut in the size field", {0x12, 0x80}, ObuError::kSizeFieldCut},
      {"cut in the extension", {0x16}, ObuError::kSizeFieldCut},
      {"size without end",
       {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1},
       ObuError::kSizeUnbounded},
      {"payload past the end", {0x32, 0x05, 0x00}, ObuError::kPayloadCut},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // It starts without a value, so read_obu must set it on failure.
    ObuError error;
    EXPECT_FALSE(read_obu(c.data, 0, &error));
    EXPECT_EQ(error, c.error);
  }
  // Without a size field the OBU runs to the end; with the extension its header is 2 bytes.
  const Bytes last = {0x0C, 0x08, 0xAA, 0xBB};
  ObuError error;
  const auto obu = read_obu(last, 0, &error);
  ASSERT_TRUE(obu);
  // 0x0C holds type 1 with the extension flag set and the size flag clear, so 0x08 is the
  // extension byte and size covers header and payload: 2 + 2 = 4.
  EXPECT_EQ(obu->header.type, kSequenceHeader);
  EXPECT_TRUE(obu->header.extension);
  EXPECT_EQ(obu->size, 4u);
  EXPECT_EQ(obu->payload.size(), 2u);
}

TEST(Obu, RealTemporalUnitsTileExactly) {
  const auto files = ryx_test::bitstream_files("av1", {".ivf", ".obu", ".webm", ".mkv", ".mp4"});
  ASSERT_FALSE(files.empty());
  int checked = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    AVFormatContext *opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
      continue;  // Annex B files need a demuxer option; the low-overhead ones are enough
    }
    ryx_reader::AVFormatInputPtr context(opened);
    ryx_reader::AVPacketPtr packet(av_packet_alloc());
    int units = 0;
    while (av_read_frame(context.get(), packet.get()) >= 0 && units < 50) {
      const std::span<const uint8_t> tu(packet->data, size_t(packet->size));
      size_t pos = 0;
      bool first = true;
      while (pos < tu.size()) {
        ObuError error;
        const auto obu = read_obu(tu, pos, &error);
        // Stops here on failure, since the next offset comes from this OBU's size.
        ASSERT_TRUE(obu) << "unit " << units << " offset " << pos << " error " << int(error);
        // Other containers may leave temporal delimiters out, so only IVF is held to starting with
        // one.
        if (first && context->iformat->name == std::string("ivf")) {
          EXPECT_EQ(obu->header.type, kTemporalDelimiter);
        }
        first = false;
        pos += obu->size;
      }
      // The loop also ends if a size overshoots the unit; only equality proves an exact fit.
      EXPECT_EQ(pos, tu.size());
      units++;
      av_packet_unref(packet.get());
    }
    // Adds one per file that gave at least one unit, so a run in which every file was skipped
    // fails below.
    checked += units > 0;
  }
  EXPECT_GT(checked, 0);
}
