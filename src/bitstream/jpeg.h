// jpeg.h: the markers of a JPEG picture (ITU-T T.81, Annex B) that tell one by its bytes,
// and its frame header's marker, which names the picture's coding process.
#ifndef RYX_READER_BITSTREAM_JPEG_H
#define RYX_READER_BITSTREAM_JPEG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

namespace bitstream::jpeg {

// A marker is 0xFF and its code (B.1.1.3).
inline constexpr uint8_t kMarkerPrefix = 0xFF;
inline constexpr uint8_t kSoi = 0xD8;  // start of image
inline constexpr uint8_t kEoi = 0xD9;  // end of image
inline constexpr uint8_t kSos = 0xDA;  // start of scan
// Markers without a segment besides SOI and EOI (Table B.1).
inline constexpr uint8_t kTem = 0x01;
inline constexpr uint8_t kRst0 = 0xD0;
inline constexpr uint8_t kRst7 = 0xD7;
// SOFn is kSof0 + n.
inline constexpr uint8_t kSof0 = 0xC0;

// The bytes is_jpeg looks at.
inline constexpr size_t kMagicSize = 3;

// Whether the data begins as a JPEG picture does: SOI, then the prefix of the marker after
// it (JFIF's or Exif's APPn, a comment, a table, the frame header). Files are told by this
// rather than by name: a demuxer probe takes a .jpg for an image2 pattern of file names.
constexpr bool is_jpeg(std::span<const uint8_t> data) {
  return data.size() >= kMagicSize && data[0] == kMarkerPrefix && data[1] == kSoi &&
         data[2] == kMarkerPrefix;
}

// The frame header markers SOF0..SOF15 (Table B.1) and the processes they name; DHT (C4),
// JPG (C8) and DAC (CC) share the range and are no frame headers.
struct SofCoding {
  uint8_t marker;
  const char *process;
  bool ffmpeg_decodes;  // FFmpeg's decoder lacks the differential and arithmetic ones
  constexpr int n() const { return marker - kSof0; }
};
inline constexpr SofCoding kSofCodings[] = {
    {0xC0, "baseline DCT", true},
    {0xC1, "extended sequential DCT, Huffman coding", true},
    {0xC2, "progressive DCT, Huffman coding", true},
    {0xC3, "lossless, Huffman coding", true},
    {0xC5, "differential sequential DCT, Huffman coding", false},
    {0xC6, "differential progressive DCT, Huffman coding", false},
    {0xC7, "differential lossless, Huffman coding", false},
    {0xC9, "extended sequential DCT, arithmetic coding", false},
    {0xCA, "progressive DCT, arithmetic coding", false},
    {0xCB, "lossless, arithmetic coding", false},
    {0xCD, "differential sequential DCT, arithmetic coding", false},
    {0xCE, "differential progressive DCT, arithmetic coding", false},
    {0xCF, "differential lossless, arithmetic coding", false},
};

// nullptr for a marker that is no frame header.
constexpr const SofCoding *sof_coding(uint8_t marker) {
  for (const SofCoding &coding : kSofCodings) {
    if (coding.marker == marker) {
      return &coding;
    }
  }
  return nullptr;
}

// The coding of the first picture's frame header, read through `next` (the next byte, or
// -1 at the end) and `skip` (passes that many bytes; false when it cannot): the segments
// before it are skipped by their lengths (B.1.1.4), so a file reader seeks over an APPn
// segment of any size at once. nullptr when the data is no JPEG, or ends (or reaches its
// scan or EOI) first.
template <typename Next, typename Skip>
constexpr const SofCoding *first_frame_header(Next next, Skip skip) {
  uint8_t magic[kMagicSize] = {};
  for (uint8_t &byte : magic) {
    const int read = next();
    if (read < 0) {
      return nullptr;
    }
    byte = static_cast<uint8_t>(read);
  }
  if (!is_jpeg(magic)) {
    return nullptr;
  }
  // The third byte read is the prefix of the marker after SOI.
  for (;;) {
    int code;
    // Any number of 0xFF fill bytes may come before a marker's code (B.1.1.2).
    while ((code = next()) == kMarkerPrefix) {
    }
    if (code < 0 || code == kSos || code == kEoi) {
      return nullptr;
    }
    const auto marker = static_cast<uint8_t>(code);
    if (const SofCoding *coding = sof_coding(marker)) {
      return coding;
    }
    // Markers without a segment: TEM and RSTm (and a stray SOI).
    if (marker != kTem && !(marker >= kRst0 && marker <= kRst7) && marker != kSoi) {
      const int high = next();
      const int low = next();
      // The length counts its own two bytes.
      if (high < 0 || low < 0 || ((high << 8) | low) < 2 || !skip(((high << 8) | low) - 2)) {
        return nullptr;
      }
    }
    if (next() != kMarkerPrefix) {
      return nullptr;
    }
  }
}

// Of a picture in memory.
constexpr const SofCoding *first_frame_header(std::span<const uint8_t> data) {
  size_t pos = 0;
  return first_frame_header([&] { return pos < data.size() ? int{data[pos++]} : -1; },
                            [&](int bytes) {
                              if (size_t(bytes) > data.size() - pos) {
                                return false;
                              }
                              pos += size_t(bytes);
                              return true;
                            });
}

// Of a file, from where it is read next.
inline const SofCoding *first_frame_header(FILE *file) {
  return first_frame_header([file] { return fgetc(file); },
                            // fseeko takes an off_t, 64 bits everywhere here.
                            [file](int bytes) { return fseeko(file, bytes, SEEK_CUR) == 0; });
}

}  // namespace bitstream::jpeg

#endif  // RYX_READER_BITSTREAM_JPEG_H
