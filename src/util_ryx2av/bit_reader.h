// bit_reader.h: bounds-checked reads of bit fields and Exp-Golomb codes, most significant
// bit first, from a buffer whose emulation-prevention bytes are already removed.
//
// A read past the end, or an Exp-Golomb code too long for 32 bits, marks the reader as
// failed: from then on every read gives 0 and ok() stays false, so a parser reads its
// fields straight through and checks once at the end.
#ifndef RYX_READER_UTIL_RYX2AV_BIT_READER_H
#define RYX_READER_UTIL_RYX2AV_BIT_READER_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace ryx_reader {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // u(n), for n from 0 to 32.
  uint32_t bits(int n) {
    if (n < 0 || n > 32 || !has(static_cast<size_t>(n))) {
      failed_ = true;
      return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < n; i++) {
      value = (value << 1) | bit_at(pos_++);
    }
    return value;
  }

  bool flag() { return bits(1) != 0; }

  void skip(size_t n) {
    if (!has(n)) {
      failed_ = true;
      return;
    }
    pos_ += n;
  }

  // ue(v). At most 31 leading zeros, which bound the value to 2^32 - 2; a longer code is
  // no value of any syntax element and fails the reader.
  uint32_t ue() {
    int zeros = 0;
    while (!failed_ && !flag()) {
      if (++zeros > 31) {
        failed_ = true;
      }
    }
    if (failed_) {
      return 0;
    }
    const uint32_t suffix = bits(zeros);
    return failed_ ? 0 : static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
  }

  bool ok() const { return !failed_; }
  size_t position() const { return pos_; }  // in bits

 private:
  bool has(size_t n) const { return !failed_ && n <= bytes_.size() * 8 - pos_; }
  uint32_t bit_at(size_t at) const { return (bytes_[at / 8] >> (7 - at % 8)) & 1; }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace ryx_reader

#endif  // RYX_READER_UTIL_RYX2AV_BIT_READER_H
