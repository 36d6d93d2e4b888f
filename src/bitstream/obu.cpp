// obu.cpp: reading one OBU of a low-overhead AV1 stream.
#include "bitstream/obu.h"

namespace bitstream::av1 {

std::optional<Obu> read_obu(std::span<const uint8_t> data, size_t pos, ObuError *error,
                            Leb128End end) {
  *error = ObuError::kNone;
  if (pos >= data.size()) {
    *error = ObuError::kSizeFieldCut;
    return std::nullopt;
  }
  const ObuHeader header = ObuHeader::parse(data[pos]);
  if (header.forbidden) {
    *error = ObuError::kForbiddenBit;
    return std::nullopt;
  }
  size_t at = pos + header.size();
  if (at > data.size()) {
    *error = ObuError::kSizeFieldCut;
    return std::nullopt;
  }
  uint64_t obu_size;
  if (header.has_size) {
    const std::optional<Leb128> field = read_leb128(data, at);
    if (!field) {
      *error = ObuError::kSizeFieldCut;
      return std::nullopt;
    }
    if (!field->terminated && end == Leb128End::kRequired) {
      *error = ObuError::kSizeUnbounded;
      return std::nullopt;
    }
    at += field->length;
    obu_size = field->value;
  } else {
    obu_size = data.size() - at;
  }
  // Compared against what is left, so that a huge obu_size cannot wrap the sum.
  if (obu_size > data.size() - at) {
    *error = ObuError::kPayloadCut;
    return std::nullopt;
  }
  // Within the data now, so it fits a size_t on 32 bits too.
  const auto payload = static_cast<size_t>(obu_size);
  return Obu{header, pos, at + payload - pos, data.subspan(at, payload)};
}

}  // namespace bitstream::av1
