// source.cpp: the simulated camera behind the capture.
#include "source.h"

#include "ryx-sim.h"

namespace ryx_capture {

gboolean capture_source_configure(const CaptureOptions &options, GError ** /*error*/) {
  static RyxSimLiveConfig live;
  live.fast = options.fast;
  // The plug-in holds every packet back until the next one comes, so N packets need
  // N + 1 frames; the stream then ends by itself should a stop come late.
  live.max_frames = options.frames ? options.frames + 1 : 0;
  ryx_sim_reset();
  ryx_sim_set_source(ryx_sim_live_source(), &live);
  return TRUE;
}

}  // namespace ryx_capture
