// records.h: the codec configuration records, one row of functions per codec beside the
// codec table (common/codecs.h): how a header's units are classified, how the record is
// written from its parameter sets, and whether a record holds a header's parameter sets.
//
// avc_record.cpp (H.264, AVCDecoderConfigurationRecord), hevc_record.cpp (H.265,
// HEVCDecoderConfigurationRecord) and av1_record.cpp (the AV1 sequence header) hold what
// differs; records.cpp what the two NAL unit records share.
#ifndef RYX_READER_UTIL_RYX2AV_RECORDS_H
#define RYX_READER_UTIL_RYX2AV_RECORDS_H

#include <glib.h>

#include <cstdint>
#include <initializer_list>
#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "bitstream/nal.h"
#include "util_ryx2av/byte_writer.h"
#include "util_ryx2av/header_scan.h"

namespace ryx_reader::records {

// The record of a codec whose parameter sets are NAL units in front of the first slice.
struct NalRecord {
  AVCodecID codec;
  // The walks of header_walk.h by the codec's rules: the record parse's, up to the first
  // coded unit (gathering the SEI units of data[0, sei_region) on the way), and the header
  // region's alone.
  void (*scan_to_first_coded)(std::span<const guint8> data, gsize sei_region, HeaderScan *scan);
  void (*scan_region)(std::span<const guint8> data, gsize region, HeaderScan *scan);
  // One g_malloc block at its exact length, or nullptr with error set (the parse's
  // errors: a missing parameter set, a first one too short, one too large).
  guint8 *(*build)(const ParameterSets &sets, gsize *size, GError **error);
  // Whether `record`, one that build wrote, holds exactly these parameter sets: every
  // other byte of it is derived from them, so equal units make equal records.
  bool (*holds)(const ParameterSets &sets, std::span<const guint8> record);
};

extern const NalRecord kAvcRecord;
extern const NalRecord kHevcRecord;

// The row of an H.264 or H.265 codec; nullptr for every other.
const NalRecord *nal_record_of(AVCodecID codec);

// The sequence header OBU that an AV1 key frame's temporal unit carries after its
// temporal delimiter (2 bytes), as the record: its bytes from the header byte on, or empty
// when there is none that a record can be made of. Nothing after it is read.
std::span<const guint8> av1_sequence_header(std::span<const guint8> key_frame);
// Where av1_sequence_header finds it.
inline constexpr gsize kAv1SequenceHeaderOffset = 2;

// ---- Shared by the NAL unit records --------------------------------------------------

// The kinds a record needs are there, checked in the order given (the first missing one
// is the error), and every collected unit fits the records' 16-bit size fields.
bool check_sets(const ParameterSets &sets, std::initializer_list<Kind> needed, GError **error);

// The SEI payloads that ride in front of a packet's payload, for the codecs' retained_sei
// rules: user data (an encoder's version and settings) and recovery points.
inline bool retained_sei_payload(guint8 payload_type) {
  return payload_type == bitstream::sei::kUserDataUnregistered ||
         payload_type == bitstream::sei::kRecoveryPoint;
}

// The record's block and the unescaped copy of its first VPS or SPS, whose profile and
// level bytes the record repeats.
class RecordParts {
 public:
  RecordParts() = default;
  ~RecordParts();
  RecordParts(const RecordParts &) = delete;
  RecordParts &operator=(const RecordParts &) = delete;

  // The zeroed block of `length` bytes, and the copy of `first`; false with error set
  // when there is no memory for the block.
  bool allocate(gsize length, const ParameterSet &first, GError **error);
  guint8 *record() const { return record_; }
  const guint8 *copy() const { return copy_; }
  int copy_length() const { return copy_length_; }
  guint8 *take() {
    guint8 *r = record_;
    record_ = nullptr;
    return r;
  }

 private:
  guint8 *record_ = nullptr;
  guint8 *copy_ = nullptr;
  int copy_length_ = 0;
};

// The table's units, each behind its 16-bit length (nalUnitLength, nalUnit).
void write_units(ByteWriter &out, const ParameterSetTable &table);

// Reads a record's fields in order, every read checked against its end.
class RecordReader {
 public:
  explicit RecordReader(std::span<const guint8> record) : record_(record) {}

  bool skip(gsize n);
  bool u8(guint8 *value);
  bool be16(guint16 *value);
  // `count` units, each behind its 16-bit length, equal to the table's.
  bool units_equal(const ParameterSetTable &table, gsize count);
  bool at_end() const { return pos_ == record_.size(); }

 private:
  std::span<const guint8> record_;
  gsize pos_ = 0;
};

}  // namespace ryx_reader::records

#endif  // RYX_READER_UTIL_RYX2AV_RECORDS_H
