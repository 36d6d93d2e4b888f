// av1_record.cpp: the AV1 codec configuration record: the sequence header OBU of a key
// frame, byte for byte.
#include "bitstream/obu.h"
#include "util_ryx2av/records.h"

namespace ryx_reader::records {

std::span<const guint8> av1_sequence_header(std::span<const guint8> key_frame) {
  namespace av1 = bitstream::av1;
  static_assert(kAv1SequenceHeaderOffset == sizeof av1::kTemporalDelimiterObu);
  // The temporal delimiter in front is not looked at. A size field that does not end
  // within 8 bytes ends after the eighth, as leb128() reads it.
  av1::ObuError error = av1::ObuError::kNone;
  const std::optional<av1::Obu> obu =
      av1::read_obu(key_frame, kAv1SequenceHeaderOffset, &error, av1::Leb128End::kAfterEightBytes);
  // A record must have more than its header byte, with a length that fits 31 bits as the
  // caps' size of it does.
  if (!obu || obu->header.reserved || obu->header.type != av1::kSequenceHeader || obu->size <= 1 ||
      obu->size > G_MAXINT32) {
    return {};
  }
  return key_frame.subspan(kAv1SequenceHeaderOffset, obu->size);
}

}  // namespace ryx_reader::records
