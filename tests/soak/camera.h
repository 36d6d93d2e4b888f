// camera.h: the frame source behind every stream of the soak: a thread per stream that
// replays a clip into the stand-in service, as fast as the pool allows or, as a live
// camera that cannot wait, at a fixed pace that loses frames to a full pool.
//
// Each frame says where it came from: its timestamp counts the frames of the whole run
// (so delivery order can be checked across streams and readers), and its custom
// timestamp, which the plug-in copies into the packet's pos, holds the stream's number,
// the clip unit and the sequence number.
#ifndef RYX_TEST_SOAK_CAMERA_H
#define RYX_TEST_SOAK_CAMERA_H

#include <ryx-sim.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "soak/clips.h"

namespace ryx_soak {

// The time between two frames of the run, in the service's microseconds.
constexpr gint64 kFrameUs = 40000;

struct FrameTag {
  guint gen;       // the stream, numbered from 1 over the run
  guint unit;      // index into the clip
  guint32 seq;     // the frame's sequence number
  guint64 serial;  // frames of the run before this one, plus 1
};

gint64 frame_pts(guint64 serial);
gint64 encode_tag(guint gen, guint unit, guint32 seq);
// The tag of a delivered packet from its pts and pos; false when they hold no tag.
bool decode_tag(gint64 pts, gint64 pos, FrameTag *tag);
// The segment-start mark that the frame with this serial carries, 0 for none.
guint32 segment_mark_of(guint64 serial);

class Camera;

// What every camera of the run shares; owned by the host.
struct CameraRig {
  const Clip *clip = nullptr;
  guint pool_size = 8;
  guint64 seed = 1;
  std::atomic<guint64> next_serial{1};
  guint next_gen = 1;
  // A live camera pushes a frame every live_period_us whether the pool has room or not.
  std::atomic<bool> live{false};
  std::atomic<guint> live_period_us{250};
  // Called on the thread that creates and ends streams (the one that runs the main
  // context): started before the camera's first frame, stopped after its last.
  std::function<void(Camera *, RyxMap *settings)> started;
  std::function<void(Camera *)> stopped;
  std::function<void(Camera *)> key_frame_forced;
};

// The source class to hand to ryx_sim_set_source, with the rig as its configuration.
const RyxSimSourceClass *camera_source();

class Camera {
 public:
  Camera(RyxStream *stream, CameraRig *rig);
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  void start();
  void stop();
  void force_key_frame() { key_frame_ = true; }

  // Queues an error behind the frames queued so far; frames from the returned serial on
  // come after it.
  guint64 push_error(gint code, const char *message);
  // The service ends the stream; the camera sends nothing more.
  void hang_up();
  // The next n frames are lost before the service sees them (sequence numbers skipped),
  // or are sent as empty frames.
  void skip(guint n) { skip_ += n; }
  void send_empty(guint n) { empty_ += n; }

  // Takes the serials strictly between after and before off the list of frames that
  // never reached the client (lost, dropped by a full pool, or empty); false with
  // *missing set to the first of them that is not on it.
  bool take_holes_between(guint64 after, guint64 before, guint64 *missing);
  // Forgets the holes before serial: a stream's first delivered frame may follow frames
  // that the pre-buffer let go.
  void drop_holes_before(guint64 serial);

  RyxStream *stream() const { return stream_; }
  CameraRig *rig() const { return rig_; }
  guint gen() const { return gen_; }
  guint64 frames_dropped() const { return dropped_; }

 private:
  void run();
  bool wait_for_turn();
  void send_one();

  RyxStream *stream_;  // borrowed: the camera stops before its stream goes
  CameraRig *rig_;
  const Clip *clip_;
  guint pool_size_;
  guint gen_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> key_frame_{false};
  std::atomic<guint> skip_{0};
  std::atomic<guint> empty_{0};
  std::atomic<guint64> dropped_{0};

  // Held across numbering and queueing a frame, so that an error queued from another
  // thread falls exactly between two serials.
  std::mutex lock_;
  bool hung_up_ = false;
  guint32 next_seq_;
  std::deque<guint64> holes_;
  size_t next_unit_ = 0;
};

}  // namespace ryx_soak

#endif  // RYX_TEST_SOAK_CAMERA_H
