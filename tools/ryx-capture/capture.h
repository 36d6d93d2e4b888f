// capture.h: one capture, from the plug-in's setup to the summary: the framework's side of
// the reader on the default main loop.
#ifndef RYX_CAPTURE_CAPTURE_H
#define RYX_CAPTURE_CAPTURE_H

#include "messages.h"
#include "options.h"
#include "progress.h"

namespace ryx_capture {

// Captures as the options say and reports on it; the exit status: 0, or 1 with the
// failure's line printed. The signals of signal_thread.h must be blocked in every thread.
int run_capture(const CaptureOptions &options, Progress *progress, Messages *messages);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_CAPTURE_H
