// source.cpp: the simulated camera behind the capture.
#include "source.h"

#include "ryx-sim.h"

namespace ryx_capture {

gboolean capture_source_configure(const CaptureOptions &options, GError ** /*error*/) {
  static RyxSimLiveConfig live;
  live.fast = options.fast;
  // No frame limit: --frames counts delivered packets and stops the reader, while a
  // pre-buffering stream may drop frames older than its buffer before the start.
  live.max_frames = 0;
  ryx_sim_reset();
  ryx_sim_set_source(ryx_sim_live_source(), &live);
  return TRUE;
}

}  // namespace ryx_capture
