// Telling a JPEG by its first bytes: every picture of the bitstreams folder, and the
// near misses of other streams and cut-off starts. Finding its frame header's coding past
// the segments in front of it, in memory and in a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "bitstream/jpeg.h"
#include "support/bitstreams.h"

using bitstream::jpeg::first_frame_header;
using bitstream::jpeg::is_jpeg;

namespace {

TEST(Jpeg, EveryRealPictureIsOne) {
  const auto files = ryx_test::bitstream_files("jpeg", {".jpg", ".mjpeg"});
  ASSERT_FALSE(files.empty());
  for (const auto &path : files) {
    EXPECT_TRUE(is_jpeg(ryx_test::read_file(path))) << path;
  }
}

TEST(Jpeg, OtherStartsAreNot) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"SOI alone", {0xFF, 0xD8}},
      {"SOI then a byte that is no marker", {0xFF, 0xD8, 0x00, 0xE0}},
      {"EOI first", {0xFF, 0xD9, 0xFF}},
      {"another marker first", {0xFF, 0xE0, 0xFF, 0xD8}},
      {"Annex-B start code", {0x00, 0x00, 0x00, 0x01, 0x67}},
      {"IVF signature", {'D', 'K', 'I', 'F'}},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(is_jpeg(c.bytes)) << c.name;
  }
  for (const auto &path : ryx_test::bitstream_files("h264", ryx_test::kH264Files)) {
    EXPECT_FALSE(is_jpeg(ryx_test::read_file(path))) << path;
  }
}

// Every real picture is coded with a process FFmpeg decodes, and the file reader finds
// the same frame header as the one in memory.
TEST(Jpeg, RealPicturesHaveADecodableFrameHeader) {
  for (const auto &path : ryx_test::bitstream_files("jpeg", {".jpg", ".mjpeg"})) {
    const auto *coding = first_frame_header(ryx_test::read_file(path));
    ASSERT_NE(coding, nullptr) << path;
    EXPECT_TRUE(coding->ffmpeg_decodes) << path << ": SOF" << coding->n();
    FILE *file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(first_frame_header(file), coding) << path;
    fclose(file);
  }
}

TEST(Jpeg, FrameHeaderAfterTheSegmentsInFrontOfIt) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int sof;  // -1: none found
  };
  const Case cases[] = {
      {"right after SOI", {0xFF, 0xD8, 0xFF, 0xC9, 0x00, 0x0B}, 9},
      // An APP0 segment whose payload holds a frame header's code is skipped whole.
      {"after APP0", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xFF, 0xC2, 0xFF, 0xC0, 0x00}, 0},
      {"after fill bytes", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC3, 0x00}, 3},
      {"after markers without a segment", {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xCF}, 15},
      // DHT, JPG and DAC sit among the SOFn codes but are tables: skipped by their lengths.
      {"after DHT and DAC",
       {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xCC, 0x00, 0x02, 0xFF, 0xC5},
       5},
      {"scan first", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xC0}, -1},
      {"EOI first", {0xFF, 0xD8, 0xFF, 0xD9}, -1},
      {"segment running past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x00, 0xFF, 0xC0}, -1},
      {"length below its own two bytes", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xC0}, -1},
      {"no marker after a segment", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x00, 0xC0}, -1},
      {"cut in the length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, -1},
      {"no JPEG", {0x00, 0x00, 0x00, 0x01, 0x67}, -1},
  };
  for (const Case &c : cases) {
    const auto *coding = first_frame_header(c.bytes);
    EXPECT_EQ(coding != nullptr ? coding->n() : -1, c.sof) << c.name;
  }
}

}  // namespace
