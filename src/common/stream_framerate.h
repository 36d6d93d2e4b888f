// stream_framerate.h: the frame rate a stream's settings give, read the one way that the
// caps and the stand-in's camera both read it.
//
// Needs the client header, so only code that links the client library includes it.
#ifndef RYX_READER_COMMON_STREAM_FRAMERATE_H
#define RYX_READER_COMMON_STREAM_FRAMERATE_H

#include <glib.h>
#include <ryx.h>

namespace ryx_reader {

// Frame rates come as a double, or from older services as an integer; 0 when the
// settings give none (or give 0).
inline gdouble stream_framerate(RyxMap *settings) {
  gdouble rate = ryx_map_get_double(settings, "framerate", 0.0);
  if (rate == 0.0) {
    rate = ryx_map_get_uint32(settings, "framerate", 0);
  }
  return rate;
}

}  // namespace ryx_reader

#endif  // RYX_READER_COMMON_STREAM_FRAMERATE_H
