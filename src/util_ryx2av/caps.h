// caps.h: the caps table's writer, inside the library. util_ryx2av_set_caps, exported,
// completes a stream's table from its first frame; util_ryx2av_new_caps opens it.
#ifndef RYX_READER_UTIL_RYX2AV_CAPS_H
#define RYX_READER_UTIL_RYX2AV_CAPS_H

#include <glib.h>

#include <span>

#include "common/codecs.h"
#include "ryx-reader.h"
#include "util_ryx2av/header_scan.h"

// The steps of util_ryx2av_set_caps, for the frame assembly, which walks a frame's first
// chunk once for its record and its payload alike.
struct CapsFill {
  const ryx_reader::codecs::Codec *codec;  // the first frame's, a key frame's codec
  guint32 channel;
  guint32 width;
  guint32 height;
  guint32 rate_num;
  guint32 rate_den;
};
// The argument checks (named after util_ryx2av_set_caps), the stream's values and the
// frame's codec; false with code 5 set for a frame that no decoder starts at, which must
// then not be walked.
bool caps_begin(RyxFrame *frame, RyxMap *stream_settings, RyxMap *stream_info, GHashTable *caps,
                CapsFill *fill, GError **error);
// The rest of util_ryx2av_set_caps: the record parsed from the first chunk (none for
// JPEG) and the caps written, *written being what the table then holds as "extradata".
bool caps_fill_from_chunk(const CapsFill &fill, RyxFrame *frame, const RyxChunk *first_chunk,
                          GHashTable *caps, std::span<const guint8> *written, GError **error);
// The H.264 or H.265 record of a first chunk that scan_to_first_coded has walked, as
// util_ryx2av_set_caps takes it: the parse's result and errors, checked against the
// frame's header size. *record is a g_malloc block on true.
bool caps_record_of_scan(const CapsFill &fill, RyxFrame *frame, const RyxChunk *first_chunk,
                         const ryx_reader::records::HeaderScan &scan, guint8 **record,
                         gsize *record_size, GError **error);
// Writes the caps, the record (taken over; NULL for JPEG) among them. What the table now
// holds as "extradata", borrowed from it; empty for JPEG.
std::span<const guint8> caps_write(GHashTable *caps, const CapsFill &fill, guint8 *record,
                                   gsize record_size);

G_BEGIN_DECLS

// A new caps table, with g_free for its keys and values, from what a started stream
// promises: media type, picture size, frame rate and the MIME type of its "format". The
// first frame of the stream completes it.
GHashTable *util_ryx2av_new_caps(RyxMap *stream_settings, RyxMap *stream_info);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_CAPS_H
