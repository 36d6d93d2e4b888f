// input.h: reads a fuzz input front to back as the fields of a test case; past its end
// every field reads as zero, so every input is a case.
#ifndef RYX_TEST_FUZZ_INPUT_H
#define RYX_TEST_FUZZ_INPUT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ryx_fuzz {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), left_(size) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  double f64() {
    uint64_t bits = u64();
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Up to n bytes from here on; *got says how many there were.
  const uint8_t *bytes(size_t n, size_t *got) {
    *got = std::min(n, left_);
    const uint8_t *at = data_;
    data_ += *got;
    left_ -= *got;
    return at;
  }
  size_t left() const { return left_; }

 private:
  // Little-endian, so that a seed writer can lay fields out with plain stores.
  uint64_t take(size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n && left_ > 0; i++, left_--) {
      value |= static_cast<uint64_t>(*data_++) << (8 * i);
    }
    return value;
  }

  const uint8_t *data_;
  size_t left_;
};

}  // namespace ryx_fuzz

#endif  // RYX_TEST_FUZZ_INPUT_H
