// byte_writer.h: bounds-checked sequential writes into a block of known size.
//
// Records and payloads are laid out field by field; every write is checked against the
// block's end, so a miscounted size is caught as a fatal bug instead of a heap overflow.
#ifndef RYX_READER_UTIL_RYX2AV_BYTE_WRITER_H
#define RYX_READER_UTIL_RYX2AV_BYTE_WRITER_H

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace ryx_reader {

inline void write_be16(uint8_t *at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

inline void write_be32(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> block) : block_(block) {}

  void u8(uint8_t value) {
    g_assert(left() >= 1);
    block_[pos_++] = value;
  }
  void be16(uint16_t value) {
    g_assert(left() >= 2);
    write_be16(block_.data() + pos_, value);
    pos_ += 2;
  }
  void be32(uint32_t value) {
    g_assert(left() >= 4);
    write_be32(block_.data() + pos_, value);
    pos_ += 4;
  }
  void bytes(const uint8_t *data, size_t size) {
    g_assert(left() >= size);
    if (size > 0) {
      memcpy(block_.data() + pos_, data, size);
    }
    pos_ += size;
  }

  size_t position() const { return pos_; }
  size_t left() const { return block_.size() - pos_; }

 private:
  std::span<uint8_t> block_;
  size_t pos_ = 0;
};

}  // namespace ryx_reader

#endif  // RYX_READER_UTIL_RYX2AV_BYTE_WRITER_H
