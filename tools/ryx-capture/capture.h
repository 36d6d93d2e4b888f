// capture.h: one capture, from the plug-in's setup to the summary: the framework's side of
// the readers on the default main loop, one reader for each stream.
#ifndef RYX_CAPTURE_CAPTURE_H
#define RYX_CAPTURE_CAPTURE_H

#include <cstddef>
#include <cstdint>

#include "messages.h"
#include "options.h"
#include "progress.h"

namespace ryx_capture {

// What a program that runs a capture in its own process (the benchmark) is told: each
// packet of each stream as the plug-in delivers it, on the main thread, before it is
// written. stream counts from 0 in the order of the outputs; pts_us is the packet's time
// as the plug-in gives it (the service's microseconds).
struct CaptureWatch {
  void (*packet)(void *data, size_t stream, int64_t pts_us) = nullptr;
  void *data = nullptr;
};

// Captures as the options say and reports on it; the exit status: 0 when every stream
// succeeded, or 1 with each failure's line printed. The signals of signal_thread.h must
// be blocked in every thread. watch may be NULL.
int run_capture(const CaptureOptions &options, Progress *progress, Messages *messages,
                const CaptureWatch *watch = nullptr);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_CAPTURE_H
