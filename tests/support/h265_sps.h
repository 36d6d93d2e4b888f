// h265_sps.h: H.265 sequence parameter sets written field by field, for the tests of
// what reads their picture format (the toolkit's reader, the hvcC record).
#ifndef RYX_TEST_H265_SPS_H
#define RYX_TEST_H265_SPS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ryx_test {

// An SPS's opening fields, the ones read for the record and those on the way to them.
struct H265SpsFields {
  std::vector<uint8_t> nal_header = {0x42, 0x01};
  uint32_t max_sub_layers_minus1 = 0;
  // sub_layer_profile_present_flag and sub_layer_level_present_flag of each sub-layer.
  std::vector<std::pair<bool, bool>> present = {};
  // The bits of every profile_tier_level field, repeated, the reserved ones included: the
  // reader must skip them, not read them.
  uint8_t fill = 0xA5;
  uint32_t sps_id = 0;
  uint32_t chroma_format_idc = 1;
  uint32_t width = 176;
  uint32_t height = 144;
  std::vector<uint32_t> conformance_window = {};  // its four offsets, or none
  uint32_t luma = 0;                              // bit_depth_luma_minus8
  uint32_t chroma = 0;                            // bit_depth_chroma_minus8
  int zero_bytes_after = 0;                       // a run of zero bytes after the fields
};

// The SPS without emulation prevention; *end is the bit after bit_depth_chroma_minus8.
std::vector<uint8_t> h265_sps_rbsp(const H265SpsFields &fields, size_t *end = nullptr);

// With emulation prevention, as a NAL unit travels in a stream.
std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t> &rbsp);

// An SPS as x265 writes it (Main profile, level 2.1), with three emulation-prevention
// bytes in its profile_tier_level.
inline const std::vector<uint8_t> kX265Sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03,
                                              0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
                                              0x00, 0x3F, 0xA0, 0x0B, 0x08, 0x04, 0x85, 0x96};

}  // namespace ryx_test

#endif  // RYX_TEST_H265_SPS_H
