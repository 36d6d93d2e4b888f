// bit_reader.h: reads the syntax elements of a NAL unit's payload (its RBSP) or an OBU:
// fixed-width fields and Exp-Golomb codes, most significant bit first.
#ifndef RYX_READER_BITSTREAM_BIT_READER_H
#define RYX_READER_BITSTREAM_BIT_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bitstream {

// A read past the end gives nullopt, and so does every read after it, so that a caller may
// read a run of fields and check once. With `escaped`, the emulation-prevention byte of
// every 00 00 03 is dropped on the way, as a NAL unit's payload is read; an OBU has none.
class BitReader {
 public:
  enum class Escaping { kNone, kEmulationPrevention };

  explicit BitReader(std::span<const uint8_t> data, Escaping escaping = Escaping::kNone)
      : data_(data), escaped_(escaping == Escaping::kEmulationPrevention) {}

  // u(n) or f(n), n from 0 to 32.
  std::optional<uint32_t> bits(unsigned n) {
    uint32_t value = 0;
    for (unsigned i = 0; i < n; i++) {
      if (bit_ == 0 && !next_byte()) {
        return std::nullopt;
      }
      bit_--;
      value = (value << 1) | ((byte_ >> bit_) & 1u);
    }
    return value;
  }

  std::optional<bool> flag() {
    auto b = bits(1);
    return b ? std::optional<bool>(*b != 0) : std::nullopt;
  }

  bool skip(unsigned n) {
    while (n > 32) {
      if (!bits(32)) {
        return false;
      }
      n -= 32;
    }
    return bits(n).has_value();
  }

  // ue(v); codes of more than 32 significant bits are malformed in every syntax read here.
  std::optional<uint32_t> ue() {
    unsigned zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) {
        return std::nullopt;
      }
      if (*b) {
        break;
      }
      if (++zeros > 31) {
        failed_ = true;
        return std::nullopt;
      }
    }
    auto rest = bits(zeros);
    if (!rest) {
      return std::nullopt;
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
  }

  // se(v)
  std::optional<int32_t> se() {
    auto k = ue();
    if (!k) {
      return std::nullopt;
    }
    const int64_t magnitude = (int64_t{*k} + 1) / 2;
    return static_cast<int32_t>((*k & 1) ? magnitude : -magnitude);
  }

  // Whether every read so far succeeded.
  bool ok() const { return !failed_; }

 private:
  bool next_byte() {
    if (failed_ || pos_ >= data_.size()) {
      failed_ = true;
      return false;
    }
    if (escaped_ && zeros_ >= 2 && data_[pos_] == 3) {
      zeros_ = 0;
      if (++pos_ >= data_.size()) {
        failed_ = true;
        return false;
      }
    }
    byte_ = data_[pos_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    bit_ = 8;
    return true;
  }

  std::span<const uint8_t> data_;
  bool escaped_;
  bool failed_ = false;
  size_t pos_ = 0;
  unsigned zeros_ = 0;
  uint8_t byte_ = 0;
  unsigned bit_ = 0;
};

}  // namespace bitstream

#endif  // RYX_READER_BITSTREAM_BIT_READER_H
