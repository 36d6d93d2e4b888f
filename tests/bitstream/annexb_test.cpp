// Start codes and NAL units: the memchr search must find exactly what a plain byte-by-byte
// scan finds, at every position a start code can take, and on real streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bitstream/annexb.h"
#include "support/bitstreams.h"

using bitstream::AnnexbUnits;
using bitstream::find_start_code;
using Bytes = std::vector<uint8_t>;

namespace {

size_t plain_find(const Bytes &data, size_t from) {
  for (size_t i = from; i + 2 < data.size(); i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i;
    }
  }
  return data.size();
}

// Every start code of the data, by each search.
std::vector<size_t> all_codes(const Bytes &data, bool plain) {
  std::vector<size_t> codes;
  for (size_t at = 0;; at += 3) {
    at = plain ? plain_find(data, at) : find_start_code(data, at);
    if (at == data.size()) {
      return codes;
    }
    codes.push_back(at);
  }
}

std::vector<Bytes> units_of(const Bytes &data) {
  std::vector<Bytes> units;
  AnnexbUnits it(data);
  std::span<const uint8_t> unit;
  while (it.next(&unit)) {
    units.emplace_back(unit.begin(), unit.end());
  }
  return units;
}

}  // namespace

TEST(AnnexB, FindsWhatAPlainScanFinds) {
  // Start codes at the edges, overlapping zero runs, 00 00 without 01, and 01 bytes that
  // are no start code.
  const std::vector<Bytes> cases = {
      {},
      {0, 0},
      {0, 0, 1},
      {1, 0, 0, 1},
      {0, 0, 0, 0, 0, 1, 0x65},
      {0x65, 0, 0, 2, 0, 1, 0, 0},
      {0, 1, 0, 0, 1, 1, 0, 0, 0, 1},
      {0, 0, 3, 0, 0, 1},
  };
  for (const Bytes &data : cases) {
    SCOPED_TRACE(::testing::PrintToString(data));
    EXPECT_EQ(all_codes(data, false), all_codes(data, true));
  }
  // Dense zeros and ones at every length and offset.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; round++) {
    Bytes data(random() % 64);
    for (uint8_t &b : data) {
      b = static_cast<uint8_t>(random() % 3 == 0 ? 1 : random() % 4 == 0 ? random() : 0);
    }
    ASSERT_EQ(all_codes(data, false), all_codes(data, true)) << ::testing::PrintToString(data);
  }
}

TEST(AnnexB, UnitsDropStartCodesAndTrailingZeros) {
  struct Case {
    const char *what;
    Bytes data;
    size_t leading;
    std::vector<Bytes> units;
  } cases[] = {
      {"3- and 4-byte codes",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
       0,
       {{0x67, 0x42}, {0x68, 0xCE}}},
      {"trailing_zero_8bits",
       {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 0, 0, 0, 1, 0x65},
       0,
       {{0x09, 0xF0}, {0x65}}},
      {"empty unit between codes", {0, 0, 1, 0, 0, 1, 0x06, 0x05}, 0, {{0x06, 0x05}}},
      {"bytes before the first code", {0xAA, 0xBB, 0, 0, 1, 0x41}, 2, {{0x41}}},
      {"a code at the very end", {0, 0, 1, 0x41, 0x9A, 0, 0, 1}, 0, {{0x41, 0x9A}}},
      {"no code", {0x41, 0x9A, 0, 0}, 2, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AnnexbUnits it(c.data);
    EXPECT_EQ(it.leading(), c.leading);
    EXPECT_EQ(units_of(c.data), c.units);
  }
}

// On real streams the units, written out again behind 4-byte codes, read back the same;
// and the search agrees with the plain scan over the whole file.
TEST(AnnexB, RealStreamsSplitIntoTheirUnits) {
  const auto files = ryx_test::bitstream_files("", {".264", ".h264", ".jsv", ".265", ".h265"});
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const Bytes data = ryx_test::read_file(path);
    EXPECT_EQ(all_codes(data, false), all_codes(data, true));
    const std::vector<Bytes> units = units_of(data);
    ASSERT_GT(units.size(), 1u);
    Bytes joined;
    for (const Bytes &unit : units) {
      joined.insert(joined.end(), bitstream::kStartCode, bitstream::kStartCode + 4);
      joined.insert(joined.end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(units_of(joined), units);
  }
}
