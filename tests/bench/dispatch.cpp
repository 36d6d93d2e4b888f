// dispatch.cpp: the plug-in as the device runs it: loaded by path through the framework
// host, its sources on the default main context, fed by the stand-in service. One reader
// with frames queued beforehand gives the whole cost of a dispatch; N readers fed in real
// time give what the main thread spends per frame as streams are added.
#include <common-reader.h>
#include <glib-object.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench.h"

namespace bench {

namespace {

constexpr gint64 kFramePeriodUs = 33333;  // 30 frames per second
// A unit larger than this still gets a batch of its own, so the limit bounds batches of several
// units, not the size of a unit.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchFrames = 128;
// Frames built before a scale run, over all readers; more would not fit a small machine.
constexpr double kScaleMemory = 640.0 * 1024 * 1024;

// A running total that is never reset: users take the difference of two readings.
std::atomic<uint64_t> polls{0};
GPollFunc system_poll = nullptr;
// -1 until a poll offers a descriptor, then fixed for the rest of the run.
int first_poll_fd = -1;
std::atomic<int> warnings{0};

// Stands in for the default context's poll function and passes the call on to system_poll, which
// therefore has to be saved before this function is installed.
gint counting_poll(GPollFD *fds, guint nfds, gint timeout) {
  polls.fetch_add(1, std::memory_order_relaxed);
  if (first_poll_fd == -1 && nfds > 0) {
    first_poll_fd = fds[0].fd;
  }
  return system_poll(fds, nfds, timeout);
}

// Replaces GLib's default handler, so messages below warning level are dropped silently. fetch_add
// returns the old count, so the values 0 to 4 print and later warnings are just counted.
void log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) {
    return;
  }
  if (warnings.fetch_add(1) < 5) {
    fprintf(stderr, "ryx-bench: logged: %s%s%s\n", domain ? domain : "", domain ? ": " : "",
            message);
  }
}

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "ryx-bench: %s\n", what.c_str());
  exit(1);
}

const char *options_of(RyxFormat format) {
  switch (format) {
    case RYX_FORMAT_H264:
      return "videocodec=h264";
    case RYX_FORMAT_H265:
      return "videocodec=h265";
    case RYX_FORMAT_AV1:
      return "videocodec=av1";
    default:
      return "videocodec=jpeg";
  }
}

// What the framework keeps of one reader.
struct Reader {
  CommonParameters *record = nullptr;
  RyxStream *stream = nullptr;  // borrowed from the plug-in
  // Packets received; run_until compares it with a target to know when a batch is through.
  uint64_t delivered = 0;
  uint64_t ends = 0;
  uint64_t reported_lost = 0;
  // Scale runs: the push time of each frame (its pts), to find what a delivery waited.
  std::vector<gint64> pushed_at;
  // Index in pushed_at where the search for the next packet's frame begins. It only moves forward,
  // so matching a whole run costs one pass over the vector.
  size_t next = 0;
  // Shared by all readers of a scale run. Null in measure_dispatch, which spares the timed loop
  // the clock read and the search.
  std::vector<double> *delays = nullptr;
};

// Counts the packet, frees it, and in scale runs records its delay. A null packet counts as an end
// of stream and carries nothing to free.
gboolean on_packet(gpointer user_data, AVPacket *packet, gint32 stream_index) {
  (void)stream_index;
  auto *reader = static_cast<Reader *>(user_data);
  if (packet == nullptr) {
    reader->ends++;
    return TRUE;
  }
  reader->delivered++;
  if (reader->delays != nullptr) {
    const gint64 now = g_get_monotonic_time();
    // The pts is the push time, so it identifies the frame; entries of frames that never came out
    // are stepped over. With pushes at 1000, 34333 and 67666, a packet of pts 1000 arriving at
    // 34400 matches entry 0 and waited 34400 - 34333 = 67 us. The last frame has no successor and
    // yields no delay.
    while (reader->next < reader->pushed_at.size() &&
           reader->pushed_at[reader->next] != packet->pts) {
      reader->next++;
    }
    // The packet of frame k goes out when frame k + 1 is dispatched.
    if (reader->next + 1 < reader->pushed_at.size()) {
      reader->delays->push_back(double(now - reader->pushed_at[reader->next + 1]));
    }
    reader->next++;
  }
  av_packet_free(&packet);
  return TRUE;
}

gboolean on_frames_lost(gpointer user_data, guint32 lost, guint32 sequence) {
  (void)sequence;
  static_cast<Reader *>(user_data)->reported_lost += lost;
  return TRUE;
}

// Owns the opened plug-in and the readers created from it. Any failure to load or set up ends the
// process, so callers need no error path.
class Host {
 public:
  explicit Host(const Options &options) {
    GError *error = nullptr;
    plugin_ = common_reader_plugin_open(options.plugin.c_str(), &error);
    if (plugin_ == nullptr) {
      die("cannot load the plug-in " + options.plugin + ": " + (error ? error->message : ""));
    }
  }
  // The order matters: the readers go first, then whatever they left pending on the main context
  // is dispatched while the plug-in is still open and readers_, to which the callbacks point,
  // still exists.
  ~Host() {
    for (Reader &reader : readers_) {
      common_reader_free(reader.record);
    }
    drain();
    common_reader_plugin_close(plugin_);
  }
  // A copy would free the same records and close the same plug-in a second time.
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // readers_ never grows after the first add, so the addresses handed out stay.
  void reserve(size_t n) { readers_.reserve(n); }

  // Creates and sets up one reader. The callbacks get the address of an element of readers_, so
  // reserve() must have made room for all readers beforehand; a reallocation would leave them a
  // dangling pointer.
  Reader *add(RyxFormat format) {
    readers_.emplace_back();
    Reader *reader = &readers_.back();
    CommonReaderConfig config = {};
    config.on_packet = on_packet;
    config.on_frames_lost = on_frames_lost;
    config.user_data = reader;
    config.log_prefix = "";
    reader->record = common_reader_create(plugin_, &config);
    GError *error = nullptr;
    if (!common_reader_setup(reader->record, options_of(format), &error)) {
      die(std::string("setup failed: ") + (error ? error->message : "no error"));
    }
    // Fetched right after setup, before another reader or open_bare creates a further stream and
    // becomes the last one.
    reader->stream = ryx_sim_last_stream();
    return reader;
  }

  // Dispatches without blocking until an iteration finds nothing to do. The cap keeps a source
  // that is always ready from looping here forever.
  static void drain() {
    for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); i++) {
    }
  }

 private:
  CommonReaderPlugin *plugin_ = nullptr;
  std::vector<Reader> readers_;
};

// ---- The bare source: the stand-in's part of a dispatch, without the plug-in ----

struct Bare {
  RyxStream *stream = nullptr;
  GSource *buffers = nullptr;
  GSource *events = nullptr;
  uint64_t taken = 0;
};

// Handles one buffer per dispatch. A failed get leaves taken unchanged, so that run_until counts
// real frames, and keeps the source attached for the next one.
gboolean bare_buffer_dispatch(GSource *source, GSourceFunc callback, gpointer user_data) {
  (void)source;
  (void)callback;
  auto *bare = static_cast<Bare *>(user_data);
  GError *error = nullptr;
  RyxBuffer *buffer = ryx_stream_get_buffer(bare->stream, &error);
  if (buffer == nullptr) {
    g_clear_error(&error);
    return G_SOURCE_CONTINUE;
  }
  RyxFrame *frame = ryx_buffer_get_frame(buffer);
  (void)ryx_map_get_boolean(ryx_frame_get_extra_info(frame), "empty", FALSE);
  (void)ryx_frame_get_sequence_nbr(frame);
  // An empty chunk marks the end of the frame, the same condition by which the frame path's copy
  // loops stop.
  for (;;) {
    RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
    if (chunk.data == nullptr || chunk.size == 0) {
      break;
    }
  }
  // The call gets the address of the pointer; a pointer still set afterwards means the reference
  // is still ours to drop.
  ryx_stream_buffer_unref(bare->stream, &buffer, nullptr);
  if (buffer != nullptr) {
    g_object_unref(buffer);
  }
  bare->taken++;
  return G_SOURCE_CONTINUE;
}

// Fetches one event and discards it along with any error; both clear calls accept null.
gboolean bare_event_dispatch(GSource *source, GSourceFunc callback, gpointer user_data) {
  (void)source;
  (void)callback;
  auto *bare = static_cast<Bare *>(user_data);
  GError *error = nullptr;
  RyxMap *event = ryx_stream_get_event(bare->stream, &error);
  g_clear_error(&error);
  g_clear_object(&event);
  return G_SOURCE_CONTINUE;
}

// GLib accepts null prepare and check functions: the source is then ready when the descriptor
// added by attach_bare reports a condition.
GSourceFuncs bare_buffer_funcs = {nullptr, nullptr, bare_buffer_dispatch,
                                  nullptr, nullptr, nullptr};
GSourceFuncs bare_event_funcs = {nullptr, nullptr, bare_event_dispatch, nullptr, nullptr, nullptr};

// Watched as the plug-in watches its fds: its buffer source may recurse, which spares
// GLib the change of the poll set (and the wakeup) around each dispatch; the bare one
// must too, or that cost would count against the plug-in's own code.
GSource *attach_bare(GSourceFuncs *funcs, int fd, Bare *bare, bool can_recurse) {
  GSource *source = g_source_new(funcs, sizeof(GSource));
  g_source_add_unix_fd(source, fd,
                       static_cast<GIOCondition>(G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP));
  g_source_set_can_recurse(source, can_recurse);
  // No callback function is needed, but GLib hands the data pointer given here to the dispatch
  // function as its user_data.
  g_source_set_callback(source, nullptr, bare, nullptr);
  g_source_attach(source, nullptr);
  // The caller keeps the reference from g_source_new, next to the one the context took on
  // attaching.
  return source;
}

// Creates and starts a stream of the given format and watches its buffer and event descriptors on
// the default main context. The process ends if the stream cannot start.
void open_bare(Bare *bare, RyxFormat format) {
  RyxMap *settings = ryx_map_new();
  ryx_map_set_uint32(settings, "format", format);
  GError *error = nullptr;
  bare->stream = ryx_stream_new(settings, nullptr, &error);
  g_object_unref(settings);
  if (bare->stream == nullptr || !ryx_stream_start(bare->stream, &error)) {
    die(std::string("bare stream: ") + (error ? error->message : ""));
  }
  bare->buffers =
      attach_bare(&bare_buffer_funcs, ryx_stream_get_fd(bare->stream, nullptr), bare, true);
  bare->events =
      attach_bare(&bare_event_funcs, ryx_stream_get_event_fd(bare->stream, nullptr), bare, false);
}

// The sources leave the context before the stream is released, because they watch its descriptors.
// Destroying detaches a source; the unref then drops the reference attach_bare returned.
void close_bare(Bare *bare) {
  for (GSource *source : {bare->buffers, bare->events}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_clear_object(&bare->stream);
}

// For measure_dispatch, where a dropped frame would leave run_until waiting for a delivery that
// cannot come. The scale run pushes directly and lets drops show up as lost.
void push(RyxStream *stream, RyxFrame *frame) {
  if (!ryx_sim_stream_push_frame(stream, frame)) {
    die("the stream's pool dropped a queued frame");
  }
}

// Snapshot of running totals; two of them are subtracted to get the cost of what ran between.
struct Counts {
  uint64_t polls;
  uint64_t wakeups;
  uint64_t heap;
  uint64_t iterations;
};

// Has to run on the thread that iterates the main context, since heap_calls() counts for the
// calling thread.
Counts counts_now(uint64_t iterations) {
  return {polls.load(), wakeup_writes(), heap_calls(), iterations};
}

// Iterates the default main context until done() holds.
template <typename Done>
int64_t run_until(Done done, uint64_t *iterations, size_t frames) {
  const int64_t start = now_ns();
  // Bounds the wait relative to the iterations already made: a batch of 128 frames may take 16 *
  // 128 + 1000 = 3048 more. Iterations do not block, so idle ones count too and a stalled stream
  // ends the run instead of hanging it.
  const uint64_t limit = *iterations + 16 * frames + 1000;
  while (!done()) {
    g_main_context_iteration(nullptr, FALSE);
    if (++*iterations > limit) {
      die("the main context stopped delivering frames");
    }
  }
  return now_ns() - start;
}

double cpu_seconds(const rusage &usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Sorts the caller's vector in place and picks an element without interpolating: of 90 values, p =
// 0.5 gives index 45 and p = 0.99 gives index 89. The min keeps p = 1 inside the vector.
double percentile(std::vector<double> *values, double p) {
  if (values->empty()) {
    return 0;
  }
  std::sort(values->begin(), values->end());
  const size_t i = std::min(values->size() - 1, static_cast<size_t>(p * double(values->size())));
  return (*values)[i];
}

}  // namespace

// Has to run before anything is attached to the default context, or the first descriptor polled
// might not be the wakeup one.
void install_main_context_counters() {
  g_log_set_default_handler(log_handler, nullptr);
  system_poll = g_main_context_get_poll_func(nullptr);
  g_main_context_set_poll_func(nullptr, counting_poll);
  // With nothing attached yet, the only fd the context polls is its own wakeup fd.
  g_main_context_iteration(nullptr, FALSE);
  watch_wakeup_fd(first_poll_fd);
}

uint64_t main_context_polls() {
  return polls.load();
}

int logged_warnings() {
  return warnings.load();
}

// Times the same batches through the plug-in and through the bare source, on two streams that
// share the main context. Each batch is queued in full before its clock starts, so building and
// pushing frames is not timed.
DispatchRow measure_dispatch(const Stream &stream, const Options &options) {
  ryx_sim_reset();
  // The pool must hold a whole batch queued at once, as push() ends the run on a drop; the 8 are
  // headroom.
  ryx_sim_set_pool_size(static_cast<guint>(kBatchFrames + 8));
  DispatchRow row;
  {
    Host host(options);
    host.reserve(1);
    Reader *reader = host.add(stream.format);
    Bare bare;
    open_bare(&bare, stream.format);
    // One clock for both streams, so timestamps rise on each of them across batches and
    // repetitions.
    gint64 pts = 0;
    auto queue = [&](RyxStream *target, size_t first, size_t count) {
      for (size_t i = 0; i < count; i++) {
        RyxFrame *frame = build_frame(stream, first + i);
        ryx_sim_frame_set_timestamps(frame, pts, pts);
        pts += kFramePeriodUs;
        push(target, frame);
      }
    };
    // The first frame fills the caps and is held back; from then on each frame queued
    // delivers one packet.
    uint64_t iterations = 0;
    queue(reader->stream, 0, 1);
    run_until([&] { return ryx_sim_stream_frames_queued(reader->stream) == 0; }, &iterations, 1);
    std::vector<std::pair<size_t, size_t>> batches;
    for (size_t first = 0; first < stream.units.size();) {
      size_t count = 0;
      size_t bytes = 0;
      // A batch takes at least one unit, whatever its size, or the outer loop would not advance.
      // Three units of 100 KiB give the batches (0, 2) and (2, 1), as the third would bring the
      // first batch to 300 KiB.
      while (first + count < stream.units.size() && count < kBatchFrames &&
             (count == 0 || bytes + stream.units[first + count].size() <= kBatchBytes)) {
        bytes += stream.units[first + count].size();
        count++;
      }
      batches.emplace_back(first, count);
      first += count;
    }
    std::vector<double> plugin_ns;
    std::vector<double> bare_ns;
    std::vector<double> own_ns;
    Counts plugin_counts = {};
    Counts bare_counts = {};
    const size_t frames = stream.units.size();
    // Repetition -1 warms both paths up and enters neither the times nor the counts.
    for (int rep = -1; rep < options.reps; rep++) {
      double plugin_total = 0;
      double bare_total = 0;
      for (size_t b = 0; b < batches.size(); b++) {
        const auto [first, count] = batches[b];
        for (int turn = 0; turn < 2; turn++) {
          // Who goes first alternates with batch and repetition: in repetition 0 the plug-in leads
          // batch 0 and the bare source batch 1. For a sum of -1 the remainder is -1, not 0, so
          // the warm-up alternates too.
          const bool through_plugin = (turn + rep + static_cast<int>(b)) % 2 == 0;
          queue(through_plugin ? reader->stream : bare.stream, first, count);
          const Counts before = counts_now(iterations);
          int64_t ns;
          if (through_plugin) {
            // The held-back frame of the previous batch comes out with this one and the last of
            // this batch stays behind, so count frames queued still mean count deliveries.
            const uint64_t target = reader->delivered + count;
            ns = run_until([&] { return reader->delivered >= target; }, &iterations, count);
            plugin_total += double(ns);
          } else {
            const uint64_t target = bare.taken + count;
            ns = run_until([&] { return bare.taken >= target; }, &iterations, count);
            bare_total += double(ns);
          }
          const Counts after = counts_now(iterations);
          if (rep >= 0) {
            Counts &sum = through_plugin ? plugin_counts : bare_counts;
            sum.polls += after.polls - before.polls;
            sum.wakeups += after.wakeups - before.wakeups;
            sum.heap += after.heap - before.heap;
            sum.iterations += after.iterations - before.iterations;
          }
        }
      }
      if (rep >= 0) {
        plugin_ns.push_back(plugin_total / double(frames));
        bare_ns.push_back(bare_total / double(frames));
        // Subtracted within the repetition, so drift that slows both paths largely cancels; the
        // median is then one of differences, not a difference of medians.
        own_ns.push_back((plugin_total - bare_total) / double(frames));
      }
    }
    const double n = double(frames) * options.reps;
    row.plugin = summarize(plugin_ns);
    row.bare = summarize(bare_ns);
    row.own = summarize(own_ns);
    row.polls = double(plugin_counts.polls) / n;
    row.wakeups = double(plugin_counts.wakeups) / n;
    row.iterations = double(plugin_counts.iterations) / n;
    row.heap = double(plugin_counts.heap) / n;
    row.bare_heap = double(bare_counts.heap) / n;
    close_bare(&bare);
  }
  Host::drain();
  ryx_sim_reset();
  return row;
}

ScaleRow measure_scale(int readers, const Stream &stream, const Options &options, bool profile) {
  ryx_sim_reset();
  ScaleRow row;
  row.readers = readers;
  const double seconds = profile ? options.profile_seconds : options.scale_seconds;
  // 3 seconds give 3000000 / 33333 = 90 frames per reader.
  size_t frames = static_cast<size_t>(seconds * 1e6 / double(kFramePeriodUs));
  // Frames per reader that fit the memory budget: 128 readers of 100000-byte frames get 671088640
  // / 12800000 = 52. At least 30 are kept even if they exceed it, and profile runs ignore the
  // budget to last their full time.
  const double fit = kScaleMemory / (double(readers) * stream.mean_frame());
  if (!profile && double(frames) > fit) {
    frames = std::max<size_t>(30, static_cast<size_t>(fit));
  }
  row.frames_per_reader = frames;
  std::vector<double> delays;
  {
    Host host(options);
    host.reserve(static_cast<size_t>(readers));
    std::vector<Reader *> all;
    for (int i = 0; i < readers; i++) {
      Reader *reader = host.add(stream.format);
      // Sized before the feeder starts, so that thread writes elements in place and never
      // reallocates what on_packet reads.
      reader->pushed_at.assign(frames, -1);
      reader->delays = &delays;
      all.push_back(reader);
    }
    // Room for one delay per frame, so that on_packet does not allocate inside the measured loop.
    delays.reserve(static_cast<size_t>(readers) * frames);
    // Built now, pushed later: the feeder thread only stamps and queues.
    std::vector<std::vector<RyxFrame *>> built(static_cast<size_t>(readers));
    for (auto &list : built) {
      for (size_t k = 0; k < frames; k++) {
        list.push_back(build_frame(stream, k % stream.units.size()));
      }
    }
    // Dispatches what setting up the readers left pending, to keep it out of the measurement.
    Host::drain();

    std::atomic<bool> fed{false};
    std::atomic<uint64_t> pushed{0};
    std::thread feeder([&] {
      pthread_setname_np(pthread_self(), "feeder");
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      // Starts 20 ms ahead, which leaves the main thread time to reach its loop.
      const int64_t origin = int64_t{start.tv_sec} * 1000000000 + start.tv_nsec + 20000000;
      const int64_t period = kFramePeriodUs * 1000;
      for (size_t k = 0; k < frames; k++) {
        for (int i = 0; i < readers; i++) {
          // Deadlines are computed from the origin, so a late push does not delay later ones. With
          // 4 readers, frame 2 of reader 1 is due at 2 * 33333000 + 33333000 / 4 = 74999250 ns.
          const int64_t due = origin + int64_t(k) * period + period * i / readers;
          timespec at = {static_cast<time_t>(due / 1000000000),
                         static_cast<long>(due % 1000000000)};
          // An interrupted sleep is simply repeated, as the deadline is absolute.
          while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
          }
          RyxFrame *frame = built[i][k];
          const gint64 now = g_get_monotonic_time();
          // Stored before the push, because the main thread may dispatch the frame at once and
          // look its time up.
          all[i]->pushed_at[k] = now;
          ryx_sim_frame_set_timestamps(frame, now, now);
          // A refused frame still counts as pushed and so ends up in row.lost.
          ryx_sim_stream_push_frame(all[i]->stream, frame);
          pushed.fetch_add(1, std::memory_order_relaxed);
        }
      }
      fed.store(true);
      // The main thread may be blocked in poll with all queues already empty; without this wakeup
      // it would not see that fed is set.
      g_main_context_wakeup(nullptr);
    });

    auto drained = [&] {
      for (Reader *reader : all) {
        if (ryx_sim_stream_frames_queued(reader->stream) != 0) {
          return false;
        }
      }
      return true;
    };
    if (profile) {
      perf_control(options, true);
    }
    // Thread usage leaves out the feeder, so both readings must come from this thread.
    rusage before;
    getrusage(RUSAGE_THREAD, &before);
    const Counts start = counts_now(0);
    const int64_t wall_start = now_ns();
    uint64_t iterations = 0;
    while (!fed.load() || !drained()) {
      g_main_context_iteration(nullptr, TRUE);
      iterations++;
    }
    const int64_t wall = now_ns() - wall_start;
    const Counts end = counts_now(iterations);
    rusage after;
    getrusage(RUSAGE_THREAD, &after);
    if (profile) {
      perf_control(options, false);
    }
    // The feeder uses this scope's variables by reference and must be finished before they go.
    feeder.join();

    for (Reader *reader : all) {
      row.delivered += reader->delivered;
      row.reported_lost += reader->reported_lost;
    }
    row.pushed = pushed.load();
    // Each reader holds its last packet back.
    row.lost = row.pushed - row.delivered - static_cast<uint64_t>(readers);
    // At least 1, so that a run without deliveries does not divide by zero.
    const double delivered = double(std::max<uint64_t>(row.delivered, 1));
    row.seconds = double(wall) * 1e-9;
    // The sum is exact (the scheduler's runtime); the kernel only samples how it splits
    // into user and system time.
    row.cpu_us = (cpu_seconds(after) - cpu_seconds(before)) * 1e6 / delivered;
    row.polls = double(end.polls - start.polls) / delivered;
    row.wakeups = double(end.wakeups - start.wakeups) / delivered;
    row.iterations = double(end.iterations) / delivered;
  }
  Host::drain();
  row.delay_p50_us = percentile(&delays, 0.50);
  row.delay_p99_us = percentile(&delays, 0.99);
  // The last element is the maximum because percentile() has sorted the vector.
  row.delay_max_us = delays.empty() ? 0 : delays.back();
  // Checked after the host is gone and the context drained, when no reader should hold a stream
  // any more.
  if (ryx_sim_streams_alive() != 0) {
    die("a stream outlived its reader");
  }
  ryx_sim_reset();
  return row;
}

}  // namespace bench
