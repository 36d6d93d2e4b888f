// av_helpers.h: the small things every user of FFmpeg in the tree writes: an error code as
// text, and a copy padded as FFmpeg requires of what its readers may read past.
#ifndef RYX_READER_COMMON_AV_HELPERS_H
#define RYX_READER_COMMON_AV_HELPERS_H

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace ryx_reader {

// FFmpeg's text for an AVERROR code, as av_strerror gives it.
inline std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// A copy in av_malloc memory with AV_INPUT_BUFFER_PADDING_SIZE zero bytes after it, as
// extradata must be; NULL when out of memory. The caller (or the FFmpeg object that takes
// it) frees it with av_free.
inline uint8_t *av_padded_copy(std::span<const uint8_t> bytes) {
  auto *copy = static_cast<uint8_t *>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (copy != nullptr && !bytes.empty()) {
    memcpy(copy, bytes.data(), bytes.size());
  }
  return copy;
}

}  // namespace ryx_reader

#endif  // RYX_READER_COMMON_AV_HELPERS_H
