// The picture format of H.265 SPS units written field by field: every path through
// profile_tier_level, the longest fields, the values an hvcC record cannot hold, and cuts
// anywhere before the last field, read both escaped and unescaped.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitstream/annexb.h"
#include "bitstream/hevc_sps.h"
#include "bitstream/nal.h"
#include "common/av_format_owners.h"
#include "support/bitstreams.h"
#include "support/h265_sps.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using bitstream::BitReader;
using bitstream::h265::read_sps_format;
using bitstream::h265::read_sps_max_num_reorder_pics;
using bitstream::h265::SpsFormat;
using ryx_test::escape_rbsp;
using ryx_test::h265_sps_rbsp;
using ryx_test::H265SpsFields;
using ryx_test::kX265Sps;
using Bytes = std::vector<uint8_t>;

// No successful read can give these values: the cases below accept a chroma_format_idc of at most
// 3 and depths of at most 7. A 9 still in place therefore shows that the reader did not write the
// field.
constexpr SpsFormat kUntouchedFormat = {9, 9, 9};

// Turns a format into text such as "1/2/0", so that a failed comparison prints the three fields.
// An absent format becomes "none", the same word read_format returns for a refused read, so
// expected and actual results compare as plain strings.
std::string describe(const std::optional<SpsFormat> &format) {
  if (!format) {
    return "none";
  }
  return std::to_string(format->chroma_format_idc) + "/" +
         std::to_string(format->bit_depth_luma_minus8) + "/" +
         std::to_string(format->bit_depth_chroma_minus8);
}

// Runs the reader on one buffer and folds its two results, the return value and the filled struct,
// into one string. `escaped` must match how the bytes were made: with kEmulationPrevention, a 03
// after two zero bytes is dropped as an escape, while in a plain RBSP it is data.
std::string read_format(std::span<const uint8_t> bytes, bool escaped) {
  SpsFormat format = kUntouchedFormat;
  const bool read = read_sps_format(
      bytes, &format,
      escaped ? BitReader::Escaping::kEmulationPrevention : BitReader::Escaping::kNone);
  if (!read) {
    // A refused read must leave the caller's struct as it was. This is EXPECT rather than ASSERT
    // because gtest's fatal assertions return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_EQ(describe(kUntouchedFormat), describe(format)) << "written although unread";
    return "none";
  }
  return describe(format);
}

TEST(HevcSpsFormat, ReadThroughProfileTierLevel) {
  // ue(v) codes the value plus one: 0xFFFFFFFE + 1 is 0xFFFFFFFF, which has 32 significant bits
  // and so takes 31 leading zeros in front, 31 + 32 = 63 bits.
  constexpr uint32_t kLargest = 0xFFFFFFFEu;  // the longest Exp-Golomb code, 63 bits
  // A row names just the fields it changes; the first row shows that the defaults give 4:2:0 at 8
  // bits. Depths are stored minus 8, so luma = 2 means 10 bits.
  const struct {
    const char *name;
    H265SpsFields fields;
    std::optional<SpsFormat> format;  // none: the fields are not read
  } cases[] = {
      {"8-bit 4:2:0", {}, {{1, 0, 0}}},
      {"Main 10 4:2:2", {.chroma_format_idc = 2, .luma = 2, .chroma = 2}, {{2, 2, 2}}},
      {"4:4:4 at 12 bits, with separate_colour_plane_flag",
       {.chroma_format_idc = 3, .luma = 4, .chroma = 4},
       {{3, 4, 4}}},
      {"monochrome: the chroma depth is read all the same",
       {.chroma_format_idc = 0, .luma = 4, .chroma = 4},
       {{0, 4, 4}}},
      {"luma and chroma of different depths", {.luma = 2, .chroma = 0}, {{1, 2, 0}}},
      {"15 bits, the most the record holds", {.luma = 7, .chroma = 7}, {{1, 7, 7}}},
      {"conformance window",
       {.conformance_window = {0, 8, 0, 4}, .luma = 2, .chroma = 2},
       {{1, 2, 2}}},
      {"the longest sizes and offsets",
       {.width = kLargest,
        .height = kLargest,
        .conformance_window = {kLargest, 1, kLargest, 0},
        .luma = 1,
        .chroma = 1},
       {{1, 1, 1}}},
      {"sub-layers with levels only",
       {.max_sub_layers_minus1 = 2,
        .present = {{false, true}, {false, true}},
        .luma = 2,
        .chroma = 2},
       {{1, 2, 2}}},
      {"sub-layers with profiles, levels, both and neither",
       {.max_sub_layers_minus1 = 4,
        .present = {{true, false}, {false, true}, {true, true}, {false, false}},
        .chroma_format_idc = 2,
        .luma = 2,
        .chroma = 2},
       {{2, 2, 2}}},
      {"seven sub-layers, each with profile and level",
       {.max_sub_layers_minus1 = 6,
        .present =
            {{true, true}, {true, true}, {true, true}, {true, true}, {true, true}, {true, true}},
        .chroma_format_idc = 3,
        .luma = 4,
        .chroma = 4},
       {{3, 4, 4}}},
      {"a non-base layer's SPS in the base-layer form",
       {.nal_header = {0x42, 0x09}, .max_sub_layers_minus1 = 1, .luma = 2, .chroma = 2},
       {{1, 2, 2}}},
      {"the longest way to the fields, zeros escaped throughout, 300 zero bytes after",
       {.max_sub_layers_minus1 = 6,
        .present =
            {{true, true}, {true, true}, {true, true}, {true, true}, {true, true}, {true, true}},
        .fill = 0x00,
        .sps_id = 15,
        .chroma_format_idc = 3,
        .width = kLargest,
        .height = kLargest,
        .conformance_window = {kLargest, kLargest, kLargest, kLargest},
        .luma = 7,
        .chroma = 7,
        .zero_bytes_after = 300},
       {{3, 7, 7}}},
      {"eight sub-layers is no base-layer SPS", {.max_sub_layers_minus1 = 7}, std::nullopt},
      {"the multi-layer form of a non-base layer",
       {.nal_header = {0x42, 0x09}, .max_sub_layers_minus1 = 7},
       std::nullopt},
      {"sps_seq_parameter_set_id 16", {.sps_id = 16}, std::nullopt},
      {"chroma_format_idc 4", {.chroma_format_idc = 4}, std::nullopt},
      {"16-bit luma does not fit the record", {.luma = 8, .chroma = 0}, std::nullopt},
      {"16-bit chroma does not fit the record", {.luma = 0, .chroma = 8}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t end = 0;
    // `end` receives the position, in bits, just after bit_depth_chroma_minus8; the cuts below are
    // derived from it.
    const Bytes rbsp = h265_sps_rbsp(c.fields, &end);
    EXPECT_EQ(describe(c.format), read_format(rbsp, false));
    const Bytes escaped = escape_rbsp(rbsp);
    EXPECT_EQ(describe(c.format), read_format(escaped, true))
        << "escaped: " << ::testing::PrintToString(escaped);
    // A refused row reads as "none" at full length already, so cutting it could not tell a short
    // buffer from a refused value.
    if (!c.format) {
      continue;
    }
    // Cut anywhere before the end of bit_depth_chroma_minus8, the fields are not read.
    const size_t needed = (end + 7) / 8;
    // `needed` rounds the bit position up to whole bytes: an end at bit 81 gives (81 + 7) / 8 =
    // 11, so cuts of 0 to 10 bytes must fail, the last of them holding just 80 bits.
    for (size_t cut = 0; cut < needed; cut++) {
      ASSERT_EQ("none", read_format(std::span(rbsp).first(cut), false)) << "cut at " << cut;
    }
    // Exactly `needed` bytes must be enough, which makes the bound tight from both sides: the
    // reader may not ask for anything after the chroma depth.
    EXPECT_EQ(describe(c.format), read_format(std::span(rbsp).first(needed), false));
  }
  // As x265 writes it, escaped in its profile_tier_level.
  EXPECT_EQ("1/0/0", read_format(kX265Sps, true));
  EXPECT_EQ("none", read_format(std::span(kX265Sps).first(20), true));
}

// The reorder depth of every repository H.265 stream's first SPS is the one FFmpeg's
// decoder takes from it (has_b_frames, which stream info reports as video_delay).
TEST(HevcSpsReorderDepth, IsWhatFfmpegReads) {
  const std::vector<std::string> files = ryx_test::bitstream_files("h265", ryx_test::kH265Files);
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const Bytes stream = ryx_test::read_file(path);
    bitstream::AnnexbUnits units(stream);
    std::span<const uint8_t> unit;
    // The body is empty because the condition does the work, stopping at the first SPS or when the
    // units run out. The empty() test has to come first, since unit[0] on an empty span is
    // undefined.
    while (units.next(&unit) &&
           (unit.empty() || bitstream::h265::nal_type(unit[0]) != bitstream::h265::kSps)) {
    }
    ASSERT_FALSE(unit.empty()) << "no SPS";
    const std::optional<uint32_t> ours = read_sps_max_num_reorder_pics(unit);
    ASSERT_TRUE(ours.has_value());
    // Integer division rounds down, so a 42-byte SPS is cut to its first 10 bytes.
    EXPECT_EQ(read_sps_max_num_reorder_pics(unit.first(unit.size() / 4)), std::nullopt)
        << "a quarter of the SPS holds no reorder depth";

    // avformat_open_input fills in a raw pointer, so the owner can take it over only after the
    // call. A failed open frees the context itself, and the early return of the ASSERT leaks
    // nothing.
    AVFormatContext *opened = nullptr;
    ASSERT_EQ(avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0);
    ryx_reader::AVFormatInputPtr input(opened);
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    // video_delay is a signed int, hence the cast of our unsigned value. The ASSERT on has_value()
    // above is what allows the dereference.
    EXPECT_EQ(static_cast<int>(*ours), input->streams[0]->codecpar->video_delay);
  }
}

}  // namespace
