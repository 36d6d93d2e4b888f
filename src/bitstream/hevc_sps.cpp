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

// The fields of the SPS up to bit_depth_chroma_minus8, whose values it gives; false when
// the unit ends before, a field on the way is out of its range, or for the multi-layer
// form.
struct ToBitDepths {
  uint32_t max_sub_layers_minus1 = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
};

bool read_to_bit_depths(BitReader &in, ToBitDepths *read) {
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
  if (!in.ok()) {
    return false;
  }
  *read = {*sub_layers, *chroma_format_idc, *luma, *chroma};
  return true;
}

}  // namespace

bool read_sps_format(std::span<const uint8_t> unit, SpsFormat *format,
                     BitReader::Escaping escaping) {
  BitReader in(unit, escaping);
  ToBitDepths read;
  // H.265 allows up to 8; the record's fields hold 3 bits.
  if (!read_to_bit_depths(in, &read) || read.bit_depth_luma_minus8 > 7 ||
      read.bit_depth_chroma_minus8 > 7) {
    return false;
  }
  format->chroma_format_idc = static_cast<uint8_t>(read.chroma_format_idc);
  format->bit_depth_luma_minus8 = static_cast<uint8_t>(read.bit_depth_luma_minus8);
  format->bit_depth_chroma_minus8 = static_cast<uint8_t>(read.bit_depth_chroma_minus8);
  return true;
}

std::optional<uint32_t> read_sps_max_num_reorder_pics(std::span<const uint8_t> unit,
                                                      BitReader::Escaping escaping) {
  BitReader in(unit, escaping);
  ToBitDepths read;
  if (!read_to_bit_depths(in, &read)) {
    return std::nullopt;
  }
  in.ue();  // log2_max_pic_order_cnt_lsb_minus4
  // With sps_sub_layer_ordering_info_present_flag every sub-layer has its values, the
  // highest last; without, only the highest's are there.
  const bool every_sub_layer = in.flag().value_or(false);
  uint32_t reorder = 0;
  for (uint32_t i = every_sub_layer ? 0 : read.max_sub_layers_minus1;
       i <= read.max_sub_layers_minus1; i++) {
    in.ue();                        // sps_max_dec_pic_buffering_minus1
    reorder = in.ue().value_or(0);  // sps_max_num_reorder_pics
    in.ue();                        // sps_max_latency_increase_plus1
  }
  if (!in.ok()) {
    return std::nullopt;
  }
  return reorder;
}

}  // namespace bitstream::h265
