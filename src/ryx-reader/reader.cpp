// reader.cpp: the plug-in's entry point, and the release of its record.
#include "ryx-reader/reader.h"

#include <glib-object.h>

#include <cstddef>

// The string is borrowed, either the framework's own prefix or a literal, so a caller must not
// free it. RYX_READER_LOG hands it straight to "%s", which is why a missing prefix becomes an
// empty string.
const gchar *ryx_reader_log_prefix(const RyxReader *ryx_reader) {
  return ryx_reader->common.log_prefix ? ryx_reader->common.log_prefix : "";
}

// Installed as common->free. The cast holds because CommonParameters is the first member of the
// record. The order below matters: first whatever could still call into the record, then what it
// owns, and the locks last.
static void ryx_reader_free(CommonParameters *common) {
  auto *ryx_reader = reinterpret_cast<RyxReader *>(common);
  ryx_reader_cancel_deferred(ryx_reader);
  // Also copes with a record whose setup failed halfway or never ran, since it skips the parts
  // that are NULL. It frees the held packet before the allocator goes.
  ryx_reader_teardown_stream(ryx_reader);
  g_clear_object(&ryx_reader->settings);
  gemla_free(ryx_reader->allocator);
  ryx_reader->allocator = nullptr;
  g_array_unref(ryx_reader->deferred_ids);
  g_free(ryx_reader->last_record);
  g_mutex_clear(&ryx_reader->deferred_lock);
  g_mutex_clear(&ryx_reader->stream_lock);
  // Releases the framework's part and the record itself; nothing touches it afterwards.
  common_reader_free_common_parameters(common);
}

// Only fills in the callbacks and an idle state; no stream exists until setup runs. The zeroed
// memory leaves the stream, source and settings pointers NULL, which teardown and free rely on.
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
  // Setup requests a pre-buffer only when prebuffering is set and buffer_ms is above 0, so these
  // defaults mean none.
  common->buffer_ms = 0;
  common->prebuffering = FALSE;
  ryx_reader->last_pts = G_MININT64;
  ryx_reader->allocator = gemla_create();
  g_mutex_init(&ryx_reader->deferred_lock);
  g_mutex_init(&ryx_reader->stream_lock);
  ryx_reader->deferred_ids = g_array_new(FALSE, FALSE, sizeof(guint));
  return ryx_reader;
}

// The framework and the tools that inspect a record rely on the order of its fields.
static_assert(offsetof(RyxReader, stream) == sizeof(CommonParameters));
// The steps of 8 assume 8-byte pointers, so a build with 4-byte pointers stops here.
static_assert(offsetof(RyxReader, settings) == offsetof(RyxReader, stream) + 8);
static_assert(offsetof(RyxReader, stream_settings) == offsetof(RyxReader, settings) + 8);
static_assert(offsetof(RyxReader, stream_info) == offsetof(RyxReader, stream_settings) + 8);
static_assert(offsetof(RyxReader, buffer_source) == offsetof(RyxReader, stream_info) + 8);
static_assert(offsetof(RyxReader, fd) == offsetof(RyxReader, buffer_source) + 8);
static_assert(offsetof(RyxReader, event_source) == offsetof(RyxReader, fd) + 8);
static_assert(offsetof(RyxReader, event_fd) == offsetof(RyxReader, event_source) + 8);
static_assert(offsetof(RyxReader, caps_done) == offsetof(RyxReader, event_fd) + 8);
static_assert(offsetof(RyxReader, last_buffering_event) == offsetof(RyxReader, caps_done) + 4);
static_assert(offsetof(RyxReader, pending_packet) == offsetof(RyxReader, last_buffering_event) + 4);
static_assert(offsetof(RyxReader, last_pts) == offsetof(RyxReader, pending_packet) + 8);
static_assert(offsetof(RyxReader, have_sequence) == offsetof(RyxReader, last_pts) + 8);
static_assert(offsetof(RyxReader, last_sequence) == offsetof(RyxReader, have_sequence) + 4);
static_assert(offsetof(RyxReader, allocator) == offsetof(RyxReader, last_sequence) + 4);
static_assert(offsetof(RyxReader, deferred_lock) > offsetof(RyxReader, allocator));
