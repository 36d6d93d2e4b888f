// reader.cpp: the plug-in's entry point, and the release of its record.
#include "ryx-reader/reader.h"

#include "ryx-reader/codec_config.h"

#include <glib-object.h>

#include <cstddef>

// The string is borrowed, either the framework's own prefix or a literal, so a caller must not
// free it. RYX_READER_LOG hands it straight to "%s", which is why a missing prefix becomes an
// empty string.
const gchar *ryx_reader_log_prefix(const RyxReader *ryx_reader) {
  return ryx_reader->common.log_prefix ? ryx_reader->common.log_prefix : "";
}

static void ryx_reader_free(CommonParameters *common) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  if (ryx_reader->stop_report != nullptr) {
    ryx_reader->stop_report->record_freed = true;
  }
  ryx_reader_cancel_deferred(ryx_reader);
  ryx_reader_teardown_stream(ryx_reader);
  g_clear_object(&ryx_reader->settings);
  gemla_free(ryx_reader->allocator);
  ryx_reader->allocator = nullptr;
  g_array_unref(ryx_reader->deferred_ids);
  delete ryx_reader->codec_config;
  g_mutex_clear(&ryx_reader->deferred_lock);
  g_mutex_clear(&ryx_reader->stream_lock);
  // Releases the framework's part and the record itself; nothing touches it afterwards.
  common_reader_free_common_parameters(common);
}

RyxReader *reader_create_parameters(void) {
  // The framework releases the record with g_free (common_reader_free_common_parameters).
  auto *ryx_reader = static_cast<RyxReader *>(g_malloc0(sizeof(RyxReader)));
  CommonParameters *common = &ryx_reader->common;
  common->setup = ryx_reader_setup;
  common->reserved = nullptr;
  common->stop = ryx_reader_stop;
  common->start = ryx_reader_start;
  common->request_key_frame = ryx_reader_request_key_frame;
  common->get_segment_start = ryx_reader_get_segment_start;
  common->priv = ryx_reader;
  common->free = ryx_reader_free;
  common->set_segment_config = ryx_reader_set_segment_config;
  common->buffer_ms = 0;
  common->prebuffering = FALSE;
  ryx_reader->last_pts = G_MININT64;
  ryx_reader->allocator = gemla_create();
  g_mutex_init(&ryx_reader->deferred_lock);
  g_mutex_init(&ryx_reader->stream_lock);
  ryx_reader->deferred_ids = g_array_new(FALSE, FALSE, sizeof(guint));
  ryx_reader->codec_config = new ryx_reader::CodecConfig();
  return ryx_reader;
}

// The framework and the tools that inspect a record rely on the order and the types of its
// fields, on 64-bit and 32-bit devices alike: each field has its type's size and follows
// the one before it at the next offset that its type's alignment allows.
namespace {
constexpr size_t next_offset(size_t offset, size_t size, size_t alignment) {
  return (offset + size + alignment - 1) / alignment * alignment;
}
}  // namespace
// The sizes of pointer fields are what is checked here, not a slip for their targets' size.
// NOLINTBEGIN(bugprone-sizeof-expression)
#define RYX_READER_FIELD_FOLLOWS(previous, previous_type, field, type)                   \
  static_assert(sizeof(RyxReader::field) == sizeof(type) &&                              \
                offsetof(RyxReader, field) == next_offset(offsetof(RyxReader, previous), \
                                                          sizeof(previous_type), alignof(type)))
static_assert(offsetof(RyxReader, stream) == sizeof(CommonParameters));
static_assert(sizeof(RyxReader::stream) == sizeof(gpointer));
RYX_READER_FIELD_FOLLOWS(stream, gpointer, settings, gpointer);
RYX_READER_FIELD_FOLLOWS(settings, gpointer, stream_settings, gpointer);
RYX_READER_FIELD_FOLLOWS(stream_settings, gpointer, stream_info, gpointer);
RYX_READER_FIELD_FOLLOWS(stream_info, gpointer, buffer_source, gpointer);
RYX_READER_FIELD_FOLLOWS(buffer_source, gpointer, fd, gpointer);
RYX_READER_FIELD_FOLLOWS(fd, gpointer, event_source, gpointer);
RYX_READER_FIELD_FOLLOWS(event_source, gpointer, event_fd, gpointer);
RYX_READER_FIELD_FOLLOWS(event_fd, gpointer, caps_done, gboolean);
RYX_READER_FIELD_FOLLOWS(caps_done, gboolean, last_buffering_event, guint32);
RYX_READER_FIELD_FOLLOWS(last_buffering_event, guint32, pending_packet, gpointer);
RYX_READER_FIELD_FOLLOWS(pending_packet, gpointer, last_pts, gint64);
RYX_READER_FIELD_FOLLOWS(last_pts, gint64, have_sequence, gboolean);
RYX_READER_FIELD_FOLLOWS(have_sequence, gboolean, last_sequence, guint32);
RYX_READER_FIELD_FOLLOWS(last_sequence, guint32, allocator, gpointer);
#undef RYX_READER_FIELD_FOLLOWS
// NOLINTEND(bugprone-sizeof-expression)
static_assert(offsetof(RyxReader, deferred_lock) > offsetof(RyxReader, allocator));
