// hevc_sps.h: the picture format fields of an H.265 sequence parameter set, and its
// reorder depth.
//
// An hvcC record repeats chroma_format_idc and the two bit depths of the stream's SPS;
// they sit behind profile_tier_level and a few Exp-Golomb fields, so the SPS has to be
// parsed that far, and for them nothing further is read. The reorder depth, which a
// framework derives decode times from, follows a few fields later.
#ifndef RYX_READER_BITSTREAM_HEVC_SPS_H
#define RYX_READER_BITSTREAM_HEVC_SPS_H

#include <cstdint>
#include <optional>
#include <span>

#include "bitstream/bit_reader.h"

namespace bitstream::h265 {

struct SpsFormat {
  uint8_t chroma_format_idc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
};

// From an SPS NAL unit, its two header bytes first: as it appears in a stream, with its
// emulation-prevention bytes, or with Escaping::kNone one they were removed from. False,
// with *format untouched, when the unit ends before bit_depth_chroma_minus8, when a field
// on the way is out of its range, when a value does not fit an hvcC record's fields (a
// bit depth above 15), or for the multi-layer form of a non-base layer's SPS, whose
// fields lie elsewhere.
bool read_sps_format(std::span<const uint8_t> unit, SpsFormat *format,
                     BitReader::Escaping escaping = BitReader::Escaping::kEmulationPrevention);

// sps_max_num_reorder_pics of the highest sub-layer, from an SPS NAL unit as above;
// nullopt when the unit ends before it, a field on the way is out of its range, or for the
// multi-layer form.
std::optional<uint32_t> read_sps_max_num_reorder_pics(
    std::span<const uint8_t> unit,
    BitReader::Escaping escaping = BitReader::Escaping::kEmulationPrevention);

}  // namespace bitstream::h265

#endif  // RYX_READER_BITSTREAM_HEVC_SPS_H
