// control.cpp: the framework's control operations: start a pre-buffered stream, stop,
// key-frame requests, segment limits and the segment-start mark of a packet.
#include <glib-object.h>

#include <cstring>
#include <memory>

#include "common/deleters.h"
#include "common/tsan.h"
#include "ryx-reader/reader.h"
#include "util_ryx2av/side_data.h"

using ryx_reader::GObjectPtr;

namespace {

// A reference to the stream of a framework thread's call: released as TSan can see it,
// since the main context may release the record's meanwhile.
struct StreamUnref {
  void operator()(RyxStream *stream) const { ryx_object_unref(stream); }
};
using StreamRef = std::unique_ptr<RyxStream, StreamUnref>;

// Deferred calls run on the default main context ahead of the stream sources.
// deferred_lock is held across g_timeout_add_full, so a call that already runs on the
// main thread finds its own id in deferred_ids when it untracks itself.
guint defer(RyxReader *ryx_reader, GSourceFunc function) {
  ryx_mutex_lock(&ryx_reader->deferred_lock);
  const guint id = g_timeout_add_full(G_PRIORITY_HIGH, 0, function, ryx_reader, nullptr);
  if (id != 0) {
    g_array_append_val(ryx_reader->deferred_ids, id);
  }
  ryx_mutex_unlock(&ryx_reader->deferred_lock);
  return id;
}

// Called first by each deferred call: from here on free has nothing to remove for it.
void untrack_current(RyxReader *ryx_reader) {
  GSource *current = g_main_current_source();
  const guint id = current != nullptr ? g_source_get_id(current) : 0;
  ryx_mutex_lock(&ryx_reader->deferred_lock);
  GArray *ids = ryx_reader->deferred_ids;
  for (guint i = 0; i < ids->len; i++) {
    if (g_array_index(ids, guint, i) == id) {
      g_array_remove_index_fast(ids, i);
      break;
    }
  }
  ryx_mutex_unlock(&ryx_reader->deferred_lock);
}

void stop_now(RyxReader *ryx_reader) {
  gpointer user_data = ryx_reader->common.user_data;
  const gint32 stream_index = ryx_reader->common.stream_index;
  CommonReaderPacketFunc on_packet = ryx_reader->common.on_packet;
  ryx_reader_teardown_stream(ryx_reader);
  // A stop called from within the end-of-stream report of a stop (the framework's
  // on_packet(NULL)) reports nothing again, or a framework that stops there would recurse
  // without end.
  if (ryx_reader->stop_report != nullptr) {
    return;
  }
  RyxStopReport report;
  ryx_reader->stop_report = &report;
  on_packet(user_data, nullptr, stream_index);
  // The framework may have freed the record in its callback; free says so here.
  if (!report.record_freed) {
    ryx_reader->stop_report = nullptr;
  }
}

guint32 clamp_u32(guint64 value) {
  return value > G_MAXUINT32 ? G_MAXUINT32 : static_cast<guint32>(value);
}

// The current stream with a reference of the caller's, or NULL.
RyxStream *current_stream(RyxReader *ryx_reader) {
  ryx_mutex_lock(&ryx_reader->stream_lock);
  RyxStream *stream = ryx_reader->stream != nullptr
                          ? static_cast<RyxStream *>(g_object_ref(ryx_reader->stream))
                          : nullptr;
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  return stream;
}

// The limits to the stream; FALSE with error set when it does not take them.
gboolean send_limits(RyxStream *stream, const guint32 duration[3], const guint32 bytes[3],
                     GError **error) {
  GObjectPtr<RyxMap> update(ryx_map_new());
  ryx_reader_set_limits(update.get(), duration, bytes);
  return ryx_stream_set_settings(stream, update.get(), error);
}

void limits_failed(RyxReader *ryx_reader, const GError *error) {
  RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Failed to set segment config RYX settings: %s",
                 error != nullptr ? error->message : "");
}

bool is_current(RyxReader *ryx_reader, RyxStream *stream) {
  ryx_mutex_lock(&ryx_reader->stream_lock);
  const bool current = ryx_reader->stream == stream;
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  return current;
}

}  // namespace

void ryx_reader_start(CommonParameters *common) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  // Only a stream created buffering waits for play. A restart that puts a stream in place
  // after this reads prebuffering and plays that one itself.
  ryx_mutex_lock(&ryx_reader->stream_lock);
  common->prebuffering = FALSE;
  StreamRef stream(ryx_reader->created_buffering && ryx_reader->stream != nullptr
                       ? static_cast<RyxStream *>(g_object_ref(ryx_reader->stream))
                       : nullptr);
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  if (!stream) {
    return;
  }
  g_autoptr(GError) error = nullptr;
  if (ryx_stream_play(stream.get(), nullptr, &error) || !is_current(ryx_reader, stream.get())) {
    return;  // played; or a stream that a restart has replaced, whose end is no news
  }
  RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Play error: %s",
                 error != nullptr ? error->message : "");
  common->on_packet(common->user_data, nullptr, common->stream_index);
}

void ryx_reader_stop(CommonParameters *common) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  if (g_main_context_is_owner(nullptr)) {
    stop_now(ryx_reader);
    return;
  }
  if (defer(ryx_reader, ryx_reader_deferred_stop) == 0) {
    RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Failed g_timeout_add_full for stop");
  }
}

gboolean ryx_reader_deferred_stop(gpointer user_data) {
  auto *ryx_reader = static_cast<RyxReader *>(user_data);
  untrack_current(ryx_reader);
  stop_now(ryx_reader);
  return G_SOURCE_REMOVE;
}

gboolean ryx_reader_request_key_frame(CommonParameters *common) {
  return defer(reinterpret_cast<RyxReader *>(common), ryx_reader_deferred_key_frame) != 0;
}

gboolean ryx_reader_deferred_key_frame(gpointer user_data) {
  auto *ryx_reader = static_cast<RyxReader *>(user_data);
  untrack_current(ryx_reader);
  // The stream of this moment: after a restart the request goes to the new one.
  if (ryx_reader->stream != nullptr) {
    ryx_stream_force_key_frame(ryx_reader->stream, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void ryx_reader_cancel_deferred(RyxReader *ryx_reader) {
  ryx_mutex_lock(&ryx_reader->deferred_lock);
  GArray *ids = ryx_reader->deferred_ids;
  for (guint i = 0; i < ids->len; i++) {
    GSource *source = g_main_context_find_source_by_id(nullptr, g_array_index(ids, guint, i));
    if (source != nullptr) {
      g_source_destroy(source);
    }
  }
  g_array_set_size(ids, 0);
  ryx_mutex_unlock(&ryx_reader->deferred_lock);
}

void ryx_reader_set_segment_config(CommonParameters *common, guint64 duration_1, guint64 duration_2,
                                   guint64 duration_3, guint64 bytes_1, guint64 bytes_2,
                                   guint64 bytes_3) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  if (ryx_reader == nullptr) {
    return;
  }
  // The service takes 32-bit limits; a larger one means "as large as it gets", not a
  // wrapped small one.
  const guint32 duration[3] = {clamp_u32(duration_1), clamp_u32(duration_2), clamp_u32(duration_3)};
  const guint32 bytes[3] = {clamp_u32(bytes_1), clamp_u32(bytes_2), clamp_u32(bytes_3)};
  // Kept for the requested settings, so that a restarted stream is created with them. A
  // restart that has no stream in place yet gives them to its new one.
  ryx_mutex_lock(&ryx_reader->stream_lock);
  const bool running =
      ryx_reader->settings != nullptr && (ryx_reader->stream != nullptr || ryx_reader->restarting);
  if (running) {
    memcpy(ryx_reader->limits_duration, duration, sizeof duration);
    memcpy(ryx_reader->limits_bytes, bytes, sizeof bytes);
    ryx_reader->limits_pending = TRUE;
    ryx_reader->limits_unsent = ryx_reader->stream == nullptr;
  }
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  if (!running) {
    return;
  }
  // A restart meanwhile may have made its stream before the limits were kept: that one
  // gets them too. What a replaced stream says is no news.
  for (StreamRef stream(current_stream(ryx_reader)); stream;
       stream.reset(current_stream(ryx_reader))) {
    g_autoptr(GError) error = nullptr;
    const gboolean taken = send_limits(stream.get(), duration, bytes, &error);
    if (is_current(ryx_reader, stream.get())) {
      if (!taken) {
        limits_failed(ryx_reader, error);
      }
      return;
    }
  }
}

void ryx_reader_send_unsent_limits(RyxReader *ryx_reader) {
  guint32 duration[3], bytes[3];
  ryx_mutex_lock(&ryx_reader->stream_lock);
  const gboolean unsent = ryx_reader->limits_unsent;
  if (unsent) {
    memcpy(duration, ryx_reader->limits_duration, sizeof duration);
    memcpy(bytes, ryx_reader->limits_bytes, sizeof bytes);
    ryx_reader->limits_unsent = FALSE;
  }
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  g_autoptr(GError) error = nullptr;
  if (unsent && !send_limits(ryx_reader->stream, duration, bytes, &error)) {
    limits_failed(ryx_reader, error);
  }
}

void ryx_reader_set_limits(RyxMap *map, const guint32 duration[3], const guint32 bytes[3]) {
  ryx_map_set_quad32u(map, "segment.duration", duration[0], duration[1], duration[2], 0);
  ryx_map_set_quad32u(map, "segment.bytes", bytes[0], bytes[1], bytes[2], 0);
}

guint32 ryx_reader_get_segment_start(const AVPacket *packet) {
  return util_ryx2av_read_segment_start(packet);
}
