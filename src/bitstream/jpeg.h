// jpeg.h: the markers of a JPEG picture (ITU-T T.81, Annex B) that tell one by its bytes.
#ifndef RYX_READER_BITSTREAM_JPEG_H
#define RYX_READER_BITSTREAM_JPEG_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace bitstream::jpeg {

// A marker is 0xFF and its code (B.1.1.3).
inline constexpr uint8_t kMarkerPrefix = 0xFF;
inline constexpr uint8_t kSoi = 0xD8;  // start of image
inline constexpr uint8_t kEoi = 0xD9;  // end of image

// The bytes is_jpeg looks at.
inline constexpr size_t kMagicSize = 3;

// Whether the data begins as a JPEG picture does: SOI, then the prefix of the marker after
// it (JFIF's or Exif's APPn, a comment, a table, the frame header). Files are told by this
// rather than by name: a demuxer probe takes a .jpg for an image2 pattern of file names.
constexpr bool is_jpeg(std::span<const uint8_t> data) {
  return data.size() >= kMagicSize && data[0] == kMarkerPrefix && data[1] == kSoi &&
         data[2] == kMarkerPrefix;
}

}  // namespace bitstream::jpeg

#endif  // RYX_READER_BITSTREAM_JPEG_H
