// buffer.h: internals of frame buffer assembly, for the tests.
#ifndef RYX_READER_UTIL_RYX2AV_BUFFER_H
#define RYX_READER_UTIL_RYX2AV_BUFFER_H

#include <glib.h>

#include "ryx-reader.h"

G_BEGIN_DECLS

// The codec configuration record last given to the framework, and the record of a frame
// whose header region (H.264, H.265) or key frame (AV1) holds other parameter sets than it.
// The frame's parameter sets are compared in place, so an unchanged configuration costs
// no allocation; only a changed one is made into a record, by the code that makes the
// caps' record.
typedef struct {
  const guint8 *record;  // the last record given; borrowed, NULL for none
  gsize record_size;
  guint8 *changed;  // the frame's record when it differs; g_free'd by the caller
  gsize changed_size;
} ConfigWatch;

// util_ryx2av_create_buffer, and with watch not NULL, also the check of the frame's codec
// configuration against watch->record (not for the frame that fills caps). watch->changed
// is set only when a buffer is returned.
AVBufferRef *create_buffer_watching(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                    RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                    ConfigWatch *watch, GError **error);

// The H.264 (is_h264) or H.265 path: length-prefixed NAL units, retained SEI units first.
AVBufferRef *create_nal_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                               gboolean is_h264, Gemla *allocator, GHashTable *caps,
                               ConfigWatch *watch, GError **error);
// The JPEG and AV1 path: the frame's chunks back to back.
AVBufferRef *create_whole_frame_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                       RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                       ConfigWatch *watch, GError **error);
// The retained SEI units (user data unregistered, recovery point) of the header region of
// the first header_size bytes of data, in length-prefixed form. With out NULL, counts their
// bytes; otherwise writes those that fit in capacity and returns the bytes written. 0 when
// header_size is 6 or less or larger than length.
guint32 copy_sei_units(const guint8 *data, gsize length, gboolean is_h264, guint32 header_size,
                       guint8 *out, gsize capacity);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_BUFFER_H
