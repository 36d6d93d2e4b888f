// bench.h: what the parts of ryx-bench share: the streams, the clock, the statistics,
// and the counters of heap calls and main-loop wakeups.
#ifndef RYX_BENCH_BENCH_H
#define RYX_BENCH_BENCH_H

#include <gemla.h>
#include <ryx-sim.h>
extern "C" {
#include <libavcodec/codec_id.h>
}

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// One stream as the service would deliver it: its access units (temporal units for AV1,
// pictures for JPEG) in decode order.
struct Stream {
  std::string name;
  RyxFormat format = RYX_FORMAT_H264;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::vector<Bytes> units;
  size_t bytes = 0;  // all units together

  // What FFmpeg's MP4 muxer is fed besides the Annex-B units: the header region of the
  // first frame (Annex-B extradata), and our packets with our record. Filled by
  // prepare_stream for H.264 and H.265; empty otherwise.
  Bytes annexb_extradata;
  Bytes record;
  std::vector<Bytes> payloads;
  std::vector<bool> keys;

  double mean_frame() const { return units.empty() ? 0 : double(bytes) / double(units.size()); }
  bool nal() const { return format == RYX_FORMAT_H264 || format == RYX_FORMAT_H265; }
};

// Every H.264, H.265, AV1 and JPEG stream of the bitstreams folder, in that order.
std::vector<Stream> load_bitstreams();
// frames pictures of a textured, moving scene encoded by libx264 at about bit_rate,
// without B-frames, with one IDR at the start; units empty with *error set on failure.
Stream encode_h264(const std::string &name, int width, int height, int frames, int64_t bit_rate,
                   std::string *error);
// frames identical H.264 P-frames of exactly size bytes: one slice NAL unit behind a
// 4-byte start code, whose payload holds no zero byte (so no start code inside).
Stream synthetic_h264(size_t size, int frames);
// Converts every unit once through the frame path (the first with a caps table, as the
// dispatch does) to fill the FFmpeg inputs; false with *error set when that fails.
bool prepare_stream(Stream *stream, std::string *error);

// A service frame of one unit, as the stand-in builds it; aborts the run on failure.
RyxFrame *build_frame(const Stream &stream, size_t unit);

inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
};
Summary summarize(std::vector<double> values);

// Reads a buffer of three times the last-level cache, so that nothing the run wrote
// before stays in any cache.
void flush_caches();
size_t flush_bytes();
size_t llc_bytes();

// Heap calls (malloc, calloc, realloc, memalign, posix_memalign, aligned_alloc, valloc)
// made by the calling thread so far; heap_count.cpp interposes them in this executable.
uint64_t heap_calls();
// write() calls on this fd are counted as wakeup signals of the main context.
void watch_wakeup_fd(int fd);
uint64_t wakeup_writes();

struct Options {
  int reps = 15;
  bool quick = false;
  bool frames = true;
  bool synthetic = true;
  bool dispatch = true;
  bool scale = true;
  std::vector<int> scale_n = {1, 8, 32, 64, 128};
  double scale_seconds = 3;
  int scale_rounds = 3;  // runs of each reader count, taking turns
  bool recorder = true;
  std::vector<int> recorder_n = {1, 8, 32, 64};
  double recorder_seconds = 10;  // stream time of each recorder run
  std::string profile;           // what --profile loops on, empty for the whole report
  double profile_seconds = 10;
  std::string perf_ctl;  // perf's control fifo: profiled parts run between enable/disable
  std::string plugin;    // path of libryx-reader.so.0
};

// Tells a perf record started with --control=fifo:PATH -D -1 to sample or to stop
// (around the main loop of a profiled scale run).
void perf_control(const Options &options, bool enable);

// ---- The frame path, its copy and FFmpeg's conversion (frame_path.cpp) ------------------

enum Variant {
  kPool,        // util_ryx2av_create_buffer + util_ryx2av_create_packet + free, gemla blocks
  kMalloc,      // the same with av_malloc blocks
  kMemcpy,      // memcpy of the frame's chunks into one kept destination
  kMemcpyPool,  // the same copy into a gemla block of the frame's size, taken and given back
  kTakes,       // only the stand-in's ryx_frame_take_chunk calls of each frame
  kApiAllocs,   // only what the FFmpeg API allocates per packet: av_buffer_create around a
                // kept block, av_packet_alloc, av_packet_free
  kMuxAnnexB,   // FFmpeg's MP4 muxer fed the Annex-B units and the Annex-B header
  kMuxOurs,     // the same muxer fed our packets and our record
  kVariants
};

struct Measured {
  size_t frames = 0;                  // converted in one repetition
  size_t bytes = 0;                   // service frame bytes of one repetition
  std::vector<double> ns[kVariants];  // time of each repetition
  double heap_per_frame[kVariants] = {};
  bool has[kVariants] = {};

  Summary per_frame(Variant v) const;
  // Per repetition, v's time over base's time.
  Summary ratio(Variant v, Variant base) const;
  // FFmpeg's conversion per frame: the Annex-B muxing minus ours, in each repetition.
  Summary ffmpeg() const;
  Summary ratio_to_ffmpeg(Variant v) const;
  double gbps(Variant v) const;
};

// Times whole batches of freshly built frames; the variants take turns on every batch.
// A repetition converts every unit, at least 64 frames (cycling through short streams).
// Hot: each batch is converted right after it was built (batches of at most 256 kB, which
// stay in the second-level cache).
// Cold: the caches are flushed between building and converting (batches up to 4 MB).
// Either way one spare frame is converted untimed right before the batch, so that the
// code and the allocator are warm: cold means the frames' bytes come from memory.
Measured measure_frames(const Stream &stream, const std::vector<Variant> &variants, bool cold,
                        int reps, Gemla *gemla);

// Least squares of ns = a + b * bytes, weighted by 1/ns^2 so that small frames fix a and
// large ones b.
struct Fit {
  double a = 0;  // ns
  double b = 0;  // ns per byte
};
Fit fit_cost(const std::vector<double> &bytes, const std::vector<double> &ns);

// Converts frames of the stream with one variant for the given time, hot, building each
// batch first: a profiler singles out the timed part by its call chains (convert_batch,
// copy_batch, take_batch).
void profile_frames(const Stream &stream, Variant variant, const Options &options, Gemla *gemla);

// ---- Through the loaded plug-in on the default main context (dispatch.cpp) -------------

struct DispatchRow {
  Summary plugin;         // ns per delivered frame, the whole iteration of the main context
  Summary bare;           // ns per frame of the same loop with a bare source on a second stream
  Summary own;            // plugin - bare in each repetition: the plug-in's own code
  double polls = 0;       // poll() calls per frame through the plug-in
  double wakeups = 0;     // wakeup signals of the main context per frame
  double iterations = 0;  // main-context iterations per frame
  double heap = 0;        // heap calls per frame through the plug-in
  double bare_heap = 0;   // and with the bare source
};

// One reader through the plug-in, its stream fed frames queued beforehand (batches as for
// the hot frame path). The bare source takes each buffer, takes every chunk and hands
// the buffer back: what the stand-in and GLib cost without the plug-in.
DispatchRow measure_dispatch(const Stream &stream, const Options &options);

struct ScaleRow {
  int readers = 0;
  size_t frames_per_reader = 0;
  double seconds = 0;
  uint64_t pushed = 0;
  uint64_t delivered = 0;
  uint64_t lost = 0;           // pushed and neither delivered nor held back at the end
  uint64_t reported_lost = 0;  // what on_frames_lost reported
  double cpu_us = 0;           // main-thread CPU (user + system) per delivered frame
  double polls = 0;            // per delivered frame
  double wakeups = 0;
  double iterations = 0;
  double delay_p50_us = 0;  // from the push of the frame that releases a packet to its
  double delay_p99_us = 0;  // delivery: the delay beyond the one-frame hold-back
  double delay_max_us = 0;
};

// N readers through the plug-in on the default main context, each fed 30 frames per
// second of the stream by a feeder thread (frames built beforehand; the readers' phases
// spread over the frame period).
ScaleRow measure_scale(int readers, const Stream &stream, const Options &options,
                       bool profile = false);

// ---- A recorder's load through ryx-capture's own code (recorder.cpp) --------------------

struct RecorderRow {
  int streams = 0;
  double seconds = 0;       // stream time of each stream
  uint64_t expected = 0;    // frames of that time, all streams
  uint64_t frames = 0;      // written, all streams (the capture's stats)
  uint64_t lost = 0;        // what the plug-in reported lost (the capture's stats)
  uint64_t pushed = 0;      // frames the camera pushed
  uint64_t dropped = 0;     // of them, those the stream's pool had no room for
  bool failed = false;      // the capture's exit status was not 0
  double cpu_us = 0;        // main-thread CPU per delivered frame while every stream runs
  double polls = 0;         // poll() calls of the main context per delivered frame
  double delay_p50_us = 0;  // from the push of the frame that releases a packet to the
  double delay_p99_us = 0;  // capture's packet callback: beyond the one-frame hold-back
  double delay_max_us = 0;
};

// `ryx-capture --streams N` of 320x240 H.264 at 30 fps for the stream time of the options,
// in this process, through the capture's own code (options, readers, muxing into files
// in a temporary folder, which goes afterwards).
RecorderRow measure_recorder(int streams, const Options &options);

// poll() calls of the default main context so far.
uint64_t main_context_polls();

// Counts the main context's poll() calls and finds its wakeup fd; call once, first.
void install_main_context_counters();
// Warnings and criticals logged so far (they are counted, and the first few printed).
int logged_warnings();

}  // namespace bench

#endif  // RYX_BENCH_BENCH_H
