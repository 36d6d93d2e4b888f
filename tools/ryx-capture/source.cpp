// source.cpp: the simulated camera behind the capture.
#include "source.h"

#include "ryx-sim.h"
#include "stream_facts.h"
#include "verify.h"

#include <string>

namespace ryx_capture {

namespace {
guint64 file_frames = 0;
}  // namespace

guint64 capture_source_file_frames() {
  return file_frames;
}

gboolean capture_source_configure(const CaptureOptions &options, GError **error) {
  file_frames = 0;
  if (!options.sources.empty()) {
    static std::string path;
    static RyxSimFileConfig file;
    path = options.sources.front();
    // The file source reads a JPEG picture's size through FFmpeg's decoder, and would
    // report only that it found none.
    const std::string coding = jpeg_coding_ffmpeg_lacks(path);
    if (!coding.empty()) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                  "%s: %s, so the file source cannot replay it (it reads the picture size "
                  "through FFmpeg)",
                  path.c_str(), coding.c_str());
      return FALSE;
    }
    file.path = path.c_str();
    file.fast = options.fast;
    file.loop = TRUE;
    file.max_frames = 0;
    if (!options.loop) {
      // The plug-in holds each packet back until the next frame arrives: one frame of a
      // second pass brings out the file's last packet, and the stream then ends.
      guint64 units = 0;
      if (!count_units(path, units, error)) {
        return FALSE;
      }
      file.max_frames = units + 1;
      file_frames = units;
    }
    ryx_sim_reset();
    ryx_sim_set_source(ryx_sim_file_source(), &file);
    return TRUE;
  }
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
