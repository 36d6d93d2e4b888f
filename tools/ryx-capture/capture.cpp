// capture.cpp: a capture through the loaded plug-in into files, of one stream or of
// several at once.
//
// The plug-in is loaded by path through the framework host; each stream gets a reader
// record of its own, set up with its options string, and every reader runs on the default
// main loop, whose thread owns the default context. Every packet a reader delivers goes
// into its stream's output. Stops come from the main loop (limits reached) or from the
// signal thread (Ctrl-C), which calls each plug-in's stop from outside the main loop as a
// framework thread would. Streams are set up one after the other from the running loop,
// so that the readers already set up are served meanwhile: a camera drops the frames that
// wait too long.
#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
// common-reader.h includes FFmpeg's packet.h outside extern "C"; including it here first
// gives its functions C linkage.
extern "C" {
#include <libavcodec/packet.h>
}

#include "common-reader.h"
#include "common/deleters.h"
#include "decode_times.h"
#include "output.h"
#include "output_sink.h"
#include "overwrite.h"
#include "signal_thread.h"
#include "source.h"
#include "stats_file.h"
#include "verify.h"

namespace ryx_capture {
namespace {

// After the pre-buffer's frames are out, how long a capture stopped by Ctrl-C waits for
// the packet that the plug-in still holds back.
constexpr guint kLastPacketWaitMs = 1000;

struct Capture;

// One stream: a reader record of the plug-in, its output, and what it counted.
struct StreamCapture {
  StreamCapture(Capture *whole, const StreamSpec &stream_spec, size_t stream_index)
      : capture(whole), spec(stream_spec), index(stream_index) {}

  Capture *const capture;
  const StreamSpec &spec;
  const size_t index;
  // The reader's log prefix, in front of this stream's own lines too; empty when the
  // capture has one stream. Its lines in Messages are those of messages_stream.
  std::string prefix;
  size_t messages_stream = 0;
  RequestedVideo requested;
  std::unique_ptr<OutputWriter> output;
  CommonParameters *reader = nullptr;
  CaptureStats stats;
  // Stream time in decode order, for the limits: with B-frames the packets' own times
  // jump ahead and back.
  std::optional<DecodeTimes> clock;
  int64_t clock_lead_us = 0;
  // A replay's warnings wait for its first packet: a stream the plug-in cannot start
  // makes it warn for every frame, and one line says why instead.
  bool holding_warnings = false;

  // Main-loop sources; each id is cleared when its source goes, so that none is removed
  // twice.
  guint start_source = 0;
  guint wall_source = 0;
  guint stop_source = 0;
  guint drain_source = 0;
  guint last_packet_source = 0;

  bool set_up = false;  // the reader is set up (written under the capture's lock)
  // Its end of stream came, or it never began (read by the signal thread).
  std::atomic<bool> done{false};
  bool stop_requested = false;  // by the capture itself, on the main thread
  bool ended = false;           // the stream ended by itself
  bool failed = false;
  bool failure_shown = false;
  std::string failure;
  int64_t last_key_request_us = INT64_MIN;
  // Ctrl-C came while pre-buffering, the stream was started, and every frame that the
  // pre-buffer held has been taken: the stream stops after the next packet.
  bool backlog_out = false;

  std::atomic<bool> started{false};      // the stream plays (read by the signal thread)
  std::atomic<bool> stopping{false};     // the signal thread stopped the reader
  std::atomic<bool> interrupted{false};  // Ctrl-C came while the stream ran, or before
};

struct Capture {
  explicit Capture(const CaptureOptions &capture_options) : options(capture_options) {}

  const CaptureOptions &options;
  const CaptureWatch *watch = nullptr;
  CommonReaderPlugin *plugin = nullptr;
  Progress *progress = nullptr;
  Messages *messages = nullptr;
  GMainLoop *loop = nullptr;
  std::vector<std::unique_ptr<StreamCapture>> streams;
  size_t next_setup = 0;
  guint setup_source = 0;
  guint progress_source = 0;
  bool loop_over = false;  // g_main_loop_run has returned

  // Between the setups on the main thread and Ctrl-C on the signal thread: a stream is
  // either set up before the interrupt, which then stops it, or sees it after its setup.
  std::mutex lock;
  size_t set_up_count = 0;
  bool interrupted = false;
};

void remove_source(guint *id) {
  if (*id != 0) {
    g_source_remove(*id);
    *id = 0;
  }
}

// A line of the stream's own, after its prefix.
void stream_line(StreamCapture *stream, const std::string &text) {
  stream->capture->messages->line(stream->prefix + text);
}

void notice(StreamCapture *stream, const std::string &text) {
  if (!stream->capture->options.quiet) {
    stream_line(stream, "notice: " + text);
  }
}

// The loop ends once every stream has ended and none is left to set up.
void quit_when_done(Capture *capture) {
  if (capture->next_setup < capture->streams.size()) {
    return;
  }
  for (const auto &stream : capture->streams) {
    if (!stream->done.load()) {
      return;
    }
  }
  g_main_loop_quit(capture->loop);
}

void stream_done(StreamCapture *stream) {
  stream->done = true;
  quit_when_done(stream->capture);
}

gboolean stop_now(gpointer data) {
  auto *stream = static_cast<StreamCapture *>(data);
  stream->stop_source = 0;
  // The main thread owns the default context, so the plug-in tears the stream down and
  // reports end of stream before this returns.
  stream->reader->stop(stream->reader);
  return G_SOURCE_REMOVE;
}

// Stops outside the packet callback: the plug-in's stop tears down the very source that
// is delivering the packet.
void request_stop(StreamCapture *stream) {
  if (stream->stop_requested) {
    return;
  }
  stream->stop_requested = true;
  stream->stop_source = g_idle_add_full(G_PRIORITY_HIGH, stop_now, stream, nullptr);
}

void record_failure(StreamCapture *stream, const GError *error) {
  if (!stream->failed) {
    stream->failed = true;
    stream->failure = error ? error->message : "unknown failure";
  }
  request_stop(stream);
}

// Once the caps are known: what the plug-in made of the options, when it is not what they
// asked for, and what of them the source leaves alone. The settings are those of the
// plug-in's settings line at the stream's setup.
void notice_differences(StreamCapture *stream) {
  const OutputWriter &output = *stream->output;
  CapturedVideo captured;
  captured.codec = output.codec();
  captured.width = output.width();
  captured.height = output.height();
  captured.fps_num = output.frame_rate().num;
  captured.fps_den = output.frame_rate().den;
  ServiceSettings settings;
  const bool known = stream->capture->messages->settings(stream->messages_stream, &settings);
  captured.bitrate_mode_applied = known && settings.has("rc.mode");
  const std::string differences = request_differences(stream->requested, captured);
  if (!differences.empty()) {
    notice(stream, "not as --options asked: " + differences);
  }
  const bool replay = !stream->capture->options.sources.empty();
  const std::string ignored =
      options_left_alone(stream->requested, replay, known ? &settings : nullptr);
  if (!ignored.empty()) {
    notice(stream, std::string(replay ? "the file replay" : "the simulated camera") +
                       " does not apply " + ignored +
                       " (accepted by the plug-in and passed on to the service)");
  }
}

// A file keeps one codec record, so a new one went into a file of its own.
void notice_new_configuration(StreamCapture *stream) {
  const OutputWriter &output = *stream->output;
  std::string text =
      "the codec configuration changed at frame " + std::to_string(stream->stats.frames);
  if (output.configuration_width() > 0 && output.configuration_height() > 0) {
    text += " (" + std::to_string(output.configuration_width()) + "x" +
            std::to_string(output.configuration_height()) + ")";
  }
  const std::string &file = output.files().back();
  stream_line(stream, text + (file == kStandardOutput ? ": a new " + stream->spec.muxer +
                                                            " stream follows on standard output"
                                                      : ": now writing " + file));
}

// The packet's time for the limits, on a clock that runs in decode order: the decode time
// that the output gives the packet, moved up by the reorder depth, so that a stream
// without B-frames gets its packets' own times.
int64_t stream_time(StreamCapture *stream, int64_t pts) {
  if (!stream->clock) {
    return pts;
  }
  int64_t shown = pts;
  return stream->clock->next(&shown) + stream->clock_lead_us;
}

// After the first packet is written the output knows the stream's reorder depth and frame
// rate.
void start_clock(StreamCapture *stream, int64_t first_pts) {
  const int depth = stream->output->reorder_depth();
  const int64_t frame = stream->output->frame_duration_us();
  stream->clock.emplace(depth, frame);
  stream->clock_lead_us = depth * frame;
  int64_t shown = first_pts;
  stream->clock->next(&shown);
}

gboolean on_packet(gpointer user_data, AVPacket *packet, gint32 /*stream_index*/) {
  auto *stream = static_cast<StreamCapture *>(user_data);
  if (packet == nullptr) {
    // Every stop reports the end too; only an end that nobody asked for is the stream's.
    if (!stream->stop_requested && !stream->stopping.load()) {
      stream->ended = true;
    }
    stream_done(stream);
    return TRUE;
  }
  // Ours from here until the output takes it over.
  ryx_reader::AVPacketPtr owned(packet);
  CaptureStats &stats = stream->stats;
  const CaptureOptions &options = stream->capture->options;
  if (stream->stop_requested || stream->stopping.load()) {
    return TRUE;
  }
  const int64_t pts = packet->pts;
  const CaptureWatch *watch = stream->capture->watch;
  if (watch != nullptr && watch->packet != nullptr) {
    watch->packet(watch->data, stream->index, pts);
  }
  const int64_t time_us = stream_time(stream, pts);
  if (stats.first_us == INT64_MIN) {
    stats.first_us = pts;
    stream->last_key_request_us = pts;
  }
  if (options.duration_s > 0 && time_us - stats.first_us >= options.duration_s * 1e6) {
    owned.reset();
    request_stop(stream);
    return TRUE;
  }
  const bool key = packet->flags & AV_PKT_FLAG_KEY;
  const int size = packet->size;
  const int64_t duration = packet->duration > 0 ? packet->duration : 0;
  const bool segment_start = stream->reader->get_segment_start(packet) != 0;
  g_autoptr(GError) error = nullptr;
  GHashTable *caps = common_reader_get_caps(stream->reader);
  if (!stream->output->write(owned.release(), caps, segment_start, &error)) {
    record_failure(stream, error);
    return TRUE;
  }
  stats.frames++;
  if (stream->output->configuration_changed()) {
    notice_new_configuration(stream);
  }
  stats.key_frames += key;
  stats.bytes += static_cast<uint64_t>(size);
  // A packet lasts a frame of the caps' rate; the plug-in's duration runs in decode order.
  const AVRational rate = stream->output->frame_rate();
  stats.end_us =
      std::max(stats.end_us, pts + (rate.num > 0 ? stream->output->frame_duration_us() : duration));
  if (stats.frames == 1) {
    start_clock(stream, pts);
    if (stream->holding_warnings) {
      stream->holding_warnings = false;
      stream->capture->messages->release_counted(true, stream->messages_stream);
    }
    notice_differences(stream);
  }
  if ((options.frames && stats.frames >= options.frames) || stream->backlog_out) {
    request_stop(stream);
  } else if (options.keyframe_interval_s > 0 &&
             time_us - stream->last_key_request_us >= options.keyframe_interval_s * 1e6) {
    stream->last_key_request_us = time_us;
    stream->reader->request_key_frame(stream->reader);
  }
  return TRUE;
}

gboolean on_frames_lost(gpointer user_data, guint32 lost, guint32 /*sequence*/) {
  static_cast<StreamCapture *>(user_data)->stats.lost_frames += lost;
  return TRUE;
}

gboolean on_progress(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  std::vector<const CaptureStats *> all;
  for (const auto &stream : capture->streams) {
    stream->stats.restarts = capture->messages->restarts(stream->messages_stream);
    all.push_back(&stream->stats);
  }
  capture->progress->update(all);
  return G_SOURCE_CONTINUE;
}

gboolean on_start(gpointer user_data) {
  auto *stream = static_cast<StreamCapture *>(user_data);
  stream->start_source = 0;
  stream->started = true;
  stream->reader->start(stream->reader);
  return G_SOURCE_REMOVE;
}

gboolean on_wall_limit(gpointer user_data) {
  auto *stream = static_cast<StreamCapture *>(user_data);
  stream->wall_source = 0;
  request_stop(stream);
  return G_SOURCE_REMOVE;
}

gboolean on_last_packet_late(gpointer user_data) {
  auto *stream = static_cast<StreamCapture *>(user_data);
  stream->last_packet_source = 0;
  request_stop(stream);
  return G_SOURCE_REMOVE;
}

// Runs when no source of a higher priority is ready any more: the plug-in takes one
// frame per dispatch of its default-priority fd source, so by now it has taken every frame
// that the pre-buffer handed over at the start. It holds the last one back until the next
// frame comes; the next packet is that one, and the stream stops after it.
gboolean on_backlog_out(gpointer user_data) {
  auto *stream = static_cast<StreamCapture *>(user_data);
  stream->drain_source = 0;
  stream->backlog_out = true;
  stream->last_packet_source = g_timeout_add(kLastPacketWaitMs, on_last_packet_late, stream);
  return G_SOURCE_REMOVE;
}

// Ctrl-C, handed over to the main thread while the stream was still pre-buffering: a
// framework that is told to stop then still wants what it asked the pre-buffer to keep.
gboolean on_interrupt_prebuffering(gpointer user_data) {
  auto *stream = static_cast<StreamCapture *>(user_data);
  {
    // The signal thread made this source under the capture's lock. GLib hands it over
    // under its own lock, a futex that ThreadSanitizer does not see; taking ours orders
    // the source's free after its making where TSan can see it.
    std::lock_guard lock(stream->capture->lock);
  }
  if (stream->capture->loop_over || stream->stop_requested || stream->done) {
    return G_SOURCE_REMOVE;
  }
  if (stream->started) {
    // The start came first after all: stop as for any Ctrl-C.
    request_stop(stream);
    return G_SOURCE_REMOVE;
  }
  remove_source(&stream->start_source);
  stream->started = true;
  stream->reader->start(stream->reader);
  stream->drain_source = g_idle_add_full(G_PRIORITY_LOW, on_backlog_out, stream, nullptr);
  return G_SOURCE_REMOVE;
}

// Ctrl-C for one stream that is set up, on the signal thread or, for a stream whose
// setup ended after the interrupt, on the main thread.
void interrupt_stream(StreamCapture *stream) {
  stream->interrupted = true;
  if (stream->started.load()) {
    stream->stopping = true;
    stream->reader->stop(stream->reader);
  } else {
    // Starting, and stopping after the pre-buffer's frames, belong on the main thread,
    // which sees the frames come.
    g_idle_add_full(G_PRIORITY_HIGH, on_interrupt_prebuffering, stream, nullptr);
  }
}

// On the signal thread, at the first Ctrl-C.
void interrupt(Capture *capture) {
  std::lock_guard lock(capture->lock);
  if (capture->set_up_count == 0) {
    // The setup may wait long (a replay of standard input reads its start first), and has
    // written nothing that a stop would have to finish.
    static const char kLine[] = "ryx-capture: interrupted before the capture began\n";
    ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)written;
    _exit(130);
  }
  capture->interrupted = true;
  for (const auto &stream : capture->streams) {
    // One that ended by itself before keeps its ending.
    if (stream->set_up && !stream->done.load()) {
      interrupt_stream(stream.get());
    }
  }
}

// ---- The jobs of a capture, in their order ---------------------------------------------

// Before anything else: the files that would be replaced, and whether the outputs can be
// written at all.
bool check_outputs(Capture *capture, bool *overwrite) {
  const CaptureOptions &options = capture->options;
  g_autoptr(GError) error = nullptr;
  std::vector<std::string> existing;
  bool writable = true;
  for (const StreamSpec &spec : options.streams) {
    OutputWriter probe(spec.output, spec.muxer, options.segment_s > 0, false);
    const std::vector<std::string> files = probe.existing_files();
    existing.insert(existing.end(), files.begin(), files.end());
    writable = writable && probe.check(error == nullptr ? &error : nullptr);
  }
  // Standard input may be the replayed stream, and then is no place for an answer.
  const bool can_ask = std::find(options.sources.begin(), options.sources.end(),
                                 std::string("-")) == options.sources.end();
  g_autoptr(GError) refused = nullptr;
  if (!decide_overwrite(existing, options.overwrite, can_ask, overwrite, &refused)) {
    capture->messages->line(refused->message);
    return false;
  }
  if (!writable || (!options.stats_json.empty() && !check_stats_path(options.stats_json, &error))) {
    capture->messages->line(error->message);
    return false;
  }
  return true;
}

// The setup's failure, printed once: the plug-in may have logged it as a warning first.
bool setup_reader(StreamCapture *stream) {
  Messages *messages = stream->capture->messages;
  g_autoptr(GError) error = nullptr;
  messages->hold(stream->messages_stream);
  const gboolean ok = common_reader_setup(stream->reader, stream->spec.options.c_str(), &error);
  const std::string failure = ok                 ? ""
                              : error != nullptr ? error->message
                                                 : "the plug-in's setup failed";
  messages->release(failure.c_str(), stream->messages_stream);
  if (!ok) {
    stream->failed = true;
    stream->failure = failure;
    stream->failure_shown = true;
    stream_line(stream, failure);
  }
  return ok;
}

// A reader of the loaded plug-in for the stream, set up, with its timers: the start of a
// pre-buffered stream and the wall-clock limit.
bool start_stream(StreamCapture *stream) {
  Capture *capture = stream->capture;
  const CaptureOptions &options = capture->options;
  CommonReaderConfig config = {};
  config.on_packet = on_packet;
  config.on_frames_lost = on_frames_lost;
  config.user_data = stream;
  config.stream_index = 0;
  config.buffer_ms = options.prebuffer_ms;
  config.prebuffering = options.prebuffer_ms > 0;
  config.log_prefix = stream->prefix.c_str();
  stream->reader = common_reader_create(capture->plugin, &config);
  stream->started = options.prebuffer_ms == 0;
  if (stream->reader == nullptr) {
    stream->failed = stream->failure_shown = true;
    stream->failure = "the plug-in created no reader";
    stream_line(stream, stream->failure);
    return false;
  }
  if (!setup_reader(stream)) {
    return false;
  }
  if (!options.sources.empty()) {
    stream->holding_warnings = true;
    capture->messages->hold(stream->messages_stream);
  }
  if (options.segment_s > 0) {
    const auto ms = static_cast<guint64>(std::llround(options.segment_s * 1000));
    stream->reader->set_segment_config(stream->reader, ms, 0, 0, 0, 0, 0);
  }
  const int start_after =
      options.start_after_ms >= 0 ? options.start_after_ms : options.prebuffer_ms;
  if (options.prebuffer_ms > 0) {
    stream->start_source = g_timeout_add(static_cast<guint>(start_after), on_start, stream);
  }
  // In real time the stream time limit is also a wall-clock one; the margin lets the
  // limit by stream time come first.
  if (!options.fast && options.duration_s > 0) {
    const double wait_ms =
        options.duration_s * 1000 + 3000 + (options.prebuffer_ms > 0 ? start_after + 1000 : 0);
    stream->wall_source =
        g_timeout_add(static_cast<guint>(std::min(wait_ms, 4e9)), on_wall_limit, stream);
  }
  return true;
}

// Sets the next stream up, one per dispatch: at the priority of the readers' own sources,
// so that the readers set up already are served between two setups, also when they are
// busy all the time (--fast).
gboolean on_setup(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  StreamCapture *stream = capture->streams[capture->next_setup++].get();
  bool interrupted = false;
  {
    std::lock_guard lock(capture->lock);
    interrupted = capture->interrupted;
  }
  if (interrupted) {
    // Ctrl-C came before this stream began: it and those after it never start.
    for (capture->next_setup--; capture->next_setup < capture->streams.size();
         capture->next_setup++) {
      capture->streams[capture->next_setup]->interrupted = true;
      capture->streams[capture->next_setup]->done = true;
    }
  } else if (start_stream(stream)) {
    std::unique_lock lock(capture->lock);
    stream->set_up = true;
    capture->set_up_count++;
    const bool late = capture->interrupted;
    lock.unlock();
    if (late) {
      interrupt_stream(stream);
    }
  } else {
    stream->done = true;
  }
  if (capture->next_setup < capture->streams.size()) {
    return G_SOURCE_CONTINUE;
  }
  capture->setup_source = 0;
  // The streams may all have ended before the last setup.
  quit_when_done(capture);
  return G_SOURCE_REMOVE;
}

// Loads the plug-in; the main thread owns the default context from here on, so that the
// plug-in's stop runs at once when called from it.
bool open_plugin(Capture *capture) {
  g_autoptr(GError) error = nullptr;
  capture->plugin = common_reader_plugin_open(capture->options.plugin.c_str(), &error);
  if (capture->plugin == nullptr) {
    capture->messages->line(error->message);
    return false;
  }
  g_main_context_acquire(nullptr);
  capture->loop = g_main_loop_new(nullptr, FALSE);
  return true;
}

// Runs the main loop until every stream has ended or been stopped, then tears the
// streams down.
void run_loop(Capture *capture, SignalThread *signals) {
  if (capture->progress->enabled()) {
    capture->progress_source = g_timeout_add(500, on_progress, capture);
  }
  capture->setup_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_setup, capture, nullptr);

  g_main_loop_run(capture->loop);
  capture->loop_over = true;

  remove_source(&capture->progress_source);
  remove_source(&capture->setup_source);
  for (const auto &stream : capture->streams) {
    for (guint *id : {&stream->start_source, &stream->wall_source, &stream->stop_source,
                      &stream->drain_source, &stream->last_packet_source}) {
      remove_source(id);
    }
  }
  signals->finish();
  // A stream may have ended by itself with its sources still attached; stopping removes
  // them, and the loop below runs whatever the plug-in deferred, which must not outlive
  // the record.
  for (const auto &stream : capture->streams) {
    if (stream->reader != nullptr) {
      stream->stop_requested = true;
      stream->reader->stop(stream->reader);
    }
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  capture->progress->end();
}

void free_readers(Capture *capture) {
  for (const auto &stream : capture->streams) {
    if (stream->reader != nullptr) {
      common_reader_free(stream->reader);
      stream->reader = nullptr;
    }
  }
  if (capture->plugin != nullptr) {
    common_reader_plugin_close(capture->plugin);
    capture->plugin = nullptr;
  }
  if (capture->loop != nullptr) {
    g_main_loop_unref(capture->loop);
    capture->loop = nullptr;
    g_main_context_release(nullptr);
  }
}

// The service's warnings at the end of a capture. They name no stream; the service warns
// when a source gives up on its stream, and every stream of a capture has the same kind of
// source (the same file, or the camera), so the last warning is the reason for every
// stream that ended by itself. The others are shown once, before the first line that
// gives a reason, or at the end.
class ServiceWarnings {
 public:
  ServiceWarnings(Messages *messages, std::vector<std::string> warnings)
      : messages_(messages), warnings_(std::move(warnings)) {}

  bool any() const { return !warnings_.empty(); }

  // The text, and the reason after it when there is one.
  std::string with_reason(const std::string &text) {
    if (warnings_.empty()) {
      return text;
    }
    show_others();
    reason_used_ = true;
    return text + ": " + warnings_.back();
  }

  // What no line has said yet.
  void show_rest() {
    show_others();
    if (!reason_used_ && !warnings_.empty()) {
      messages_->line(warnings_.back());
      reason_used_ = true;
    }
  }

 private:
  void show_others() {
    // Every stream that replays a broken file warns the same.
    for (; shown_ + 1 < warnings_.size(); shown_++) {
      if (warnings_[shown_] != warnings_.back()) {
        messages_->line(warnings_[shown_]);
      }
    }
  }

  Messages *const messages_;
  const std::vector<std::string> warnings_;
  size_t shown_ = 0;
  bool reason_used_ = false;
};

// Why a stream got no frame at all, in one line: for a replayed file, what in its start
// keeps the plug-in from delivering it, when that is the cause (instead of the plug-in's
// warning for every frame); otherwise that the stream ended before any frame.
std::string no_frame_reason(StreamCapture *stream, ServiceWarnings &warnings) {
  const CaptureOptions &options = stream->capture->options;
  const std::string &source = options.sources.empty() ? std::string() : options.sources.front();
  const std::string limit =
      source.empty() || source_is_pipe(source) ? "" : start_limit_of_file(source);
  if (stream->holding_warnings) {
    stream->holding_warnings = false;
    stream->capture->messages->release_counted(limit.empty(), stream->messages_stream);
  }
  if (!limit.empty()) {
    return source + ": " + limit;
  }
  return warnings.with_reason("the stream ended before any frame arrived");
}

// Finishes the stream's files and says how it went: its failure's line, if any (shown
// once), and its report. FALSE when the stream failed.
bool finish_stream(StreamCapture *stream, ServiceWarnings &warnings, StreamReport *report) {
  const CaptureOptions &options = stream->capture->options;
  Messages *messages = stream->capture->messages;
  CaptureStats &stats = stream->stats;
  stats.output = stream->spec.output;
  g_autoptr(GError) error = nullptr;
  // The first failure is the one to report: after a write failed (a full disk), finishing
  // the file fails the same way.
  const bool finished = stream->output->finish(&error);
  std::string failure;
  if (stream->failed) {
    failure = stream->failure;
  } else if (!finished) {
    failure = error->message;
  }
  if (stream->holding_warnings && !failure.empty()) {
    stream->holding_warnings = false;
    messages->release_counted(true, stream->messages_stream);
  }
  const OutputWriter &output = *stream->output;
  stats.restarts = messages->restarts(stream->messages_stream);
  stats.files = output.files();
  stats.codec = output.codec();
  stats.width = output.width();
  stats.height = output.height();
  const AVRational rate = output.frame_rate();
  stats.frame_rate = rate.den ? static_cast<double>(rate.num) / rate.den : 0.0;
  // A stream that never began (Ctrl-C came first) wrote nothing, and failed at nothing.
  const bool began = stream->set_up || stream->failed;
  if (failure.empty() && began && stats.frames == 0) {
    failure = no_frame_reason(stream, warnings);
  }
  // A replayed file that ends the stream early is broken (the source said why).
  const guint64 file_frames = capture_source_file_frames();
  if (failure.empty() && stream->ended && stats.frames < file_frames) {
    failure = warnings.with_reason(display_name_of_source(options.sources.front()) +
                                   ": the replay ended after " + std::to_string(stats.frames) +
                                   " of " + std::to_string(file_frames) + " frames");
  }
  // A source gave up on the stream: a file cut short while looping, an encoder that failed.
  if (failure.empty() && stream->ended && warnings.any()) {
    failure = warnings.with_reason("the stream ended");
  }
  if (!failure.empty() && !stream->failure_shown) {
    stream_line(stream, failure);
  }
  stats.error = failure;
  report->stats = stats;
  report->ending = stream->interrupted.load() ? Ending::kInterrupted
                   : stream->ended            ? Ending::kStreamEnded
                                              : Ending::kLimit;
  return failure.empty();
}

// Finishes every stream's files and says how the capture went: the failures' lines, the
// summary and the stats. 0 when every stream succeeded.
int report(Capture *capture) {
  const CaptureOptions &options = capture->options;
  Messages *messages = capture->messages;
  ServiceWarnings warnings(messages, messages->take_service_warnings());
  std::vector<StreamReport> reports(capture->streams.size());
  size_t succeeded = 0;
  for (size_t i = 0; i < capture->streams.size(); i++) {
    succeeded += finish_stream(capture->streams[i].get(), warnings, &reports[i]);
  }
  warnings.show_rest();
  const int status = succeeded == reports.size() ? 0 : 1;
  if (succeeded == 0) {
    return status;
  }
  if (!options.quiet) {
    // One stream's summary is of a stream that succeeded; with several, failed streams
    // have their lines among the others.
    print_summary(options.stdout_taken() ? stderr : stdout, reports);
  }
  g_autoptr(GError) error = nullptr;
  if (!options.stats_json.empty() &&
      !write_stats_file(options.stats_json, stats_json(reports), &error)) {
    messages->line(error->message);
    return 1;
  }
  return status;
}

}  // namespace

int run_capture(const CaptureOptions &options, Progress *progress, Messages *messages,
                const CaptureWatch *watch) {
  Capture capture(options);
  capture.progress = progress;
  capture.messages = messages;
  capture.watch = watch;
  bool overwrite = false;
  if (!check_outputs(&capture, &overwrite)) {
    return 1;
  }
  for (size_t i = 0; i < options.streams.size(); i++) {
    const StreamSpec &spec = options.streams[i];
    auto stream = std::make_unique<StreamCapture>(&capture, spec, i);
    stream->requested = requested_video(spec.options);
    stream->output =
        std::make_unique<OutputWriter>(spec.output, spec.muxer, options.segment_s > 0, overwrite);
    if (options.streams.size() > 1) {
      stream->prefix = display_name(spec.output) + ": ";
      stream->messages_stream = messages->add_stream(stream->prefix);
    }
    capture.streams.push_back(std::move(stream));
  }
  g_autoptr(GError) error = nullptr;
  if (!capture_source_configure(options, &error)) {
    messages->line(error->message);
    return 1;
  }
  SignalThread signals([&capture] { interrupt(&capture); });
  if (!open_plugin(&capture)) {
    signals.finish();
    free_readers(&capture);
    return 1;
  }
  run_loop(&capture, &signals);
  free_readers(&capture);
  return report(&capture);
}

}  // namespace ryx_capture
