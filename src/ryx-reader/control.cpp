// control.cpp: the framework's control operations: start a pre-buffered stream, stop,
// key-frame requests, segment limits and the segment-start mark of a packet.
#include <glib-object.h>

#include "common/deleters.h"
#include "common/tsan.h"
#include "ryx-reader/reader.h"
#include "util_ryx2av/side_data.h"

using ryx_reader::GObjectPtr;

namespace {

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
  ryx_mutex_lock(&ryx_reader->stream_lock);
  ryx_reader_teardown_stream(ryx_reader);
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  ryx_reader->common.on_packet(user_data, nullptr, ryx_reader->common.stream_index);
}

// The service keeps four values per segment limit; the fourth is always 0.
void set_limits(RyxMap *map, const guint32 duration[3], const guint32 bytes[3]) {
  ryx_map_set_quad32u(map, "segment.duration", duration[0], duration[1], duration[2], 0);
  ryx_map_set_quad32u(map, "segment.bytes", bytes[0], bytes[1], bytes[2], 0);
}

guint32 clamp_u32(guint64 value) {
  return value > G_MAXUINT32 ? G_MAXUINT32 : static_cast<guint32>(value);
}

}  // namespace

void ryx_reader_start(CommonParameters *common) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  g_autoptr(GError) error = nullptr;
  ryx_mutex_lock(&ryx_reader->stream_lock);
  common->prebuffering = FALSE;
  // Only a stream created buffering waits for play.
  const gboolean playing = ryx_reader->stream == nullptr ||
                           !ryx_map_contains(ryx_reader->settings, "buffer_us") ||
                           ryx_stream_play(ryx_reader->stream, nullptr, &error);
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  if (!playing) {
    RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Play error: %s",
                   error != nullptr ? error->message : "");
    common->on_packet(common->user_data, nullptr, common->stream_index);
  }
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
  GObjectPtr<RyxMap> update(ryx_map_new());
  set_limits(update.get(), duration, bytes);
  g_autoptr(GError) error = nullptr;
  ryx_mutex_lock(&ryx_reader->stream_lock);
  const gboolean running = ryx_reader->stream != nullptr && ryx_reader->settings != nullptr;
  gboolean taken = TRUE;
  if (running) {
    // Kept in the requested settings, so a restarted stream is created with them.
    set_limits(ryx_reader->settings, duration, bytes);
    taken = ryx_stream_set_settings(ryx_reader->stream, update.get(), &error);
  }
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  if (!taken) {
    RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Failed to set segment config RYX settings: %s",
                   error != nullptr ? error->message : "");
  }
}

guint32 ryx_reader_get_segment_start(const AVPacket *packet) {
  return util_ryx2av_read_segment_start(packet);
}
