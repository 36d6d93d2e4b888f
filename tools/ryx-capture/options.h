// options.h: ryx-capture's command line.
#ifndef RYX_CAPTURE_OPTIONS_H
#define RYX_CAPTURE_OPTIONS_H

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ryx_capture {

// What to do with a file of the output's name that exists already.
enum class Overwrite {
  kAsk,    // ask on a terminal, refuse elsewhere
  kYes,    // -y
  kNever,  // -n
};

// The most streams --streams records: each takes a reader, a source thread and some
// files; the process's open-file limit usually ends a larger number earlier.
inline constexpr gint64 kMaxStreams = 1024;

// One stream of a capture: a reader of its own, into files of its own.
struct StreamSpec {
  std::string output;   // -o: a file, or "-" for standard output
  std::string muxer;    // FFmpeg's muxer: from -f, or by the output's ending
  std::string options;  // the plug-in's URL-style options for this stream
};

struct CaptureOptions {
  std::vector<StreamSpec> streams;  // in the order of the -o options
  Overwrite overwrite = Overwrite::kAsk;
  std::string options;             // the --options given (with --verify: for every file)
  unsigned stream_count = 0;       // --streams N; 0 when not given
  double duration_s = 0;           // 0: no limit (stream time)
  uint64_t frames = 0;             // 0: no limit
  bool fast = false;               // no real-time pacing
  double keyframe_interval_s = 0;  // 0: no requests
  int prebuffer_ms = 0;            // 0: not pre-buffering
  int start_after_ms = -1;         // -1: as long as the pre-buffer
  double segment_s = 0;            // 0: one file
  std::string stats_json;          // empty: none; "-" for standard output
  std::string plugin;              // the reader plug-in to load
  bool quiet = false;
  bool verbose = false;              // FFmpeg's log and the plug-in's messages too
  std::vector<std::string> sources;  // --source: files to replay instead of the live picture
  bool loop = false;                 // replay the file again and again
  bool verify = false;               // check the sources through the plug-in; no output
  bool version = false;              // print the version and exit
  bool list_options = false;         // print the plug-in's options and exit

  // Whether standard output carries the video or the stats, so that the summary goes to
  // standard error.
  bool stdout_taken() const;
};

// What --options asks of the picture, as far as a capture can tell afterwards whether it
// got it: the plug-in maps some values to others without an error (a size no channel has
// to the nearest one, fps=0 to the camera's default rate, an unknown rate control mode to
// none).
struct RequestedVideo {
  std::string codec;       // "videocodec" as written, empty when not given
  std::string resolution;  // "resolution" as written
  int width = 0;           // its size (a WIDTHxHEIGHT or a legacy name's PAL size); 0: unknown
  int height = 0;
  std::string fps;   // "fps" as written
  int fps_num = -1;  // its value; -1 when not given or not a number
  int fps_den = 1;
  std::string bitrate_mode;        // "videobitratemode" as written
  std::vector<std::string> names;  // every option given, in order
};

// Reads the options string the way the plug-in's parser reads it (key=value pairs joined
// by '&', a leading '?', percent-escapes); the last value of a key counts. Values the
// parser would refuse never get this far: setup has failed before.
RequestedVideo requested_video(const std::string &options);

// The keys of the settings that the plug-in made of the options, as its log line "Ryx
// stream settings: {...}" gives them at setup.
struct ServiceSettings {
  std::vector<std::string> keys;
  bool has(const char *key) const;
};

// The keys of the map that the settings line prints (GVariant text of an a{sv}); FALSE
// when the text is no such map.
bool parse_service_settings(const std::string &text, ServiceSettings *settings);

// What was captured, from the caps.
struct CapturedVideo {
  std::string codec;  // FFmpeg's name: h264, hevc, av1, mjpeg
  int width = 0;
  int height = 0;
  int fps_num = 0;  // 0 when the caps give no rate
  int fps_den = 1;
  bool bitrate_mode_applied = false;  // the service was given a rate control mode
};

// "resolution=1234x77 gave 1280x720, fps=0 gave 30 fps": every asked-for value that the
// capture did not get, joined by ", "; empty when it got them all.
std::string request_differences(const RequestedVideo &requested, const CapturedVideo &captured);

// The options of the string that the source behind the stream leaves alone, joined by
// ", ": the simulated camera acts on some, a replayed file on none (its codec, size and
// rate are the file's, and a difference there has a notice of its own). settings are those
// the plug-in gave the service, where an option that the plug-in did not pass on for the
// stream's codec is missing; NULL when unknown. Empty when every option given is acted on.
std::string options_left_alone(const RequestedVideo &requested, bool file_replay,
                               const ServiceSettings *settings);

// Parses argv into options; FALSE with error set on a bad command line. Prints the help
// and exits on --help.
gboolean capture_options_parse(int argc, char **argv, CaptureOptions *options, GError **error);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OPTIONS_H
