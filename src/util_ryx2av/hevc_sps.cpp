// hevc_sps.cpp: seq_parameter_set_rbsp of ITU-T H.265 (7.3.2.2) up to the bit depths.
#include "util_ryx2av/hevc_sps.h"

#include <algorithm>

#include "util_ryx2av/bit_reader.h"
#include "util_ryx2av/codec_data.h"

namespace ryx_reader {

namespace {

// A base-layer SPS has at most 7 sub-layers; 7 in a non-base layer's SPS announces the
// multi-layer form, which carries no profile_tier_level and may take its format from the
// VPS.
constexpr uint32_t kMaxSubLayersMinus1 = 6;

// The longest way to bit_depth_chroma_minus8 that ends in values the record can take:
// header, the 8 bits before profile_tier_level, its general part (96), the sub-layer
// flags (16) and six sub-layers with profile and level (96 each), then
// sps_seq_parameter_set_id (at most 15: 9 bits), chroma_format_idc (at most 3: 5 bits),
// separate_colour_plane_flag, the two picture sizes and four conformance window offsets
// (63 bits each at most, see BitReader::ue), conformance_window_flag, and two bit depths
// (at most 7: 7 bits each).
constexpr size_t kMaxFieldBits =
    16 + 8 + 96 + 16 + 6 * 96 + 9 + 5 + 1 + 2 * 63 + 1 + 4 * 63 + 2 * 7;

// Escaped bytes unescaped on the stack. Removal drops at most one byte in three, and a cut
// escaped unit unescapes to the start of the whole one, so this many bytes always reach
// the fields when the whole unit does.
constexpr size_t kEscapedPrefix = 256;
static_assert(kEscapedPrefix - kEscapedPrefix / 3 >= (kMaxFieldBits + 7) / 8);

void skip_profile_tier_level(BitReader &in, uint32_t max_sub_layers_minus1) {
  // general_profile_space .. general_level_idc
  in.skip(96);
  bool profile_present[kMaxSubLayersMinus1];
  bool level_present[kMaxSubLayersMinus1];
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = in.flag();
    level_present[i] = in.flag();
  }
  if (max_sub_layers_minus1 > 0) {
    in.skip(2 * (8 - max_sub_layers_minus1));  // reserved_zero_2bits
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    if (profile_present[i]) {
      in.skip(88);  // sub_layer_profile_space .. sub_layer_inbld_flag or reserved bit
    }
    if (level_present[i]) {
      in.skip(8);  // sub_layer_level_idc
    }
  }
}

}  // namespace

bool hevc_sps_format_from_rbsp(std::span<const uint8_t> unescaped, HevcSpsFormat *format) {
  BitReader in(unescaped);
  in.skip(16);                             // nal_unit_header
  in.skip(4);                              // sps_video_parameter_set_id
  const uint32_t sub_layers = in.bits(3);  // sps_max_sub_layers_minus1
  in.skip(1);                              // sps_temporal_id_nesting_flag
  // 7 is out of range in a base-layer SPS and the multi-layer form in any other.
  if (!in.ok() || sub_layers > kMaxSubLayersMinus1) {
    return false;
  }
  skip_profile_tier_level(in, sub_layers);
  if (in.ue() > 15) {  // sps_seq_parameter_set_id
    return false;
  }
  const uint32_t chroma_format_idc = in.ue();
  if (chroma_format_idc > 3) {
    return false;
  }
  if (chroma_format_idc == 3) {
    in.skip(1);  // separate_colour_plane_flag
  }
  in.ue();          // pic_width_in_luma_samples
  in.ue();          // pic_height_in_luma_samples
  if (in.flag()) {  // conformance_window_flag
    for (int i = 0; i < 4; i++) {
      in.ue();  // conf_win_left/right/top/bottom_offset
    }
  }
  const uint32_t luma = in.ue();
  const uint32_t chroma = in.ue();
  // H.265 allows up to 8; the record's fields hold 3 bits.
  if (!in.ok() || luma > 7 || chroma > 7) {
    return false;
  }
  format->chroma_format_idc = static_cast<uint8_t>(chroma_format_idc);
  format->bit_depth_luma_minus8 = static_cast<uint8_t>(luma);
  format->bit_depth_chroma_minus8 = static_cast<uint8_t>(chroma);
  return true;
}

bool hevc_sps_format(std::span<const uint8_t> unit, HevcSpsFormat *format) {
  uint8_t prefix[kEscapedPrefix];
  const size_t size = std::min(unit.size(), kEscapedPrefix);
  std::copy_n(unit.begin(), size, prefix);
  const int length = remove_emulation_prevention(prefix, static_cast<int>(size));
  return hevc_sps_format_from_rbsp(std::span<const uint8_t>(prefix, length), format);
}

}  // namespace ryx_reader
