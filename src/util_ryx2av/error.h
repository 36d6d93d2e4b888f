// error.h: the error domain of the frame conversion functions.
//
// Every error that buffer assembly, packets, codec records and caps raise is in this
// domain, with the codes of UtilRyx2AvError (ryx-reader.h); errors of the video service
// pass through unchanged.
#ifndef RYX_READER_UTIL_RYX2AV_ERROR_H
#define RYX_READER_UTIL_RYX2AV_ERROR_H

#include <glib.h>

#include "ryx-reader.h"

#define UTIL_RYX2AV_ERROR (util_ryx2av_error_quark())

G_BEGIN_DECLS
GQuark util_ryx2av_error_quark(void);
G_END_DECLS

#endif  // RYX_READER_UTIL_RYX2AV_ERROR_H
