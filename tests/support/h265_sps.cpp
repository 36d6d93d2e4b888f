// h265_sps.cpp: writing an SPS bit by bit.
#include "support/h265_sps.h"

#include <algorithm>
#include <bit>

namespace ryx_test {

namespace {

// Writes bit fields and Exp-Golomb codes, most significant bit first.
class BitWriter {
 public:
  void bits(int n, uint64_t value) {
    for (int i = n - 1; i >= 0; i--) {
      bit((value >> i) & 1);
    }
  }
  // Unsigned Exp-Golomb: value + 1 in binary, after one zero bit fewer than its length. For 4 the
  // code is 5, binary 101, so 00101 is written. The 64-bit sum keeps the largest uint32_t from
  // wrapping to 0.
  void ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    const int length = std::bit_width(code);
    bits(length - 1, 0);
    bits(length, code);
  }
  // n bits of the byte's bits over and over.
  void pattern(int n, uint8_t byte) {
    for (int i = 0; i < n; i++) {
      // The index restarts at the top bit on each call, wherever the writer stands: 12 bits of
      // 0xA5 give 1010 0101 1010.
      bits(1, (byte >> (7 - i % 8)) & 1);
    }
  }
  size_t position() const { return count_; }
  // The bytes so far, closed with rbsp_trailing_bits.
  std::vector<uint8_t> rbsp() const {
    // Closes a copy, so the writer itself stays open for more fields.
    BitWriter closed = *this;
    closed.bit(1);
    while (closed.count_ % 8 != 0) {
      closed.bit(0);
    }
    return closed.bytes_;
  }

 private:
  void bit(int b) {
    if (count_ % 8 == 0) {
      bytes_.push_back(0);
    }
    if (b) {
      bytes_.back() |= 0x80 >> (count_ % 8);
    }
    count_++;
  }
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

}  // namespace

std::vector<uint8_t> h265_sps_rbsp(const H265SpsFields &f, size_t *end) {
  BitWriter out;
  for (uint8_t byte : f.nal_header) {
    out.bits(8, byte);
  }
  out.bits(4, 0);                        // sps_video_parameter_set_id
  out.bits(3, f.max_sub_layers_minus1);  // sps_max_sub_layers_minus1
  out.bits(1, 1);                        // sps_temporal_id_nesting_flag
  out.pattern(96, f.fill);               // general profile, tier and level
  // Seven is the most the 3-bit field above can state; the limit also keeps 8 - sub_layers
  // positive below.
  const uint32_t sub_layers = std::min<uint32_t>(f.max_sub_layers_minus1, 7);
  for (uint32_t i = 0; i < sub_layers; i++) {
    const auto present = i < f.present.size() ? f.present[i] : std::pair(false, false);
    out.bits(1, present.first);
    out.bits(1, present.second);
  }
  if (sub_layers > 0) {
    // Fills the flags up to eight pairs: with 2 sub-layers, 4 flag bits and 12 filler bits make
    // 16.
    out.pattern(2 * (8 - sub_layers), f.fill);  // reserved_zero_2bits
  }
  // A second pass, because the flags of all sub-layers come before the first sub-layer's data.
  // Entries beyond present were written as absent and so have no data here.
  for (uint32_t i = 0; i < sub_layers && i < f.present.size(); i++) {
    if (f.present[i].first) {
      out.pattern(88, f.fill);
    }
    if (f.present[i].second) {
      out.pattern(8, f.fill);
    }
  }
  out.ue(f.sps_id);
  out.ue(f.chroma_format_idc);
  if (f.chroma_format_idc == 3) {
    out.bits(1, 1);  // separate_colour_plane_flag
  }
  out.ue(f.width);
  out.ue(f.height);
  out.bits(1, f.conformance_window.empty() ? 0 : 1);
  for (uint32_t offset : f.conformance_window) {
    out.ue(offset);
  }
  out.ue(f.luma);
  out.ue(f.chroma);
  if (end != nullptr) {
    *end = out.position();
  }
  out.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  for (int i = 0; i < f.zero_bytes_after; i++) {
    out.bits(8, 0);
  }
  return out.rbsp();
}

std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t> &rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t byte : rbsp) {
    // Two zero bytes followed by a byte of 0 to 3 would read as a start code or an escape, so 0x03
    // goes between them. 00 00 01 becomes 00 00 03 01. The count restarts after the insertion and
    // the byte itself is then counted, so five zeros become 00 00 03 00 00 03 00.
    if (zeros == 2 && byte <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace ryx_test
