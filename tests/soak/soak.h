// soak.h: the soak's framework host. soak.cpp runs readers of the loaded plug-in one
// after another and injects the faults; checks.cpp checks everything that comes back
// through the framework's callbacks, the log and the camera against what the fault
// should have caused.
#ifndef RYX_TEST_SOAK_SOAK_H
#define RYX_TEST_SOAK_SOAK_H

#include <common-reader.h>
#include <ryx-sim.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "soak/camera.h"
#include "soak/clips.h"

namespace ryx_soak {

constexpr const char *kPrefix = "[soak] ";

enum class Expect { kNone, kCarryOn, kRestart, kEnd, kFailedRestart, kHangUp };

// The outcome that the fault injected last must have; one at a time.
struct Expectation {
  Expect kind = Expect::kNone;
  std::string what;     // the fault, for messages
  std::string message;  // the injected error's message
  std::string where;    // the dispatch function that must report it
  std::string failed_call;
  std::string call_message;
  guint gen = 0;
  // Frames of that stream from this serial on were queued after the error.
  guint64 after_serial = G_MAXUINT64;
  bool needs_warning = false;  // code 14 is logged, the other carry-on codes are not
  bool warned = false;
  bool setup_warned = false;
  gint64 since = 0;
};

struct Lost {
  guint32 lost;
  guint32 seq;
  bool operator==(const Lost &) const = default;
};

// The packet delivered last.
struct Delivered {
  guint gen = 0;
  guint64 serial = 0;
  guint32 seq = 0;
  gint64 pts = 0;
  gint64 duration = 0;
  // A gap report that came in the dispatch that delivered this packet: it belongs to the
  // frame taken in that dispatch, the next packet.
  std::optional<Lost> report_for_next;
};

// What a clip unit became the first time: every later packet of it must be the same.
struct Seen {
  bool seen = false;
  int size = 0;
  guint64 hash = 0;
  int flags = 0;
};

// A packet the framework holds, with the hash of its bytes at delivery.
struct Held {
  AVPacket *packet;
  guint64 hash;
  guint64 serial;
};

// One reader, from its setup to its free.
struct Session {
  CommonParameters *reader = nullptr;
  size_t clip = 0;
  gint32 stream_index = 0;
  bool prebuffer = false;
  std::atomic<bool> started{false};
  guint start_id = 0;               // the main context's start, when pending
  std::atomic<gint64> start_at{0};  // the controller's start, when pending
  guint restarts_before_start = 0;  // to inject while the stream waits for start
  bool setting_up = false;
  std::atomic<bool> stop_requested{false};
  bool ended = false;  // end of stream reported
  guint64 delivered = 0;
  guint64 limit = 0;  // the framework stops the reader itself after this many frames
  std::atomic<guint64> key_requests{0};
  guint64 key_forced = 0;
  std::deque<Held> queue;  // packets the framework still holds
  size_t queue_limit = 0;
  guint slow_left = 0;  // packets the consumer still takes slowly, slow_us each
  gulong slow_us = 0;
  bool segment_set = false;
  guint32 segment[6] = {};
};

struct Stats {
  guint64 sessions = 0;
  guint64 restarts = 0;
  guint64 failed_restarts = 0;
  guint64 carry_ons = 0;
  guint64 error_ends = 0;
  guint64 hang_ups = 0;
  guint64 stops_here = 0;
  std::atomic<guint64> stops_elsewhere{0};
  guint64 lost_reports = 0;
  guint64 lost_frames = 0;
  guint64 key_requests = 0;
  guint64 key_forced = 0;
  guint64 pool_drops = 0;
};

guint64 hash_bytes(const guint8 *data, size_t size);
std::string describe(Expect kind);
// Whether the map holds these segment limits, each key with its fourth value 0.
bool has_segment_limits(RyxMap *map, const guint32 limits[6]);

class Soak {
 public:
  Soak(guint64 frames, guint64 seed, std::string plugin_path, bool start_elsewhere)
      : frames_target_(frames),
        seed_(seed),
        plugin_path_(std::move(plugin_path)),
        start_elsewhere_(start_elsewhere),
        random_(seed) {}

  int run();

 private:
  // Framework callbacks, on the main context's thread.
  static gboolean on_packet(gpointer self, AVPacket *packet, gint32 stream_index);
  static gboolean on_frames_lost(gpointer self, guint32 lost, guint32 seq);
  static GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n,
                                     gpointer self);

  void packet(AVPacket *packet);
  void check_packet(AVPacket *packet, const FrameTag &tag, guint64 hash);
  void end_of_stream();
  void log_line(GLogLevelFlags level, const std::string &domain, const std::string &message);
  void plugin_warning(const std::string &text);
  void camera_started(Camera *camera, RyxMap *settings);
  void camera_stopped(Camera *camera);

  void begin_session();
  void end_session();
  void after_iteration();
  void checkpoint();
  size_t roll_fault();
  void inject_fault(size_t fault);
  void expect(Expect kind, std::string what, std::string message, guint64 after_serial);
  void release_front();
  void control_loop();

  void violation(const std::string &what);
  bool failed() const { return violations_ > 0; }
  guint64 pick(guint64 low, guint64 high) { return low + random_() % (high - low + 1); }
  std::string fault_message(const std::string &what) {
    return "soak fault " + std::to_string(++faults_) + ": " + what;
  }

  const guint64 frames_target_;
  const guint64 seed_;
  const std::string plugin_path_;
  const bool start_elsewhere_;
  std::mt19937_64 random_;
  CommonReaderPlugin *plugin_ = nullptr;
  std::vector<Clip> clips_;
  std::vector<std::vector<Seen>> seen_;
  CameraRig rig_;
  std::unique_ptr<Session> session_;
  Camera *camera_ = nullptr;  // the camera of the reader's current stream
  Expectation expect_;
  Delivered last_;
  std::optional<Lost> pending_report_;
  Stats stats_;
  std::atomic<guint64> frames_{0};
  guint64 faults_ = 0;
  guint64 next_fault_at_ = 0;
  guint64 next_checkpoint_ = 0;
  gint64 last_progress_ = 0;
  GThread *main_thread_ = nullptr;

  // The controller thread: stops and key-frame requests from outside the main context.
  std::mutex control_;
  CommonParameters *published_ = nullptr;  // guarded by control_
  Session *published_session_ = nullptr;
  std::atomic<bool> quit_{false};

  std::mutex violation_lock_;
  std::atomic<int> violations_{0};
  std::string first_violation_;
  std::string context_;  // the reader of the moment, for violation lines

  double heap_start_ = 0;
  double heap_warm_ = 0;
  bool warm_ = false;
};

}  // namespace ryx_soak

#endif  // RYX_TEST_SOAK_SOAK_H
