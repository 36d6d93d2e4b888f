// Telling a JPEG by its first bytes: every picture of the bitstreams folder, and the
// near misses of other streams and cut-off starts.
#include <gtest/gtest.h>

#include <vector>

#include "bitstream/jpeg.h"
#include "support/bitstreams.h"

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
  for (const auto &path : ryx_test::bitstream_files("h264", {".264", ".h264", ".jsv"})) {
    EXPECT_FALSE(is_jpeg(ryx_test::read_file(path))) << path;
  }
}

}  // namespace
