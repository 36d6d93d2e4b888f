// hevc_record.cpp: the H.265 codec configuration record (ISO/IEC 14496-15 8.3.3.1
// HEVCDecoderConfigurationRecord) from a header's VPS, SPS and PPS units.
#include "bitstream/hevc_sps.h"
#include "bitstream/nal.h"
#include "util_ryx2av/error.h"
#include "util_ryx2av/header_walk.h"
#include "util_ryx2av/records.h"

namespace ryx_reader::records {
namespace {

namespace h265 = bitstream::h265;

// How the codec's header units are told apart, for the walks of header_walk.h.
struct HevcUnits {
  // The first coded slice ends the header: a TRAIL_R or IDR slice. Every other picture
  // type (CRA, BLA, TRAIL_N, leading pictures) is passed over.
  static Unit classify(guint8 header) {
    switch (h265::nal_type(header)) {
      case h265::kTrailR:
      case h265::kIdrWRadl:
      case h265::kIdrNLp:
        return Unit::kFirstCoded;
      case h265::kVps:
        return Unit::kVps;
      case h265::kSps:
        return Unit::kSps;
      case h265::kPps:
        return Unit::kPps;
      default:
        return Unit::kOther;
    }
  }

  // A prefix SEI unit of layer 0, temporal id 0, with the header bytes encoders write; its
  // first payload decides.
  static bool retained_sei(const guint8 *unit) {
    return unit[0] == h265::kPrefixSeiHeader0 && unit[1] == h265::kPrefixSeiHeader1 &&
           retained_sei_payload(unit[2]);
  }
};

void write_array(ByteWriter &out, guint8 nal_unit_type, const ParameterSetTable &table) {
  out.u8(0x80 | nal_unit_type);                 // array_completeness 1, reserved 0, NAL_unit_type
  out.be16(static_cast<guint16>(table.count));  // numNalus
  write_units(out, table);                      // nalUnitLength, nalUnit
}

guint8 *build(const ParameterSets &sets, gsize *codec_data_size, GError **error) {
  const ParameterSetTable &vps = sets.tables[kVps];
  const ParameterSetTable &sps = sets.tables[kSps];
  const ParameterSetTable &pps = sets.tables[kPps];
  if (!check_sets(sets, {kVps, kSps, kPps}, error)) {
    return nullptr;
  }
  const gsize length = sets.total + gsize{2} * (vps.count + sps.count + pps.count) + 32;
  RecordParts parts;
  if (!parts.allocate(length, vps.entries[0], error)) {
    return nullptr;
  }
  // Two header bytes, the 4 bytes of VPS fields before profile_tier_level, and the first
  // 12 bytes of profile_tier_level.
  if (parts.copy_length() <= 17) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_VPS_TOO_SHORT,
                "VPS size %d is too short", parts.copy_length());
    return nullptr;
  }
  ByteWriter out(std::span<guint8>(parts.record(), length));
  // Profile, tier and level are the first VPS's, the picture format the first SPS's; the
  // other fields say nothing of the stream beyond what its parameter sets hold (no
  // segmentation or parallelism promised, frame rate unknown) and that the packets carry
  // 4-byte lengths.
  out.u8(1);  // configurationVersion
  // The general part of the unescaped first VPS's profile_tier_level, bytes 6 to 17:
  // general_profile_space, general_tier_flag, general_profile_idc (1 byte),
  // general_profile_compatibility_flags (4), general_constraint_indicator_flags (6),
  // general_level_idc (1)
  out.bytes(parts.copy() + 6, 12);
  out.be16(0xF000);  // reserved '1111'b, min_spatial_segmentation_idc 0
  out.u8(0xFC);      // reserved '111111'b, parallelismType 0
  // chroma_format_idc, bit_depth_luma_minus8 and bit_depth_chroma_minus8 of the first SPS,
  // so that a player configuring its decoder from the record alone gets the stream's
  // format; 4:2:0 at 8 bits when the SPS does not reach them or holds values the record
  // cannot carry.
  h265::SpsFormat format;
  h265::read_sps_format(std::span<const guint8>(sps.entries[0].start, sps.entries[0].size),
                        &format);
  out.u8(0xFC | format.chroma_format_idc);        // reserved '111111'b, chromaFormat
  out.u8(0xF8 | format.bit_depth_luma_minus8);    // reserved '11111'b, bitDepthLumaMinus8
  out.u8(0xF8 | format.bit_depth_chroma_minus8);  // reserved '11111'b, bitDepthChromaMinus8
  out.be16(0);                                    // avgFrameRate: unknown
  // constantFrameRate 0 (unknown), numTemporalLayers 0 (unknown), temporalIdNested 0,
  // lengthSizeMinusOne 3: the 4-byte lengths of the packets
  out.u8(0x03);
  // numOfArrays: the header's VPS, SPS and PPS units
  out.u8(3);
  write_array(out, h265::kVps, vps);
  write_array(out, h265::kSps, sps);
  write_array(out, h265::kPps, pps);
  g_assert(out.left() == 0);
  *codec_data_size = length;
  return parts.take();
}

bool holds(const ParameterSets &sets, std::span<const guint8> record) {
  RecordReader in(record);
  guint8 arrays = 0;
  // The fixed fields up to numOfArrays, then the VPS, SPS and PPS arrays.
  if (!in.skip(22) || !in.u8(&arrays) || arrays != 3) {
    return false;
  }
  for (Kind kind : {kVps, kSps, kPps}) {
    guint8 type = 0;
    guint16 count = 0;
    if (!in.u8(&type) || !in.be16(&count) || !in.units_equal(sets.tables[kind], count)) {
      return false;
    }
  }
  return in.at_end();
}

}  // namespace

const NalRecord kHevcRecord = {AV_CODEC_ID_HEVC, scan_to_first_coded<HevcUnits>,
                               scan_region<HevcUnits>, build, holds};

}  // namespace ryx_reader::records
