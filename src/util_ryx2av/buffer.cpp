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
#include "common/codecs.h"
#include "common/precondition.h"
#include "common/service.h"
#include "util_ryx2av/byte_writer.h"
#include "util_ryx2av/caps.h"
#include "util_ryx2av/error.h"
#include "util_ryx2av/records.h"

static_assert(sizeof(RyxChunk) == 32);
static_assert(offsetof(RyxChunk, data) == 0);
static_assert(offsetof(RyxChunk, size) == 8);
static_assert(offsetof(RyxChunk, status) == 16);

namespace {

using ryx_reader::records::HeaderScan;
using ryx_reader::records::NalRecord;
using ryx_reader::service::kChunkStatusFailed;

// AVBufferRef and AVPacket sizes are ints on FFmpeg 5.1, and the decoders' zeroed padding
// follows the payload in the same block.
constexpr guint64 kMaxPayload = G_MAXINT - AV_INPUT_BUFFER_PADDING_SIZE;

// The service opens every unit with the 4-byte start code.
bool starts_with_start_code(const guint8 *data, guint64 size) {
  return size >= sizeof bitstream::kStartCode &&
         memcmp(data, bitstream::kStartCode, sizeof bitstream::kStartCode) == 0;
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

// The first chunk of an H.264 or H.265 frame, checked: it opens with a start code, holds
// the header region and, right after it, the start code of the first coded unit, or ends
// with the header; and the frame fits a packet.
struct FirstChunk {
  RyxChunk chunk;
  guint32 header_size;
  guint64 first_coded;  // its bytes from the first coded unit on
  guint64 frame_size;
};

bool take_first_chunk(RyxFrame *ryx_frame, FirstChunk *first, GError **error) {
  // The first take reports no error of its own: a missing first chunk is "missing chunks".
  first->chunk = ryx_frame_take_chunk(ryx_frame, nullptr);
  const RyxChunk &chunk = first->chunk;
  if (first_chunk_missing(chunk, error)) {
    return false;
  }
  first->header_size = ryx_frame_get_header_size(ryx_frame);
  if (!starts_with_start_code(chunk.data, chunk.size)) {
    fail(error, UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK,
         "missing separator sequence in first block");
    return false;
  }
  if (first->header_size > chunk.size) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "header size %u is larger than the first chunk (%" G_GUINT64_FORMAT " bytes)",
                first->header_size, chunk.size);
    return false;
  }
  // The first coded unit's start code becomes its length field, so it must be there: in
  // the first chunk right after the header, or opening the next chunk when the first one
  // ends with the header.
  first->first_coded = chunk.size - first->header_size;
  if (first->first_coded > 0 &&
      !starts_with_start_code(chunk.data + first->header_size, first->first_coded)) {
    no_coded_unit(first->header_size, error);
    return false;
  }
  first->frame_size = ryx_frame_get_size(ryx_frame);
  return frame_within_limits(chunk, first->frame_size, error);
}

// The frame's header, walked once. For a frame that fills the caps the walk is the record
// parse's, which looks past the header for the first coded unit (a frame that does not
// close its header with one fails); any other frame's header region is walked alone.
bool walk_header(RyxFrame *ryx_frame, const FirstChunk &first, const NalRecord &nal,
                 RyxMap *stream_settings, RyxMap *stream_info, GHashTable *caps,
                 FrameHeader *header, GError **error) {
  const std::span<const guint8> bytes(first.chunk.data, first.chunk.size);
  header->nal = &nal;
  if (caps == nullptr) {
    if (first.header_size > 0) {
      nal.scan_region(bytes, first.header_size, &header->scan);
      header->region_scanned = true;
    }
    return true;
  }
  CapsFill fill;
  if (!caps_begin(ryx_frame, stream_settings, stream_info, caps, &fill, error)) {
    return false;
  }
  nal.scan_to_first_coded(bytes, first.header_size, &header->scan);
  guint8 *record = nullptr;
  gsize record_size = 0;
  if (!caps_record_of_scan(fill, ryx_frame, &first.chunk, header->scan, &record, &record_size,
                           error)) {
    return false;
  }
  header->caps_record = caps_write(caps, fill, record, record_size);
  header->caps_filled = true;
  return true;
}

// The SEI part in front of the payload: each retained unit behind its 4-byte length.
void write_sei(guint8 *out, const ryx_reader::records::SeiUnits &sei) {
  for (size_t i = 0; i < sei.count(); i++) {
    ryx_reader::write_be32(out, sei[i].size);
    memcpy(out + 4, sei[i].payload, sei[i].size);
    out += 4 + sei[i].size;
  }
}

// The coded part: the first chunk's bytes after the header, then every further chunk, the
// start code of each unit replaced by its length. `written` is where the coded part
// begins in the block of `total` bytes; true with the whole frame copied.
bool copy_coded_units(RyxFrame *ryx_frame, const FirstChunk &first, guint8 *out, guint64 written,
                      guint64 total, GError **error) {
  const guint64 sei_size = written;
  // The open unit's length field holds its start code until the unit is complete; its
  // length counts those 4 bytes. Units cannot exceed 32 bits: total is below G_MAXINT. No
  // unit is open yet when the first chunk ends with the header; until one is, no length
  // is written, so nothing lands outside the block whatever the next chunk holds.
  guint8 *length_field = nullptr;
  guint32 unit_length = 0;
  if (first.first_coded > 0) {
    memcpy(out + written, first.chunk.data + first.header_size, first.first_coded);
    length_field = out + written;
    unit_length = static_cast<guint32>(first.first_coded);
    written += first.first_coded;
  }
  for (guint index = 1;; index++) {
    RyxChunk chunk = ryx_frame_take_chunk(ryx_frame, error);
    if (take_failed(chunk, index, error)) {
      return false;
    }
    if (chunk.size == 0) {
      if (length_field == nullptr) {
        no_coded_unit(first.header_size, error);
        return false;
      }
      ryx_reader::write_be32(length_field, unit_length - 4);
      break;
    }
    if (chunk_without_data(chunk, index, error) ||
        chunk_overflows(chunk, written, total, first.frame_size, error)) {
      return false;
    }
    const bool opens_unit = starts_with_start_code(chunk.data, chunk.size);
    if (!opens_unit && length_field == nullptr) {
      no_coded_unit(first.header_size, error);
      return false;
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
  return !frame_short(written - sei_size + first.header_size, first.frame_size, error);
}

// The JPEG or AV1 frame's first chunk fills the caps; an AV1 key frame that does not
// shows its sequence header.
bool whole_frame_header(RyxFrame *ryx_frame, const RyxChunk &first, RyxMap *stream_settings,
                        RyxMap *stream_info, GHashTable *caps, FrameHeader *header,
                        GError **error) {
  if (caps != nullptr) {
    CapsFill fill;
    if (!caps_begin(ryx_frame, stream_settings, stream_info, caps, &fill, error) ||
        !caps_fill_from_chunk(fill, ryx_frame, &first, caps, &header->caps_record, error)) {
      return false;
    }
    header->caps_filled = true;
  } else if (ryx_frame_get_frame_type(ryx_frame) == ryx_reader::service::frame_type::kAv1Key) {
    header->av1_sequence_header =
        ryx_reader::records::av1_sequence_header(std::span<const guint8>(first.data, first.size));
  }
  return true;
}

}  // namespace

guint32 copy_sei_units(const guint8 *data, gsize length, gboolean is_h264, guint32 header_size,
                       guint8 *out, gsize capacity) {
  // A region of 6 bytes or less cannot hold a start code and a 3-byte SEI unit.
  if (header_size <= 6 || header_size > length) {
    return 0;
  }
  const NalRecord &nal =
      is_h264 ? ryx_reader::records::kAvcRecord : ryx_reader::records::kHevcRecord;
  HeaderScan scan;
  nal.scan_region(std::span(data, length), header_size, &scan);
  if (out == nullptr) {
    return scan.sei.bytes();
  }
  guint32 total = 0;
  for (size_t i = 0; i < scan.sei.count(); i++) {
    const ryx_reader::records::SeiUnit &unit = scan.sei[i];
    if (total + 4 + unit.size <= capacity) {
      ryx_reader::write_be32(out + total, unit.size);
      memcpy(out + total + 4, unit.payload, unit.size);
      total += 4 + unit.size;
    }
  }
  return total;
}

AVBufferRef *create_nal_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                               const NalRecord &nal, Gemla *allocator, GHashTable *caps,
                               FrameHeader *header, GError **error) {
  FirstChunk first;
  if (!take_first_chunk(ryx_frame, &first, error) ||
      !walk_header(ryx_frame, first, nal, stream_settings, stream_info, caps, header, error)) {
    return nullptr;
  }
  const ryx_reader::records::SeiUnits &sei = header->scan.sei;
  // frame_size >= first.size >= header_size, checked above.
  const guint64 total = first.frame_size - first.header_size + sei.bytes();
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
  write_sei(block.data(), sei);
  if (!copy_coded_units(ryx_frame, first, block.data(), sei.bytes(), total, error)) {
    return nullptr;
  }
  return block.wrap(total, error);
}

AVBufferRef *create_whole_frame_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                       RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                       FrameHeader *header, GError **error) {
  RyxChunk chunk = ryx_frame_take_chunk(ryx_frame, nullptr);
  if (first_chunk_missing(chunk, error)) {
    return nullptr;
  }
  guint64 frame_size = ryx_frame_get_size(ryx_frame);
  if (!frame_within_limits(chunk, frame_size, error) ||
      !whole_frame_header(ryx_frame, chunk, stream_settings, stream_info, caps, header, error)) {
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
  return block.wrap(frame_size, error);
}

AVBufferRef *util_ryx2av_create_buffer(RyxStream *stream, RyxFrame *ryx_frame,
                                       RyxMap *stream_settings, RyxMap *stream_info,
                                       Gemla *allocator, GHashTable *caps, GError **error) {
  (void)stream;
  RYX_RETURN_VAL_IF_FAIL(ryx_frame != NULL, NULL);
  RYX_RETURN_VAL_IF_FAIL(error != NULL && *error == NULL, NULL);
  FrameHeader header;
  return assemble_frame(ryx_frame, stream_settings, stream_info, allocator, caps, &header, error);
}

AVBufferRef *assemble_frame(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                            Gemla *allocator, GHashTable *caps, FrameHeader *header,
                            GError **error) {
  // An int, not the enum: the service may report numbers that the enum does not name.
  const int type = ryx_frame_get_frame_type(ryx_frame);
  const ryx_reader::codecs::Codec *codec = ryx_reader::codecs::codec_of_frame_type(type);
  const AVCodecID id = codec != nullptr ? codec->id : AV_CODEC_ID_NONE;
  if (const NalRecord *nal = ryx_reader::records::nal_record_of(id)) {
    return create_nal_buffer(ryx_frame, stream_settings, stream_info, *nal, allocator, caps, header,
                             error);
  }
  if (id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_AV1) {
    return create_whole_frame_buffer(ryx_frame, stream_settings, stream_info, allocator, caps,
                                     header, error);
  }
  fail(error, UTIL_RYX2AV_ERROR_FAILED, "unsupported frame type");
  return nullptr;
}
