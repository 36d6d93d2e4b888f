// soak.cpp: a long run of the loaded plug-in through the framework host, against the
// stand-in service with faults: recoverable, ignorable and fatal stream errors, restarts
// that fail, hang-ups, a slow consumer with a camera that cannot wait, lost and empty
// frames, key-frame requests and stops from another thread, segment limits. It checks
// what a framework relies on: no frame delivered twice or out of order, every gap in the
// sequence reported as the dispatch rule says and nothing else lost, every error handled
// as the error classifier says, every service buffer handed back, every stream and frame
// block released with its reader, packets unchanged while the framework holds them, and
// a heap that stays flat.
//
//   ryx-soak [--frames N] [--seed S] [--plugin PATH] [--start-elsewhere]
//
// --start-elsewhere starts pre-buffered streams from the controller thread instead of
// the main context's, as a framework may.
//
// One summary line; a violation is named on its own line and makes the exit status 1.
#include "soak/soak.h"

#include <gemla-sim.h>
#include <glib-object.h>
#include <malloc.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <thread>

// Under a sanitizer the heap figures say nothing of leaks: the sanitizer's allocator serves
// the program, and ASan's quarantine and TSan's shadow and history grow with the run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RYX_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RYX_SOAK_SANITIZED 1
#endif
#endif

namespace ryx_soak {
namespace {

// Nothing at all for this long (no packet, restart or end of stream) is a stall.
constexpr gint64 kStallUs = 20 * G_USEC_PER_SEC;
// The heap in use may grow this much after the warm-up (a few hundred KiB is usual): a
// leak of 4 bytes per frame goes past it within 10^6 frames, and one of a packet within
// a few thousand.
[[maybe_unused]] constexpr double kHeapSlackMiB = 4.0;
constexpr int kMaxReported = 10;

// The bytes that the program holds from malloc, in its arenas and in mappings of their
// own, as the allocator counts them: what a leak makes grow. The process's resident set
// would count more (pages that malloc keeps after a free, the libraries' code; under an
// emulator, the emulator's own memory and translated code).
double heap_mib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

bool parse_count(const char *text, guint64 *out) {
  gchar *end = nullptr;
  errno = 0;
  const guint64 value = g_ascii_strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

void Soak::violation(const std::string &what) {
  std::lock_guard guard(violation_lock_);
  if (violations_ == 0) {
    first_violation_ = what;
  }
  if (violations_ < kMaxReported) {
    fprintf(stderr, "ryx-soak: VIOLATION after %" G_GUINT64_FORMAT " frames (%s): %s\n",
            frames_.load(), context_.c_str(), what.c_str());
  }
  violations_++;
}

// ---- Readers ------------------------------------------------------------------------------

void Soak::begin_session() {
  ryx_sim_reset();  // also the call records, which would grow over the run
  ryx_sim_set_source(camera_source(), &rig_);
  const guint pools[] = {1, 2, 3, 4, 8, 16};
  rig_.pool_size = pools[random_() % G_N_ELEMENTS(pools)];
  ryx_sim_set_pool_size(rig_.pool_size);
  rig_.live = false;

  session_ = std::make_unique<Session>();
  Session &s = *session_;
  const guint64 codec = random_() % 100;
  s.clip = codec < 40 ? 0 : codec < 65 ? 1 : codec < 80 ? 2 : 3;
  rig_.clip = &clips_[s.clip];
  s.stream_index = static_cast<gint32>(random_() % 8);
  s.prebuffer = random_() % 4 == 0;
  const size_t limits[] = {0, 1, 8, 64};
  s.queue_limit = limits[random_() % G_N_ELEMENTS(limits)];
  s.limit = pick(2000, 20000);
  // From another thread start meets the restarts only if they go on until it comes.
  s.restarts_before_start = !s.prebuffer ? 0 : start_elsewhere_ ? 5000 : pick(0, 20);

  CommonReaderConfig config = {};
  config.on_packet = on_packet;
  config.on_frames_lost = on_frames_lost;
  config.user_data = this;
  config.stream_index = s.stream_index;
  const gint32 buffer_ms[] = {200, 500, 1000};
  config.buffer_ms = s.prebuffer ? buffer_ms[random_() % G_N_ELEMENTS(buffer_ms)] : 0;
  config.prebuffering = s.prebuffer;
  config.log_prefix = kPrefix;
  s.reader = common_reader_create(plugin_, &config);
  {
    std::lock_guard guard(violation_lock_);
    context_ = "reader " + std::to_string(stats_.sessions + 1) + ": " + clips_[s.clip].videocodec +
               ", pool " + std::to_string(rig_.pool_size) +
               (s.prebuffer ? ", pre-buffered " + std::to_string(config.buffer_ms) + " ms" : "");
  }

  const std::string options = std::string("videocodec=") + clips_[s.clip].videocodec + "&fps=25";
  GError *error = nullptr;
  s.setting_up = true;
  const gboolean ok = common_reader_setup(s.reader, options.c_str(), &error);
  s.setting_up = false;
  if (!ok) {
    violation("setup with \"" + options + "\" failed: " + (error ? error->message : "no error"));
    g_clear_error(&error);
    return;
  }
  if (s.prebuffer && start_elsewhere_) {
    s.start_at = g_get_monotonic_time() + static_cast<gint64>(pick(2, 30)) * 1000;
  } else if (s.prebuffer) {
    // The framework starts a pre-buffered stream a little later, on the main context.
    s.start_id = g_timeout_add(
        static_cast<guint>(pick(2, 30)),
        [](gpointer self) -> gboolean {
          Session &session = *static_cast<Soak *>(self)->session_;
          session.start_id = 0;
          session.started = true;
          session.reader->start(session.reader);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  std::lock_guard guard(control_);
  published_ = s.reader;
  published_session_ = &s;
  last_progress_ = g_get_monotonic_time();
}

void Soak::end_session() {
  Session &s = *session_;
  {
    std::lock_guard guard(control_);
    published_ = nullptr;
    published_session_ = nullptr;
  }
  if (s.start_id != 0) {
    g_source_remove(s.start_id);
  }
  s.stop_requested = true;
  s.reader->stop(s.reader);
  // Deferred calls from the controller hold the record: they run before it is freed.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
  }
  common_reader_free(s.reader);
  if (s.key_forced > s.key_requests) {
    violation(std::to_string(s.key_forced) + " key frames forced for " +
              std::to_string(s.key_requests.load()) + " requests");
  }
  stats_.key_requests += s.key_requests;
  stats_.key_forced += s.key_forced;
  while (!s.queue.empty()) {
    release_front();
  }
  if (camera_ != nullptr || ryx_sim_streams_alive() != 0) {
    violation(std::to_string(ryx_sim_streams_alive()) + " streams outlived their reader");
  }
  if (gemla_sim_live_allocators() != 0) {
    violation("a freed reader's frame allocator is still alive: blocks not given back");
  }
  ryx_sim_clear_failures();
  rig_.live = false;
  expect_ = {};
  pending_report_.reset();
  stats_.sessions++;
  session_.reset();
  if (!warm_ && frames_ >= frames_target_ / 10) {
    warm_ = true;
    heap_warm_ = heap_mib();
  }
}

// ---- Faults -------------------------------------------------------------------------------

void Soak::expect(Expect kind, std::string what, std::string message, guint64 after_serial) {
  expect_ = {};
  expect_.kind = kind;
  expect_.what = std::move(what);
  expect_.message = std::move(message);
  expect_.where = "ryx_reader_fetch_buffers_dispatch";
  expect_.gen = camera_->gen();
  expect_.after_serial = after_serial;
  expect_.since = g_get_monotonic_time();
}

size_t Soak::roll_fault() {
  // By the numbers of inject_fault: mostly restarts and ignorable errors.
  const guint weights[] = {30, 8, 15, 4, 6, 3, 8, 5, 5, 4, 4, 4, 2};
  guint64 roll = random_() % 98;
  size_t fault = 0;
  while (roll >= weights[fault]) {
    roll -= weights[fault++];
  }
  return fault;
}

void Soak::inject_fault(size_t fault) {
  Session &s = *session_;
  const gint restart_codes[] = {6, 7, 8, 9, 10, 15, 16, 17, 18, 19};
  const gint carry_on_codes[] = {13, 14, 20};
  const gint end_codes[] = {0, 1, 2, 3, 4, 5, 11, 12, 21, 22, 25};
  auto one_of = [this](const auto &codes) { return codes[random_() % G_N_ELEMENTS(codes)]; };
  RyxStream *stream = camera_->stream();
  switch (fault) {
    case 0: {  // a recoverable error in the buffer queue
      const gint code = one_of(restart_codes);
      const std::string what = "error code " + std::to_string(code);
      const std::string message = fault_message(what);
      expect(Expect::kRestart, what, message, camera_->push_error(code, message.c_str()));
      break;
    }
    case 1: {  // a recoverable error from the event source
      const gint code = one_of(restart_codes);
      const std::string what = "event error code " + std::to_string(code);
      const std::string message = fault_message(what);
      ryx_sim_fail_call("ryx_stream_get_event", code, message.c_str(), FALSE);
      ryx_sim_stream_push_event(stream, RYX_EVENT_BUFFERING_OK + random_() % 3);
      expect(Expect::kRestart, what, message, G_MAXUINT64);
      expect_.where = "ryx_reader_handle_ryx_events";
      break;
    }
    case 2: {  // an error that the classifier carries on from
      const gint code = one_of(carry_on_codes);
      const std::string what = "error code " + std::to_string(code);
      const std::string message = fault_message(what);
      expect(Expect::kCarryOn, what, message, camera_->push_error(code, message.c_str()));
      expect_.needs_warning = code == RYX_ERROR_NO_BUFFER_SPACE;
      break;
    }
    case 3: {  // an error that ends the stream
      const gint code = one_of(end_codes);
      const std::string what = "error code " + std::to_string(code);
      const std::string message = fault_message(what);
      expect(Expect::kEnd, what, message, camera_->push_error(code, message.c_str()));
      break;
    }
    case 4: {  // a recoverable error whose restart fails
      std::vector<const char *> calls = {"ryx_stream_new",          "ryx_stream_start",
                                         "ryx_stream_get_settings", "ryx_stream_get_info",
                                         "ryx_stream_get_fd",       "ryx_stream_get_event_fd"};
      if (s.prebuffer && s.started) {
        calls.push_back("ryx_stream_play");
      }
      const char *call = calls[random_() % calls.size()];
      const gint code = one_of(restart_codes);
      const std::string what = "error code " + std::to_string(code) + " with " + call + " failing";
      const std::string message = fault_message(what);
      const std::string call_message = message + " (" + call + ")";
      ryx_sim_fail_call(call, RYX_ERROR_DISCONNECTED, call_message.c_str(), FALSE);
      expect(Expect::kFailedRestart, what, message, camera_->push_error(code, message.c_str()));
      expect_.failed_call = call;
      expect_.call_message = call_message;
      break;
    }
    case 5:  // the service ends the stream
      camera_->hang_up();
      expect(Expect::kHangUp, "hang-up", "", G_MAXUINT64);
      break;
    case 6:  // a slow consumer, and a camera that cannot wait for it
      s.slow_left = static_cast<guint>(pick(100, 600));
      s.slow_us = static_cast<gulong>(pick(100, 800));
      rig_.live_period_us = static_cast<guint>(pick(100, 400));
      rig_.live = true;
      break;
    case 7:  // frames lost before the service
      camera_->skip(static_cast<guint>(pick(1, 5)));
      break;
    case 8:
      camera_->send_empty(static_cast<guint>(pick(1, 3)));
      break;
    case 9:
      ryx_sim_stream_push_event(stream, RYX_EVENT_BUFFERING_OK + random_() % 3);
      break;
    case 10: {  // segment limits, some beyond 32 bits
      guint64 v[6];
      for (guint64 &value : v) {
        value = random_() % 4 == 0 ? G_MAXUINT32 + random_() % 1000 : random_() % 100000;
      }
      s.reader->set_segment_config(s.reader, v[0], v[1], v[2], v[3], v[4], v[5]);
      for (int i = 0; i < 6; i++) {
        s.segment[i] = v[i] > G_MAXUINT32 ? G_MAXUINT32 : static_cast<guint32>(v[i]);
      }
      s.segment_set = true;
      GPtrArray *updates = ryx_sim_set_settings_calls();
      if (updates->len == 0 ||
          !has_segment_limits(static_cast<RyxMap *>(g_ptr_array_index(updates, updates->len - 1)),
                              s.segment)) {
        violation("set_segment_config did not reach the running stream with its limits");
      }
      break;
    }
    case 11:  // a key-frame request on the main context's own thread
      if (s.reader->request_key_frame(s.reader)) {
        s.key_requests++;
      }
      break;
    default:  // the framework stops on its own thread
      s.stop_requested = true;
      stats_.stops_here++;
      end_session();
      break;
  }
}

// ---- The run ------------------------------------------------------------------------------

void Soak::after_iteration() {
  Session &s = *session_;
  if (s.ended || failed()) {
    end_session();
    return;
  }
  const gint64 now = g_get_monotonic_time();
  if (camera_ != nullptr && ryx_sim_stream_buffers_held(camera_->stream()) != 0) {
    violation(std::to_string(ryx_sim_stream_buffers_held(camera_->stream())) +
              " service buffers held between dispatches");
  }
  if (now - last_progress_ > kStallUs) {
    violation("no packet, restart or end of stream for 20 s (expected: " + describe(expect_.kind) +
              ")");
  } else if (expect_.kind != Expect::kNone && now - expect_.since > kStallUs) {
    violation("the " + expect_.what +
              " had no outcome within 20 s (expected: " + describe(expect_.kind) + ")");
  }
  if (s.delivered >= s.limit) {
    s.stop_requested = true;
    stats_.stops_here++;
    end_session();
    return;
  }
  if (frames_ >= next_checkpoint_) {
    checkpoint();
  }
  if (s.ended || s.stop_requested || camera_ == nullptr || expect_.kind != Expect::kNone) {
    return;
  }
  if (s.prebuffer && !s.started && s.restarts_before_start > 0) {
    // Restarts while the stream waits for start, one after the other, so that start meets
    // them: every new stream keeps buffering until then, and plays at once after.
    s.restarts_before_start--;
    inject_fault(0);
  } else if (frames_ >= next_fault_at_) {
    next_fault_at_ = frames_ + pick(20, 400);
    inject_fault(roll_fault());
  }
}

// With the controller held off and the deferred calls run, every key-frame request of a
// reader that kept its stream has reached the stream.
void Soak::checkpoint() {
  next_checkpoint_ = frames_ + 1000;
  std::lock_guard guard(control_);
  Session &s = *session_;
  // A framework stops at the end of stream: after a restart that failed half-way the
  // buffer source may go on with the new stream, with the old stream's numbering.
  for (int i = 0; i < 3 && !s.ended; i++) {
    g_main_context_iteration(nullptr, FALSE);
  }
  if (!s.ended && !s.stop_requested && s.key_forced != s.key_requests) {
    violation(std::to_string(s.key_requests.load()) + " key-frame requests, " +
              std::to_string(s.key_forced) + " reached the stream");
  }
}

void Soak::control_loop() {
  std::mt19937_64 random(seed_ ^ 0x5eedc0ffeeull);
  guint64 next = 200;
  while (!quit_) {
    g_usleep(200);
    std::lock_guard guard(control_);
    if (published_ == nullptr) {
      continue;
    }
    Session &s = *published_session_;
    if (s.start_at != 0 && g_get_monotonic_time() >= s.start_at) {
      s.start_at = 0;
      s.started = true;
      published_->start(published_);
    }
    if (frames_ < next || s.stop_requested) {
      continue;
    }
    next = frames_ + 50 + random() % 1500;
    if (random() % 8 == 0) {
      s.stop_requested = true;
      stats_.stops_elsewhere++;
      published_->stop(published_);
    } else if (published_->request_key_frame(published_)) {
      s.key_requests++;
    }
  }
}

int Soak::run() {
  main_thread_ = g_thread_self();
  std::string error;
  if (!load_clips(&clips_, &error)) {
    fprintf(stderr, "ryx-soak: %s\n", error.c_str());
    return 2;
  }
  for (const Clip &clip : clips_) {
    seen_.emplace_back(clip.units.size());
  }
  GError *open_error = nullptr;
  plugin_ = common_reader_plugin_open(plugin_path_.c_str(), &open_error);
  if (plugin_ == nullptr) {
    fprintf(stderr, "ryx-soak: %s\n", open_error->message);
    g_error_free(open_error);
    return 2;
  }
  g_log_set_writer_func(log_writer, this, nullptr);
  rig_.seed = seed_;
  rig_.started = [this](Camera *camera, RyxMap *settings) { camera_started(camera, settings); };
  rig_.stopped = [this](Camera *camera) { camera_stopped(camera); };
  rig_.key_frame_forced = [this](Camera *) { session_->key_forced++; };

  // The framework owns the default main context on this thread, so stop from here acts at
  // once and stop from the controller is deferred to it.
  g_main_context_acquire(nullptr);
  const guint tick = g_timeout_add(
      250, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  heap_start_ = heap_mib();
  const gint64 begin = g_get_monotonic_time();
  next_fault_at_ = 50;
  std::thread controller([this] { control_loop(); });

  while (frames_ < frames_target_ && !failed()) {
    if (!session_) {
      begin_session();
      if (failed()) {
        end_session();
        break;
      }
    }
    if (!session_->ended) {
      g_main_context_iteration(nullptr, TRUE);
    }
    after_iteration();
  }
  if (session_) {
    end_session();
  }
  quit_ = true;
  controller.join();
  g_source_remove(tick);
  g_main_context_release(nullptr);
  common_reader_plugin_close(plugin_);
  const double seconds = static_cast<double>(g_get_monotonic_time() - begin) / G_USEC_PER_SEC;
  const double heap_end = heap_mib();
  if (!warm_) {
    heap_warm_ = heap_end;
  }

  std::string heap_note;
#ifdef RYX_SOAK_SANITIZED
  heap_note = " (not judged under a sanitizer)";
#else
  if (!failed() && heap_end - heap_warm_ > kHeapSlackMiB) {
    char text[128];
    snprintf(text, sizeof text, "the heap grew by %.1f MiB after the warm-up (limit %.0f MiB)",
             heap_end - heap_warm_, kHeapSlackMiB);
    violation(text);
  }
#endif
  const guint64 frames = frames_;
  printf("ryx-soak: %s: %" G_GUINT64_FORMAT " frames in %.1f s (%.0f/s), %" G_GUINT64_FORMAT
         " readers, %" G_GUINT64_FORMAT " restarts (%" G_GUINT64_FORMAT
         " failed), %" G_GUINT64_FORMAT " carried-on errors, %" G_GUINT64_FORMAT
         " error ends, %" G_GUINT64_FORMAT " hang-ups, %" G_GUINT64_FORMAT
         " stops (%" G_GUINT64_FORMAT " from another thread), %" G_GUINT64_FORMAT
         " lost-frame reports (%" G_GUINT64_FORMAT " frames; %" G_GUINT64_FORMAT
         " dropped by a full pool), %" G_GUINT64_FORMAT
         " key-frame requests; heap %.1f MiB at start, %.1f after warm-up, %.1f at end%s; seed "
         "%" G_GUINT64_FORMAT "\n",
         failed() ? "FAIL" : "PASS", frames, seconds, frames / (seconds > 0 ? seconds : 1),
         stats_.sessions, stats_.restarts, stats_.failed_restarts, stats_.carry_ons,
         stats_.error_ends, stats_.hang_ups, stats_.stops_here + stats_.stops_elsewhere,
         stats_.stops_elsewhere.load(), stats_.lost_reports, stats_.lost_frames, stats_.pool_drops,
         stats_.key_requests, heap_start_, heap_warm_, heap_end, heap_note.c_str(), seed_);
  if (failed()) {
    printf("ryx-soak: %d violations; the first: %s\n", violations_.load(),
           first_violation_.c_str());
    return 1;
  }
  return 0;
}

}  // namespace ryx_soak

int main(int argc, char **argv) {
  guint64 frames = 1000000;
  guint64 seed = static_cast<guint64>(g_get_real_time());
  std::string plugin = RYX_READER_LIBRARY;
  bool start_elsewhere = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--frames" && has_value && ryx_soak::parse_count(argv[i + 1], &frames) &&
        frames > 0) {
      i++;
    } else if (arg == "--seed" && has_value && ryx_soak::parse_count(argv[i + 1], &seed)) {
      i++;
    } else if (arg == "--plugin" && has_value) {
      plugin = argv[++i];
    } else if (arg == "--start-elsewhere") {
      start_elsewhere = true;
    } else {
      fprintf(stderr,
              "ryx-soak: bad argument \"%s\"\n"
              "usage: ryx-soak [--frames N (> 0, default 1000000)] [--seed S] [--plugin PATH]"
              " [--start-elsewhere]\n",
              argv[i]);
      return 2;
    }
  }
  ryx_soak::Soak soak(frames, seed, plugin, start_elsewhere);
  return soak.run();
}
