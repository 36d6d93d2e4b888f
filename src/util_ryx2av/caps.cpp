// caps.cpp: a stream's caps table: opened from what the started stream promises, and
// completed from its first frame with codec, MIME type, codec configuration record,
// channel, picture size and frame rate.
//
// The table belongs to the framework and may already describe the stream, so a failure
// must leave it as it was: every check and parse comes first, and the writes only after
// the last point of failure.
#include <glib.h>

#include "common/codecs.h"
#include "common/deleters.h"
#include "common/precondition.h"
#include "common/stream_framerate.h"
#include "ryx-reader.h"
#include "util_ryx2av/caps.h"
#include "util_ryx2av/codec_data.h"
#include "util_ryx2av/error.h"
#include "util_ryx2av/framerate.h"
#include "util_ryx2av/records.h"

using ryx_reader::GMallocPtr;
using ryx_reader::stream_framerate;
namespace codecs = ryx_reader::codecs;

namespace {

// The table frees keys and values with g_free: every write brings its own copies, and
// replacing frees the old key and value.
void put(GHashTable *caps, const char *key, gpointer value) {
  g_hash_table_replace(caps, g_strdup(key), value);
}

// Unsigned values go out through "%d" as the framework reads them back: 2^31 and above
// appear negative.
void put_int(GHashTable *caps, const char *key, guint32 value) {
  put(caps, key, g_strdup_printf("%d", static_cast<gint>(value)));
}

// JPEG frames stand alone: no record, and nothing of the first chunk is read.
bool has_record(const codecs::Codec &codec) {
  return codec.id != AV_CODEC_ID_MJPEG;
}

// A first chunk without bytes would reach the H.264/H.265 parser's precondition checks,
// which return NULL without an error, and the caps would describe a record that does not
// exist. The AV1 parser reads nothing of an empty chunk and fails with its own error.
bool first_chunk_empty(const codecs::Codec &codec, const RyxChunk *first_chunk, GError **error) {
  const bool empty_av1 = codec.id == AV_CODEC_ID_AV1 && first_chunk->size == 0;
  if (!empty_av1 && (first_chunk->data == nullptr || first_chunk->size == 0)) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "first chunk of the first frame holds no data (size %" G_GUINT64_FORMAT ")",
                first_chunk->size);
    return true;
  }
  return false;
}

// What a parse gave, as the caps' record: NULL with error set when there is none, or when
// it does not end where the frame's header does. Takes parse_error.
guint8 *checked_record(const codecs::Codec &codec, RyxFrame *frame, GMallocPtr<guint8> record,
                       GError *parse_error, gsize offset, GError **error) {
  if (parse_error != nullptr) {
    g_propagate_error(error, parse_error);
    return nullptr;  // a record returned with the error goes with it
  }
  if (record == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "no codec data in the first frame");
    return nullptr;
  }
  // The parameter sets end where the service says the frame's header ends; a record cut
  // elsewhere would not describe the packets that follow.
  const guint64 header_size = ryx_frame_get_header_size(frame);
  if (codec.id != AV_CODEC_ID_AV1 && static_cast<guint64>(offset) != header_size) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_FAILED,
                "codec data ends at offset %" G_GSIZE_FORMAT
                " but the frame's header size is %" G_GUINT64_FORMAT,
                offset, header_size);
    return nullptr;
  }
  return record.release();
}

// The codec configuration record of an H.264, H.265 or AV1 first frame; NULL with error
// set when there is none.
guint8 *parse_record(const codecs::Codec &codec, RyxFrame *frame, const RyxChunk *first_chunk,
                     gsize *record_size, GError **error) {
  if (first_chunk_empty(codec, first_chunk, error)) {
    return nullptr;
  }
  gsize offset = 0;
  g_autoptr(GError) parse_error = nullptr;
  GMallocPtr<guint8> record(codec.id == AV_CODEC_ID_AV1
                                ? util_ryx2av_codec_data_parse_av1(first_chunk->data,
                                                                   first_chunk->size, &offset,
                                                                   record_size, &parse_error)
                                : util_ryx2av_codec_data_parse(first_chunk->data, first_chunk->size,
                                                               codec.id == AV_CODEC_ID_H264,
                                                               &offset, record_size, &parse_error));
  return checked_record(codec, frame, std::move(record), g_steal_pointer(&parse_error), offset,
                        error);
}

}  // namespace

// The argument checks of util_ryx2av_set_caps, which the frame assembly's caps go through
// as well: named after it either way.
#define RYX_SET_CAPS_CHECK(expr)                                             \
  do {                                                                       \
    if (!(expr)) {                                                           \
      g_return_if_fail_warning(G_LOG_DOMAIN, "util_ryx2av_set_caps", #expr); \
      return false;                                                          \
    }                                                                        \
  } while (0)

bool caps_begin(RyxFrame *frame, RyxMap *stream_settings, RyxMap *stream_info, GHashTable *caps,
                CapsFill *fill, GError **error) {
  RYX_SET_CAPS_CHECK(frame != NULL);
  RYX_SET_CAPS_CHECK(stream_settings != NULL);
  RYX_SET_CAPS_CHECK(stream_info != NULL);
  RYX_SET_CAPS_CHECK(caps != NULL);
  RYX_SET_CAPS_CHECK(error == NULL || *error == NULL);

  fill->channel = ryx_map_get_uint32(stream_settings, "channel", 0);
  fill->width = ryx_map_get_uint32(stream_info, "width", 0);
  fill->height = ryx_map_get_uint32(stream_info, "height", 0);
  framerate_to_fraction(stream_framerate(stream_settings), &fill->rate_num, &fill->rate_den);

  // As a plain number: a service may report types that the enumeration does not list.
  const int type = ryx_frame_get_frame_type(frame);
  // Only frames that a decoder can start from open a stream's caps.
  fill->codec = codecs::codec_of_key_frame(type);
  if (fill->codec == nullptr) {
    g_set_error(error, UTIL_RYX2AV_ERROR, UTIL_RYX2AV_ERROR_NOT_I_FRAME,
                "first frame is not I-frame, (type: %d)", type);
    return false;
  }
  return true;
}

std::span<const guint8> caps_write(GHashTable *caps, const CapsFill &fill, guint8 *record,
                                   gsize record_size) {
  // No failure from here on.
  if (has_record(*fill.codec)) {
    put(caps, "extradata", record);
    put(caps, "extradatasize", g_strdup_printf("%li", static_cast<long>(record_size)));
  } else {
    put(caps, "extradatasize", g_strdup("0"));
    put(caps, "extradata", g_strdup(""));
  }
  put(caps, "codec", g_strdup(fill.codec->name));
  put(caps, "mimetype", g_strdup(fill.codec->mime_type));
  put_int(caps, "camera", fill.channel);
  put_int(caps, "width", fill.width);
  put_int(caps, "height", fill.height);
  put_int(caps, "frameratenum", fill.rate_num);
  put_int(caps, "framerateden", fill.rate_den);
  return has_record(*fill.codec) ? std::span<const guint8>(record, record_size)
                                 : std::span<const guint8>();
}

bool caps_fill_from_chunk(const CapsFill &fill, RyxFrame *frame, const RyxChunk *first_chunk,
                          GHashTable *caps, std::span<const guint8> *written, GError **error) {
  GMallocPtr<guint8> record;
  gsize record_size = 0;
  if (has_record(*fill.codec)) {
    record.reset(parse_record(*fill.codec, frame, first_chunk, &record_size, error));
    if (record == nullptr) {
      return false;
    }
  }
  *written = caps_write(caps, fill, record.release(), record_size);
  return true;
}

bool caps_record_of_scan(const CapsFill &fill, RyxFrame *frame, const RyxChunk *first_chunk,
                         const ryx_reader::records::HeaderScan &scan, guint8 **record,
                         gsize *record_size, GError **error) {
  const ryx_reader::records::NalRecord *format = ryx_reader::records::nal_record_of(fill.codec->id);
  g_assert(format != nullptr);
  if (first_chunk_empty(*fill.codec, first_chunk, error)) {
    return false;
  }
  gsize offset = 0;
  g_autoptr(GError) parse_error = nullptr;
  // As util_ryx2av_codec_data_parse would make it of the first chunk: that is the walk
  // the scan took, and a first chunk of under 3 bytes cannot begin with a start code.
  GMallocPtr<guint8> parsed(codec_data_of_scan(*format, scan, &offset, record_size, &parse_error));
  *record = checked_record(*fill.codec, frame, std::move(parsed), g_steal_pointer(&parse_error),
                           offset, error);
  return *record != nullptr;
}

// Ownership: caps, its keys and values stay the caller's; on TRUE the new record and texts
// belong to the table; on FALSE nothing in the table has changed and nothing is left over.
gboolean util_ryx2av_set_caps(RyxFrame *frame, const RyxChunk *first_chunk, RyxMap *stream_settings,
                              RyxMap *stream_info, GHashTable *caps, GError **error) {
  CapsFill fill;
  if (!caps_begin(frame, stream_settings, stream_info, caps, &fill, error)) {
    return FALSE;
  }
  if (has_record(*fill.codec)) {
    RYX_SET_CAPS_CHECK(first_chunk != NULL);
  }
  std::span<const guint8> written;
  return caps_fill_from_chunk(fill, frame, first_chunk, caps, &written, error);
}
#undef RYX_SET_CAPS_CHECK

GHashTable *util_ryx2av_new_caps(RyxMap *stream_settings, RyxMap *stream_info) {
  guint32 rate_num = 0;
  guint32 rate_den = 0;
  framerate_to_fraction(stream_framerate(stream_settings), &rate_num, &rate_den);
  const guint32 format = ryx_map_get_uint32(stream_settings, "format", 0);
  // Every number that names no other codec stands for JPEG.
  const codecs::Codec *codec = codecs::codec_of_format(format);
  if (codec == nullptr) {
    codec = &codecs::kJpeg;
  }

  GHashTable *caps = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  put(caps, "mediatype", g_strdup("video"));
  put_int(caps, "width", ryx_map_get_uint32(stream_info, "width", 0));
  put_int(caps, "height", ryx_map_get_uint32(stream_info, "height", 0));
  put_int(caps, "frameratenum", rate_num);
  put_int(caps, "framerateden", rate_den);
  put(caps, "mimetype", g_strdup(codec->mime_type));
  return caps;
}
