// source.cpp: the simulated camera behind the capture.
#include "source.h"

#include <sys/stat.h>

#include "ryx-sim.h"
#include "stream_facts.h"

#include <string>

namespace ryx_capture {

namespace {
// The source's: it reads the path, and tells the file's units once it got to the end.
RyxSimFileConfig file;
bool replay_once = false;
}  // namespace

bool source_is_pipe(const std::string &source) {
  struct stat st;
  return source == "-" ||
         (stat(source.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

std::string display_name_of_source(const std::string &source) {
  return source == "-" ? "standard input" : source;
}

guint64 capture_source_file_frames() {
  return replay_once ? __atomic_load_n(&file.units, __ATOMIC_ACQUIRE) : 0;
}

gboolean capture_source_configure(const CaptureOptions &options, GError **error) {
  replay_once = false;
  if (!options.sources.empty()) {
    static std::string path;
    path = options.sources.front();
    // The file source reads a JPEG picture's size through FFmpeg's decoder, and would
    // report only that it found none.
    // A pipe is read once, by the source.
    const std::string coding = source_is_pipe(path) ? "" : jpeg_coding_ffmpeg_lacks(path);
    if (!coding.empty()) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                  "%s: %s, so the file source cannot replay it (it reads the picture size "
                  "through FFmpeg)",
                  path.c_str(), coding.c_str());
      return FALSE;
    }
    file = RyxSimFileConfig{};
    file.path = path.c_str();
    file.fast = options.fast;
    file.loop = options.loop;
    // The plug-in holds each packet back until the next frame arrives: the file's first
    // unit once more brings out its last packet, and the stream then ends.
    file.repeat_first = !options.loop;
    replay_once = !options.loop;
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
