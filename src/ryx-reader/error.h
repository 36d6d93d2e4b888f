// error.h: the plug-in's own error domain, "RyxReaderError".
//
// The plug-in raises errors of its own only where the service or the platform leaves it
// without one: a service call that fails without saying why, or a channel without a
// resolution for the legacy setting. The service's errors pass through unchanged.
#ifndef RYX_READER_RYX_READER_ERROR_H
#define RYX_READER_RYX_READER_ERROR_H

#include <glib.h>

#define RYX_READER_ERROR_DOMAIN "RyxReaderError"
#define RYX_READER_ERROR (ryx_reader_error_quark())

G_BEGIN_DECLS

typedef enum {
  // A service call failed without an error. The error classifier, which reads codes only,
  // takes code 0 as the end of the stream.
  RYX_READER_ERROR_FAILED = 0,
  // The channel has no resolution for the "legacy" setting.
  RYX_READER_ERROR_NO_RESOLUTION = 1,
} RyxReaderError;

GQuark ryx_reader_error_quark(void);

G_END_DECLS

#endif  // RYX_READER_RYX_READER_ERROR_H
