// recorder.cpp: a recorder's load through ryx-capture's own code: N live streams of the
// simulated camera captured at once into Matroska files, as `ryx-capture --streams N`
// runs them, on the default main context of this process.
//
// The camera's pushes are seen by interposing ryx_sim_stream_push_frame (the executable
// exports its definition, so the stand-in's sources bind to it); the packets by the
// capture's watch, on the main thread as the plug-in delivers them.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "capture.h"
#include "messages.h"
#include "options.h"
#include "progress.h"
#include "signal_thread.h"

namespace {

using PushFunc = gboolean (*)(RyxStream *, RyxFrame *);

// What the interposed push records while a recorder run is on: for each stream the frame
// it queued last, and for each frame the moment the next one of its stream was queued,
// which releases its packet (the plug-in holds each packet until the next frame).
struct Pushes {
  std::mutex lock;
  bool recording = false;
  std::unordered_map<RyxStream *, gint64> last_timestamp;
  // By the frame's timestamp: the streams' clocks start at their own microsecond, so two
  // streams rarely share one; a timestamp two frames share is left out.
  std::unordered_map<gint64, gint64> released_at;
  std::unordered_map<gint64, int> shared;
  uint64_t pushed = 0;
  uint64_t dropped = 0;  // the pool had no room: the camera's loss
};

Pushes &pushes() {
  static Pushes *p = new Pushes;
  return *p;
}

gint64 thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return gint64{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// The main thread's view of a run: packets, their delays and the window over which its CPU
// is measured: from the moment every stream has delivered kSettle packets (all set up,
// their encoders opened) to the moment the first reaches its last kSettle.
constexpr uint64_t kSettle = 15;

struct Run {
  size_t streams = 0;
  uint64_t frames_each = 0;  // the packets a stream delivers in the stream time
  std::vector<uint64_t> delivered;
  size_t settled = 0;
  bool window_open = false;
  bool window_closed = false;
  gint64 cpu_start = 0;
  gint64 cpu_end = 0;
  uint64_t frames_at_start = 0;
  uint64_t frames_at_end = 0;
  uint64_t total = 0;
  uint64_t polls_start = 0;
  uint64_t polls_end = 0;
  std::vector<double> delays_us;
};

void on_packet(void *data, size_t stream, int64_t pts_us) {
  auto *run = static_cast<Run *>(data);
  const gint64 now = g_get_monotonic_time();
  run->total++;
  const uint64_t count = ++run->delivered[stream];
  if (count == kSettle && ++run->settled == run->streams) {
    run->window_open = true;
    run->cpu_start = thread_cpu_us();
    run->frames_at_start = run->total;
    run->polls_start = bench::main_context_polls();
  }
  if (run->window_open && !run->window_closed && count + kSettle >= run->frames_each) {
    run->window_closed = true;
    run->cpu_end = thread_cpu_us();
    run->frames_at_end = run->total;
    run->polls_end = bench::main_context_polls();
  }
  // Within the window only: a setup keeps the main thread for some milliseconds (it opens
  // the stream's encoder), and the streams set up before wait for it.
  if (!run->window_open || run->window_closed) {
    return;
  }
  Pushes &p = pushes();
  std::lock_guard lock(p.lock);
  auto it = p.released_at.find(pts_us);
  if (it != p.released_at.end() && p.shared.count(pts_us) == 0) {
    run->delays_us.push_back(double(now - it->second));
  }
}

double percentile(std::vector<double> *values, double p) {
  if (values->empty()) {
    return 0;
  }
  std::sort(values->begin(), values->end());
  return (*values)[static_cast<size_t>(p * double(values->size() - 1))];
}

// A number of the stats file: "key": N at the top level (the totals come first).
double stat(const std::string &json, const std::string &key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : g_ascii_strtod(json.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace

// The stand-in's push, seen on the way: the camera's threads call it for every frame.
extern "C" gboolean ryx_sim_stream_push_frame(RyxStream *stream, RyxFrame *frame) {
  static const PushFunc real =
      reinterpret_cast<PushFunc>(dlsym(RTLD_NEXT, "ryx_sim_stream_push_frame"));
  Pushes &p = pushes();
  bool recording;
  gint64 timestamp = 0;
  gint64 previous = G_MININT64;
  {
    std::lock_guard lock(p.lock);
    recording = p.recording;
    if (recording) {
      timestamp = ryx_frame_get_timestamp(frame);
      auto last = p.last_timestamp.find(stream);
      if (last != p.last_timestamp.end()) {
        previous = last->second;
        // Before the frame is queued: the main thread may take it and deliver the packet
        // it releases before the push returns.
        if (!p.released_at.emplace(previous, g_get_monotonic_time()).second) {
          p.shared[previous]++;
        }
      }
    }
  }
  const gboolean queued = real(stream, frame);
  if (recording) {
    std::lock_guard lock(p.lock);
    p.pushed++;
    if (queued) {
      p.last_timestamp[stream] = timestamp;
    } else {
      // Dropped: the next frame that is queued releases the packet instead.
      p.dropped++;
      if (previous != G_MININT64 && p.shared.count(previous) == 0) {
        p.released_at.erase(previous);
      }
    }
  }
  return queued;
}

namespace bench {

RecorderRow measure_recorder(int streams, const Options &options) {
  RecorderRow row;
  row.streams = streams;
  row.seconds = options.recorder_seconds;
  gchar *dir = g_dir_make_tmp("ryx-bench-recorder-XXXXXX", nullptr);
  if (dir == nullptr) {
    fprintf(stderr, "ryx-bench: no temporary folder for the recorder's files\n");
    exit(1);
  }
  const std::string folder = dir;
  g_free(dir);
  const std::string stats = folder + "/stats.json";
  char seconds[32];
  g_ascii_dtostr(seconds, sizeof seconds, options.recorder_seconds);
  std::vector<std::string> args = {"ryx-capture",  "-q",
                                   "--streams",    std::to_string(streams),
                                   "-o",           folder + "/rec-%03d.mkv",
                                   "--duration",   seconds,
                                   "--stats-json", stats,
                                   "--plugin",     options.plugin,
                                   "--options",    "videocodec=h264&resolution=320x240&fps=30"};
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  ryx_capture::CaptureOptions capture_options;
  g_autoptr(GError) error = nullptr;
  if (!ryx_capture::capture_options_parse(static_cast<int>(argv.size() - 1), argv.data(),
                                          &capture_options, &error)) {
    fprintf(stderr, "ryx-bench: %s\n", error->message);
    exit(1);
  }

  Run run;
  run.streams = static_cast<size_t>(streams);
  run.frames_each = static_cast<uint64_t>(options.recorder_seconds * 30 + 0.5);
  run.delivered.assign(run.streams, 0);
  run.delays_us.reserve(run.streams * run.frames_each);
  {
    Pushes &p = pushes();
    std::lock_guard lock(p.lock);
    p.pushed = p.dropped = 0;
    p.recording = true;
  }
  ryx_capture::CaptureWatch watch;
  watch.packet = on_packet;
  watch.data = &run;
  int status = 0;
  {
    // As ryx-capture's main does before any thread: the capture's signal thread takes
    // Ctrl-C, and ends its wait on a signal that no other thread may take.
    sigset_t previous;
    ryx_capture::block_capture_signals(&previous);
    ryx_capture::Progress progress(false);
    ryx_capture::Messages messages(&progress, false, true);
    messages.install();
    status = ryx_capture::run_capture(capture_options, &progress, &messages, &watch);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  {
    Pushes &p = pushes();
    std::lock_guard lock(p.lock);
    p.recording = false;
    row.pushed = p.pushed;
    row.dropped = p.dropped;
    p.last_timestamp.clear();
    p.released_at.clear();
    p.shared.clear();
  }
  gchar *json = nullptr;
  if (g_file_get_contents(stats.c_str(), &json, nullptr, nullptr)) {
    row.lost = static_cast<uint64_t>(std::max(0.0, stat(json, "lost_frames")));
    row.frames = static_cast<uint64_t>(std::max(0.0, stat(json, "frames")));
    g_free(json);
  }
  row.failed = status != 0;
  const uint64_t window_frames = run.frames_at_end - run.frames_at_start;
  if (run.window_closed && window_frames > 0) {
    row.cpu_us = double(run.cpu_end - run.cpu_start) / double(window_frames);
    row.polls = double(run.polls_end - run.polls_start) / double(window_frames);
  }
  row.expected = run.frames_each * run.streams;
  row.delay_p50_us = percentile(&run.delays_us, 0.50);
  row.delay_p99_us = percentile(&run.delays_us, 0.99);
  row.delay_max_us = run.delays_us.empty() ? 0 : run.delays_us.back();
  // The files are the capture's; what they hold was counted.
  GDir *files = g_dir_open(folder.c_str(), 0, nullptr);
  for (const gchar *name = files ? g_dir_read_name(files) : nullptr; name != nullptr;
       name = g_dir_read_name(files)) {
    g_remove((folder + "/" + name).c_str());
  }
  if (files != nullptr) {
    g_dir_close(files);
  }
  g_rmdir(folder.c_str());
  return row;
}

}  // namespace bench
