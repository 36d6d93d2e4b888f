// camera.cpp: the soak's frame source.
#include "soak/camera.h"

#include <glib-object.h>

namespace ryx_soak {

namespace {

// How often a camera that waits for room in the pool looks again.
constexpr gulong kPoolPollUs = 20;
// The pace of frames into a stream that pre-buffers: the pool does not limit it, and the
// pre-buffer keeps only the newest of them.
constexpr gulong kBufferingPaceUs = 200;

// The tag fills a signed 64-bit pos: the sequence number in bits 0 to 31, the unit in bits 32 to
// 42 and the stream number in bits 43 to 62. Stream 1, unit 2, sequence 5 gives 2^43 + 2 * 2^32 +
// 5 = 8804682956805. Bit 63 stays clear, because decode_tag refuses a negative pos.
constexpr int kGenShift = 43;
constexpr int kUnitShift = 32;
constexpr guint64 kUnitMask = 0x7ff;
constexpr guint64 kGenLimit = guint64{1} << (63 - kGenShift);

}  // namespace

gint64 frame_pts(guint64 serial) {
  return static_cast<gint64>(serial) * kFrameUs;
}

gint64 encode_tag(guint gen, guint unit, guint32 seq) {
  return static_cast<gint64>(guint64{gen} << kGenShift | (guint64{unit} & kUnitMask) << kUnitShift |
                             seq);
}

// Serials start at 1, so a pts of 0 is no tag. *tag is written only on success.
bool decode_tag(gint64 pts, gint64 pos, FrameTag *tag) {
  if (pts <= 0 || pts % kFrameUs != 0 || pos < 0) {
    return false;
  }
  const auto bits = static_cast<guint64>(pos);
  tag->serial = static_cast<guint64>(pts / kFrameUs);
  tag->gen = static_cast<guint>(bits >> kGenShift);
  tag->unit = static_cast<guint>((bits >> kUnitShift) & kUnitMask);
  tag->seq = static_cast<guint32>(bits);
  return true;
}

// Setting the lowest bit keeps a mark from being 0, which means none. Serial 61 gives 3006791469.
guint32 segment_mark_of(guint64 serial) {
  if (serial % 61 != 0) {
    return 0;
  }
  return static_cast<guint32>(serial * 2654435761u) | 1;
}

Camera::Camera(RyxStream *stream, CameraRig *rig)
    : stream_(stream),
      rig_(rig),
      clip_(rig->clip),
      pool_size_(rig->pool_size),
      gen_(rig->next_gen) {
  // Numbers wrap within what the tag holds.
  rig->next_gen = rig->next_gen + 1 < kGenLimit ? rig->next_gen + 1 : 1;
  // A quarter of the streams number their frames across the 32-bit wrap.
  std::mt19937_64 random(rig->seed * 1000003u + gen_);
  // Starts at most 199 below the maximum, so number 0 follows after 200 frames at the latest.
  next_seq_ = random() % 4 == 0 ? G_MAXUINT32 - static_cast<guint32>(random() % 200)
                                : static_cast<guint32>(random());
}

Camera::~Camera() {
  stop();
}

void Camera::start() {
  thread_ = std::thread([this] { run(); });
}

// May run twice: camera_stop calls it, then the destructor, which finds no thread left to join.
void Camera::stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

guint64 Camera::push_error(gint code, const char *message) {
  std::lock_guard guard(lock_);
  ryx_sim_stream_push_error(stream_, code, message);
  return rig_->next_serial;
}

void Camera::hang_up() {
  std::lock_guard guard(lock_);
  hung_up_ = true;
  ryx_sim_stream_hang_up(stream_);
}

// Relies on holes_ being in rising order, which send_one keeps. With after 10, before 14 and holes
// 11 and 13, it takes 11, sets *missing to 12 and leaves 13 for a later call to discard.
bool Camera::take_holes_between(guint64 after, guint64 before, guint64 *missing) {
  std::lock_guard guard(lock_);
  while (!holes_.empty() && holes_.front() <= after) {
    holes_.pop_front();
  }
  for (guint64 serial = after + 1; serial < before; serial++) {
    if (holes_.empty() || holes_.front() != serial) {
      *missing = serial;
      return false;
    }
    holes_.pop_front();
  }
  return true;
}

void Camera::drop_holes_before(guint64 serial) {
  std::lock_guard guard(lock_);
  while (!holes_.empty() && holes_.front() < serial) {
    holes_.pop_front();
  }
}

void Camera::run() {
  while (wait_for_turn()) {
    send_one();
  }
}

// False only for a stop. A hung-up camera keeps looping here, so its thread lives until stop joins
// it.
bool Camera::wait_for_turn() {
  for (;;) {
    if (stopping_) {
      return false;
    }
    bool hung_up;
    {
      // Copied out so that the lock is not held through the sleep below.
      std::lock_guard guard(lock_);
      hung_up = hung_up_;
    }
    if (hung_up) {
      g_usleep(kBufferingPaceUs);
      continue;
    }
    if (ryx_sim_stream_is_buffering(stream_)) {
      g_usleep(kBufferingPaceUs);
      return true;
    }
    if (rig_->live) {
      g_usleep(rig_->live_period_us);
      return true;
    }
    // Only the client lowers these, so once there is room the push cannot be dropped.
    if (ryx_sim_stream_buffers_held(stream_) + ryx_sim_stream_frames_queued(stream_) < pool_size_) {
      return true;
    }
    g_usleep(kPoolPollUs);
  }
}

void Camera::send_one() {
  // The exchange uses up a key frame request, which rewinds the clip to unit 0. The clip needs at
  // least one unit for the modulo.
  const size_t unit = key_frame_.exchange(false) ? 0 : next_unit_;
  next_unit_ = (unit + 1) % clip_->units.size();
  RyxFrame *frame = clip_frame(*clip_, unit);

  std::lock_guard guard(lock_);
  // The hang-up may have come since wait_for_turn looked. The frame was never pushed, so its
  // reference is dropped here.
  if (hung_up_) {
    g_object_unref(frame);
    return;
  }
  // Lost frames use up both numbers. With skip 2, serial 10 and sequence 100, holes 10 and 11 are
  // noted and the frame goes out as serial 12, sequence 102.
  for (; skip_ > 0; skip_--) {
    holes_.push_back(rig_->next_serial++);
    next_seq_++;
  }
  const guint64 serial = rig_->next_serial++;
  const guint32 seq = next_seq_++;
  ryx_sim_frame_set_sequence_nbr(frame, seq);
  ryx_sim_frame_set_timestamps(frame, frame_pts(serial),
                               encode_tag(gen_, static_cast<guint>(unit), seq));
  if (const guint32 mark = segment_mark_of(serial)) {
    ryx_sim_frame_set_segment_start(frame, mark);
  }
  bool empty = false;
  if (empty_ > 0) {
    empty_--;
    empty = true;
    ryx_sim_frame_set_empty(frame, TRUE);
  }
  // A frame that is both empty and dropped makes one hole. The lock is still held, so
  // take_holes_between cannot look before the hole is noted.
  if (!ryx_sim_stream_push_frame(stream_, frame)) {
    dropped_++;
    holes_.push_back(serial);
  } else if (empty) {
    holes_.push_back(serial);
  }
}

namespace {

gpointer camera_start(RyxStream *stream, RyxMap *settings, RyxMap *, gpointer config, GError **) {
  auto *rig = static_cast<CameraRig *>(config);
  auto *camera = new Camera(stream, rig);
  if (rig->started) {
    rig->started(camera, settings);
  }
  camera->start();
  return camera;
}

void camera_force_key_frame(gpointer state) {
  auto *camera = static_cast<Camera *>(state);
  camera->force_key_frame();
  if (camera->rig()->key_frame_forced) {
    camera->rig()->key_frame_forced(camera);
  }
}

void camera_stop(gpointer state) {
  auto *camera = static_cast<Camera *>(state);
  // Joins the thread first, so the callback reads a final drop count from a camera that still
  // exists.
  camera->stop();
  if (camera->rig()->stopped) {
    camera->rig()->stopped(camera);
  }
  delete camera;
}

constexpr RyxSimSourceClass kCameraSource = {
    .start = camera_start,
    .force_key_frame = camera_force_key_frame,
    .play = nullptr,
    .stop = camera_stop,
};

}  // namespace

const RyxSimSourceClass *camera_source() {
  return &kCameraSource;
}

}  // namespace ryx_soak
