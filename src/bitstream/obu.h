// obu.h: the OBUs of an AV1 low-overhead bitstream (AV1 specification, 5.3 and 4.10.5):
// OBU types, the OBU header, and leb128() sizes.
#ifndef RYX_READER_BITSTREAM_OBU_H
#define RYX_READER_BITSTREAM_OBU_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bitstream::av1 {

// obu_type, 6.2.2.
enum ObuType : uint8_t {
  kSequenceHeader = 1,
  kTemporalDelimiter = 2,
  kFrameHeader = 3,
  kTileGroup = 4,
  kMetadata = 5,
  kFrame = 6,
  kRedundantFrameHeader = 7,
  kTileList = 8,
  kPadding = 15,
};

// obu_header(): forbidden_bit f(1), obu_type f(4), obu_extension_flag f(1),
// obu_has_size_field f(1), obu_reserved_1bit f(1), then obu_extension_header() of one byte.
struct ObuHeader {
  uint8_t type;
  bool forbidden;
  bool extension;
  bool has_size;
  bool reserved;

  static constexpr ObuHeader parse(uint8_t byte) {
    return {static_cast<uint8_t>((byte >> 3) & 0x0F), (byte & 0x80) != 0, (byte & 0x04) != 0,
            (byte & 0x02) != 0, (byte & 0x01) != 0};
  }
  constexpr size_t size() const { return extension ? 2 : 1; }
};

// The temporal delimiter as the service and most encoders write it: obu_type 2 with a
// size field of 0.
inline constexpr uint8_t kTemporalDelimiterObu[2] = {0x12, 0x00};

struct Leb128 {
  uint64_t value;
  size_t length;  // bytes read, 1 to 8
  // A value must end within 8 bytes; leb128() stops reading after the eighth all the same.
  bool terminated;
};

// leb128() at `pos`, or nullopt when the data ends inside it.
inline std::optional<Leb128> read_leb128(std::span<const uint8_t> data, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; i++) {
    if (pos + i >= data.size()) {
      return std::nullopt;
    }
    const uint8_t byte = data[pos + i];
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      return Leb128{value, i + 1, true};
    }
  }
  return Leb128{value, 8, false};
}

// Appends the shortest leb128() of `value`.
inline void append_leb128(std::vector<uint8_t> *out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out->push_back(value ? byte | 0x80 : byte);
  } while (value);
}

// One OBU of a low-overhead stream.
struct Obu {
  ObuHeader header;
  size_t offset;                     // of its header byte in the data read
  size_t size;                       // header, size field and payload
  std::span<const uint8_t> payload;  // obu_size bytes
};

enum class ObuError {
  kNone,
  kForbiddenBit,   // the header's forbidden bit is set
  kSizeFieldCut,   // the data ends inside the header or the size field
  kSizeUnbounded,  // a size field that does not end within 8 bytes
  kPayloadCut,     // obu_size runs past the data
};

// What a size field that has not ended within 8 bytes means: a stream that breaks the
// rule that its eighth byte ends it (kSizeUnbounded), or, as leb128() reads it, the value
// of those 8 bytes.
enum class Leb128End { kRequired, kAfterEightBytes };

// Reads the OBU at `pos`. An OBU without a size field runs to the end of the data, as the
// last OBU of a temporal unit may.
std::optional<Obu> read_obu(std::span<const uint8_t> data, size_t pos, ObuError *error,
                            Leb128End end = Leb128End::kRequired);

}  // namespace bitstream::av1

#endif  // RYX_READER_BITSTREAM_OBU_H
