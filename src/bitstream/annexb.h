// annexb.h: start codes and NAL units of an Annex-B byte stream (ITU-T H.264 and H.265,
// Annex B).
#ifndef RYX_READER_BITSTREAM_ANNEXB_H
#define RYX_READER_BITSTREAM_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace bitstream {

inline constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Where the first 00 00 01 at or after `from` begins, or data.size() when there is none.
// It looks for the 01 with memchr, so coded data, where 01 bytes are rare, is passed over
// at the speed of the C library's search.
size_t find_start_code(std::span<const uint8_t> data, size_t from = 0);

// The NAL units of an Annex-B stream or access unit, in order: each without its start code
// and without the zero bytes that follow it (trailing_zero_8bits, and the leading zero of
// a 4-byte start code). Bytes before the first start code belong to no unit; leading()
// says how many there were, not counting the zero bytes just before it.
class AnnexbUnits {
 public:
  explicit AnnexbUnits(std::span<const uint8_t> data);

  // The next unit, or false when there is none left. Units that are empty between two
  // start codes are skipped.
  bool next(std::span<const uint8_t> *unit);

  // The bytes before the first start code and the zeros in front of it (all the data when
  // there is none): zero only for a stream that begins as the standards have it.
  size_t leading() const { return leading_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;  // the byte after the current start code, or data_.size() at the end
  size_t leading_;
};

}  // namespace bitstream

#endif  // RYX_READER_BITSTREAM_ANNEXB_H
