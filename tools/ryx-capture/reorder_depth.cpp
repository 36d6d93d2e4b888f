// reorder_depth.cpp: the reorder depth in an H.264 or H.265 sequence parameter set.
#include "reorder_depth.h"

#include <algorithm>
#include <optional>

#include "bitstream/bit_reader.h"
#include "bitstream/hevc_sps.h"

namespace ryx_capture {

namespace {

using bitstream::BitReader;

// The first NAL unit of the given type in the record's arrays. avcC (ISO/IEC 14496-15
// 5.3.3.1): 5 bytes, then numOfSequenceParameterSets in the low 5 bits, each SPS behind a
// 16-bit length. hvcC (8.3.3.1): 22 bytes, numOfArrays, and per array its NAL type in the
// low 6 bits and numNalus, each NAL unit behind a 16-bit length.
std::span<const uint8_t> first_sps(AVCodecID codec, std::span<const uint8_t> record) {
  auto length_at = [&record](size_t at) { return size_t(record[at]) << 8 | record[at + 1]; };
  if (record.empty() || record[0] != 1) {
    return {};
  }
  if (codec == AV_CODEC_ID_H264) {
    if (record.size() < 8 || (record[5] & 0x1f) == 0) {
      return {};
    }
    const size_t length = length_at(6);
    return length <= record.size() - 8 ? record.subspan(8, length) : std::span<const uint8_t>();
  }
  constexpr uint8_t kSps = 33;
  if (record.size() < 23) {
    return {};
  }
  size_t at = 23;
  for (unsigned array = 0; array < record[22]; array++) {
    if (record.size() - at < 3) {
      return {};
    }
    const uint8_t type = record[at] & 0x3f;
    const size_t count = length_at(at + 1);
    at += 3;
    for (size_t i = 0; i < count; i++) {
      if (record.size() - at < 2 || length_at(at) > record.size() - at - 2) {
        return {};
      }
      const size_t length = length_at(at);
      if (type == kSps) {
        return record.subspan(at + 2, length);
      }
      at += 2 + length;
    }
  }
  return {};
}

// scaling_list() of H.264 7.3.2.1.1.1; only its length matters here.
void skip_scaling_list(BitReader &in, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && next != 0 && in.ok(); j++) {
    next = (last + in.se().value_or(0) + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// hrd_parameters() of H.264 E.1.2.
void skip_hrd_parameters(BitReader &in) {
  const uint32_t count = in.ue().value_or(0) + 1;  // cpb_cnt_minus1 + 1, at most 32
  in.skip(8);                                      // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < count && i < 32 && in.ok(); i++) {
    in.ue();     // bit_rate_value_minus1
    in.ue();     // cpb_size_value_minus1
    in.skip(1);  // cbr_flag
  }
  in.skip(20);  // four 5-bit lengths and time_offset_length
}

// MaxDpbMbs of H.264 Table A-1 by level_idc. Level 1b is level_idc 9, or 11 with
// constraint_set3_flag in the Baseline, Main and Extended profiles (A.3.1, A.3.2).
std::optional<uint32_t> max_dpb_mbs(uint32_t profile_idc, uint32_t level_idc,
                                    bool constraint_set3) {
  struct Level {
    uint32_t idc;
    uint32_t mbs;
  };
  static constexpr Level kLevels[] = {
      {9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
      {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
      {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
      {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320},
  };
  if (level_idc == 11 && constraint_set3 &&
      (profile_idc == 66 || profile_idc == 77 || profile_idc == 88)) {
    return 396;
  }
  for (const Level &level : kLevels) {
    if (level.idc == level_idc) {
      return level.mbs;
    }
  }
  return std::nullopt;
}

// seq_parameter_set_data() of H.264 7.3.2.1.1, its VUI (E.1.1) up to max_num_reorder_frames.
std::optional<int> h264_reorder_depth(std::span<const uint8_t> sps) {
  BitReader in(sps, BitReader::Escaping::kEmulationPrevention);
  in.skip(8);  // nal_unit_header
  const uint32_t profile_idc = in.bits(8).value_or(0);
  const uint32_t constraints = in.bits(8).value_or(0);
  const uint32_t level_idc = in.bits(8).value_or(0);
  const bool constraint_set3 = (constraints & 0x10) != 0;
  in.ue();  // seq_parameter_set_id
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      const uint32_t chroma_format_idc = in.ue().value_or(1);
      if (chroma_format_idc == 3) {
        in.skip(1);  // separate_colour_plane_flag
      }
      in.ue();                          // bit_depth_luma_minus8
      in.ue();                          // bit_depth_chroma_minus8
      in.skip(1);                       // qpprime_y_zero_transform_bypass_flag
      if (in.flag().value_or(false)) {  // seq_scaling_matrix_present_flag
        for (int i = 0; i < (chroma_format_idc != 3 ? 8 : 12); i++) {
          if (in.flag().value_or(false)) {
            skip_scaling_list(in, i < 6 ? 16 : 64);
          }
        }
      }
      break;
    }
    default:
      break;
  }
  in.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = in.ue().value_or(0);
  if (poc_type == 0) {
    in.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    in.skip(1);  // delta_pic_order_always_zero_flag
    in.se();     // offset_for_non_ref_pic
    in.se();     // offset_for_top_to_bottom_field
    const uint32_t cycle = in.ue().value_or(0);
    for (uint32_t i = 0; i < cycle && i < 256 && in.ok(); i++) {
      in.se();  // offset_for_ref_frame
    }
  }
  const uint32_t max_num_ref_frames = in.ue().value_or(0);
  in.skip(1);  // gaps_in_frame_num_value_allowed_flag
  const uint32_t width_mbs = in.ue().value_or(0) + 1;
  const uint32_t height_map_units = in.ue().value_or(0) + 1;
  const bool frame_mbs_only = in.flag().value_or(true);
  if (!frame_mbs_only) {
    in.skip(1);  // mb_adaptive_frame_field_flag
  }
  in.skip(1);                       // direct_8x8_inference_flag
  if (in.flag().value_or(false)) {  // frame_cropping_flag
    for (int i = 0; i < 4; i++) {
      in.ue();
    }
  }
  if (!in.ok()) {
    return std::nullopt;
  }
  // Without a word of its own, the SPS allows as many pictures held as its level's picture
  // buffer takes (E.2.1), but an intra-only profile holds none back.
  const bool intra_only =
      constraint_set3 && (profile_idc == 44 || profile_idc == 86 || profile_idc == 100 ||
                          profile_idc == 110 || profile_idc == 122 || profile_idc == 244);
  auto level_depth = [&]() -> std::optional<int> {
    if (intra_only || max_num_ref_frames == 0) {
      return 0;
    }
    const std::optional<uint32_t> mbs = max_dpb_mbs(profile_idc, level_idc, constraint_set3);
    const uint64_t frame_mbs = uint64_t(width_mbs) * height_map_units * (frame_mbs_only ? 1 : 2);
    if (!mbs) {
      return kMaxReorderDepth;
    }
    return int(std::min<uint64_t>(*mbs / frame_mbs, kMaxReorderDepth));
  };
  if (!in.flag().value_or(false)) {  // vui_parameters_present_flag
    return level_depth();
  }
  if (in.flag().value_or(false)) {        // aspect_ratio_info_present_flag
    if (in.bits(8).value_or(0) == 255) {  // aspect_ratio_idc: Extended_SAR
      in.skip(32);                        // sar_width, sar_height
    }
  }
  if (in.flag().value_or(false)) {  // overscan_info_present_flag
    in.skip(1);                     // overscan_appropriate_flag
  }
  if (in.flag().value_or(false)) {    // video_signal_type_present_flag
    in.skip(4);                       // video_format, video_full_range_flag
    if (in.flag().value_or(false)) {  // colour_description_present_flag
      in.skip(24);
    }
  }
  if (in.flag().value_or(false)) {  // chroma_loc_info_present_flag
    in.ue();
    in.ue();
  }
  if (in.flag().value_or(false)) {  // timing_info_present_flag
    in.skip(65);                    // num_units_in_tick, time_scale, fixed_frame_rate_flag
  }
  const bool nal_hrd = in.flag().value_or(false);
  if (nal_hrd) {
    skip_hrd_parameters(in);
  }
  const bool vcl_hrd = in.flag().value_or(false);
  if (vcl_hrd) {
    skip_hrd_parameters(in);
  }
  if (nal_hrd || vcl_hrd) {
    in.skip(1);  // low_delay_hrd_flag
  }
  in.skip(1);                        // pic_struct_present_flag
  if (!in.flag().value_or(false)) {  // bitstream_restriction_flag
    return in.ok() ? level_depth() : std::nullopt;
  }
  in.skip(1);  // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; i++) {
    in.ue();  // max_bytes_per_pic_denom .. log2_max_mv_length_vertical
  }
  const std::optional<uint32_t> reorder = in.ue();  // max_num_reorder_frames
  if (!in.ok() || !reorder) {
    return std::nullopt;
  }
  return int(std::min<uint32_t>(*reorder, kMaxReorderDepth));
}

std::optional<int> h265_reorder_depth(std::span<const uint8_t> sps) {
  const std::optional<uint32_t> reorder = bitstream::h265::read_sps_max_num_reorder_pics(sps);
  if (!reorder) {
    return std::nullopt;
  }
  return int(std::min<uint32_t>(*reorder, kMaxReorderDepth));
}

}  // namespace

int reorder_depth(AVCodecID codec, std::span<const uint8_t> record) {
  if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
    return 0;
  }
  const std::span<const uint8_t> sps = first_sps(codec, record);
  const std::optional<int> depth = sps.empty()                 ? std::nullopt
                                   : codec == AV_CODEC_ID_H264 ? h264_reorder_depth(sps)
                                                               : h265_reorder_depth(sps);
  return depth.value_or(kMaxReorderDepth);
}

}  // namespace ryx_capture
