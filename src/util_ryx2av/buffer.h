// buffer.h: internals of frame buffer assembly, for the tests.
#ifndef RYX_READER_UTIL_RYX2AV_BUFFER_H
#define RYX_READER_UTIL_RYX2AV_BUFFER_H

#include <glib.h>

#include "ryx-reader.h"

G_BEGIN_DECLS

// The H.264 (is_h264) or H.265 path: length-prefixed NAL units, retained SEI units first.
AVBufferRef *create_nal_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                               gboolean is_h264, Gemla *allocator, GHashTable *caps,
                               GError **error);
// The JPEG and AV1 path: the frame's chunks back to back.
AVBufferRef *create_whole_frame_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                       RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                       GError **error);
// The retained SEI units (user data unregistered, recovery point) of the header region of
// the first header_size bytes of data, in length-prefixed form. With out NULL, counts their
// bytes; otherwise writes those that fit in capacity and returns the bytes written. 0 when
// header_size is 6 or less or larger than length.
guint32 copy_sei_units(const guint8 *data, gsize length, gboolean is_h264, guint32 header_size,
                       guint8 *out, gsize capacity);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_BUFFER_H
