// progress.h: what a capture counted, its live progress line, summary and JSON report.
#ifndef RYX_CAPTURE_PROGRESS_H
#define RYX_CAPTURE_PROGRESS_H

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ryx_capture {

struct CaptureStats {
  uint64_t frames = 0;  // packets written
  uint64_t key_frames = 0;
  uint64_t lost_frames = 0;      // reported by the plug-in's on_frames_lost
  uint64_t restarts = 0;         // streams the plug-in built again after an error
  uint64_t bytes = 0;            // packet payload
  int64_t first_us = INT64_MIN;  // service time of the first packet
  int64_t end_us = INT64_MIN;    // service time of the last packet's end
  std::string codec;
  int width = 0;
  int height = 0;
  double frame_rate = 0;
  std::vector<std::string> files;

  double duration_s() const;
};

// The progress line on a terminal; disabled, it prints nothing.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), last_time_(g_get_monotonic_time()) {}
  bool enabled() const { return enabled_; }
  // Redraws the line with rates measured since the previous update.
  void update(const CaptureStats &stats);
  // Prints a line of text above the progress line.
  void print_line(const char *text);
  // Clears the line for good.
  void end();

 private:
  bool enabled_;
  bool shown_ = false;
  gint64 last_time_;
  uint64_t last_frames_ = 0;
  uint64_t last_bytes_ = 0;
  double fps_ = 0;
  double bits_per_s_ = 0;
};

// The text with its control characters written as escapes (\n, \t, \x1b, ...): a text
// from outside, such as an option value that the plug-in quotes in its message or a file
// name, stays on its line and can neither forge a line of its own nor steer a terminal.
std::string printable(const std::string &text);

// How a capture came to its end, as its summary says it.
enum class Ending {
  kLimit,        // --frames, --duration, or the wall-clock limit
  kStreamEnded,  // the service ended the stream (a replayed file's end)
  kInterrupted,  // Ctrl-C or SIGTERM
};

// The capture's files and one line of what was captured: codec, size and frame rate as
// the caps give them.
void print_summary(FILE *out, const CaptureStats &stats, Ending ending);

// What --stats-json writes.
std::string stats_json(const CaptureStats &stats);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_PROGRESS_H
