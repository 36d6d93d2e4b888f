// codec_data.cpp: avcC and hvcC records from an Annex-B frame header, and the AV1
// sequence header of a key frame (the "extradata" of a stream's caps).
//
// The header is scanned once for its start codes, without copying it; the record is allocated
// once at its final length and the parameter sets go into it straight from the input.
// Only the first SPS (H.264) or VPS (H.265) is copied, to strip its emulation prevention
// before its profile and level bytes are read; for H.265 the first SPS is also read as far
// as the picture format that the record repeats, skipping its emulation prevention on the
// way.
#include "util_ryx2av/codec_data.h"

#include <optional>
#include <span>

#include "bitstream/annexb.h"
#include "bitstream/hevc_sps.h"
#include "bitstream/nal.h"
#include "bitstream/obu.h"
#include "common/precondition.h"
#include "util_ryx2av/byte_writer.h"
#include "util_ryx2av/error.h"

using ryx_reader::ByteWriter;

namespace {

namespace av1 = bitstream::av1;
namespace h264 = bitstream::h264;
namespace h265 = bitstream::h265;

// Parameter sets larger than this cannot be described by the 16-bit size fields of either
// record.
constexpr gsize kMaxParameterSetSize = G_MAXUINT16;

enum Kind { kVps = 0, kSps = 1, kPps = 2, kNumKinds = 3 };
enum class Unit { kOther, kVps, kSps, kPps, kFirstCoded };

struct Entry {
  const guint8 *start;  // the unit's first header byte
  gsize size;           // escaped size, without the leading zero of a following 4-byte code
};

struct Table {
  Entry entries[MAX_PARAMETER_SETS];
  gint8 count;
};

struct Scan {
  Table tables[kNumKinds] = {};
  gsize total = 0;  // sizes of all closed units
  int open = -1;    // kind of the open entry, -1 for none

  // Closes the open entry at the 00 00 01 that begins at `code`.
  void close(const guint8 *code) {
    if (open < 0) {
      return;
    }
    Table &table = tables[open];
    Entry &entry = table.entries[table.count];
    entry.size = static_cast<gsize>(code - entry.start);
    if (code[-1] == 0x00) {
      entry.size--;  // the leading zero of a 4-byte start code
    }
    // A unit opens only on a non-zero header byte, which it counts itself.
    g_assert(entry.size > 0);
    table.count++;
    total += entry.size;
    open = -1;
  }

  void open_entry(Kind kind, const guint8 *start) {
    Table &table = tables[kind];
    // Keep the first MAX_PARAMETER_SETS - 1 units of a kind; further ones are ignored.
    if (table.count >= MAX_PARAMETER_SETS - 1) {
      return;
    }
    table.entries[table.count] = {start, 0};
    open = kind;
  }
};

// The first coded slice ends the header: in H.264 a slice of a non-IDR or an IDR picture,
// in H.265 a TRAIL_R or IDR slice.
Unit classify(guint8 header, gboolean is_h264) {
  if (is_h264) {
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

void set_error(GError **error, UtilRyx2AvError code, const char *message) {
  g_set_error_literal(error, UTIL_RYX2AV_ERROR, code, message);
}

// Every collected unit must fit the records' 16-bit size fields.
bool check_sizes(const Scan &scan, GError **error) {
  for (const Table &table : scan.tables) {
    for (gint8 i = 0; i < table.count; i++) {
      if (table.entries[i].size > kMaxParameterSetSize) {
        g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                    "parameter set of %" G_GSIZE_FORMAT
                    " bytes is larger than a codec data record can hold (65535 bytes)",
                    table.entries[i].size);
        return false;
      }
    }
  }
  return true;
}

// The record's block and the unescaped copy of its first VPS or SPS.
struct RecordParts {
  guint8 *record = nullptr;
  guint8 *copy = nullptr;
  int copy_length = 0;

  ~RecordParts() {
    g_free(copy);
    g_free(record);
  }
  guint8 *take() {
    guint8 *r = record;
    record = nullptr;
    return r;
  }
};

bool allocate(RecordParts &parts, gsize length, const Entry &first, GError **error) {
  parts.record = static_cast<guint8 *>(g_try_malloc0(length));
  if (parts.record == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "failed allocating codec data buffer (%d bytes)", static_cast<int>(length));
    return false;
  }
  parts.copy = static_cast<guint8 *>(g_memdup2(first.start, first.size));
  parts.copy_length = remove_emulation_prevention(parts.copy, static_cast<int>(first.size));
  return true;
}

void write_units(ByteWriter &out, const Table &table) {
  for (gint8 i = 0; i < table.count; i++) {
    out.be16(static_cast<guint16>(table.entries[i].size));     // nalUnitLength
    out.bytes(table.entries[i].start, table.entries[i].size);  // nalUnit
  }
}

guint8 *build_avc_record(const Scan &scan, gsize *codec_data_size, GError **error) {
  const Table &sps = scan.tables[kSps];
  const Table &pps = scan.tables[kPps];
  if (sps.count == 0) {
    set_error(error, UTIL_RYX2AV_ERROR_MISSING_SPS, "missing SPS");
    return nullptr;
  }
  if (pps.count == 0) {
    set_error(error, UTIL_RYX2AV_ERROR_MISSING_PPS, "missing PPS");
    return nullptr;
  }
  if (!check_sizes(scan, error)) {
    return nullptr;
  }
  const gsize length = scan.total + 2 * (sps.count + pps.count) + 7;
  RecordParts parts;
  if (!allocate(parts, length, sps.entries[0], error)) {
    return nullptr;
  }
  // nal_unit_type byte, profile_idc, constraint flags, level_idc
  if (parts.copy_length <= 3) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_SPS_TOO_SHORT,
                "SPS size %d is too short", parts.copy_length);
    return nullptr;
  }
  ByteWriter out(std::span<guint8>(parts.record, length));
  // ISO/IEC 14496-15 5.3.3.1 AVCDecoderConfigurationRecord. Profile and level are the
  // first SPS's, unescaped; the parameter sets are the header's, as they stand.
  out.u8(1);                 // configurationVersion
  out.u8(parts.copy[1]);     // AVCProfileIndication: profile_idc
  out.u8(parts.copy[2]);     // profile_compatibility: constraint_set0_flag .. reserved bits
  out.u8(parts.copy[3]);     // AVCLevelIndication: level_idc
  out.u8(0xFF);              // reserved '111111'b, lengthSizeMinusOne 3
  out.u8(0xE0 | sps.count);  // reserved '111'b, numOfSequenceParameterSets
  write_units(out, sps);     // sequenceParameterSetLength, sequenceParameterSetNALUnit
  out.u8(static_cast<guint8>(pps.count));  // numOfPictureParameterSets
  write_units(out, pps);                   // pictureParameterSetLength, pictureParameterSetNALUnit
  g_assert(out.left() == 0);
  *codec_data_size = length;
  return parts.take();
}

void write_array(ByteWriter &out, guint8 nal_unit_type, const Table &table) {
  out.u8(0x80 | nal_unit_type);                 // array_completeness 1, reserved 0, NAL_unit_type
  out.be16(static_cast<guint16>(table.count));  // numNalus
  write_units(out, table);                      // nalUnitLength, nalUnit
}

guint8 *build_hevc_record(const Scan &scan, gsize *codec_data_size, GError **error) {
  const Table &vps = scan.tables[kVps];
  const Table &sps = scan.tables[kSps];
  const Table &pps = scan.tables[kPps];
  if (vps.count == 0) {
    set_error(error, UTIL_RYX2AV_ERROR_MISSING_VPS, "missing VPS");
    return nullptr;
  }
  if (sps.count == 0) {
    set_error(error, UTIL_RYX2AV_ERROR_MISSING_SPS, "missing SPS");
    return nullptr;
  }
  if (pps.count == 0) {
    set_error(error, UTIL_RYX2AV_ERROR_MISSING_PPS, "missing PPS");
    return nullptr;
  }
  if (!check_sizes(scan, error)) {
    return nullptr;
  }
  const gsize length = scan.total + 2 * (vps.count + sps.count + pps.count) + 32;
  RecordParts parts;
  if (!allocate(parts, length, vps.entries[0], error)) {
    return nullptr;
  }
  // Two header bytes, the 4 bytes of VPS fields before profile_tier_level, and the first
  // 12 bytes of profile_tier_level.
  if (parts.copy_length <= 17) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_VPS_TOO_SHORT,
                "VPS size %d is too short", parts.copy_length);
    return nullptr;
  }
  ByteWriter out(std::span<guint8>(parts.record, length));
  // ISO/IEC 14496-15 8.3.3.1 HEVCDecoderConfigurationRecord. Profile, tier and level are
  // the first VPS's, the picture format the first SPS's; the other fields say nothing of
  // the stream beyond what its parameter sets hold (no segmentation or parallelism
  // promised, frame rate unknown) and that the packets carry 4-byte lengths.
  out.u8(1);  // configurationVersion
  // The general part of the unescaped first VPS's profile_tier_level, bytes 6 to 17:
  // general_profile_space, general_tier_flag, general_profile_idc (1 byte),
  // general_profile_compatibility_flags (4), general_constraint_indicator_flags (6),
  // general_level_idc (1)
  out.bytes(parts.copy + 6, 12);
  out.be16(0xF000);  // reserved '1111'b, min_spatial_segmentation_idc 0
  out.u8(0xFC);      // reserved '111111'b, parallelismType 0
  // chroma_format_idc, bit_depth_luma_minus8 and bit_depth_chroma_minus8 of the first SPS,
  // so that a player configuring its decoder from the record alone gets the stream's
  // format; 4:2:0 at 8 bits when the SPS does not reach them or holds values the record
  // cannot carry.
  bitstream::h265::SpsFormat format;
  bitstream::h265::read_sps_format(
      std::span<const guint8>(sps.entries[0].start, sps.entries[0].size), &format);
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

enum class ScanEnd { kFirstCoded, kEndReached, kNoSeparator };

// Collects the parameter sets of a header region up to the start code of the first coded
// unit, whose 00 00 01 begins at *first_coded. Start codes are found with the toolkit's
// search, and a unit runs to the next one: each byte after a start code is looked at as
// a byte scan would (a start code may begin at the header byte of the previous one), and
// nothing is copied.
ScanEnd scan_header(const guint8 *data, gsize size, gboolean is_h264, Scan *scan,
                    gsize *first_coded) {
  const std::span<const guint8> bytes(data, size);
  for (gsize p = bitstream::find_start_code(bytes); p < size;
       p = bitstream::find_start_code(bytes, p + 3)) {
    if (p + 3 == size) {
      return ScanEnd::kEndReached;
    }
    scan->close(data + p);
    const guint8 *header = data + p + 3;
    switch (classify(*header, is_h264)) {
      case Unit::kFirstCoded:
        *first_coded = p;
        return ScanEnd::kFirstCoded;
      case Unit::kVps:
        scan->open_entry(kVps, header);
        break;
      case Unit::kSps:
        scan->open_entry(kSps, header);
        break;
      case Unit::kPps:
        scan->open_entry(kPps, header);
        break;
      case Unit::kOther:
        break;
    }
  }
  return ScanEnd::kNoSeparator;
}

// Reads a record's units of one table: `count` of them, each behind its 16-bit length.
class RecordReader {
 public:
  explicit RecordReader(std::span<const guint8> record) : record_(record) {}

  bool skip(gsize n) {
    if (n > record_.size() - pos_) {
      return false;
    }
    pos_ += n;
    return true;
  }
  std::optional<guint16> be16() {
    if (record_.size() - pos_ < 2) {
      return std::nullopt;
    }
    const guint16 value = static_cast<guint16>(record_[pos_] << 8 | record_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  std::optional<guint8> u8() {
    if (pos_ >= record_.size()) {
      return std::nullopt;
    }
    return record_[pos_++];
  }
  bool units_equal(const Table &table, gsize count) {
    if (count != gsize(table.count)) {
      return false;
    }
    for (gint8 i = 0; i < table.count; i++) {
      const std::optional<guint16> length = be16();
      const Entry &entry = table.entries[i];
      if (!length || *length != entry.size || entry.size > record_.size() - pos_ ||
          memcmp(record_.data() + pos_, entry.start, entry.size) != 0) {
        return false;
      }
      pos_ += entry.size;
    }
    return true;
  }
  bool at_end() const { return pos_ == record_.size(); }

 private:
  std::span<const guint8> record_;
  gsize pos_ = 0;
};

// Whether the record holds exactly the scanned parameter sets. Every other byte of a record
// is derived from them, so equal units make equal records.
bool record_holds(const Scan &scan, gboolean is_h264, std::span<const guint8> record) {
  RecordReader in(record);
  if (is_h264) {
    // configurationVersion .. lengthSizeMinusOne, then numOfSequenceParameterSets
    if (!in.skip(5)) {
      return false;
    }
    const std::optional<guint8> sps = in.u8();
    if (!sps || !in.units_equal(scan.tables[kSps], *sps & 0x1F)) {
      return false;
    }
    const std::optional<guint8> pps = in.u8();
    return pps && in.units_equal(scan.tables[kPps], *pps) && in.at_end();
  }
  // The fixed fields up to numOfArrays, then the VPS, SPS and PPS arrays.
  if (!in.skip(22) || in.u8() != std::optional<guint8>(3)) {
    return false;
  }
  for (Kind kind : {kVps, kSps, kPps}) {
    const std::optional<guint8> type = in.u8();
    const std::optional<guint16> count = in.be16();
    if (!type || !count || !in.units_equal(scan.tables[kind], *count)) {
      return false;
    }
  }
  return in.at_end();
}

}  // namespace

int remove_emulation_prevention(guint8 *buffer, int length) {
  int w = 0;
  int r = 0;
  while (r < length) {
    if (r + 2 < length && buffer[r] == 0 && buffer[r + 1] == 0 && buffer[r + 2] == 3) {
      buffer[w++] = 0;
      buffer[w++] = 0;
      r += 3;  // the 03 goes, whatever follows it, and no zeros are carried over
    } else {
      buffer[w++] = buffer[r++];
    }
  }
  return w;
}

guint8 *util_ryx2av_codec_data_parse(const guint8 *data, gsize size, gboolean is_h264,
                                     gsize *codec_data_offset, gsize *codec_data_size,
                                     GError **error) {
  RYX_RETURN_VAL_IF_FAIL(data != NULL, nullptr);
  RYX_RETURN_VAL_IF_FAIL(size != 0, nullptr);
  RYX_RETURN_VAL_IF_FAIL(codec_data_offset != NULL, nullptr);

  *codec_data_offset = 0;
  if (size < 3) {
    set_error(error, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
              "missing separator sequence in header");
    return nullptr;
  }
  Scan scan;
  gsize first_coded = 0;
  switch (scan_header(data, size, is_h264, &scan, &first_coded)) {
    case ScanEnd::kFirstCoded:
      break;
    case ScanEnd::kEndReached:
      set_error(error, UTIL_RYX2AV_ERROR_FAILED, "reached end of the buffer");
      return nullptr;
    case ScanEnd::kNoSeparator:
      set_error(error, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER,
                "missing separator sequence in header");
      return nullptr;
  }
  guint8 *record = is_h264 ? build_avc_record(scan, codec_data_size, error)
                           : build_hevc_record(scan, codec_data_size, error);
  if (record != nullptr) {
    // With a 4-byte start code, where it begins: the size of the header region.
    *codec_data_offset = first_coded - 1;
  }
  return record;
}

gboolean codec_data_matches(const guint8 *data, gsize size, gboolean is_h264, const guint8 *record,
                            gsize record_size) {
  Scan scan;
  gsize first_coded = 0;
  if (data == nullptr || size < 3 ||
      scan_header(data, size, is_h264, &scan, &first_coded) != ScanEnd::kFirstCoded) {
    return TRUE;  // nothing that would make a record
  }
  return record != nullptr && record_holds(scan, is_h264, std::span(record, record_size));
}

namespace {

// The sequence header OBU that a key frame's temporal unit carries after its temporal
// delimiter: its length from offset 2, or 0 when there is none that a record could be
// made of.
guint64 av1_sequence_header_length(const guint8 *data, gsize size) {
  // The temporal delimiter OBU (2 bytes) precedes the sequence header in a key frame.
  constexpr gsize kUnitOffset = sizeof av1::kTemporalDelimiterObu;
  if (size <= kUnitOffset) {
    return 0;
  }
  const av1::ObuHeader header = av1::ObuHeader::parse(data[kUnitOffset]);
  if (header.forbidden || header.reserved) {
    return 0;
  }
  guint64 length;
  if (header.has_size) {
    // The field must lie within the data; of one that does not end within 8 bytes, the
    // eight are taken.
    const std::optional<av1::Leb128> field =
        av1::read_leb128(std::span(data, size), kUnitOffset + header.size());
    if (!field) {
      return 0;
    }
    length = header.size() + field->length + field->value;
    // The unit must lie within the data; comparing value first keeps the sum from wrapping.
    if (field->value > size || length > size - kUnitOffset) {
      return 0;
    }
  } else {
    length = size - kUnitOffset;
  }
  if (static_cast<gint32>(length) <= 1 || header.type != av1::kSequenceHeader) {
    return 0;
  }
  return length;
}

}  // namespace

guint8 *util_ryx2av_codec_data_parse_av1(const guint8 *data, gsize size, gsize *codec_data_offset,
                                         gsize *codec_data_size, GError **error) {
  const guint64 length = av1_sequence_header_length(data, size);
  if (length == 0) {
    set_error(error, UTIL_RYX2AV_ERROR_FAILED, "Could not get codec data from AV1 frame");
    return nullptr;
  }
  constexpr gsize kUnitOffset = sizeof av1::kTemporalDelimiterObu;
  *codec_data_offset = kUnitOffset;
  *codec_data_size = length;
  auto *record = static_cast<guint8 *>(g_try_malloc0(length));
  if (record == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "failed allocating AV1 data buffer (%lu bytes)",
                static_cast<unsigned long>(length));
    return nullptr;
  }
  memcpy(record, data + kUnitOffset, length);
  return record;
}

gboolean codec_data_matches_av1(const guint8 *data, gsize size, const guint8 *record,
                                gsize record_size) {
  const guint64 length = data != nullptr ? av1_sequence_header_length(data, size) : 0;
  if (length == 0) {
    return TRUE;  // nothing that would make a record
  }
  return record != nullptr && length == record_size &&
         memcmp(data + sizeof av1::kTemporalDelimiterObu, record, length) == 0;
}
