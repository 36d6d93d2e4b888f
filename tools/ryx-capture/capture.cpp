// capture.cpp: a capture through the loaded plug-in into files.
//
// The plug-in is loaded by path through the framework host, set up with the options
// string, and runs on the default main loop, whose thread owns the default context; every
// packet it delivers goes into the output. Stops come from the main loop (limits reached)
// or from the signal thread (Ctrl-C), which calls the plug-in's stop from outside the main
// loop as a framework thread would.
#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
#include "ryx-sim.h"
#include "signal_thread.h"
#include "source.h"
#include "stats_file.h"
#include "verify.h"

namespace ryx_capture {
namespace {

// After the pre-buffer's frames are out, how long a capture stopped by Ctrl-C waits for
// the packet that the plug-in still holds back.
constexpr guint kLastPacketWaitMs = 1000;

struct Capture {
  const CaptureOptions &options;
  RequestedVideo requested;
  CommonReaderPlugin *plugin = nullptr;
  CommonParameters *reader = nullptr;
  OutputWriter *output = nullptr;
  Progress *progress = nullptr;
  Messages *messages = nullptr;
  GMainLoop *loop = nullptr;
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
  guint progress_source = 0;
  guint start_source = 0;
  guint wall_source = 0;
  guint stop_source = 0;
  guint drain_source = 0;
  guint last_packet_source = 0;

  bool stop_requested = false;  // by the capture itself, on the main thread
  bool loop_over = false;       // g_main_loop_run has returned
  bool ended = false;
  bool failed = false;
  std::string failure;
  int64_t last_key_request_us = INT64_MIN;
  // Ctrl-C came while pre-buffering, the stream was started, and every frame that the
  // pre-buffer held has been taken: the capture stops after the next packet.
  bool backlog_out = false;

  std::atomic<bool> running{false};      // set up, and on the main loop
  std::atomic<bool> started{false};      // the stream plays (read by the signal thread)
  std::atomic<bool> interrupted{false};  // Ctrl-C, set by the signal thread
  std::atomic<bool> stopping{false};     // the signal thread stopped the reader

  explicit Capture(const CaptureOptions &capture_options) : options(capture_options) {}
};

void remove_source(guint *id) {
  if (*id != 0) {
    g_source_remove(*id);
    *id = 0;
  }
}

gboolean stop_now(gpointer data) {
  auto *capture = static_cast<Capture *>(data);
  capture->stop_source = 0;
  // The main thread owns the default context, so the plug-in tears the stream down and
  // reports end of stream before this returns.
  capture->reader->stop(capture->reader);
  return G_SOURCE_REMOVE;
}

// Stops outside the packet callback: the plug-in's stop tears down the very source that
// is delivering the packet.
void request_stop(Capture *capture) {
  if (capture->stop_requested) {
    return;
  }
  capture->stop_requested = true;
  capture->stop_source = g_idle_add_full(G_PRIORITY_HIGH, stop_now, capture, nullptr);
}

void record_failure(Capture *capture, const GError *error) {
  if (!capture->failed) {
    capture->failed = true;
    capture->failure = error ? error->message : "unknown failure";
  }
  request_stop(capture);
}

void notice(Capture *capture, const std::string &text) {
  if (!capture->options.quiet) {
    capture->messages->line("notice: " + text);
  }
}

// Once the caps are known: what the plug-in made of the options, when it is not what they
// asked for, and what of them the source leaves alone.
void notice_differences(Capture *capture) {
  CapturedVideo captured;
  captured.codec = capture->output->codec();
  captured.width = capture->output->width();
  captured.height = capture->output->height();
  captured.fps_num = capture->output->frame_rate().num;
  captured.fps_den = capture->output->frame_rate().den;
  // The settings that the plug-in gave the service for the stream.
  RyxMap *settings = nullptr;
  GPtrArray *calls = ryx_sim_stream_new_calls();
  if (calls != nullptr && calls->len > 0) {
    settings = static_cast<RyxMap *>(g_ptr_array_index(calls, calls->len - 1));
    captured.bitrate_mode_applied = ryx_map_contains(settings, "rc.mode");
  }
  const std::string differences = request_differences(capture->requested, captured);
  if (!differences.empty()) {
    notice(capture, "not as --options asked: " + differences);
  }
  const bool replay = !capture->options.sources.empty();
  const std::string ignored = options_left_alone(capture->requested, replay, settings);
  if (!ignored.empty()) {
    notice(capture, std::string(replay ? "the file replay" : "the simulated camera") +
                        " does not apply " + ignored +
                        " (accepted by the plug-in and passed on to the service)");
  }
}

// A file keeps one codec record, so a new one went into a file of its own.
void notice_new_configuration(Capture *capture) {
  const OutputWriter &output = *capture->output;
  std::string text =
      "the codec configuration changed at frame " + std::to_string(capture->stats.frames);
  if (output.configuration_width() > 0 && output.configuration_height() > 0) {
    text += " (" + std::to_string(output.configuration_width()) + "x" +
            std::to_string(output.configuration_height()) + ")";
  }
  const std::string &file = output.files().back();
  capture->messages->line(text + (file == kStandardOutput ? ": a new " + capture->options.muxer +
                                                                " stream follows on standard output"
                                                          : ": now writing " + file));
}

// The packet's time for the limits, on a clock that runs in decode order: the decode time
// that the output gives the packet, moved up by the reorder depth, so that a stream
// without B-frames gets its packets' own times.
int64_t stream_time(Capture *capture, int64_t pts) {
  if (!capture->clock) {
    return pts;
  }
  int64_t shown = pts;
  return capture->clock->next(&shown) + capture->clock_lead_us;
}

// After the first packet is written the output knows the stream's reorder depth and frame
// rate.
void start_clock(Capture *capture, int64_t first_pts) {
  const int depth = capture->output->reorder_depth();
  const int64_t frame = capture->output->frame_duration_us();
  capture->clock.emplace(depth, frame);
  capture->clock_lead_us = depth * frame;
  int64_t shown = first_pts;
  capture->clock->next(&shown);
}

gboolean on_packet(gpointer user_data, AVPacket *packet, gint32 /*stream_index*/) {
  auto *capture = static_cast<Capture *>(user_data);
  if (packet == nullptr) {
    capture->ended = true;
    g_main_loop_quit(capture->loop);
    return TRUE;
  }
  // Ours from here until the output takes it over.
  ryx_reader::AVPacketPtr owned(packet);
  CaptureStats &stats = capture->stats;
  const CaptureOptions &options = capture->options;
  if (capture->stop_requested || capture->stopping.load()) {
    return TRUE;
  }
  const int64_t pts = packet->pts;
  const int64_t time_us = stream_time(capture, pts);
  if (stats.first_us == INT64_MIN) {
    stats.first_us = pts;
    capture->last_key_request_us = pts;
  }
  if (options.duration_s > 0 && time_us - stats.first_us >= options.duration_s * 1e6) {
    owned.reset();
    request_stop(capture);
    return TRUE;
  }
  const bool key = packet->flags & AV_PKT_FLAG_KEY;
  const int size = packet->size;
  const int64_t duration = packet->duration > 0 ? packet->duration : 0;
  const bool segment_start = capture->reader->get_segment_start(packet) != 0;
  g_autoptr(GError) error = nullptr;
  GHashTable *caps = common_reader_get_caps(capture->reader);
  if (!capture->output->write(owned.release(), caps, segment_start, &error)) {
    record_failure(capture, error);
    return TRUE;
  }
  stats.frames++;
  if (capture->output->configuration_changed()) {
    notice_new_configuration(capture);
  }
  stats.key_frames += key;
  stats.bytes += static_cast<uint64_t>(size);
  // A packet lasts a frame of the caps' rate; the plug-in's duration runs in decode order.
  const AVRational rate = capture->output->frame_rate();
  stats.end_us = std::max(stats.end_us,
                          pts + (rate.num > 0 ? capture->output->frame_duration_us() : duration));
  if (stats.frames == 1) {
    start_clock(capture, pts);
    if (capture->holding_warnings) {
      capture->holding_warnings = false;
      capture->messages->release_counted(true);
    }
    notice_differences(capture);
  }
  if ((options.frames && stats.frames >= options.frames) || capture->backlog_out) {
    request_stop(capture);
  } else if (options.keyframe_interval_s > 0 &&
             time_us - capture->last_key_request_us >= options.keyframe_interval_s * 1e6) {
    capture->last_key_request_us = time_us;
    capture->reader->request_key_frame(capture->reader);
  }
  return TRUE;
}

gboolean on_frames_lost(gpointer user_data, guint32 lost, guint32 /*sequence*/) {
  static_cast<Capture *>(user_data)->stats.lost_frames += lost;
  return TRUE;
}

gboolean on_progress(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->stats.restarts = capture->messages->restarts();
  capture->progress->update(capture->stats);
  return G_SOURCE_CONTINUE;
}

gboolean on_start(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->start_source = 0;
  capture->started = true;
  capture->reader->start(capture->reader);
  return G_SOURCE_REMOVE;
}

gboolean on_wall_limit(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->wall_source = 0;
  request_stop(capture);
  return G_SOURCE_REMOVE;
}

gboolean on_last_packet_late(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->last_packet_source = 0;
  request_stop(capture);
  return G_SOURCE_REMOVE;
}

// Runs when no source of a higher priority is ready any more: the plug-in takes one
// frame per dispatch of its default-priority fd source, so by now it has taken every frame
// that the pre-buffer handed over at the start. It holds the last one back until the next
// frame comes; the next packet is that one, and the capture stops after it.
gboolean on_backlog_out(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->drain_source = 0;
  capture->backlog_out = true;
  capture->last_packet_source = g_timeout_add(kLastPacketWaitMs, on_last_packet_late, capture);
  return G_SOURCE_REMOVE;
}

// Ctrl-C, handed over to the main thread while the stream was still pre-buffering: a
// framework that is told to stop then still wants what it asked the pre-buffer to keep.
gboolean on_interrupt_prebuffering(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  if (capture->loop_over || capture->stop_requested) {
    return G_SOURCE_REMOVE;
  }
  if (capture->started) {
    // The start came first after all: stop as for any Ctrl-C.
    request_stop(capture);
    return G_SOURCE_REMOVE;
  }
  remove_source(&capture->start_source);
  capture->started = true;
  capture->reader->start(capture->reader);
  capture->drain_source = g_idle_add_full(G_PRIORITY_LOW, on_backlog_out, capture, nullptr);
  return G_SOURCE_REMOVE;
}

// On the signal thread, at the first Ctrl-C.
void interrupt(Capture *capture) {
  if (!capture->running) {
    // The setup may wait long (a replay of standard input reads its start first), and has
    // written nothing that a stop would have to finish.
    static const char kLine[] = "ryx-capture: interrupted before the capture began\n";
    ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)written;
    _exit(130);
  }
  capture->interrupted = true;
  if (capture->started.load()) {
    capture->stopping = true;
    capture->reader->stop(capture->reader);
  } else {
    // Starting, and stopping after the pre-buffer's frames, belong on the main thread,
    // which sees the frames come.
    g_idle_add_full(G_PRIORITY_HIGH, on_interrupt_prebuffering, capture, nullptr);
  }
}

// ---- The jobs of a capture, in their order ---------------------------------------------

// Before anything else: the files that would be replaced, and whether the outputs can be
// written at all.
bool check_outputs(Capture *capture, bool *overwrite) {
  const CaptureOptions &options = capture->options;
  g_autoptr(GError) error = nullptr;
  OutputWriter probe(options.output, options.muxer, options.segment_s > 0, false);
  // Standard input may be the replayed stream, and then is no place for an answer.
  const bool can_ask = std::find(options.sources.begin(), options.sources.end(),
                                 std::string("-")) == options.sources.end();
  if (!decide_overwrite(probe.existing_files(), options.overwrite, can_ask, overwrite, &error) ||
      !probe.check(&error) ||
      (!options.stats_json.empty() && !check_stats_path(options.stats_json, &error))) {
    capture->messages->line(error->message);
    return false;
  }
  return true;
}

// The setup's failure, printed once: the plug-in may have logged it as a warning first.
bool setup_reader(Capture *capture) {
  Messages *messages = capture->messages;
  g_autoptr(GError) error = nullptr;
  messages->hold();
  const gboolean ok =
      common_reader_setup(capture->reader, capture->options.options.c_str(), &error);
  const std::string failure = ok                 ? ""
                              : error != nullptr ? error->message
                                                 : "the plug-in's setup failed";
  messages->release(failure.c_str());
  if (!ok) {
    messages->line(failure);
  }
  return ok;
}

// Loads the plug-in and sets a reader of it up; the main thread owns the default context
// from here on, so that the plug-in's stop runs at once when called from it.
bool start_reader(Capture *capture) {
  const CaptureOptions &options = capture->options;
  g_autoptr(GError) error = nullptr;
  capture->plugin = common_reader_plugin_open(options.plugin.c_str(), &error);
  if (capture->plugin == nullptr) {
    capture->messages->line(error->message);
    return false;
  }
  g_main_context_acquire(nullptr);
  capture->loop = g_main_loop_new(nullptr, FALSE);
  CommonReaderConfig config = {};
  config.on_packet = on_packet;
  config.on_frames_lost = on_frames_lost;
  config.user_data = capture;
  config.stream_index = 0;
  config.buffer_ms = options.prebuffer_ms;
  config.prebuffering = options.prebuffer_ms > 0;
  config.log_prefix = "";
  capture->reader = common_reader_create(capture->plugin, &config);
  capture->started = options.prebuffer_ms == 0;
  if (capture->reader == nullptr) {
    capture->messages->line("the plug-in created no reader");
    return false;
  }
  if (!setup_reader(capture)) {
    return false;
  }
  if (!options.sources.empty()) {
    capture->holding_warnings = true;
    capture->messages->hold();
  }
  if (options.segment_s > 0) {
    const guint64 ms = static_cast<guint64>(options.segment_s * 1000 + 0.5);
    capture->reader->set_segment_config(capture->reader, ms, 0, 0, 0, 0, 0);
  }
  return true;
}

// Runs the main loop until the stream ends or the capture stops it, then tears the
// stream down.
void run_loop(Capture *capture, SignalThread *signals) {
  const CaptureOptions &options = capture->options;
  capture->running = true;
  if (capture->progress->enabled()) {
    capture->progress_source = g_timeout_add(500, on_progress, capture);
  }
  const int start_after =
      options.start_after_ms >= 0 ? options.start_after_ms : options.prebuffer_ms;
  if (options.prebuffer_ms > 0) {
    capture->start_source = g_timeout_add(static_cast<guint>(start_after), on_start, capture);
  }
  // In real time the stream time limit is also a wall-clock one; the margin lets the
  // limit by stream time come first.
  if (!options.fast && options.duration_s > 0) {
    const double wait_ms =
        options.duration_s * 1000 + 3000 + (options.prebuffer_ms > 0 ? start_after + 1000 : 0);
    capture->wall_source =
        g_timeout_add(static_cast<guint>(std::min(wait_ms, 4e9)), on_wall_limit, capture);
  }

  g_main_loop_run(capture->loop);
  capture->loop_over = true;

  for (guint *id : {&capture->progress_source, &capture->start_source, &capture->wall_source,
                    &capture->stop_source, &capture->drain_source, &capture->last_packet_source}) {
    remove_source(id);
  }
  signals->finish();
  // The stream may have ended by itself with its sources still attached; stopping
  // removes them, and the loop below runs whatever the plug-in deferred, which must
  // not outlive the record.
  const bool stopped = capture->stop_requested || capture->stopping;
  capture->stop_requested = true;
  capture->reader->stop(capture->reader);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  capture->progress->end();
  capture->ended = capture->ended && !stopped;
}

void free_reader(Capture *capture) {
  if (capture->reader != nullptr) {
    common_reader_free(capture->reader);
    capture->reader = nullptr;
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

// The reason a stream ended, as the service gave it, after the text; the service's other
// warnings, if any, on lines of their own before.
std::string with_service_reason(Messages *messages, std::vector<std::string> &warnings,
                                const std::string &text) {
  if (warnings.empty()) {
    return text;
  }
  const std::string reason = warnings.back();
  warnings.pop_back();
  for (const std::string &warning : warnings) {
    messages->line(warning);
  }
  warnings.clear();
  return text + ": " + reason;
}

// Why a capture got no frame at all, in one line: for a replayed file, what in its start
// keeps the plug-in from delivering it, when that is the cause (instead of the plug-in's
// warning for every frame); otherwise that the stream ended before any frame.
std::string no_frame_reason(Capture *capture, std::vector<std::string> &warnings) {
  const CaptureOptions &options = capture->options;
  const std::string &source = options.sources.empty() ? std::string() : options.sources.front();
  const std::string limit =
      source.empty() || source_is_pipe(source) ? "" : start_limit_of_file(source);
  if (capture->holding_warnings) {
    capture->holding_warnings = false;
    capture->messages->release_counted(limit.empty());
  }
  if (!limit.empty()) {
    return source + ": " + limit;
  }
  return with_service_reason(capture->messages, warnings,
                             "the stream ended before any frame arrived");
}

// Finishes the files and says how the capture went: its one failure line, or the summary
// and the stats.
int report(Capture *capture) {
  const CaptureOptions &options = capture->options;
  Messages *messages = capture->messages;
  CaptureStats &stats = capture->stats;
  g_autoptr(GError) error = nullptr;
  // The first failure is the one to report: after a write failed (a full disk), finishing
  // the file fails the same way.
  const bool finished = capture->output->finish(&error);
  int status = 0;
  if (capture->failed) {
    messages->line(capture->failure);
    status = 1;
  } else if (!finished) {
    messages->line(error->message);
    status = 1;
  }
  g_clear_error(&error);
  std::vector<std::string> service_warnings = messages->take_service_warnings();
  if (capture->holding_warnings && status != 0) {
    capture->holding_warnings = false;
    messages->release_counted(true);
  }
  const OutputWriter &output = *capture->output;
  stats.restarts = messages->restarts();
  stats.files = output.files();
  stats.codec = output.codec();
  stats.width = output.width();
  stats.height = output.height();
  const AVRational rate = output.frame_rate();
  stats.frame_rate = rate.den ? static_cast<double>(rate.num) / rate.den : 0.0;
  if (status == 0 && stats.frames == 0) {
    messages->line(no_frame_reason(capture, service_warnings));
    status = 1;
  }
  // A replayed file that ends the stream early is broken (the source said why).
  const guint64 file_frames = capture_source_file_frames();
  if (status == 0 && capture->ended && stats.frames < file_frames) {
    messages->line(with_service_reason(
        messages, service_warnings,
        display_name_of_source(options.sources.front()) + ": the replay ended after " +
            std::to_string(stats.frames) + " of " + std::to_string(file_frames) + " frames"));
    status = 1;
  }
  // A source gave up on the stream: a file cut short while looping, an encoder that failed.
  if (status == 0 && capture->ended && !service_warnings.empty()) {
    messages->line(with_service_reason(messages, service_warnings, "the stream ended"));
    status = 1;
  }
  for (const std::string &warning : service_warnings) {
    messages->line(warning);
  }
  if (status != 0) {
    return status;
  }
  if (!options.quiet) {
    const Ending ending = capture->interrupted ? Ending::kInterrupted
                          : capture->ended     ? Ending::kStreamEnded
                                               : Ending::kLimit;
    print_summary(options.stdout_taken() ? stderr : stdout, stats, ending);
  }
  if (!options.stats_json.empty() &&
      !write_stats_file(options.stats_json, stats_json(stats), &error)) {
    messages->line(error->message);
    return 1;
  }
  return 0;
}

}  // namespace

int run_capture(const CaptureOptions &options, Progress *progress, Messages *messages) {
  Capture capture(options);
  capture.progress = progress;
  capture.messages = messages;
  capture.requested = requested_video(options.options);
  bool overwrite = false;
  if (!check_outputs(&capture, &overwrite)) {
    return 1;
  }
  OutputWriter output(options.output, options.muxer, options.segment_s > 0, overwrite);
  capture.output = &output;
  g_autoptr(GError) error = nullptr;
  if (!capture_source_configure(options, &error)) {
    messages->line(error->message);
    return 1;
  }
  SignalThread signals([&capture] { interrupt(&capture); });
  if (!start_reader(&capture)) {
    signals.finish();
    if (capture.holding_warnings) {
      messages->release_counted(true);
    }
    free_reader(&capture);
    return 1;
  }
  run_loop(&capture, &signals);
  free_reader(&capture);
  return report(&capture);
}

}  // namespace ryx_capture
