// caps.h: the caps table's writer, inside the library. util_ryx2av_set_caps, exported,
// completes a stream's table from its first frame; this opens it.
#ifndef RYX_READER_UTIL_RYX2AV_CAPS_H
#define RYX_READER_UTIL_RYX2AV_CAPS_H

#include <glib.h>

#include "ryx-reader.h"

G_BEGIN_DECLS

// A new caps table, with g_free for its keys and values, from what a started stream
// promises: media type, picture size, frame rate and the MIME type of its "format". The
// first frame of the stream completes it.
GHashTable *util_ryx2av_new_caps(RyxMap *stream_settings, RyxMap *stream_info);

G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_CAPS_H
