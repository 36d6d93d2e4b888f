// main.cpp: ryx-capture, the device's media framework on a desktop: the command line and
// its jobs (the version, the plug-in's options, a check of files, a capture).
#include <pthread.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <glib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "capture.h"
#include "messages.h"
#include "option_table.h"
#include "options.h"
#include "progress.h"
#include "signal_thread.h"
#include "verify.h"

namespace ryx_capture {
namespace {

// The process as a capture needs it, before any thread exists (every thread inherits the
// signal mask): Ctrl-C for the signal thread only, a closed pipe as a write error rather
// than death, and the user's locale for the character set and GLib's help text (numbers
// stay in the C locale's form, as the stats file writes them).
void prepare_process() {
  sigset_t previous;
  block_capture_signals(&previous);
  signal(SIGPIPE, SIG_IGN);
  setlocale(LC_ALL, "");
  setlocale(LC_NUMERIC, "C");
  // SVT-AV1 reports every encoder start on stderr unless told otherwise.
  setenv("SVT_LOG", "1", 0);
}

int print_version(const CaptureOptions &options) {
  printf("ryx-capture %s\n", RYX_CAPTURE_VERSION);
  printf("plug-in: %s\n", options.plugin.c_str());
  printf("FFmpeg: libavformat %s, libavcodec %s, libavutil %s\n", AV_STRINGIFY(LIBAVFORMAT_VERSION),
         AV_STRINGIFY(LIBAVCODEC_VERSION), AV_STRINGIFY(LIBAVUTIL_VERSION));
  printf("GLib: %u.%u.%u\n", glib_major_version, glib_minor_version, glib_micro_version);
  return 0;
}

// --verify: a verdict per file on standard output.
int run_verify(const CaptureOptions &options, Messages *messages) {
  // Nothing to finish on Ctrl-C: the default action is right.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // What the plug-in and the service said of a file comes before its verdict, each
  // warning once, when the verdict does not say why by itself (or with --verbose): a
  // stream the plug-in cannot start makes it warn for every frame.
  messages->hold();
  const bool verbose = options.verbose;
  const int status =
      verify_files(options.plugin, options.sources, options.options, stdout,
                   [messages, verbose](const Verdict &verdict) {
                     const bool show = verbose || (verdict.outcome() == Outcome::kFail &&
                                                   verdict.limit.empty() && verdict.error.empty());
                     messages->release_counted(show);
                     for (const std::string &warning : messages->take_service_warnings()) {
                       if (show) {
                         messages->line(warning);
                       }
                     }
                     messages->hold();
                   });
  messages->release_counted(true);
  return status;
}

int run(int argc, char **argv) {
  prepare_process();
  CaptureOptions options;
  g_autoptr(GError) error = nullptr;
  if (!capture_options_parse(argc, argv, &options, &error)) {
    fprintf(stderr, "ryx-capture: %s\n", printable(error->message).c_str());
    return 2;
  }
  if (options.version) {
    return print_version(options);
  }
  if (options.list_options) {
    print_option_table(stdout);
    return 0;
  }
  // Demuxers and decoders (of the replayed file and of --verify) report every flaw they
  // meet; a capture reports what it means for the capture, in its own line.
  av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  Progress progress(!options.quiet && isatty(STDERR_FILENO));
  Messages messages(&progress, options.verbose, options.quiet);
  messages.install();
  if (options.verify) {
    return run_verify(options, &messages);
  }
  return run_capture(options, &progress, &messages);
}

}  // namespace
}  // namespace ryx_capture

int main(int argc, char **argv) {
  return ryx_capture::run(argc, argv);
}
