// nal.h: H.264 and H.265 NAL unit types, NAL header fields and the SEI payload types that
// the library keeps, named as ITU-T H.264 and H.265 name them.
#ifndef RYX_READER_BITSTREAM_NAL_H
#define RYX_READER_BITSTREAM_NAL_H

#include <cstdint>

namespace bitstream {

namespace h264 {

// nal_unit_type, Table 7-1.
enum NalType : uint8_t {
  kSlice = 1,       // coded slice of a non-IDR picture
  kPartitionA = 2,  // slice data partition A: carries the slice header
  kPartitionB = 3,
  kPartitionC = 4,
  kIdrSlice = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAud = 9,
  kEndOfSequence = 10,
  kEndOfStream = 11,
  kFiller = 12,
};

// forbidden_zero_bit f(1), nal_ref_idc u(2), nal_unit_type u(5)
constexpr uint8_t nal_type(uint8_t header) {
  return header & 0x1F;
}

// Slices and data partitions: the units of the primary coded picture.
constexpr bool is_vcl(uint8_t type) {
  return type >= kSlice && type <= kIdrSlice;
}

// The header byte of an SEI unit as encoders write it (nal_ref_idc 0).
constexpr uint8_t kSeiHeader = 0x06;

}  // namespace h264

namespace h265 {

// nal_unit_type, Table 7-1.
enum NalType : uint8_t {
  kTrailN = 0,
  kTrailR = 1,
  kBlaWLp = 16,  // first IRAP type
  kBlaWRadl = 17,
  kBlaNLp = 18,
  kIdrWRadl = 19,
  kIdrNLp = 20,
  kCraNut = 21,
  kRsvIrapVcl23 = 23,  // last IRAP type
  kVps = 32,           // first non-VCL type
  kSps = 33,
  kPps = 34,
  kAud = 35,
  kEos = 36,
  kEob = 37,
  kFd = 38,
  kPrefixSei = 39,
  kSuffixSei = 40,
};

// forbidden_zero_bit f(1), nal_unit_type u(6), nuh_layer_id u(6), nuh_temporal_id_plus1 u(3)
constexpr uint8_t nal_type(uint8_t header0) {
  return (header0 >> 1) & 0x3F;
}
constexpr uint8_t layer_id(uint8_t header0, uint8_t header1) {
  return static_cast<uint8_t>(((header0 & 1) << 5) | (header1 >> 3));
}
constexpr uint8_t temporal_id_plus1(uint8_t header1) {
  return header1 & 7;
}

constexpr bool is_vcl(uint8_t type) {
  return type < kVps;
}
constexpr bool is_irap(uint8_t type) {
  return type >= kBlaWLp && type <= kRsvIrapVcl23;
}
constexpr bool is_idr(uint8_t type) {
  return type == kIdrWRadl || type == kIdrNLp;
}

// The two header bytes of a prefix SEI unit of layer 0, temporal id 0.
constexpr uint8_t kPrefixSeiHeader0 = kPrefixSei << 1;  // 0x4E
constexpr uint8_t kPrefixSeiHeader1 = 0x01;

}  // namespace h265

namespace sei {

// payloadType, Annex D of both standards.
enum PayloadType : uint8_t {
  kUserDataUnregistered = 5,
  kRecoveryPoint = 6,
};

}  // namespace sei

}  // namespace bitstream

#endif  // RYX_READER_BITSTREAM_NAL_H
