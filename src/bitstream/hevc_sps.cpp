// hevc_sps.cpp: seq_parameter_set_rbsp of ITU-T H.265 (7.3.2.2) up to the bit depths.
#include "bitstream/hevc_sps.h"

namespace bitstream::h265 {

namespace {

// A base-layer SPS has at most 7 sub-layers; 7 in a non-base layer's SPS announces the
// multi-layer form, which carries no profile_tier_level and may take its format from the
// VPS.
constexpr uint32_t kMaxSubLayersMinus1 = 6;

// profile_tier_level(1, max_sub_layers_minus1), 7.3.3. A failed read shows in in.ok().
void skip_profile_tier_level(BitReader &in, uint32_t max_sub_layers_minus1) {
  in.skip(96);  // general_profile_space .. general_level_idc
  bool profile_present[kMaxSubLayersMinus1];
  bool level_present[kMaxSubLayersMinus1];
  for (uint32_t i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = in.flag().value_or(false);
    level_present[i] = in.flag().value_or(false);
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

bool read_sps_format(std::span<const uint8_t> unit, SpsFormat *format,
                     BitReader::Escaping escaping) {
  BitReader in(unit, escaping);
  in.skip(16);                         // nal_unit_header
  in.skip(4);                          // sps_video_parameter_set_id
  const auto sub_layers = in.bits(3);  // sps_max_sub_layers_minus1
  in.skip(1);                          // sps_temporal_id_nesting_flag
  // 7 is out of range in a base-layer SPS and the multi-layer form in any other.
  if (!in.ok() || *sub_layers > kMaxSubLayersMinus1) {
    return false;
  }
  skip_profile_tier_level(in, *sub_layers);
  const auto sps_id = in.ue();  // sps_seq_parameter_set_id
  if (!sps_id || *sps_id > 15) {
    return false;
  }
  const auto chroma_format_idc = in.ue();
  if (!chroma_format_idc || *chroma_format_idc > 3) {
    return false;
  }
  if (*chroma_format_idc == 3) {
    in.skip(1);  // separate_colour_plane_flag
  }
  in.ue();                          // pic_width_in_luma_samples
  in.ue();                          // pic_height_in_luma_samples
  if (in.flag().value_or(false)) {  // conformance_window_flag
    for (int i = 0; i < 4; i++) {
      in.ue();  // conf_win_left/right/top/bottom_offset
    }
  }
  const auto luma = in.ue();
  const auto chroma = in.ue();
  // H.265 allows up to 8; the record's fields hold 3 bits.
  if (!in.ok() || *luma > 7 || *chroma > 7) {
    return false;
  }
  format->chroma_format_idc = static_cast<uint8_t>(*chroma_format_idc);
  format->bit_depth_luma_minus8 = static_cast<uint8_t>(*luma);
  format->bit_depth_chroma_minus8 = static_cast<uint8_t>(*chroma);
  return true;
}

}  // namespace bitstream::h265
