// hevc_sps.h: the picture format fields of an H.265 sequence parameter set.
//
// An hvcC record repeats chroma_format_idc and the two bit depths of the stream's SPS;
// they sit behind profile_tier_level and a few Exp-Golomb fields, so the SPS has to be
// parsed that far. Nothing further is read.
#ifndef RYX_READER_UTIL_RYX2AV_HEVC_SPS_H
#define RYX_READER_UTIL_RYX2AV_HEVC_SPS_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace ryx_reader {

struct HevcSpsFormat {
  uint8_t chroma_format_idc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
};

// From an SPS NAL unit without emulation-prevention bytes, its two header bytes first.
// False, with *format untouched, when the unit ends before bit_depth_chroma_minus8, when a
// field on the way is out of its range, when a value does not fit the record's fields
// (a bit depth above 15), or for the multi-layer form of a non-base layer's SPS, whose
// fields lie elsewhere.
bool hevc_sps_format_from_rbsp(std::span<const uint8_t> unescaped, HevcSpsFormat *format);

// The same from an SPS as it appears in the stream, escaped. Only the opening bytes that
// can hold the fields are unescaped, into a buffer on the stack.
bool hevc_sps_format(std::span<const uint8_t> unit, HevcSpsFormat *format);

}  // namespace ryx_reader

#endif  // RYX_READER_UTIL_RYX2AV_HEVC_SPS_H
