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
  std::string output;  // the -o of the stream
  std::string error;   // why the stream failed; empty when it did not

  double duration_s() const;
};

// The progress line on a terminal; disabled, it prints nothing.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled), last_time_(g_get_monotonic_time()) {}
  bool enabled() const { return enabled_; }
  // Redraws the line with rates measured since the previous update: one stream's, or with
  // several their sums and the worst of them (the most frames lost, then the lowest rate).
  void update(const std::vector<const CaptureStats *> &streams);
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
  std::vector<uint64_t> last_stream_frames_;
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

// What a capture reports of one stream at its end.
struct StreamReport {
  CaptureStats stats;
  Ending ending = Ending::kLimit;
};

// The capture's files and a line of what was captured in each stream that succeeded:
// codec, size and frame rate as the caps give them. With several streams each line starts
// with the stream's output, a failed stream has a line that says so, and a last line adds
// them up.
void print_summary(FILE *out, const std::vector<StreamReport> &streams);

// What --stats-json writes: the totals, with one stream also its codec, size and rate, and
// a "streams" list with an entry for each stream.
std::string stats_json(const std::vector<StreamReport> &streams);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_PROGRESS_H
