/* ryx.h: client interface of the device's video service (ryx).
 *
 * The device ships this library closed; this header declares the part of it that the
 * reader relies on, and platform/ryx holds an in-process stand-in that implements it.
 * Every object is a GObject released with g_object_unref unless noted. Failing calls
 * set a GError in RYX_ERROR; callers read only its code and message.
 */
#ifndef RYX_H
#define RYX_H

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

G_BEGIN_DECLS

/* The library builds with hidden visibility; what this header declares is its interface. */
#pragma GCC visibility push(default)

/* ---- Errors ------------------------------------------------------------------------ */

#define RYX_ERROR (ryx_error_quark())
GQuark ryx_error_quark(void);

/* The numbers are the service's; the reader's error classifier acts on them (carry on,
 * restart the stream, or end it), so they must never be renumbered. */
typedef enum {
  RYX_ERROR_FAILED = 0,
  RYX_ERROR_INVALID_ARGUMENT = 1,
  RYX_ERROR_NOT_SUPPORTED = 2,
  RYX_ERROR_NOT_FOUND = 3,
  RYX_ERROR_PERMISSION_DENIED = 4,
  RYX_ERROR_CLOSED = 5,             /* the stream was ended by the service */
  RYX_ERROR_DISCONNECTED = 6,       /* lost the connection to the service */
  RYX_ERROR_CONNECTION_RESET = 7,   /* the service reset the connection */
  RYX_ERROR_TIMED_OUT = 8,          /* the service did not answer in time */
  RYX_ERROR_BROKEN_PIPE = 9,        /* the stream's transport broke */
  RYX_ERROR_PROTOCOL = 10,          /* the service sent something unexpected */
  RYX_ERROR_NO_MEMORY = 11,         /* the service ran out of memory */
  RYX_ERROR_BAD_STATE = 12,         /* call not valid in the stream's state */
  RYX_ERROR_WOULD_BLOCK = 13,       /* non-blocking call, nothing queued yet */
  RYX_ERROR_NO_BUFFER_SPACE = 14,   /* the client holds every buffer of the pool */
  RYX_ERROR_SERVICE_RESTARTED = 15, /* the video service restarted */
  RYX_ERROR_ENCODER_RESET = 16,     /* the encoder was reconfigured or reset */
  RYX_ERROR_SETTINGS_CHANGED = 17,  /* another client changed the channel's settings */
  RYX_ERROR_SOURCE_LOST = 18,       /* the image source went away for a while */
  RYX_ERROR_IO = 19,                /* a read or write on the stream failed */
  RYX_ERROR_INTERRUPTED = 20,       /* the call was interrupted; try again */
  RYX_ERROR_SHUTDOWN = 21,          /* the device is shutting down */
} RyxError;

/* ---- Frame types and formats ------------------------------------------------------- */

/* Frame type numbers as the service reports them per frame. */
typedef enum {
  RYX_FRAME_TYPE_NONE = 0,
  /* H.264: 1 to 7, of which 4 and 5 are intra frames. */
  RYX_FRAME_TYPE_H264_P = 1,
  RYX_FRAME_TYPE_H264_B = 2,
  RYX_FRAME_TYPE_H264_SP = 3,
  RYX_FRAME_TYPE_H264_I = 4,
  RYX_FRAME_TYPE_H264_IDR = 5,
  RYX_FRAME_TYPE_H264_SI = 6,
  RYX_FRAME_TYPE_H264_OTHER = 7,
  /* H.265: 8 to 15, of which 12 and 13 are intra frames. */
  RYX_FRAME_TYPE_H265_P = 8,
  RYX_FRAME_TYPE_H265_B = 9,
  RYX_FRAME_TYPE_H265_P_NONREF = 10,
  RYX_FRAME_TYPE_H265_B_NONREF = 11,
  RYX_FRAME_TYPE_H265_I = 12, /* intra random access point other than IDR (CRA, BLA) */
  RYX_FRAME_TYPE_H265_IDR = 13,
  RYX_FRAME_TYPE_H265_I_NONIRAP = 14,
  RYX_FRAME_TYPE_H265_OTHER = 15,
  RYX_FRAME_TYPE_JPEG = 16,
  /* 17 to 21 belong to other media (audio, metadata) and never carry video. */
  RYX_FRAME_TYPE_AUDIO = 17,
  RYX_FRAME_TYPE_METADATA = 18,
  /* AV1: 22 to 24, of which 22 is the key frame. */
  RYX_FRAME_TYPE_AV1_KEY = 22,
  RYX_FRAME_TYPE_AV1_INTER = 23,
  RYX_FRAME_TYPE_AV1_INTRA_ONLY = 24,
} RyxFrameType;

#define RYX_FRAME_TYPE_IS_H264(t) ((t) >= 1 && (t) <= 7)
#define RYX_FRAME_TYPE_IS_H265(t) ((t) >= 8 && (t) <= 15)
#define RYX_FRAME_TYPE_IS_AV1(t) ((t) >= 22 && (t) <= 24)

/* Values of the "format" setting. */
typedef enum {
  RYX_FORMAT_H264 = 0,
  RYX_FORMAT_H265 = 1,
  RYX_FORMAT_JPEG = 2,
  RYX_FORMAT_AV1 = 10,
} RyxFormat;

/* ---- Chunks ------------------------------------------------------------------------ */

/* A piece of a frame's bytes, exchanged with the service by value (32 bytes). A take
 * past the last chunk returns data NULL and size 0; a failed take has status
 * RYX_CHUNK_STATUS_FAILED. */
typedef struct {
  const guint8 *data;
  guint64 size;
  gint32 status;
  guint8 reserved[12];
} RyxChunk;

#define RYX_CHUNK_STATUS_FAILED ((gint32)G_MININT32)

/* The service writes this record into client memory: its layout is the wire layout. */
G_STATIC_ASSERT(sizeof(RyxChunk) == 32);
G_STATIC_ASSERT(G_STRUCT_OFFSET(RyxChunk, data) == 0);
G_STATIC_ASSERT(G_STRUCT_OFFSET(RyxChunk, size) == 8);
G_STATIC_ASSERT(G_STRUCT_OFFSET(RyxChunk, status) == 16);

/* ---- Types ------------------------------------------------------------------------- */

#define RYX_TYPE_MAP (ryx_map_get_type())
G_DECLARE_FINAL_TYPE(RyxMap, ryx_map, RYX, MAP, GObject)
#define RYX_TYPE_SYSTEM (ryx_system_get_type())
G_DECLARE_FINAL_TYPE(RyxSystem, ryx_system, RYX, SYSTEM, GObject)
#define RYX_TYPE_CHANNEL (ryx_channel_get_type())
G_DECLARE_FINAL_TYPE(RyxChannel, ryx_channel, RYX, CHANNEL, GObject)
#define RYX_TYPE_STREAM (ryx_stream_get_type())
G_DECLARE_FINAL_TYPE(RyxStream, ryx_stream, RYX, STREAM, GObject)
#define RYX_TYPE_BUFFER (ryx_buffer_get_type())
G_DECLARE_FINAL_TYPE(RyxBuffer, ryx_buffer, RYX, BUFFER, GObject)
#define RYX_TYPE_FRAME (ryx_frame_get_type())
G_DECLARE_FINAL_TYPE(RyxFrame, ryx_frame, RYX, FRAME, GObject)

/* ---- Maps -------------------------------------------------------------------------- */

/* A key/value map of typed values: boolean, unsigned 32-bit, double, string, and four
 * unsigned 32-bit values as one (quad32u). A getter returns its default when the key is
 * absent or holds another type. A setter replaces an earlier value of any type. */
RyxMap *ryx_map_new(void);
gboolean ryx_map_contains(RyxMap *map, const gchar *key);
gboolean ryx_map_remove(RyxMap *map, const gchar *key);
guint ryx_map_size(RyxMap *map);
gboolean ryx_map_get_boolean(RyxMap *map, const gchar *key, gboolean def);
guint32 ryx_map_get_uint32(RyxMap *map, const gchar *key, guint32 def);
gdouble ryx_map_get_double(RyxMap *map, const gchar *key, gdouble def);
/* The string stays owned by the map and valid until the key is written or removed. */
const gchar *ryx_map_get_string(RyxMap *map, const gchar *key, const gchar *def);
/* TRUE and the four values when the key holds a quad32u; FALSE and nothing written
 * otherwise. */
gboolean ryx_map_get_quad32u(RyxMap *map, const gchar *key, guint32 *v0, guint32 *v1, guint32 *v2,
                             guint32 *v3);
void ryx_map_set_boolean(RyxMap *map, const gchar *key, gboolean value);
void ryx_map_set_uint32(RyxMap *map, const gchar *key, guint32 value);
void ryx_map_set_double(RyxMap *map, const gchar *key, gdouble value);
/* The map keeps its own copy of the string. */
void ryx_map_set_string(RyxMap *map, const gchar *key, const gchar *value);
void ryx_map_set_quad32u(RyxMap *map, const gchar *key, guint32 v0, guint32 v1, guint32 v2,
                         guint32 v3);
/* Copies every entry of src into dst, replacing entries with the same key. */
void ryx_map_merge(RyxMap *dst, RyxMap *src);
/* A new floating-free GVariant of type a{sv}, keys sorted: b, u, d, s, and (uuuu). */
GVariant *ryx_map_to_variant(RyxMap *map);

/* ---- System and channels ----------------------------------------------------------- */

RyxSystem *ryx_system_new(GError **error);
/* Capability map: booleans "stream.jpeg", "stream.h265", "stream.av1", "stream.h264".
 * New reference, owned by the caller. */
RyxMap *ryx_system_get_caps(RyxSystem *system, GError **error);

/* NULL with RYX_ERROR_NOT_FOUND when the device has no such channel. */
RyxChannel *ryx_channel_get(guint32 channel, GError **error);
guint32 ryx_channel_get_number(RyxChannel *channel);

typedef struct {
  guint32 width;
  guint32 height;
} RyxResolution;

/* One g_malloc block: a 64-bit count, then count width/height pairs. */
typedef struct {
  guint64 count;
  RyxResolution resolutions[];
} RyxResolutionList;

/* The channel's supported resolutions, best match for the filter first. With "legacy"
 * set in the filter (a size such as "1280x720", or a legacy name such as "4CIF", "CIF",
 * "QCIF", "D1", "VGA", resolved with "default_video" "PAL" or "NTSC"), the list starts
 * with the matching resolution or the nearest supported one. An unknown name or an
 * unknown "default_video" gives RYX_ERROR_INVALID_ARGUMENT. filter may be NULL.
 * Released with g_free. */
RyxResolutionList *ryx_channel_get_resolutions(RyxChannel *channel, RyxMap *filter, GError **error);

/* ---- Streams ----------------------------------------------------------------------- */

/* A stream of the channel in the settings' "channel" (default 1), made from a copy of
 * the settings. cancellable may be NULL. */
RyxStream *ryx_stream_new(RyxMap *settings, GCancellable *cancellable, GError **error);
gboolean ryx_stream_start(RyxStream *stream, GError **error);
/* The effective settings ("format", "framerate", "channel", ...) and the stream info
 * ("width", "height"). New references, owned by the caller. */
RyxMap *ryx_stream_get_settings(RyxStream *stream, GError **error);
RyxMap *ryx_stream_get_info(RyxStream *stream, GError **error);
/* Pollable, non-blocking fds owned by the stream: the first is readable while a buffer
 * is queued, the second while an event is queued; both hang up when the service ends
 * the stream. -1 with the error set on failure. */
gint ryx_stream_get_fd(RyxStream *stream, GError **error);
gint ryx_stream_get_event_fd(RyxStream *stream, GError **error);
/* The next buffer, owned by the caller until handed back with ryx_stream_buffer_unref
 * (or dropped with g_object_unref). RYX_ERROR_WOULD_BLOCK when nothing is queued. */
RyxBuffer *ryx_stream_get_buffer(RyxStream *stream, GError **error);
/* Hands the buffer back to the stream's pool and clears *buffer. */
gboolean ryx_stream_buffer_unref(RyxStream *stream, RyxBuffer **buffer, GError **error);
/* The next event as a new map with an unsigned "event" code. RYX_ERROR_WOULD_BLOCK when
 * nothing is queued. */
RyxMap *ryx_stream_get_event(RyxStream *stream, GError **error);
/* Starts delivery of a stream that was created buffering ("buffer_us"). */
gboolean ryx_stream_play(RyxStream *stream, GCancellable *cancellable, GError **error);
/* Applies the map's settings to the running stream. */
gboolean ryx_stream_set_settings(RyxStream *stream, RyxMap *settings, GError **error);
/* The encoder makes the next frame a key frame. */
gboolean ryx_stream_force_key_frame(RyxStream *stream, GError **error);

/* Buffering-state event codes. */
enum {
  RYX_EVENT_BUFFERING_OK = 64,
  RYX_EVENT_BUFFERING_ADJUSTED = 65,
  RYX_EVENT_BUFFERING_LIMITED = 66,
};

/* ---- Buffers and frames ------------------------------------------------------------ */

/* The buffer's frame, borrowed: valid while the buffer is held. */
RyxFrame *ryx_buffer_get_frame(RyxBuffer *buffer);

RyxFrameType ryx_frame_get_frame_type(RyxFrame *frame);
/* Total bytes of all chunks. */
guint64 ryx_frame_get_size(RyxFrame *frame);
/* Bytes of the header region at the start of the first chunk (H.264 and H.265: the
 * parameter sets and SEI units before the first coded unit); 0 for none. */
guint32 ryx_frame_get_header_size(RyxFrame *frame);
guint32 ryx_frame_get_sequence_nbr(RyxFrame *frame);
/* Microseconds of the stream's monotonic clock. */
gint64 ryx_frame_get_timestamp(RyxFrame *frame);
/* Microseconds of wall-clock time. */
gint64 ryx_frame_get_custom_timestamp(RyxFrame *frame);
/* Borrowed; holds at least the boolean "empty". */
RyxMap *ryx_frame_get_extra_info(RyxFrame *frame);
/* 0, or the non-zero mark of a frame that starts a segment. */
guint32 ryx_frame_is_segment_start(RyxFrame *frame);
/* The next chunk; see RyxChunk. The data stays valid while the frame lives. */
RyxChunk ryx_frame_take_chunk(RyxFrame *frame, GError **error);

#pragma GCC visibility pop

G_END_DECLS

#endif /* RYX_H */
