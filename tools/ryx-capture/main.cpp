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

#include <glib.h>
// common-reader.h includes FFmpeg's packet.h outside extern "C"; including it here first
// gives its functions C linkage.
extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/log.h>
}

#include "common-reader.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "source.h"
#include "verify.h"

namespace ryx_capture {
namespace {

constexpr const char kRestartLine[] = "ryx stream restarted";

struct Capture {
  CaptureOptions options;
  CommonParameters *reader = nullptr;
  OutputWriter *output = nullptr;
  Progress *progress = nullptr;
  GMainLoop *loop = nullptr;
  CaptureStats stats;

  bool stop_requested = false;  // by the capture itself, on the main thread
  guint stop_source = 0;
  bool ended = false;
  bool failed = false;
  std::string failure;
  int64_t last_key_request_us = INT64_MIN;

  std::atomic<bool> interrupted{false};  // Ctrl-C, set by the signal thread
};

void fail_line(const std::string &message) {
  fprintf(stderr, "ryx-capture: %s\n", message.c_str());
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

void record_failure(Capture *capture, GError *error) {
  if (!capture->failed) {
    capture->failed = true;
    capture->failure = error ? error->message : "unknown failure";
  }
  g_clear_error(&error);
  request_stop(capture);
}

gboolean on_packet(gpointer user_data, AVPacket *packet, gint32 /*stream_index*/) {
  auto *capture = static_cast<Capture *>(user_data);
  if (packet == nullptr) {
    capture->ended = true;
    g_main_loop_quit(capture->loop);
    return TRUE;
  }
  CaptureStats &stats = capture->stats;
  const CaptureOptions &options = capture->options;
  if (capture->stop_requested || capture->interrupted.load()) {
    av_packet_free(&packet);
    return TRUE;
  }
  const int64_t time_us = packet->pts;
  if (stats.first_us == INT64_MIN) {
    stats.first_us = time_us;
    capture->last_key_request_us = time_us;
  }
  if (options.duration_s > 0 && time_us - stats.first_us >= options.duration_s * 1e6) {
    av_packet_free(&packet);
    request_stop(capture);
    return TRUE;
  }
  const bool key = packet->flags & AV_PKT_FLAG_KEY;
  const int size = packet->size;
  const int64_t end_us = time_us + (packet->duration > 0 ? packet->duration : 0);
  const bool segment_start = capture->reader->get_segment_start(packet) != 0;
  GError *error = nullptr;
  GHashTable *caps = common_reader_get_caps(capture->reader);
  if (!capture->output->write(packet, caps, segment_start, &error)) {
    record_failure(capture, error);
    return TRUE;
  }
  stats.frames++;
  stats.key_frames += key;
  stats.bytes += static_cast<uint64_t>(size);
  stats.end_us = std::max(stats.end_us, end_us);
  if (options.frames && stats.frames >= options.frames) {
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

// The plug-in logs in the default domain: restarts are counted, warnings shown, the
// rest only next to the progress line.
void on_log(const gchar * /*domain*/, GLogLevelFlags level, const gchar *message,
            gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  if (strstr(message, kRestartLine) != nullptr) {
    capture->stats.restarts++;
  }
  const std::string line = std::string("ryx-capture: ") + message;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    capture->progress->print_line(line.c_str());
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO) && capture->progress->enabled()) {
    capture->progress->print_line(line.c_str());
  }
}

gboolean on_progress(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->progress->update(capture->stats);
  return G_SOURCE_CONTINUE;
}

gboolean on_start(gpointer user_data) {
  auto *capture = static_cast<Capture *>(user_data);
  capture->reader->start(capture->reader);
  return G_SOURCE_REMOVE;
}

gboolean on_wall_limit(gpointer user_data) {
  request_stop(static_cast<Capture *>(user_data));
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
      if (reader_alive_) {
        capture_->reader->stop(capture_->reader);
      }
    }
  }

  Capture *capture_;
  std::thread thread_;
  std::mutex mutex_;
  bool reader_alive_ = true;
};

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
  av_log_set_level(AV_LOG_ERROR);

  Capture capture;
  GError *error = nullptr;
  if (!capture_options_parse(argc, argv, &capture.options, &error)) {
    fail_line(error->message);
    g_error_free(error);
    return 2;
  }
  const CaptureOptions &options = capture.options;
  if (options.verify) {
    // Nothing to finish on Ctrl-C: the default action is right.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return verify_files(options.plugin, options.sources, options.options, stdout);
  }
  Progress progress(!options.quiet && isatty(STDERR_FILENO));
  capture.progress = &progress;
  OutputWriter output(options.output, options.segment_s > 0);
  capture.output = &output;

  if (!capture_source_configure(options, &error) || !output.open(&error)) {
    fail_line(error->message);
    g_error_free(error);
    return 1;
  }
  CommonReaderPlugin *plugin = common_reader_plugin_open(options.plugin.c_str(), &error);
  if (plugin == nullptr) {
    fail_line(error->message);
    g_error_free(error);
    output.finish(nullptr);
    return 1;
  }

  // The main thread owns the default context throughout, so the plug-in's stop runs at
  // once when called from here.
  g_main_context_acquire(nullptr);
  capture.loop = g_main_loop_new(nullptr, FALSE);
  const guint log_handler = g_log_set_handler(
      nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), on_log, &capture);

  CommonReaderConfig config = {};
  config.on_packet = on_packet;
  config.on_frames_lost = on_frames_lost;
  config.user_data = &capture;
  config.stream_index = 0;
  config.buffer_ms = options.prebuffer_ms;
  config.prebuffering = options.prebuffer_ms > 0;
  config.log_prefix = "";
  capture.reader = common_reader_create(plugin, &config);

  int status = 0;
  bool ended_by_service = false;
  if (capture.reader == nullptr) {
    fail_line("the plug-in created no reader");
    status = 1;
  } else if (!common_reader_setup(capture.reader, options.options.c_str(), &error)) {
    fail_line(error ? error->message : "the plug-in's setup failed");
    g_clear_error(&error);
    status = 1;
  }

  if (status == 0) {
    if (options.segment_s > 0) {
      const guint64 ms = static_cast<guint64>(options.segment_s * 1000 + 0.5);
      capture.reader->set_segment_config(capture.reader, ms, 0, 0, 0, 0, 0);
    }
    SignalThread signals(&capture);
    guint progress_timer = progress.enabled() ? g_timeout_add(500, on_progress, &capture) : 0;
    guint start_timer = 0;
    if (options.prebuffer_ms > 0) {
      const int after = options.start_after_ms >= 0 ? options.start_after_ms : options.prebuffer_ms;
      start_timer = g_timeout_add(static_cast<guint>(after), on_start, &capture);
    }
    // In real time the stream time limit is also a wall-clock one; the margin lets the
    // limit by stream time come first.
    guint wall_timer = 0;
    if (!options.fast && options.duration_s > 0) {
      const double wait_ms = options.duration_s * 1000 + 3000 +
                             (options.prebuffer_ms > 0 ? options.prebuffer_ms + 1000 : 0);
      wall_timer =
          g_timeout_add(static_cast<guint>(std::min(wait_ms, 4e9)), on_wall_limit, &capture);
    }

    g_main_loop_run(capture.loop);

    for (guint id : {progress_timer, start_timer, wall_timer, capture.stop_source}) {
      if (id != 0) {
        g_source_remove(id);
      }
    }
    capture.stop_source = 0;
    signals.finish();
    ended_by_service = capture.ended && !capture.stop_requested && !capture.interrupted;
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
  g_log_remove_handler(nullptr, log_handler);
  g_main_loop_unref(capture.loop);
  g_main_context_release(nullptr);

  capture.stats.files = output.files();
  if (!output.finish(&error)) {
    fail_line(error->message);
    g_clear_error(&error);
    status = 1;
  }
  capture.stats.files = output.files();
  capture.stats.codec = output.codec();
  capture.stats.width = output.width();
  capture.stats.height = output.height();
  const AVRational rate = output.frame_rate();
  capture.stats.frame_rate = rate.den ? static_cast<double>(rate.num) / rate.den : 0.0;
  if (status != 0) {
    return status;
  }
  if (capture.failed) {
    fail_line(capture.failure);
    return 1;
  }
  if (capture.stats.frames == 0) {
    fail_line("the stream ended before any frame arrived");
    return 1;
  }
  // A replayed file that ends the stream early is broken (the source said why).
  const guint64 file_frames = capture_source_file_frames();
  if (ended_by_service && capture.stats.frames < file_frames) {
    fail_line(options.sources.front() + ": the replay ended after " +
              std::to_string(capture.stats.frames) + " of " + std::to_string(file_frames) +
              " frames");
    return 1;
  }
  if (!options.quiet) {
    print_summary(stdout, capture.stats, ended_by_service);
  }
  if (!options.stats_json.empty() && !write_stats_json(options.stats_json, capture.stats, &error)) {
    fail_line(error->message);
    g_clear_error(&error);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ryx_capture

int main(int argc, char **argv) {
  return ryx_capture::run(argc, argv);
}
