// events.cpp: the event source: logs changes of the stream's buffering state.
#include <glib-object.h>

#include "common/deleters.h"
#include "common/service.h"
#include "ryx-reader/reader.h"

using ryx_reader::GObjectPtr;

namespace {

namespace event = ryx_reader::service::event;

const gchar *buffering_text(guint32 code) {
  switch (code) {
    case event::kBufferingOk:
      return "Recording buffering is ok";
    case event::kBufferingAdjusted:
      return "Recording buffering with adjustments";
    case event::kBufferingLimited:
      return "Recording buffering is limited";
    default:
      return nullptr;
  }
}

}  // namespace

gboolean ryx_reader_handle_ryx_events(GSource *source, GSourceFunc callback, gpointer user_data) {
  (void)source;
  (void)callback;
  auto *ryx_reader = static_cast<RyxReader *>(user_data);
  gpointer cb_data = ryx_reader->common.user_data;
  const gint32 stream_index = ryx_reader->common.stream_index;

  // One event per dispatch; the fd's conditions are not asked, so a hang-up shows here as
  // the error of the read.
  g_autoptr(GError) error = nullptr;
  GObjectPtr<RyxMap> event(ryx_stream_get_event(ryx_reader->stream, &error));
  if (error != nullptr) {
    if (!ryx_reader_handle_error(ryx_reader, &error, "ryx_reader_handle_ryx_events")) {
      ryx_reader->common.on_packet(cb_data, nullptr, stream_index);
    }
  } else if (event != nullptr) {
    const guint32 code = ryx_map_get_uint32(event.get(), "event", 0);
    const gchar *text = buffering_text(code);
    if (text != nullptr && code != ryx_reader->last_buffering_event) {
      RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_INFO, "%s", text);
      ryx_reader->last_buffering_event = code;
    }
  }
  return G_SOURCE_CONTINUE;
}
