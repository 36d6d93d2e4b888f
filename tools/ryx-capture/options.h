// options.h: ryx-capture's command line.
#ifndef RYX_CAPTURE_OPTIONS_H
#define RYX_CAPTURE_OPTIONS_H

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ryx_capture {

struct CaptureOptions {
  std::string output;              // -o: MP4, Matroska or MPEG-TS by extension
  std::string options;             // the plug-in's URL-style options
  double duration_s = 0;           // 0: no limit (stream time)
  uint64_t frames = 0;             // 0: no limit
  bool fast = false;               // no real-time pacing
  double keyframe_interval_s = 0;  // 0: no requests
  int prebuffer_ms = 0;            // 0: not pre-buffering
  int start_after_ms = -1;         // -1: as long as the pre-buffer
  double segment_s = 0;            // 0: one file
  std::string stats_json;          // empty: none
  std::string plugin;              // the reader plug-in to load
  bool quiet = false;
  std::vector<std::string> sources;  // --source: files to replay instead of the live picture
  bool loop = false;                 // replay the file again and again
  bool verify = false;               // check the sources through the plug-in; no output
};

// Parses argv into options; FALSE with error set on a bad command line. Prints the help
// and exits on --help.
gboolean capture_options_parse(int argc, char **argv, CaptureOptions *options, GError **error);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OPTIONS_H
