// Bit fields and Exp-Golomb codes, with and without emulation prevention.
#include <gtest/gtest.h>

#include <vector>

#include "bitstream/bit_reader.h"

using bitstream::BitReader;
using Bytes = std::vector<uint8_t>;

TEST(BitReader, ExpGolombCodes) {
  // 1 | 010 | 011 | 00100 | 00111 | 0001000 -> ue 0 1 2 3 6 7; as se: 0 1 -1 2 -3 4
  const Bytes data = {0b10100110, 0b01000011, 0b10001000};
  {
    BitReader r(data);
    for (uint32_t want : {0u, 1u, 2u, 3u, 6u, 7u}) {
      EXPECT_EQ(r.ue(), want);
    }
    // The codes take 1 + 3 + 3 + 5 + 5 + 7 = 24 bits, so reading up to the very last bit is no
    // error.
    EXPECT_TRUE(r.ok());
  }
  BitReader r(data);
  for (int32_t want : {0, 1, -1, 2, -3, 4}) {
    EXPECT_EQ(r.se(), want);
  }
  // The largest code that fits 32 bits (31 leading zeros), and one with 32, which is
  // malformed.
  const Bytes max = {0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
  // With 31 zeros and a suffix of 31 ones the value is 2^31 - 1 + 2^31 - 1 = 0xFFFFFFFE.
  EXPECT_EQ(BitReader(max).ue(), 0xFFFFFFFEu);
  // Enough bits follow the 32 zeros for a whole suffix, so it is the length of the code that
  // fails, not the end of the data.
  const Bytes too_long = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  BitReader bad(too_long);
  EXPECT_EQ(bad.ue(), std::nullopt);
  EXPECT_FALSE(bad.ok());
}

// Eight leading zeros call for eight suffix bits, but after the one bit of 0x80 or 0xFF only seven
// are left.
TEST(BitReader, ExpGolombCodesCutByTheEnd) {
  const struct {
    const char *name;
    Bytes data;
  } cases[] = {
      {"among the leading zeros", {0x00}},
      {"in the suffix", {0x00, 0x80}},
      {"one bit short of the suffix", {0x00, 0xFF}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BitReader r(c.data);
    EXPECT_EQ(r.ue(), std::nullopt);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.ue(), std::nullopt);
  }
}

TEST(BitReader, FieldsAcrossByteBoundaries) {
  const Bytes data = {0xA5, 0x0F, 0xF0, 0x12, 0x34};
  BitReader r(data);
  EXPECT_EQ(r.bits(3), 0x5u);
  // Five bits of 0xA5, all of 0x0F and the top bit of 0xF0. With the 3 before and the 7 skipped
  // after, the reader stands at bit 24, the start of 0x12.
  EXPECT_EQ(r.bits(14), 0xA1Fu);
  EXPECT_EQ(r.bits(0), 0u);
  EXPECT_TRUE(r.skip(7));
  EXPECT_EQ(r.bits(16), 0x1234u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bits(1), std::nullopt);
  BitReader whole(data);
  EXPECT_EQ(whole.bits(32), 0xA50FF012u);
  EXPECT_FALSE(whole.skip(9)) << "8 bits left";
  EXPECT_FALSE(whole.ok());
}

TEST(BitReader, EmulationPreventionBytesAreSkippedOnlyWhenAsked) {
  const Bytes data = {0x00, 0x00, 0x03, 0x01, 0xFF};
  BitReader rbsp(data, BitReader::Escaping::kEmulationPrevention);
  // The 03 after two zeros is dropped, so the 24 bits span four bytes of input.
  EXPECT_EQ(rbsp.bits(24), 0x000001u);
  EXPECT_EQ(rbsp.bits(8), 0xFFu);
  EXPECT_EQ(rbsp.bits(1), std::nullopt);
  BitReader raw(data);
  EXPECT_EQ(raw.bits(32), 0x00000301u);
  // 00 00 03 at the end has nothing behind it.
  const Bytes cut = {0x00, 0x00, 0x03};
  BitReader ends(cut, BitReader::Escaping::kEmulationPrevention);
  EXPECT_EQ(ends.bits(16), 0u);
  EXPECT_EQ(ends.bits(1), std::nullopt);
}

TEST(BitReader, AReadPastTheEndFailsEveryReadAfterIt) {
  const Bytes data = {0xA5};
  BitReader r(data);
  EXPECT_EQ(r.bits(4), 0xAu);
  EXPECT_EQ(r.bits(5), std::nullopt);
  EXPECT_FALSE(r.ok());
  // Four bits are still unread, yet the earlier failure holds.
  EXPECT_EQ(r.bits(1), std::nullopt);
  EXPECT_FALSE(BitReader({}).skip(1));
  EXPECT_TRUE(BitReader(data).skip(8));
  EXPECT_EQ(BitReader(data).flag(), true);
}
