// source.h: the simulated camera behind the capture.
#ifndef RYX_CAPTURE_SOURCE_H
#define RYX_CAPTURE_SOURCE_H

#include <glib.h>

#include <string>

#include "options.h"

namespace ryx_capture {

// Makes the stand-in service feed the streams that the plug-in creates: the live
// test picture, paced as the options say. The configuration lives until the process
// ends, as long as any stream may use it.
gboolean capture_source_configure(const CaptureOptions &options, GError **error);

// The frames of a --source file replayed once (without --loop): what a capture that the
// stream ends by itself must hold. Known once the replay got to the end of the file or
// failed, as the stream ends; 0 before, and otherwise.
guint64 capture_source_file_frames();

// How a --source reads in messages: "standard input" for "-".
std::string display_name_of_source(const std::string &source);

// Whether a --source is a pipe, which can be read once only: "-" (standard input), or a
// path that names a FIFO or a socket (such as a shell's <(...)).
bool source_is_pipe(const std::string &source);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_SOURCE_H
