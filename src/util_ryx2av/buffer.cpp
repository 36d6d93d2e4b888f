// buffer.cpp: one video-service frame into one AVBufferRef holding its packet payload.
//
// The block is allocated once at its exact final size (the SEI units are counted first)
// and every byte is copied once, straight from the service's chunk; start codes become
// lengths as the chunks arrive, so the coded data is never scanned. The service promises
// limits on a frame's layout (header inside the first chunk, chunks adding up to the frame
// size, a coded unit after the header); every one is checked before it is relied on, so a
// frame that breaks them fails instead of writing outside the block.
#include "util_ryx2av/buffer.h"

extern "C" {
#include <libavcodec/defs.h>
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
}

#include <cstddef>
#include <cstring>
#include <span>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "common/codecs.h"
#include "common/precondition.h"
#include "common/service.h"
#include "util_ryx2av/byte_writer.h"
#include "util_ryx2av/codec_data.h"
#include "util_ryx2av/error.h"

static_assert(sizeof(RyxChunk) == 32);
static_assert(offsetof(RyxChunk, data) == 0);
static_assert(offsetof(RyxChunk, size) == 8);
static_assert(offsetof(RyxChunk, status) == 16);

namespace {

using ryx_reader::service::kChunkStatusFailed;

// AVBufferRef and AVPacket sizes are ints on FFmpeg 5.1, and the decoders' zeroed padding
// follows the payload in the same block.
constexpr guint64 kMaxPayload = G_MAXINT - AV_INPUT_BUFFER_PADDING_SIZE;

// The service opens every unit with the 4-byte start code.
bool starts_with_start_code(const guint8 *data, guint64 size) {
  return size >= sizeof bitstream::kStartCode &&
         memcmp(data, bitstream::kStartCode, sizeof bitstream::kStartCode) == 0;
}

// The first 00 00 00 01 that lies wholly in [from, end), or nullptr: the first 00 00 01
// with a zero in front of it inside the range.
const guint8 *find_start_code(const guint8 *from, const guint8 *end) {
  const std::span<const guint8> range(from, end);
  for (size_t at = bitstream::find_start_code(range, 1); at < range.size();
       at = bitstream::find_start_code(range, at + 3)) {
    if (range[at - 1] == 0) {
      return from + at - 1;
    }
  }
  return nullptr;
}

bool is_retained_payload(guint8 payload_type) {
  return payload_type == bitstream::sei::kUserDataUnregistered ||
         payload_type == bitstream::sei::kRecoveryPoint;
}

// User data and recovery points, in H.264 SEI units and H.265 prefix SEI units of layer
// 0, temporal id 0, with the header bytes encoders write; their first payload decides.
bool is_retained_sei(const guint8 *unit, bool is_h264) {
  if (is_h264) {
    return unit[0] == bitstream::h264::kSeiHeader && is_retained_payload(unit[1]);
  }
  return unit[0] == bitstream::h265::kPrefixSeiHeader0 &&
         unit[1] == bitstream::h265::kPrefixSeiHeader1 && is_retained_payload(unit[2]);
}

// One retained SEI unit of a header region: from its NAL unit header on, without the
// start code.
struct SeiUnit {
  const guint8 *payload;
  guint32 size;
};

// The retained SEI units of the header region [data, end), in order. The first unit
// begins at data (the caller has seen its start code); every further one at a 00 00 00
// 01 lying wholly in the region after that first start code, and runs to the next such
// start code or to the region's end. Those start codes cannot overlap, so each of them
// opens a unit, whatever came before: only the ones in front of an SEI header matter,
// found by looking for the header's first byte, and then the one that ends the unit. A
// region without that byte costs one memchr.
class SeiScan {
 public:
  SeiScan(const guint8 *data, const guint8 *end, bool is_h264)
      : data_(data), end_(end), is_h264_(is_h264) {}

  bool next(SeiUnit *unit) {
    if (from_ == nullptr) {
      // The first unit, whatever its first bytes.
      return take(data_ + 4, unit) || search(unit);
    }
    return search(unit);
  }

 private:
  // The unit whose payload begins at payload, when it is retained; from_ goes to where the
  // search for the next one begins.
  bool take(const guint8 *payload, SeiUnit *unit) {
    const guint8 *next = find_start_code(payload, end_);
    const guint8 *unit_end = next != nullptr ? next : end_;
    // The next unit's header lies 4 bytes after its start code.
    from_ = next != nullptr ? next + 4 : end_;
    const auto n = static_cast<gsize>(unit_end - payload);
    if (n >= 3 && is_retained_sei(payload, is_h264_)) {
      *unit = {payload, static_cast<guint32>(n)};
      return true;
    }
    return false;
  }

  bool search(SeiUnit *unit) {
    const guint8 header0 =
        is_h264_ ? bitstream::h264::kSeiHeader : bitstream::h265::kPrefixSeiHeader0;
    while (from_ < end_) {
      const auto *at =
          static_cast<const guint8 *>(memchr(from_, header0, static_cast<gsize>(end_ - from_)));
      if (at == nullptr) {
        from_ = end_;
        return false;
      }
      // from_ is at least 4 bytes past the first unit's start code, so this start code
      // lies after it.
      if (memcmp(at - 4, bitstream::kStartCode, sizeof bitstream::kStartCode) == 0) {
        if (take(at, unit)) {
          return true;
        }
      } else {
        from_ = at + 1;
      }
    }
    return false;
  }

  const guint8 *data_;
  const guint8 *end_;
  bool is_h264_;
  const guint8 *from_ = nullptr;  // nullptr until the first unit is looked at
};

// The retained SEI units of a frame's header region, found once, before the block is
// allocated, and written into it from there. A header with more of them than this is
// written by a second pass over it.
struct SeiUnits {
  static constexpr size_t kKept = 8;
  SeiUnit kept[kKept];
  size_t count = 0;   // all of them, also those past kKept
  guint32 bytes = 0;  // their length-prefixed size
};

void find_sei_units(const guint8 *data, guint32 header_size, bool is_h264, SeiUnits *units) {
  // A region of 6 bytes or less cannot hold a start code and a 3-byte SEI unit.
  if (header_size <= 6) {
    return;
  }
  // Each retained unit takes at most the bytes it had with its start code, so the total
  // stays within header_size.
  SeiScan scan(data, data + header_size, is_h264);
  SeiUnit unit;
  while (scan.next(&unit)) {
    if (units->count < SeiUnits::kKept) {
      units->kept[units->count] = unit;
    }
    units->count++;
    units->bytes += 4 + unit.size;
  }
}

// The frame's block from its memory source, released back to that source unless it was
// wrapped into a buffer.
class FrameBlock {
 public:
  explicit FrameBlock(Gemla *allocator) : allocator_(allocator) {}
  ~FrameBlock() {
    if (data_ != nullptr) {
      free_function()(opaque(), data_);
    }
  }
  FrameBlock(const FrameBlock &) = delete;
  FrameBlock &operator=(const FrameBlock &) = delete;

  // size payload bytes, followed by the zeroed padding that FFmpeg's decoders read into.
  bool allocate(guint64 size) {
    g_assert(size <= kMaxPayload);
    gsize padded = size + AV_INPUT_BUFFER_PADDING_SIZE;
    data_ = static_cast<guint8 *>(allocator_ != nullptr ? gemla_alloc(allocator_, padded)
                                                        : av_malloc(padded));
    if (data_ == nullptr) {
      return false;
    }
    memset(data_ + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return true;
  }

  guint8 *data() const { return data_; }

  // A buffer of size bytes that owns the block from now on; nullptr with error set when
  // the buffer cannot be had (the block then still goes back to its source).
  AVBufferRef *wrap(guint64 size, GError **error) {
    AVBufferRef *buffer =
        av_buffer_create(data_, static_cast<int>(size), free_function(), opaque(), 0);
    if (buffer == nullptr) {
      g_set_error_literal(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED, "Out of memory");
      return nullptr;
    }
    data_ = nullptr;
    return buffer;
  }

 private:
  using FreeFunction = void (*)(void *, uint8_t *);
  FreeFunction free_function() const {
    return allocator_ != nullptr ? gemla_free_av : av_buffer_default_free;
  }
  void *opaque() const { return allocator_; }

  Gemla *allocator_;
  guint8 *data_ = nullptr;
};

gboolean fail(GError **error, UtilRyx2AvError code, const char *message) {
  g_set_error_literal(error, UTIL_RYX2AV_ERROR, code, message);
  return FALSE;
}

bool first_chunk_missing(const RyxChunk &first, GError **error) {
  if (first.data == nullptr || first.status == kChunkStatusFailed) {
    fail(error, UTIL_RYX2AV_ERROR_MISSING_CHUNKS, "missing chunks");
    return true;
  }
  return false;
}

// The checks that keep all copies of a frame of frame_size bytes, whose first chunk is
// first, inside a block of that size.
bool frame_within_limits(const RyxChunk &first, guint64 frame_size, GError **error) {
  if (frame_size > kMaxPayload) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "frame of %" G_GUINT64_FORMAT " bytes is too large for a packet", frame_size);
    return false;
  }
  if (first.size > frame_size) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "chunks add up to more than the frame size (%" G_GUINT64_FORMAT " bytes)",
                frame_size);
    return false;
  }
  return true;
}

// A take that returned the failure mark or set an error ends the frame. The service sets
// the error with the mark; should it not, the frame still fails with an error.
bool take_failed(const RyxChunk &chunk, guint index, GError **error) {
  if (chunk.status == kChunkStatusFailed && *error == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED, "taking chunk %u failed",
                index);
  }
  return *error != nullptr;
}

bool chunk_without_data(const RyxChunk &chunk, guint index, GError **error) {
  if (chunk.data == nullptr && chunk.size > 0) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "chunk %u has %" G_GUINT64_FORMAT " bytes and no data", index, chunk.size);
    return true;
  }
  return false;
}

bool chunk_overflows(const RyxChunk &chunk, guint64 written, guint64 total, guint64 frame_size,
                     GError **error) {
  if (chunk.size > total - written) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "chunks add up to more than the frame size (%" G_GUINT64_FORMAT " bytes)",
                frame_size);
    return true;
  }
  return false;
}

// The header is not followed by the 00 00 00 01 of a coded unit, whose length would take
// its place.
AVBufferRef *no_coded_unit(guint32 header_size, GError **error) {
  g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
              "no start code of a coded unit at the end of the header (offset %u)", header_size);
  return nullptr;
}

bool frame_short(guint64 copied, guint64 frame_size, GError **error) {
  if (copied != frame_size) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "chunks add up to %" G_GUINT64_FORMAT
                " bytes, less than the frame size (%" G_GUINT64_FORMAT " bytes)",
                copied, frame_size);
    return true;
  }
  return false;
}

}  // namespace

guint32 copy_sei_units(const guint8 *data, gsize length, gboolean is_h264, guint32 header_size,
                       guint8 *out, gsize capacity) {
  // A region of 6 bytes or less cannot hold a start code and a 3-byte SEI unit.
  if (header_size <= 6 || header_size > length) {
    return 0;
  }
  // Each retained unit takes at most the bytes it had with its start code, so the total
  // stays within header_size and fits.
  SeiScan scan(data, data + header_size, is_h264 != FALSE);
  SeiUnit unit;
  guint32 total = 0;
  while (scan.next(&unit)) {
    if (out == nullptr) {
      total += 4 + unit.size;
    } else if (total + 4 + unit.size <= capacity) {
      ryx_reader::write_be32(out + total, unit.size);
      memcpy(out + total + 4, unit.payload, unit.size);
      total += 4 + unit.size;
    }
  }
  return total;
}

AVBufferRef *create_nal_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                               gboolean is_h264, Gemla *allocator, GHashTable *caps,
                               ConfigWatch *watch, GError **error) {
  // The first take reports no error of its own: a missing first chunk is "missing chunks".
  RyxChunk first = ryx_frame_take_chunk(ryx_frame, nullptr);
  if (first_chunk_missing(first, error)) {
    return nullptr;
  }
  guint32 header_size = ryx_frame_get_header_size(ryx_frame);
  if (!starts_with_start_code(first.data, first.size)) {
    fail(error, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK,
         "missing separator sequence in first block");
    return nullptr;
  }
  if (header_size > first.size) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "header size %u is larger than the first chunk (%" G_GUINT64_FORMAT " bytes)",
                header_size, first.size);
    return nullptr;
  }
  // The first coded unit's start code becomes its length field, so it must be there: in
  // the first chunk right after the header, or opening the next chunk when the first one
  // ends with the header.
  const guint64 first_coded = first.size - header_size;
  if (first_coded > 0 && !starts_with_start_code(first.data + header_size, first_coded)) {
    return no_coded_unit(header_size, error);
  }
  guint64 frame_size = ryx_frame_get_size(ryx_frame);
  if (!frame_within_limits(first, frame_size, error)) {
    return nullptr;
  }
  if (caps != nullptr &&
      !util_ryx2av_set_caps(ryx_frame, &first, stream_settings, stream_info, caps, error)) {
    return nullptr;
  }

  // header_size <= first.size, checked above.
  SeiUnits sei;
  find_sei_units(first.data, header_size, is_h264, &sei);
  const guint32 sei_size = sei.bytes;
  // frame_size >= first.size >= header_size, checked above.
  guint64 total = frame_size - header_size + sei_size;
  if (total > kMaxPayload) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "frame of %" G_GUINT64_FORMAT " bytes is too large for a packet", total);
    return nullptr;
  }
  FrameBlock block(allocator);
  if (!block.allocate(total)) {
    fail(error, UTIL_RYX2AV_ERROR_FAILED, "Out of memory");
    return nullptr;
  }
  guint8 *out = block.data();
  if (sei.count > SeiUnits::kKept) {
    if (copy_sei_units(first.data, first.size, is_h264, header_size, out, sei_size) != sei_size) {
      fail(error, UTIL_RYX2AV_ERROR_FAILED, "Mismatch in size when writing SEI");
      return nullptr;
    }
  } else {
    guint8 *at = out;
    for (size_t i = 0; i < sei.count; i++) {
      ryx_reader::write_be32(at, sei.kept[i].size);
      memcpy(at + 4, sei.kept[i].payload, sei.kept[i].size);
      at += 4 + sei.kept[i].size;
    }
  }

  guint64 written = sei_size;
  // The open unit's length field holds its start code until the unit is complete; its
  // length counts those 4 bytes. Units cannot exceed 32 bits: total is below G_MAXINT. No
  // unit is open yet when the first chunk ends with the header; until one is, no length
  // is written, so nothing lands outside the block whatever the next chunk holds.
  guint8 *length_field = nullptr;
  guint32 unit_length = 0;
  if (first_coded > 0) {
    memcpy(out + written, first.data + header_size, first_coded);
    length_field = out + written;
    unit_length = static_cast<guint32>(first_coded);
    written += first_coded;
  }
  for (guint index = 1;; index++) {
    RyxChunk chunk = ryx_frame_take_chunk(ryx_frame, error);
    if (take_failed(chunk, index, error)) {
      return nullptr;
    }
    if (chunk.size == 0) {
      if (length_field == nullptr) {
        return no_coded_unit(header_size, error);
      }
      ryx_reader::write_be32(length_field, unit_length - 4);
      break;
    }
    if (chunk_without_data(chunk, index, error) ||
        chunk_overflows(chunk, written, total, frame_size, error)) {
      return nullptr;
    }
    const bool opens_unit = starts_with_start_code(chunk.data, chunk.size);
    if (!opens_unit && length_field == nullptr) {
      return no_coded_unit(header_size, error);
    }
    guint8 *at = out + written;
    memcpy(at, chunk.data, chunk.size);
    if (opens_unit) {
      if (length_field != nullptr) {
        ryx_reader::write_be32(length_field, unit_length - 4);
      }
      length_field = at;
      unit_length = static_cast<guint32>(chunk.size);
    } else {
      unit_length += static_cast<guint32>(chunk.size);
    }
    written += chunk.size;
  }
  if (frame_short(written - sei_size + header_size, frame_size, error)) {
    return nullptr;
  }
  AVBufferRef *buffer = block.wrap(total, error);
  // The first chunk is still the service's until the buffer goes back.
  if (buffer != nullptr && watch != nullptr && caps == nullptr && header_size > 0 &&
      !codec_data_matches(first.data, first.size, is_h264, watch->record, watch->record_size)) {
    gsize offset = 0;
    guint8 *record = util_ryx2av_codec_data_parse(first.data, first.size, is_h264, &offset,
                                                  &watch->changed_size, nullptr);
    // A record that does not end where the header does describes other units than the
    // header region's; such a frame changes nothing.
    if (record != nullptr && offset == header_size) {
      watch->changed = record;
    } else {
      g_free(record);
    }
  }
  return buffer;
}

AVBufferRef *create_whole_frame_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                       RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                       ConfigWatch *watch, GError **error) {
  RyxChunk chunk = ryx_frame_take_chunk(ryx_frame, nullptr);
  const RyxChunk first = chunk;
  if (first_chunk_missing(chunk, error)) {
    return nullptr;
  }
  guint64 frame_size = ryx_frame_get_size(ryx_frame);
  if (!frame_within_limits(chunk, frame_size, error)) {
    return nullptr;
  }
  if (caps != nullptr &&
      !util_ryx2av_set_caps(ryx_frame, &chunk, stream_settings, stream_info, caps, error)) {
    return nullptr;
  }
  FrameBlock block(allocator);
  if (!block.allocate(frame_size)) {
    fail(error, UTIL_RYX2AV_ERROR_FAILED, "Out of memory");
    return nullptr;
  }
  guint64 written = 0;
  guint index = 0;
  while (chunk.data != nullptr) {
    if (chunk_overflows(chunk, written, frame_size, frame_size, error)) {
      return nullptr;
    }
    if (chunk.size > 0) {
      memcpy(block.data() + written, chunk.data, chunk.size);
    }
    written += chunk.size;
    chunk = ryx_frame_take_chunk(ryx_frame, error);
    if (take_failed(chunk, ++index, error)) {
      return nullptr;
    }
  }
  if (chunk_without_data(chunk, index, error) || frame_short(written, frame_size, error)) {
    return nullptr;
  }
  AVBufferRef *buffer = block.wrap(frame_size, error);
  // An AV1 key frame carries its sequence header in its first chunk, which is still the
  // service's until the buffer goes back.
  if (buffer != nullptr && watch != nullptr && caps == nullptr &&
      ryx_frame_get_frame_type(ryx_frame) == ryx_reader::service::frame_type::kAv1Key &&
      !codec_data_matches_av1(first.data, first.size, watch->record, watch->record_size)) {
    gsize offset = 0;
    watch->changed = util_ryx2av_codec_data_parse_av1(first.data, first.size, &offset,
                                                      &watch->changed_size, nullptr);
  }
  return buffer;
}

AVBufferRef *util_ryx2av_create_buffer(RyxStream *stream, RyxFrame *ryx_frame,
                                       RyxMap *stream_settings, RyxMap *stream_info,
                                       Gemla *allocator, GHashTable *caps, GError **error) {
  (void)stream;
  RYX_RETURN_VAL_IF_FAIL(ryx_frame != NULL, NULL);
  RYX_RETURN_VAL_IF_FAIL(error != NULL && *error == NULL, NULL);
  return create_buffer_watching(ryx_frame, stream_settings, stream_info, allocator, caps, nullptr,
                                error);
}

AVBufferRef *create_buffer_watching(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                    RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                    ConfigWatch *watch, GError **error) {
  // An int, not the enum: the service may report numbers that the enum does not name.
  const int type = ryx_frame_get_frame_type(ryx_frame);
  const ryx_reader::codecs::Codec *codec = ryx_reader::codecs::codec_of_frame_type(type);
  switch (codec != nullptr ? codec->id : AV_CODEC_ID_NONE) {
    case AV_CODEC_ID_H264:
      return create_nal_buffer(ryx_frame, stream_settings, stream_info, TRUE, allocator, caps,
                               watch, error);
    case AV_CODEC_ID_HEVC:
      return create_nal_buffer(ryx_frame, stream_settings, stream_info, FALSE, allocator, caps,
                               watch, error);
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_AV1:
      return create_whole_frame_buffer(ryx_frame, stream_settings, stream_info, allocator, caps,
                                       watch, error);
    default:
      fail(error, UTIL_RYX2AV_ERROR_FAILED, "unsupported frame type");
      return nullptr;
  }
}
