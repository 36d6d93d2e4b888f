// avc_record.cpp: the H.264 codec configuration record (ISO/IEC 14496-15 5.3.3.1
// AVCDecoderConfigurationRecord) from a header's SPS and PPS units.
#include "bitstream/nal.h"
#include "util_ryx2av/error.h"
#include "util_ryx2av/header_walk.h"
#include "util_ryx2av/records.h"

namespace ryx_reader::records {
namespace {

namespace h264 = bitstream::h264;

// How the codec's header units are told apart, for the walks of header_walk.h.
struct AvcUnits {
  // The first coded slice ends the header: a slice of a non-IDR or of an IDR picture. Data
  // partitions do not.
  static Unit classify(guint8 header) {
    switch (h264::nal_type(header)) {
      case h264::kSlice:
      case h264::kIdrSlice:
        return Unit::kFirstCoded;
      case h264::kSps:
        return Unit::kSps;
      case h264::kPps:
        return Unit::kPps;
      default:
        return Unit::kOther;
    }
  }

  // An SEI unit with the header byte encoders write (nal_ref_idc 0); its first payload
  // decides.
  static bool retained_sei(const guint8 *unit) {
    return unit[0] == h264::kSeiHeader && retained_sei_payload(unit[1]);
  }
};

guint8 *build(const ParameterSets &sets, gsize *codec_data_size, GError **error) {
  const ParameterSetTable &sps = sets.tables[kSps];
  const ParameterSetTable &pps = sets.tables[kPps];
  if (!check_sets(sets, {kSps, kPps}, error)) {
    return nullptr;
  }
  const gsize length = sets.total + gsize{2} * (sps.count + pps.count) + 7;
  RecordParts parts;
  if (!parts.allocate(length, sps.entries[0], error)) {
    return nullptr;
  }
  // nal_unit_type byte, profile_idc, constraint flags, level_idc
  if (parts.copy_length() <= 3) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_SPS_TOO_SHORT,
                "SPS size %d is too short", parts.copy_length());
    return nullptr;
  }
  const guint8 *first_sps = parts.copy();
  ByteWriter out(std::span<guint8>(parts.record(), length));
  // Profile and level are the first SPS's, unescaped; the parameter sets are the
  // header's, as they stand.
  out.u8(1);                 // configurationVersion
  out.u8(first_sps[1]);      // AVCProfileIndication: profile_idc
  out.u8(first_sps[2]);      // profile_compatibility: constraint_set0_flag .. reserved bits
  out.u8(first_sps[3]);      // AVCLevelIndication: level_idc
  out.u8(0xFF);              // reserved '111111'b, lengthSizeMinusOne 3
  out.u8(0xE0 | sps.count);  // reserved '111'b, numOfSequenceParameterSets
  write_units(out, sps);     // sequenceParameterSetLength, sequenceParameterSetNALUnit
  out.u8(static_cast<guint8>(pps.count));  // numOfPictureParameterSets
  write_units(out, pps);                   // pictureParameterSetLength, pictureParameterSetNALUnit
  g_assert(out.left() == 0);
  *codec_data_size = length;
  return parts.take();
}

bool holds(const ParameterSets &sets, std::span<const guint8> record) {
  RecordReader in(record);
  guint8 sps = 0, pps = 0;
  // configurationVersion .. lengthSizeMinusOne, then numOfSequenceParameterSets
  return in.skip(5) && in.u8(&sps) && in.units_equal(sets.tables[kSps], sps & 0x1F) &&
         in.u8(&pps) && in.units_equal(sets.tables[kPps], pps) && in.at_end();
}

}  // namespace

const NalRecord kAvcRecord = {AV_CODEC_ID_H264, scan_to_first_coded<AvcUnits>,
                              scan_region<AvcUnits>, build, holds};

}  // namespace ryx_reader::records
