// buffer.h: internals of frame buffer assembly, for the plug-in's dispatch and the tests.
#ifndef RYX_READER_UTIL_RYX2AV_BUFFER_H
#define RYX_READER_UTIL_RYX2AV_BUFFER_H

#include <glib.h>

#include <span>

#include "ryx-reader.h"
#include "util_ryx2av/header_scan.h"

namespace ryx_reader::records {
struct NalRecord;
}

// What the assembly of a frame saw of its codec configuration, for a caller that keeps
// track of the stream's record: the one walk over the frame's header, and the record the
// caps were filled with. Borrowed from the frame's first chunk and the caps table: valid
// while the frame's service buffer is held and the table is not written again.
struct FrameHeader {
  const ryx_reader::records::NalRecord *nal = nullptr;  // H.264 and H.265 frames
  // The header walked: of a frame that fills the caps, as the record parse walks it; of
  // any other, its header region alone (region_scanned).
  ryx_reader::records::HeaderScan scan;
  bool region_scanned = false;
  // The sequence header of an AV1 key frame that does not fill the caps; empty otherwise.
  std::span<const guint8> av1_sequence_header;
  // Whether the frame filled the caps, and the record the table holds since (empty for
  // JPEG).
  bool caps_filled = false;
  std::span<const guint8> caps_record;
};

// util_ryx2av_create_buffer, telling *header what it saw; header is written also when the
// call fails.
AVBufferRef *assemble_frame(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                            Gemla *allocator, GHashTable *caps, FrameHeader *header,
                            GError **error);

// The H.264 or H.265 path: length-prefixed NAL units, retained SEI units first.
AVBufferRef *create_nal_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings, RyxMap *stream_info,
                               const ryx_reader::records::NalRecord &nal, Gemla *allocator,
                               GHashTable *caps, FrameHeader *header, GError **error);
// The JPEG and AV1 path: the frame's chunks back to back.
AVBufferRef *create_whole_frame_buffer(RyxFrame *ryx_frame, RyxMap *stream_settings,
                                       RyxMap *stream_info, Gemla *allocator, GHashTable *caps,
                                       FrameHeader *header, GError **error);

G_BEGIN_DECLS

// The retained SEI units (user data unregistered, recovery point) of the header region of
// the first header_size bytes of data, in length-prefixed form. With out NULL, counts their
// bytes; otherwise writes those that fit in capacity and returns the bytes written. 0 when
// header_size is 6 or less or larger than length.
guint32 copy_sei_units(const guint8 *data, gsize length, gboolean is_h264, guint32 header_size,
                       guint8 *out, gsize capacity);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_BUFFER_H
