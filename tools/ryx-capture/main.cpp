// main.cpp: ryx-capture, the device's media framework on a desktop.
//
// Loads the reader plug-in by path through the framework host, sets it up with the
// options string, runs the default main loop, and writes every packet it delivers into
// a file. Stops come from the main loop (limits reached) or from a signal thread
// (Ctrl-C), which calls the plug-in's stop from outside the main loop as a framework
// thread would.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
// common-reader.h includes FFmpeg's packet.h outside extern "C"; including it here first
// gives its functions C linkage.
extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/log.h>
}

#include "common-reader.h"
#include "common/deleters.h"
#include "messages.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "ryx-sim.h"
#include "source.h"
#include "verify.h"

namespace ryx_capture {
namespace {

// After the pre-buffer's frames are out, how long a capture stopped by Ctrl-C waits for
// the packet that the plug-in still holds back.
constexpr guint kLastPacketWaitMs = 1000;

struct Capture {
  CaptureOptions options;
  RequestedVideo requested;
  CommonParameters *reader = nullptr;
  OutputWriter *output = nullptr;
  Progress *progress = nullptr;
  Messages *messages = nullptr;
  GMainLoop *loop = nullptr;
  CaptureStats stats;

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

  std::atomic<bool> started{false};      // the stream plays (read by the signal thread)
  std::atomic<bool> interrupted{false};  // Ctrl-C, set by the signal thread
  std::atomic<bool> stopping{false};     // the signal thread stopped the reader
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

// Once the caps are known: what the plug-in made of the options, when it is not what they
// asked for.
void notice_differences(Capture *capture) {
  CapturedVideo captured;
  captured.codec = capture->output->codec();
  captured.width = capture->output->width();
  captured.height = capture->output->height();
  captured.fps_num = capture->output->frame_rate().num;
  captured.fps_den = capture->output->frame_rate().den;
  // The settings that the plug-in gave the service for the stream.
  GPtrArray *calls = ryx_sim_stream_new_calls();
  if (calls != nullptr && calls->len > 0) {
    auto *settings = static_cast<RyxMap *>(g_ptr_array_index(calls, calls->len - 1));
    captured.bitrate_mode_applied = ryx_map_contains(settings, "rc.mode");
  }
  const std::string differences = request_differences(capture->requested, captured);
  if (!differences.empty()) {
    capture->messages->line("notice: not as --options asked: " + differences);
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
  capture->messages->line(text + ": now writing " + output.files().back());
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
  const int64_t time_us = packet->pts;
  if (stats.first_us == INT64_MIN) {
    stats.first_us = time_us;
    capture->last_key_request_us = time_us;
  }
  if (options.duration_s > 0 && time_us - stats.first_us >= options.duration_s * 1e6) {
    owned.reset();
    request_stop(capture);
    return TRUE;
  }
  const bool key = packet->flags & AV_PKT_FLAG_KEY;
  const int size = packet->size;
  const int64_t end_us = time_us + (packet->duration > 0 ? packet->duration : 0);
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
  stats.end_us = std::max(stats.end_us, end_us);
  if (stats.frames == 1) {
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

// Waits for SIGINT and SIGTERM, which every thread blocks, and stops the reader from
// this thread; a second one quits at once. SIGUSR1 ends the thread.
class SignalThread {
 public:
  explicit SignalThread(Capture *capture) : capture_(capture) {
    thread_ = std::thread([this] { run(); });
  }
  // After this, no stop can come from the thread any more.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      reader_alive_ = false;
    }
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0 || signal_number == SIGUSR1) {
        return;
      }
      std::lock_guard lock(mutex_);
      if (capture_->interrupted.exchange(true)) {
        _exit(130);
      }
      if (!reader_alive_) {
        continue;
      }
      if (capture_->started.load()) {
        capture_->stopping = true;
        capture_->reader->stop(capture_->reader);
      } else {
        // Starting, and stopping after the pre-buffer's frames, belong on the main thread,
        // which sees the frames come.
        g_idle_add_full(G_PRIORITY_HIGH, on_interrupt_prebuffering, capture_, nullptr);
      }
    }
  }

  Capture *capture_;
  std::thread thread_;
  std::mutex mutex_;
  bool reader_alive_ = true;
};

// The setup's failure, printed once: the plug-in may have logged it as a warning first.
bool setup_reader(Capture *capture, Messages *messages) {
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

int run(int argc, char **argv) {
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // SVT-AV1 reports every encoder start on stderr unless told otherwise.
  setenv("SVT_LOG", "1", 0);

  Capture capture;
  g_autoptr(GError) error = nullptr;
  if (!capture_options_parse(argc, argv, &capture.options, &error)) {
    fprintf(stderr, "ryx-capture: %s\n", printable(error->message).c_str());
    return 2;
  }
  const CaptureOptions &options = capture.options;
  // Demuxers and decoders (of the replayed file and of --verify) report every flaw they
  // meet; a capture reports what it means for the capture, in its own line.
  av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  Progress progress(!options.quiet && isatty(STDERR_FILENO));
  capture.progress = &progress;
  Messages messages(&progress, options.verbose);
  capture.messages = &messages;
  messages.install();
  if (options.verify) {
    // Nothing to finish on Ctrl-C: the default action is right.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // What the plug-in and the service said of a file comes before its verdict, each
    // warning once, when the verdict does not say why by itself (or with --verbose): a
    // stream the plug-in cannot start makes it warn for every frame.
    messages.hold();
    const bool verbose = options.verbose;
    const int status = verify_files(
        options.plugin, options.sources, options.options, stdout,
        [&messages, verbose](const Verdict &verdict) {
          const bool show = verbose || (verdict.outcome() == Outcome::kFail &&
                                        verdict.limit.empty() && verdict.error.empty());
          messages.release_counted(show);
          for (const std::string &warning : messages.take_service_warnings()) {
            if (show) {
              messages.line(warning);
            }
          }
          messages.hold();
        });
    messages.release_counted(true);
    return status;
  }
  capture.requested = requested_video(options.options);
  OutputWriter output(options.output, options.segment_s > 0);
  capture.output = &output;

  if (!capture_source_configure(options, &error) || !output.open(&error)) {
    messages.line(error->message);
    return 1;
  }
  CommonReaderPlugin *plugin = common_reader_plugin_open(options.plugin.c_str(), &error);
  if (plugin == nullptr) {
    messages.line(error->message);
    output.finish(nullptr);
    return 1;
  }

  // The main thread owns the default context throughout, so the plug-in's stop runs at
  // once when called from here.
  g_main_context_acquire(nullptr);
  capture.loop = g_main_loop_new(nullptr, FALSE);

  CommonReaderConfig config = {};
  config.on_packet = on_packet;
  config.on_frames_lost = on_frames_lost;
  config.user_data = &capture;
  config.stream_index = 0;
  config.buffer_ms = options.prebuffer_ms;
  config.prebuffering = options.prebuffer_ms > 0;
  config.log_prefix = "";
  capture.reader = common_reader_create(plugin, &config);
  capture.started = options.prebuffer_ms == 0;

  int status = 0;
  bool ended_by_service = false;
  if (capture.reader == nullptr) {
    messages.line("the plug-in created no reader");
    status = 1;
  } else if (!setup_reader(&capture, &messages)) {
    status = 1;
  }

  if (status == 0) {
    if (options.segment_s > 0) {
      const guint64 ms = static_cast<guint64>(options.segment_s * 1000 + 0.5);
      capture.reader->set_segment_config(capture.reader, ms, 0, 0, 0, 0, 0);
    }
    SignalThread signals(&capture);
    if (progress.enabled()) {
      capture.progress_source = g_timeout_add(500, on_progress, &capture);
    }
    const int start_after =
        options.start_after_ms >= 0 ? options.start_after_ms : options.prebuffer_ms;
    if (options.prebuffer_ms > 0) {
      capture.start_source = g_timeout_add(static_cast<guint>(start_after), on_start, &capture);
    }
    // In real time the stream time limit is also a wall-clock one; the margin lets the
    // limit by stream time come first.
    if (!options.fast && options.duration_s > 0) {
      const double wait_ms =
          options.duration_s * 1000 + 3000 + (options.prebuffer_ms > 0 ? start_after + 1000 : 0);
      capture.wall_source =
          g_timeout_add(static_cast<guint>(std::min(wait_ms, 4e9)), on_wall_limit, &capture);
    }

    g_main_loop_run(capture.loop);
    capture.loop_over = true;

    for (guint *id : {&capture.progress_source, &capture.start_source, &capture.wall_source,
                      &capture.stop_source, &capture.drain_source, &capture.last_packet_source}) {
      remove_source(id);
    }
    signals.finish();
    ended_by_service = capture.ended && !capture.stop_requested && !capture.stopping;
    // The stream may have ended by itself with its sources still attached; stopping
    // removes them, and the loop below runs whatever the plug-in deferred, which must
    // not outlive the record.
    capture.stop_requested = true;
    capture.reader->stop(capture.reader);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    progress.end();
  }

  common_reader_free(capture.reader);
  capture.reader = nullptr;
  common_reader_plugin_close(plugin);
  g_main_loop_unref(capture.loop);
  g_main_context_release(nullptr);

  // The first failure is the one to report: after a write failed (a full disk), finishing
  // the file fails the same way.
  const bool finished = output.finish(&error);
  if (status == 0 && capture.failed) {
    messages.line(capture.failure);
    status = 1;
  } else if (status == 0 && !finished) {
    messages.line(error->message);
    status = 1;
  }
  g_clear_error(&error);
  std::vector<std::string> service_warnings = messages.take_service_warnings();
  capture.stats.restarts = messages.restarts();
  capture.stats.files = output.files();
  capture.stats.codec = output.codec();
  capture.stats.width = output.width();
  capture.stats.height = output.height();
  const AVRational rate = output.frame_rate();
  capture.stats.frame_rate = rate.den ? static_cast<double>(rate.num) / rate.den : 0.0;
  if (status == 0 && capture.stats.frames == 0) {
    messages.line(with_service_reason(&messages, service_warnings,
                                      "the stream ended before any frame arrived"));
    status = 1;
  }
  // A replayed file that ends the stream early is broken (the source said why).
  const guint64 file_frames = capture_source_file_frames();
  if (status == 0 && ended_by_service && capture.stats.frames < file_frames) {
    messages.line(with_service_reason(&messages, service_warnings,
                                      options.sources.front() + ": the replay ended after " +
                                          std::to_string(capture.stats.frames) + " of " +
                                          std::to_string(file_frames) + " frames"));
    status = 1;
  }
  // A source gave up on the stream: a file cut short while looping, an encoder that failed.
  if (status == 0 && ended_by_service && !service_warnings.empty()) {
    messages.line(with_service_reason(&messages, service_warnings, "the stream ended"));
    status = 1;
  }
  for (const std::string &warning : service_warnings) {
    messages.line(warning);
  }
  if (status != 0) {
    return status;
  }
  if (!options.quiet) {
    print_summary(stdout, capture.stats, ended_by_service);
  }
  if (!options.stats_json.empty() && !write_stats_json(options.stats_json, capture.stats, &error)) {
    messages.line(error->message);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ryx_capture

int main(int argc, char **argv) {
  return ryx_capture::run(argc, argv);
}
