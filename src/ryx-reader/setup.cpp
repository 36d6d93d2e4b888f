// setup.cpp: from options to a running stream: the settings map, the channel, the stream
// with its two main-loop sources, and the first caps table; and the stream's teardown.
#include <glib-object.h>

#include <cstring>

#include "common/deleters.h"
#include "common/precondition.h"
#include "common/tsan.h"
#include "ryx-reader/codec_config.h"
#include "ryx-reader/error.h"
#include "ryx-reader/reader.h"
#include "util_ryx2av/caps.h"

using ryx_reader::GCharPtr;
using ryx_reader::GMallocPtr;
using ryx_reader::GObjectPtr;
using ryx_reader::GVariantPtr;

namespace {

// Both fds are watched for every condition, so a source is dispatched whenever its fd
// reports one: G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP.
constexpr GIOCondition kWatchedConditions =
    static_cast<GIOCondition>(G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP);
static_assert(kWatchedConditions == 27);

// Sources with no state of their own: only dispatch is set, so a source runs whenever its
// fd reports a condition.
GSourceFuncs buffer_source_funcs = {nullptr, nullptr, ryx_reader_fetch_buffers_dispatch,
                                    nullptr, nullptr, nullptr};
GSourceFuncs event_source_funcs = {nullptr, nullptr, ryx_reader_handle_ryx_events,
                                   nullptr, nullptr, nullptr};

// Fixed settings of every stream the plug-in requests.
constexpr guint32 kIntent = 21;
constexpr guint32 kTimestampType = 1;
constexpr guint32 kBufferStrategy = 4;

// A service call that fails must leave an error for the caller to print, when the caller
// gave a place for one.
void ensure_error(GError **error, const gchar *what) {
  if (error != nullptr && *error == nullptr) {
    g_set_error(error, RYX_READER_ERROR, RYX_READER_ERROR_FAILED, "%s failed", what);
  }
}

// The tag is in the record before the source is attached: from then on the main context
// may dispatch it.
GSource *attach_fd_source(RyxReader *ryx_reader, GSourceFuncs *funcs, gint fd, gpointer *tag,
                          gboolean can_recurse) {
  GSource *source = g_source_new(funcs, sizeof(GSource));
  *tag = g_source_add_unix_fd(source, fd, kWatchedConditions);
  g_source_set_callback(source, nullptr, ryx_reader, nullptr);
  // Every frame is a dispatch of the buffer source; one that may not recurse costs GLib
  // two changes of the poll set, and so two wakeups of the context, each time. The
  // dispatch keeps itself from being re-entered instead.
  g_source_set_can_recurse(source, can_recurse);
  g_source_attach(source, nullptr);
  return source;
}

// The tag is NULL only while a hang-up has taken the buffer fd out of the poll (reader.h).
void detach_fd_source(GSource **source, gpointer *tag) {
  if (*tag != nullptr) {
    g_source_remove_unix_fd(*source, *tag);
  }
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = nullptr;
  *tag = nullptr;
}

// The resolution list is one g_malloc block: a 64-bit count, then pairs of unsigned 32-bit
// width and height. Read by that layout, so that nothing depends on how the client's
// header names its parts.
struct Resolution {
  guint32 width;
  guint32 height;
};
constexpr gsize kResolutionsOffset = sizeof(guint64);

guint64 resolution_count(const void *list) {
  guint64 count;
  memcpy(&count, list, sizeof count);
  return count;
}

// The first entry; only for a list whose count is not 0.
Resolution first_resolution(const void *list) {
  Resolution first;
  memcpy(&first, static_cast<const guint8 *>(list) + kResolutionsOffset, sizeof first);
  return first;
}

// The text of a string setting that the options put into the map, "" when there is none.
// The client's interface has no string getter; a map's text values show in its a{sv}
// form.
gchar *string_setting(RyxMap *map, const gchar *key) {
  GVariantPtr variant(ryx_map_to_variant(map));
  const gchar *text = nullptr;
  if (!variant || !g_variant_is_of_type(variant.get(), G_VARIANT_TYPE_VARDICT) ||
      !g_variant_lookup(variant.get(), key, "&s", &text)) {
    return g_strdup("");
  }
  return g_strdup(text);
}

// "buffer_us" is unsigned 32-bit microseconds; a longer pre-buffer is clamped rather than
// wrapped into a short one.
guint32 buffer_us_of(gint32 buffer_ms) {
  const guint64 us = static_cast<guint64>(buffer_ms) * 1000;
  return us > G_MAXUINT32 ? G_MAXUINT32 : static_cast<guint32>(us);
}

}  // namespace

gboolean ryx_reader_setup(const gchar *options, CommonParameters *common, GError **error) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  if (options == nullptr) {
    options = "";
  }

  GObjectPtr<RyxSystem> system(ryx_system_new(error));
  if (!system) {
    ensure_error(error, "ryx_system_new");
    return FALSE;
  }
  GObjectPtr<RyxMap> capabilities(ryx_system_get_caps(system.get(), error));
  if (!capabilities) {
    ensure_error(error, "ryx_system_get_caps");
    return FALSE;
  }

  ryx_reader->settings = ryx_map_new();
  RyxMap *settings = ryx_reader->settings;
  if (!util_parse_options(settings, options, nullptr, capabilities.get(), error)) {
    return FALSE;
  }
  // What the options produced, before the fixed settings below.
  GCharPtr text(util_map_to_str(settings));
  RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_INFO, "Ryx stream settings: %s", text.get());

  ryx_map_set_boolean(settings, "socket.blocking", FALSE);
  ryx_map_set_uint32(settings, "intent", kIntent);
  ryx_map_set_uint32(settings, "timestamp.type", kTimestampType);
  ryx_map_set_boolean(settings, "frame.chunks", TRUE);
  ryx_map_set_uint32(settings, "buffer.strategy", kBufferStrategy);
  if (common->prebuffering && common->buffer_ms > 0) {
    ryx_map_set_uint32(settings, "buffer_us", buffer_us_of(common->buffer_ms));
  }
  ryx_reader->created_buffering = ryx_map_contains(settings, "buffer_us");

  // The overview (channel 0) is requested as such, but needs channel 1 too, whose
  // resolutions it shares.
  guint32 channel_number = ryx_map_get_uint32(settings, "channel", 1);
  if (channel_number == 0) {
    GObjectPtr<RyxChannel> overview(ryx_channel_get(0, error));
    if (!overview) {
      ensure_error(error, "ryx_channel_get(0)");
      return FALSE;
    }
    channel_number = 1;
  }
  GObjectPtr<RyxChannel> channel(ryx_channel_get(channel_number, error));
  if (!channel) {
    ensure_error(error, "ryx_channel_get");
    return FALSE;
  }

  if (ryx_map_contains(settings, "legacy")) {
    ryx_map_set_string(settings, "select", "legacy");
    ryx_map_set_string(settings, "default_video", "PAL");
    GMallocPtr<void> resolutions(ryx_channel_get_resolutions(channel.get(), settings, error));
    if (!resolutions) {
      ensure_error(error, "ryx_channel_get_resolutions");
      return FALSE;
    }
    if (resolution_count(resolutions.get()) == 0) {
      GCharPtr legacy(string_setting(settings, "legacy"));
      g_set_error(error, RYX_READER_ERROR, RYX_READER_ERROR_NO_RESOLUTION,
                  "channel %u has no resolution for \"%s\"", channel_number, legacy.get());
      return FALSE;
    }
    const Resolution first = first_resolution(resolutions.get());
    ryx_map_set_uint32(settings, "width", first.width);
    ryx_map_set_uint32(settings, "height", first.height);
  }

  ryx_reader->last_buffering_event = 0;
  if (!ryx_reader_setup_stream(ryx_reader, error)) {
    return FALSE;
  }
  // The first frame of the stream completes this table.
  common->caps_list =
      g_list_append(common->caps_list,
                    util_ryx2av_new_caps(ryx_reader->stream_settings, ryx_reader->stream_info));
  return TRUE;
}

gboolean ryx_reader_setup_stream(RyxReader *ryx_reader, GError **error) {
  RYX_RETURN_VAL_IF_FAIL(error != NULL, FALSE);
  gboolean play = FALSE;
  return ryx_reader_build_stream(ryx_reader, &play, error);
}

gboolean ryx_reader_build_stream(RyxReader *ryx_reader, gboolean *play, GError **error) {
  ryx_reader_take_segment_limits(ryx_reader);
  // The service's calls may take their time: the stream is made and started outside
  // stream_lock, so that a framework thread's start or segment limits meanwhile find
  // no stream (and the restart then acts for them) instead of waiting.
  const gchar *failed = nullptr;
  RyxStream *stream = ryx_stream_new(ryx_reader->settings, nullptr, error);
  RyxMap *stream_settings = nullptr;
  RyxMap *stream_info = nullptr;
  gint fd = -1;
  gint event_fd = -1;
  if (stream != nullptr) {
    // Framework threads hold references of their own while they call it.
    ryx_tsan_order_finalize(stream);
  }
  if (stream == nullptr) {
    failed = "ryx_stream_new";
  } else if (!ryx_stream_start(stream, error)) {
    failed = "ryx_stream_start";
  } else if ((stream_settings = ryx_stream_get_settings(stream, error)) == nullptr) {
    failed = "ryx_stream_get_settings";
  } else if ((stream_info = ryx_stream_get_info(stream, error)) == nullptr) {
    failed = "ryx_stream_get_info";
  } else if ((fd = ryx_stream_get_fd(stream, error)) == -1) {
    failed = "ryx_stream_get_fd";
  } else if ((event_fd = ryx_stream_get_event_fd(stream, error)) == -1) {
    failed = "ryx_stream_get_event_fd";
  }
  // What was made goes into the record also when a step failed; the next teardown
  // releases it. A stream created buffering plays at once when start has come: start
  // cleared prebuffering under the lock, before or after this, and finds this stream in
  // place only after.
  ryx_mutex_lock(&ryx_reader->stream_lock);
  ryx_reader->stream = stream;
  ryx_reader->restarting = FALSE;
  *play = stream != nullptr && !ryx_reader->common.prebuffering && ryx_reader->created_buffering;
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  ryx_reader->stream_settings = stream_settings;
  ryx_reader->stream_info = stream_info;
  if (stream_info != nullptr) {
    ryx_reader->caps_done = FALSE;
  }
  if (fd != -1) {
    ryx_reader->buffer_fd_number = fd;
    ryx_reader->buffer_source =
        attach_fd_source(ryx_reader, &buffer_source_funcs, fd, &ryx_reader->fd, TRUE);
  }
  if (event_fd != -1) {
    ryx_reader->event_source =
        attach_fd_source(ryx_reader, &event_source_funcs, event_fd, &ryx_reader->event_fd, FALSE);
  }
  if (failed != nullptr) {
    ensure_error(error, failed);
    RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Failed new recording stream: %s",
                   (*error)->message);
    *play = FALSE;
    return FALSE;
  }
  ryx_reader->last_pts = G_MININT64;
  ryx_reader->have_sequence = FALSE;
  return TRUE;
}

void ryx_reader_unwatch_buffer_fd(RyxReader *ryx_reader) {
  g_source_modify_unix_fd(ryx_reader->buffer_source, ryx_reader->fd, static_cast<GIOCondition>(0));
  ryx_reader->buffer_fd_parked = TRUE;
}

void ryx_reader_drop_buffer_fd(RyxReader *ryx_reader) {
  g_source_remove_unix_fd(ryx_reader->buffer_source, ryx_reader->fd);
  ryx_reader->fd = nullptr;
  ryx_reader->buffer_fd_parked = FALSE;
}

void ryx_reader_watch_buffer_fd(RyxReader *ryx_reader) {
  if (ryx_reader->fd == nullptr) {
    ryx_reader->fd = g_source_add_unix_fd(ryx_reader->buffer_source, ryx_reader->buffer_fd_number,
                                          kWatchedConditions);
  } else {
    g_source_modify_unix_fd(ryx_reader->buffer_source, ryx_reader->fd, kWatchedConditions);
  }
  ryx_reader->buffer_fd_parked = FALSE;
}

void ryx_reader_take_segment_limits(RyxReader *ryx_reader) {
  guint32 duration[3], bytes[3];
  ryx_mutex_lock(&ryx_reader->stream_lock);
  const gboolean pending = ryx_reader->limits_pending;
  if (pending) {
    memcpy(duration, ryx_reader->limits_duration, sizeof duration);
    memcpy(bytes, ryx_reader->limits_bytes, sizeof bytes);
    ryx_reader->limits_pending = FALSE;
    ryx_reader->limits_unsent = FALSE;  // the next stream is created with them
  }
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  if (pending) {
    ryx_reader_set_limits(ryx_reader->settings, duration, bytes);
  }
}

void ryx_reader_teardown_stream(RyxReader *ryx_reader) {
  if (ryx_reader->buffer_source != nullptr) {
    detach_fd_source(&ryx_reader->buffer_source, &ryx_reader->fd);
    ryx_reader->buffer_fd_parked = FALSE;
  }
  if (ryx_reader->event_fd != nullptr) {
    detach_fd_source(&ryx_reader->event_source, &ryx_reader->event_fd);
  }
  // The held packet is dropped, never delivered, and a record that rode with it was not
  // given.
  av_packet_free(&ryx_reader->pending_packet);
  ryx_reader->codec_config->held_dropped();
  g_clear_object(&ryx_reader->stream_settings);
  g_clear_object(&ryx_reader->stream_info);
  // Out of the record under the lock, released outside it: the last reference ends the
  // service's stream, which may take its time. A framework thread that holds one of its
  // own keeps it until its call returns.
  ryx_mutex_lock(&ryx_reader->stream_lock);
  RyxStream *stream = ryx_reader->stream;
  ryx_reader->stream = nullptr;
  ryx_mutex_unlock(&ryx_reader->stream_lock);
  if (stream != nullptr) {
    ryx_object_unref(stream);
  }
}
