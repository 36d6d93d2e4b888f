// stream.cpp: streams of the simulated service: queues behind two pollable fds, a
// bounded buffer pool, pre-buffering, and the frame source that feeds them.
//
// Each fd is the read end of a pipe that holds one byte while its queue has something
// the client can take, and none otherwise, so poll() reports exactly that. When the
// service ends the stream, the write end is closed once the queue has drained: the
// client sees POLLHUP only after it has taken everything that was delivered before.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "ryx-private.h"

namespace {

// Longest pre-buffer the service keeps; longer requests are shortened (and reported).
constexpr guint32 kMaxBufferUs = 60 * G_USEC_PER_SEC;
// Frames a pre-buffer may hold, whatever its duration: the service's memory is finite.
constexpr guint kMaxPrebufferFrames = 1024;

struct Item {
  RyxFrame *frame = nullptr;  // owned; NULL for an error
  gint code = 0;
  std::string message;
};

// One pollable queue: the pipe holds a byte while something can be taken.
struct Signal {
  int read_fd = -1;
  int write_fd = -1;
  bool raised = false;

  void set(bool readable) {
    if (write_fd < 0 || readable == raised) {
      return;
    }
    guint8 byte = 0;
    ssize_t n = readable ? write(write_fd, &byte, 1) : read(read_fd, &byte, 1);
    if (n == 1) {
      raised = readable;
    }
  }

  void hang_up() {
    set(false);
    if (write_fd >= 0) {
      close(write_fd);
      write_fd = -1;
    }
  }

  void close_all() {
    if (write_fd >= 0) {
      close(write_fd);
    }
    if (read_fd >= 0) {
      close(read_fd);
    }
    read_fd = write_fd = -1;
  }
};

bool open_signal(Signal *signal, GError **error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    g_set_error(error, RYX_ERROR, RYX_ERROR_FAILED, "cannot create the stream's pipe: %s",
                g_strerror(e));
    return false;
  }
  signal->read_fd = fds[0];
  signal->write_fd = fds[1];
  return true;
}

}  // namespace

namespace ryx_sim {

// The part of a stream that its buffers share: it outlives the stream while any buffer
// of it is still held.
struct StreamCore {
  std::mutex lock;
  guint pool_size = 1;
  guint held = 0;
  std::deque<Item> buffers;  // frames and errors, in delivery order
  guint frames_queued = 0;
  guint frames_dropped = 0;
  std::deque<guint32> events;
  Signal buffer_signal;
  Signal event_signal;
  bool hung_up = false;
  bool buffering = false;
  // Frames the pre-buffer handed over at play and not yet taken: they sit in the
  // pre-buffer's own memory, so they do not fill the pool and push out live frames.
  guint prebuffer_backlog = 0;
  guint32 buffer_us = 0;
  guint32 last_buffering_event = 0;
  guint32 next_sequence_nbr = 0;

  // Told when the client takes a frame or hands a buffer back. Its lock is held while it
  // runs, and never together with `lock`, so that replacing it waits out a call in
  // progress and the watch may read the stream.
  std::mutex watch_lock;
  void (*watch)(gpointer data) = nullptr;
  gpointer watch_data = nullptr;

  void client_moved() {
    std::lock_guard guard(watch_lock);
    if (watch != nullptr) {
      watch(watch_data);
    }
  }

  ~StreamCore() {
    for (Item &item : buffers) {
      g_clear_object(&item.frame);
    }
    buffer_signal.close_all();
    event_signal.close_all();
  }

  bool has_error_locked() const {
    for (const Item &item : buffers) {
      if (!item.frame) {
        return true;
      }
    }
    return false;
  }

  // While buffering, frames wait for play; errors never do.
  bool buffer_deliverable_locked() const {
    return buffering ? has_error_locked() : !buffers.empty();
  }

  void update_locked() {
    buffer_signal.set(buffer_deliverable_locked());
    if (hung_up && buffers.empty()) {
      buffer_signal.hang_up();
    }
    event_signal.set(!events.empty());
    if (hung_up && events.empty()) {
      event_signal.hang_up();
    }
  }

  void drop_front_frames_locked(size_t count) {
    for (auto it = buffers.begin(); count > 0 && it != buffers.end();) {
      if (it->frame) {
        g_object_unref(it->frame);
        it = buffers.erase(it);
        frames_queued--;
        frames_dropped++;
        count--;
      } else {
        ++it;
      }
    }
  }

  // Frames of the pre-buffer, oldest first (errors are not part of it).
  std::vector<RyxFrame *> prebuffer_locked() const {
    std::vector<RyxFrame *> frames;
    for (const Item &item : buffers) {
      if (item.frame) {
        frames.push_back(item.frame);
      }
    }
    return frames;
  }

  void buffering_event_locked(guint32 code) {
    if (code != last_buffering_event) {
      last_buffering_event = code;
      events.push_back(code);
    }
  }

  // Keeps the newest frames that cover buffer_us and start at a key frame, so that the
  // client can begin decoding with the first frame it is given: a whole group of frames
  // goes only when the next group on its own still covers the requested time.
  void trim_prebuffer_locked() {
    bool limited = false;
    for (;;) {
      std::vector<RyxFrame *> frames = prebuffer_locked();
      if (frames.size() < 2) {
        break;
      }
      size_t next_key = 1;
      while (next_key < frames.size() && !frame_is_key(frames[next_key])) {
        next_key++;
      }
      gint64 newest = ryx_frame_get_timestamp(frames.back());
      bool over_cap = frames.size() > kMaxPrebufferFrames;
      if (next_key < frames.size() &&
          (over_cap || newest - ryx_frame_get_timestamp(frames[next_key]) >= buffer_us)) {
        drop_front_frames_locked(next_key);
        limited |= over_cap;
      } else if (over_cap) {
        drop_front_frames_locked(1);
        limited = true;
      } else {
        break;
      }
    }
    std::vector<RyxFrame *> frames = prebuffer_locked();
    gint64 span = frames.empty() ? 0
                                 : ryx_frame_get_timestamp(frames.back()) -
                                       ryx_frame_get_timestamp(frames.front());
    if (limited && span < buffer_us) {
      buffering_event_locked(RYX_EVENT_BUFFERING_LIMITED);
    } else if (span >= buffer_us) {
      buffering_event_locked(RYX_EVENT_BUFFERING_OK);
    }
  }
};

void stream_core_buffer_returned(StreamCore *core) {
  {
    std::lock_guard guard(core->lock);
    if (core->held > 0) {
      core->held--;
    }
  }
  core->client_moved();
}

}  // namespace ryx_sim

using ryx_sim::StreamCore;

namespace {

struct StreamData {
  std::shared_ptr<StreamCore> core = std::make_shared<StreamCore>();
  RyxMap *settings = nullptr;  // effective settings; sources may keep reading it
  RyxMap *info = nullptr;
  std::mutex source_lock;  // start, play and key-frame requests against stop
  bool started = false;
  const RyxSimSourceClass *source = nullptr;
  gpointer source_state = nullptr;
};

}  // namespace

struct _RyxStream {
  GObject parent_instance;
  StreamData *data;
};

G_DEFINE_FINAL_TYPE(RyxStream, ryx_stream, G_TYPE_OBJECT)

static void ryx_stream_finalize(GObject *object) {
  RyxStream *stream = RYX_STREAM(object);
  StreamData *d = stream->data;
  // Gone for ryx_sim_last_stream at once; the source stops next, and until stop returns
  // it may still feed this stream, so nothing is released before.
  ryx_sim::stream_finalized(stream);
  // Buffers still held outlive the stream, and a watch is most likely the source's: it
  // goes first, so that no buffer coming back calls into a source that stopped.
  ryx_sim_stream_set_client_watch(stream, nullptr, nullptr);
  if (d->source && d->source_state) {
    d->source->stop(d->source_state);
  }
  {
    std::lock_guard guard(d->core->lock);
    for (Item &item : d->core->buffers) {
      g_clear_object(&item.frame);
    }
    d->core->buffers.clear();
    d->core->frames_queued = 0;
    d->core->events.clear();
    d->core->buffer_signal.close_all();
    d->core->event_signal.close_all();
  }
  g_clear_object(&d->settings);
  g_clear_object(&d->info);
  delete d;
  G_OBJECT_CLASS(ryx_stream_parent_class)->finalize(object);
}

static void ryx_stream_class_init(RyxStreamClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = ryx_stream_finalize;
}

static void ryx_stream_init(RyxStream *stream) {
  stream->data = new StreamData;
}

// ---- Client calls ----

RyxStream *ryx_stream_new(RyxMap *settings, GCancellable *cancellable, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(settings), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  ryx_sim::record_stream_new(settings);
  if (ryx_sim::injected_failure("ryx_stream_new", error)) {
    return nullptr;
  }
  if (cancellable && g_cancellable_is_cancelled(cancellable)) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INTERRUPTED, "stream creation cancelled");
    return nullptr;
  }
  guint32 channel = ryx_map_get_uint32(settings, "channel", 1);
  ryx_sim::ChannelConfig config;
  if (!ryx_sim::device_channel(channel, &config)) {
    g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_FOUND, "no channel %u", channel);
    return nullptr;
  }

  RyxStream *stream = RYX_STREAM(g_object_new(RYX_TYPE_STREAM, nullptr));
  StreamData *d = stream->data;
  StreamCore &core = *d->core;
  if (!open_signal(&core.buffer_signal, error) || !open_signal(&core.event_signal, error)) {
    g_object_unref(stream);
    return nullptr;
  }
  core.pool_size = ryx_sim::device_pool_size();

  d->settings = ryx_sim::map_copy(settings);
  ryx_map_set_uint32(d->settings, "format",
                     ryx_map_get_uint32(settings, "format", RYX_FORMAT_H264));
  // A frame rate keeps the type it was given in (a double or an integer); none means
  // the encoder's 30.
  if (!ryx_map_contains(settings, "framerate")) {
    ryx_map_set_double(d->settings, "framerate", 30.0);
  }
  ryx_map_set_uint32(d->settings, "channel", channel);

  d->info = ryx_map_new();
  ryx_map_set_uint32(d->info, "width",
                     ryx_map_get_uint32(settings, "width", config.default_size.width));
  ryx_map_set_uint32(d->info, "height",
                     ryx_map_get_uint32(settings, "height", config.default_size.height));

  guint32 buffer_us = ryx_map_get_uint32(settings, "buffer_us", 0);
  if (buffer_us > 0) {
    core.buffering = true;
    core.buffer_us = MIN(buffer_us, kMaxBufferUs);
    if (buffer_us > kMaxBufferUs) {
      std::lock_guard guard(core.lock);
      core.buffering_event_locked(RYX_EVENT_BUFFERING_ADJUSTED);
      core.update_locked();
    }
  }
  ryx_sim::stream_created(stream);
  return stream;
}

gboolean ryx_stream_start(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  if (ryx_sim::injected_failure("ryx_stream_start", error)) {
    return FALSE;
  }
  StreamData *d = stream->data;
  std::lock_guard guard(d->source_lock);
  if (d->started) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_BAD_STATE, "stream already started");
    return FALSE;
  }
  const RyxSimSourceClass *source;
  gpointer config;
  ryx_sim::device_source(&source, &config);
  if (source) {
    g_autoptr(GError) start_error = nullptr;
    gpointer state = source->start(stream, d->settings, d->info, config, &start_error);
    if (!state) {
      if (!start_error) {
        g_set_error_literal(&start_error, RYX_ERROR, RYX_ERROR_FAILED,
                            "the frame source did not start");
      }
      g_propagate_error(error, g_steal_pointer(&start_error));
      return FALSE;
    }
    d->source = source;
    d->source_state = state;
  }
  d->started = true;
  return TRUE;
}

RyxMap *ryx_stream_get_settings(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_stream_get_settings", error)) {
    return nullptr;
  }
  return ryx_sim::map_copy(stream->data->settings);
}

RyxMap *ryx_stream_get_info(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_stream_get_info", error)) {
    return nullptr;
  }
  return ryx_sim::map_copy(stream->data->info);
}

gint ryx_stream_get_fd(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), -1);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, -1);
  if (ryx_sim::injected_failure("ryx_stream_get_fd", error)) {
    return -1;
  }
  return stream->data->core->buffer_signal.read_fd;
}

gint ryx_stream_get_event_fd(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), -1);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, -1);
  if (ryx_sim::injected_failure("ryx_stream_get_event_fd", error)) {
    return -1;
  }
  return stream->data->core->event_signal.read_fd;
}

RyxBuffer *ryx_stream_get_buffer(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_stream_get_buffer", error)) {
    return nullptr;
  }
  StreamCore &core = *stream->data->core;
  std::unique_lock guard(core.lock);
  auto it = core.buffers.begin();
  if (core.buffering) {
    while (it != core.buffers.end() && it->frame) {
      ++it;
    }
  }
  if (it == core.buffers.end()) {
    if (core.hung_up && core.buffers.empty()) {
      g_set_error_literal(error, RYX_ERROR, RYX_ERROR_CLOSED, "stream closed by the service");
    } else {
      g_set_error_literal(error, RYX_ERROR, RYX_ERROR_WOULD_BLOCK, "no buffer queued");
    }
    return nullptr;
  }
  Item item = std::move(*it);
  core.buffers.erase(it);
  RyxBuffer *buffer = nullptr;
  if (item.frame) {
    core.frames_queued--;
    if (core.prebuffer_backlog > 0) {
      core.prebuffer_backlog--;
    }
    core.held++;
    buffer = ryx_sim::buffer_new(item.frame, stream->data->core);
  } else {
    g_set_error_literal(error, RYX_ERROR, item.code, item.message.c_str());
  }
  core.update_locked();
  guard.unlock();
  if (buffer != nullptr) {
    core.client_moved();
  }
  return buffer;
}

gboolean ryx_stream_buffer_unref(RyxStream *stream, RyxBuffer **buffer, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  RYX_RETURN_VAL_IF_FAIL(buffer != NULL && RYX_IS_BUFFER(*buffer), FALSE);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  // On failure the handle stays set, for the caller to release.
  if (ryx_sim::injected_failure("ryx_stream_buffer_unref", error)) {
    return FALSE;
  }
  if (ryx_sim::buffer_core(*buffer) != stream->data->core.get()) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INVALID_ARGUMENT,
                        "buffer belongs to another stream");
    return FALSE;
  }
  ryx_sim::buffer_hand_back(*buffer);
  g_clear_object(buffer);
  return TRUE;
}

RyxMap *ryx_stream_get_event(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), nullptr);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, nullptr);
  if (ryx_sim::injected_failure("ryx_stream_get_event", error)) {
    return nullptr;
  }
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  if (core.events.empty()) {
    if (core.hung_up) {
      g_set_error_literal(error, RYX_ERROR, RYX_ERROR_CLOSED, "stream closed by the service");
    } else {
      g_set_error_literal(error, RYX_ERROR, RYX_ERROR_WOULD_BLOCK, "no event queued");
    }
    return nullptr;
  }
  guint32 code = core.events.front();
  core.events.pop_front();
  core.update_locked();
  RyxMap *event = ryx_map_new();
  ryx_map_set_uint32(event, "event", code);
  return event;
}

gboolean ryx_stream_play(RyxStream *stream, GCancellable *cancellable, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  ryx_sim::record_play();
  if (ryx_sim::injected_failure("ryx_stream_play", error)) {
    return FALSE;
  }
  if (cancellable && g_cancellable_is_cancelled(cancellable)) {
    g_set_error_literal(error, RYX_ERROR, RYX_ERROR_INTERRUPTED, "play cancelled");
    return FALSE;
  }
  StreamData *d = stream->data;
  {
    std::lock_guard guard(d->core->lock);
    if (d->core->buffering) {
      d->core->prebuffer_backlog = d->core->frames_queued;
    }
    d->core->buffering = false;
    d->core->update_locked();
  }
  std::lock_guard guard(d->source_lock);
  if (d->source && d->source->play) {
    d->source->play(d->source_state);
  }
  return TRUE;
}

gboolean ryx_stream_set_settings(RyxStream *stream, RyxMap *settings, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_MAP(settings), FALSE);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  ryx_sim::record_set_settings(settings);
  if (ryx_sim::injected_failure("ryx_stream_set_settings", error)) {
    return FALSE;
  }
  // Into the very map the source was started with: it reads the new values from there.
  ryx_map_merge(stream->data->settings, settings);
  return TRUE;
}

gboolean ryx_stream_force_key_frame(RyxStream *stream, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  RYX_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  ryx_sim::record_force_key_frame();
  if (ryx_sim::injected_failure("ryx_stream_force_key_frame", error)) {
    return FALSE;
  }
  StreamData *d = stream->data;
  std::lock_guard guard(d->source_lock);
  if (d->source && d->source->force_key_frame) {
    d->source->force_key_frame(d->source_state);
  }
  return TRUE;
}

// ---- Feeding a stream ----

gboolean ryx_sim_stream_push_frame(RyxStream *stream, RyxFrame *frame) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_FRAME(frame), FALSE);
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  if (ryx_sim::frame_has_sequence_nbr(frame)) {
    core.next_sequence_nbr = ryx_frame_get_sequence_nbr(frame) + 1;
  } else {
    ryx_sim_frame_set_sequence_nbr(frame, core.next_sequence_nbr++);
  }
  // A stream the service ended takes nothing more; a full pool loses the frame, and its
  // sequence number with it, as a camera that cannot wait does.
  const guint live_queued = core.frames_queued - MIN(core.prebuffer_backlog, core.frames_queued);
  if (core.hung_up || (!core.buffering && live_queued + core.held >= core.pool_size)) {
    if (!core.hung_up) {
      core.frames_dropped++;
    }
    g_object_unref(frame);
    return FALSE;
  }
  core.buffers.push_back(Item{frame, 0, {}});
  core.frames_queued++;
  if (core.buffering) {
    core.trim_prebuffer_locked();
  }
  core.update_locked();
  return TRUE;
}

void ryx_sim_stream_push_error(RyxStream *stream, gint code, const gchar *message) {
  RYX_RETURN_IF_FAIL(RYX_IS_STREAM(stream));
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  if (core.hung_up) {
    return;
  }
  core.buffers.push_back(Item{nullptr, code, message ? message : ""});
  core.update_locked();
}

void ryx_sim_stream_push_event(RyxStream *stream, guint32 code) {
  RYX_RETURN_IF_FAIL(RYX_IS_STREAM(stream));
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  if (core.hung_up) {
    return;
  }
  core.events.push_back(code);
  core.update_locked();
}

void ryx_sim_stream_hang_up(RyxStream *stream) {
  RYX_RETURN_IF_FAIL(RYX_IS_STREAM(stream));
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  core.hung_up = true;
  core.update_locked();
}

void ryx_sim_stream_set_client_watch(RyxStream *stream, void (*notify)(gpointer data),
                                     gpointer data) {
  RYX_RETURN_IF_FAIL(RYX_IS_STREAM(stream));
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.watch_lock);
  core.watch = notify;
  core.watch_data = data;
}

guint ryx_sim_stream_pool_room(RyxStream *stream) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), 0);
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  const guint used = core.frames_queued + core.held;
  return used < core.pool_size ? core.pool_size - used : 0;
}

guint ryx_sim_stream_buffers_held(RyxStream *stream) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), 0);
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  return core.held;
}

guint ryx_sim_stream_frames_queued(RyxStream *stream) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), 0);
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  return core.frames_queued;
}

guint ryx_sim_stream_frames_dropped(RyxStream *stream) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), 0);
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  return core.frames_dropped;
}

gboolean ryx_sim_stream_is_buffering(RyxStream *stream) {
  RYX_RETURN_VAL_IF_FAIL(RYX_IS_STREAM(stream), FALSE);
  StreamCore &core = *stream->data->core;
  std::lock_guard guard(core.lock);
  return core.buffering;
}
