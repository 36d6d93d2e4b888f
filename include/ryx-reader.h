/* ryx-reader.h: the public interface of libryx-reader.
 *
 * The reader plug-in's entry point, and the building blocks it exports for the device's
 * other readers and tools: option parsing into a settings map, settings text, the quad
 * channel, and the conversion of video-service frames into FFmpeg packets with their
 * codec configuration records and caps.
 */
#ifndef RYX_READER_H
#define RYX_READER_H

#include <glib.h>
/* FFmpeg's headers declare no linkage of their own. */
#ifdef __cplusplus
extern "C" {
#endif
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#ifdef __cplusplus
}
#endif

#include <gemla.h>
#include <ryx.h>

#include "ryx-reader-version.h"

G_BEGIN_DECLS

#if defined(RYX_READER_COMPILATION)
#define RYX_READER_API __attribute__((visibility("default")))
#else
#define RYX_READER_API
#endif

/* The record handed to the common reader framework. It begins with the framework's
 * CommonParameters (common-reader.h); the rest is the plug-in's own. */
typedef struct _RyxReader RyxReader;

/* Error domain of the frame conversion functions: g_quark_from_string() of this text. */
#define UTIL_RYX2AV_ERROR_DOMAIN "UtilRyx2AvError"

typedef enum {
  UTIL_RYX2AV_ERROR_FAILED = 0, /* unsupported frame, out of memory, malformed data */
  UTIL_RYX2AV_ERROR_MISSING_CHUNKS = 1,
  UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_FIRST_BLOCK = 2,
  /* 3 is not used */
  UTIL_RYX2AV_ERROR_MISSING_SEPARATOR_HEADER = 4,
  UTIL_RYX2AV_ERROR_NOT_I_FRAME = 5,
  UTIL_RYX2AV_ERROR_MISSING_SPS = 6,
  UTIL_RYX2AV_ERROR_MISSING_PPS = 7,
  UTIL_RYX2AV_ERROR_MISSING_VPS = 8,
  UTIL_RYX2AV_ERROR_SPS_TOO_SHORT = 9,
  UTIL_RYX2AV_ERROR_VPS_TOO_SHORT = 10,
} UtilRyx2AvError;

/* The plug-in's entry point, called by the framework: a new record with its operation
 * slots filled. Never NULL. The framework releases it through the record's free slot. */
RYX_READER_API RyxReader *reader_create_parameters(void);

/* Fills settings from a URL-style options string ("videocodec=h265&fps=25&camera=2"),
 * given the device's capability map. stream_profiles maps a profile name to an options
 * string (NULL for none). FALSE with error set when the options are rejected; the keys
 * written until then stay in the map. The outcome is the same when error is NULL. */
RYX_READER_API gboolean util_parse_options(RyxMap *settings, const gchar *options,
                                           GHashTable *stream_profiles, RyxMap *capabilities,
                                           GError **error);

/* The settings map as text for logging; the caller frees it with g_free. */
RYX_READER_API gchar *util_map_to_str(RyxMap *map);

/* Reads the quad channel from the key file's group "Common", key "quad_channel". TRUE also
 * when the file or the key is missing (the channel keeps its value); FALSE with error set
 * otherwise. The outcome is the same when error is NULL. */
RYX_READER_API gboolean quad_config_setup(const gchar *file_name, GError **error);
/* The quad channel, -1 when none is configured. */
RYX_READER_API gint32 quad_config_get_quad_channel(void);

/* Joins the frame's chunks into one buffer holding the packet payload: for H.264 and
 * H.265 length-prefixed NAL units with the retained SEI units in front, for JPEG and AV1
 * the frame itself. With caps non-NULL, also fills that caps table from the frame. The
 * memory comes from allocator, or from av_malloc when it is NULL. Returns a new buffer
 * owned by the caller, or NULL with error set; the frame stays the caller's. */
RYX_READER_API AVBufferRef *util_ryx2av_create_buffer(RyxStream *stream, RyxFrame *frame,
                                                      RyxMap *stream_settings, RyxMap *stream_info,
                                                      Gemla *allocator, GHashTable *caps,
                                                      GError **error);

/* A new packet around av_buffer, stamped with the frame's timestamps, key flag and
 * segment-start mark. On success the packet owns av_buffer; on NULL (no memory) the
 * caller still does. Released with av_packet_free. */
RYX_READER_API AVPacket *util_ryx2av_create_packet(RyxFrame *frame, AVBufferRef *av_buffer,
                                                   int stream_index);

/* The avcC (is_h264) or hvcC record built from the parameter sets in the Annex-B header
 * of a frame; *codec_data_offset receives where the first coded unit's start code begins,
 * *codec_data_size the record's length. The record is the caller's (g_free). */
RYX_READER_API guint8 *util_ryx2av_codec_data_parse(const guint8 *data, gsize size,
                                                    gboolean is_h264, gsize *codec_data_offset,
                                                    gsize *codec_data_size, GError **error);

/* The sequence header OBU at offset 2 of an AV1 key frame (after its temporal delimiter),
 * as a new block owned by the caller (g_free). */
RYX_READER_API guint8 *util_ryx2av_codec_data_parse_av1(const guint8 *data, gsize size,
                                                        gsize *codec_data_offset,
                                                        gsize *codec_data_size, GError **error);

/* Completes the caps table (g_free keys and values) from a stream's first frame, whose
 * first chunk the caller has taken: codec, MIME type, codec configuration record, channel,
 * size and frame rate. On FALSE (error set) the table is unchanged. */
RYX_READER_API gboolean util_ryx2av_set_caps(RyxFrame *frame, const RyxChunk *first_chunk,
                                             RyxMap *stream_settings, RyxMap *stream_info,
                                             GHashTable *caps, GError **error);

G_END_DECLS

#endif /* RYX_READER_H */
