// annexb.cpp: start code search and NAL unit iteration.
#include "bitstream/annexb.h"

#include <cstring>

namespace bitstream {

size_t find_start_code(std::span<const uint8_t> data, size_t from) {
  const size_t size = data.size();
  // The 01 of a start code at `from` is two bytes further on.
  size_t at = from + 2;
  while (at < size) {
    const void *one = memchr(data.data() + at, 0x01, size - at);
    if (one == nullptr) {
      break;
    }
    at = static_cast<size_t>(static_cast<const uint8_t *>(one) - data.data());
    // Both look-backs stay in bounds and at or after `from`, because `at` starts at from + 2 and
    // only grows.
    if (data[at - 1] == 0 && data[at - 2] == 0) {
      return at - 2;
    }
    at++;
  }
  return size;
}

AnnexbUnits::AnnexbUnits(std::span<const uint8_t> data) : data_(data) {
  const size_t code = find_start_code(data_);
  pos_ = code == data_.size() ? code : code + 3;
  leading_ = code;
  while (leading_ > 0 && data_[leading_ - 1] == 0) {
    leading_--;
  }
}

bool AnnexbUnits::next(std::span<const uint8_t> *unit) {
  while (pos_ < data_.size()) {
    const size_t begin = pos_;
    const size_t code = find_start_code(data_, begin);
    // Moved on before the unit is judged, so an empty unit cannot stall the loop.
    pos_ = code == data_.size() ? code : code + 3;
    size_t end = code;
    // A NAL unit never ends in a zero byte, so this cuts only padding: in 00 00 01 65 88 00 00 00
    // 01, begin is 3, code is 6 and end drops to 5, leaving 65 88.
    while (end > begin && data_[end - 1] == 0) {
      end--;
    }
    if (end > begin) {
      *unit = data_.subspan(begin, end - begin);
      return true;
    }
  }
  return false;
}

}  // namespace bitstream
