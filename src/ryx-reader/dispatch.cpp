// dispatch.cpp: the buffer source: one service buffer per dispatch, turned into a packet
// and delivered one packet late, so that each delivered packet carries its duration.
#include <glib-object.h>
extern "C" {
#include <libavcodec/packet.h>
}

#include "common/deleters.h"
#include "ryx-reader/codec_config.h"
#include "ryx-reader/error.h"
#include "ryx-reader/reader.h"
#include "util_ryx2av/buffer.h"

using ryx_reader::AVBufferRefPtr;
using ryx_reader::AVPacketPtr;
using ryx_reader::GObjectPtr;

namespace {

constexpr const gchar *kWhere = "ryx_reader_fetch_buffers_dispatch";

// Below a held packet's dts by this much when a newer packet comes with an older dts, so
// that delivered dts keep increasing (in the service's timestamp unit, microseconds).
constexpr gint64 kDtsCorrection = 1000;

void report_gap(RyxReader *ryx_reader, gpointer user_data, guint32 seq) {
  CommonParameters *common = &ryx_reader->common;
  if (common->on_frames_lost != nullptr && ryx_reader->have_sequence) {
    // Unsigned 32-bit arithmetic: the sequence wraps, and an older or repeated number is
    // no gap.
    const guint32 expected = ryx_reader->last_sequence + 1;
    if (expected < seq) {
      common->on_frames_lost(user_data, seq - ryx_reader->last_sequence - 1, seq);
    }
  }
  ryx_reader->have_sequence = TRUE;
  ryx_reader->last_sequence = seq;
}

// Gives the held packet its duration and a dts below the new one's, and delivers it; the
// new packet is held in its place.
void deliver_previous(RyxReader *ryx_reader, gpointer user_data, gint32 stream_index,
                      AVPacket *packet) {
  if (ryx_reader->last_pts == G_MININT64) {
    ryx_reader->last_pts = packet->pts;
  }
  // Out of the record before the callback, which may stop or restart the stream.
  AVPacket *held = ryx_reader->pending_packet;
  ryx_reader->pending_packet = packet;
  ryx_reader->codec_config->held_replaced();
  if (held == nullptr) {
    return;
  }
  if (packet->dts < held->dts) {
    held->dts = packet->dts - kDtsCorrection;
  }
  if (packet->pts > ryx_reader->last_pts) {
    held->duration = packet->pts - ryx_reader->last_pts;
    ryx_reader->last_pts = packet->pts;
  } else {
    held->duration = 0;
  }
  ryx_reader->common.on_packet(user_data, held, stream_index);
}

// A buffer the stream does not take back is still ours, and is dropped.
void hand_back(RyxStream *stream, RyxBuffer *buffer) {
  ryx_stream_buffer_unref(stream, &buffer, nullptr);
  if (buffer != nullptr) {
    g_object_unref(buffer);
  }
}

// The frame as a packet, its record on it when the framework has another one; nullptr
// when it cannot be made (logged). The service buffer goes back in either case.
AVPacketPtr frame_packet(RyxReader *ryx_reader, GObjectPtr<RyxBuffer> held_buffer,
                         gint32 stream_index) {
  CommonParameters *common = &ryx_reader->common;
  RyxFrame *frame = ryx_buffer_get_frame(held_buffer.get());
  GHashTable *caps = nullptr;
  if (!ryx_reader->caps_done && common->caps_list != nullptr) {
    caps = static_cast<GHashTable *>(common->caps_list->data);
  }
  g_autoptr(GError) error = nullptr;
  FrameHeader header;
  AVBufferRefPtr av_buffer(assemble_frame(frame, ryx_reader->stream_settings,
                                          ryx_reader->stream_info, ryx_reader->allocator, caps,
                                          &header, &error));
  if (caps != nullptr && av_buffer) {
    ryx_reader->caps_done = TRUE;
  }
  if (error != nullptr || !av_buffer) {
    if (error != nullptr) {
      RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING, "Failed buffer: %s", error->message);
    }
    return nullptr;  // the service buffer goes back by unref
  }
  // Compared while the frame's first chunk, which the header points into, is still the
  // service's.
  ryx_reader::CodecConfig::Record record = ryx_reader->codec_config->record_for(header);
  AVPacketPtr packet(util_ryx2av_create_packet(frame, av_buffer.get(), stream_index));
  if (packet) {
    static_cast<void>(av_buffer.release());  // the packet's now
  } else {
    // No packet could be allocated and the buffer stayed ours: drop the frame, with the
    // held packet and the timing as they were.
    av_buffer.reset();
  }
  // The packet owns its copy of the frame's bytes; the service buffer goes back before
  // anything is delivered.
  hand_back(ryx_reader->stream, held_buffer.release());
  if (packet && !record.empty()) {
    const gsize size = record.size();
    if (!ryx_reader->codec_config->attach(packet.get(), std::move(record))) {
      RYX_READER_LOG(ryx_reader, G_LOG_LEVEL_WARNING,
                     "Failed to add the new codec data (%" G_GSIZE_FORMAT " bytes) to a packet",
                     size);
    }
  }
  return packet;
}

void take_buffer(RyxReader *ryx_reader, gpointer user_data, gint32 stream_index) {
  CommonParameters *common = &ryx_reader->common;
  g_autoptr(GError) error = nullptr;
  // Until handed back, the buffer goes back by unref on every early return.
  GObjectPtr<RyxBuffer> held_buffer(ryx_stream_get_buffer(ryx_reader->stream, &error));
  if (error != nullptr || held_buffer == nullptr) {
    if (error == nullptr) {
      g_set_error_literal(&error, RYX_READER_ERROR, RYX_READER_ERROR_FAILED,
                          "no buffer from the stream");
    }
    if (!ryx_reader_handle_error(ryx_reader, &error, kWhere)) {
      common->on_packet(user_data, nullptr, stream_index);
    }
    return;
  }
  RyxFrame *frame = ryx_buffer_get_frame(held_buffer.get());
  if (ryx_map_get_boolean(ryx_frame_get_extra_info(frame), "empty", FALSE)) {
    hand_back(ryx_reader->stream, held_buffer.release());
    return;
  }

  report_gap(ryx_reader, user_data, ryx_frame_get_sequence_nbr(frame));
  if (ryx_reader->stream == nullptr) {
    // The frames-lost callback stopped the reader: the frame goes with its stream.
    return;
  }
  AVPacketPtr packet = frame_packet(ryx_reader, std::move(held_buffer), stream_index);
  // Made on the buffer that holds the frame's copy, the packet is reference-counted
  // already.
  if (packet) {
    deliver_previous(ryx_reader, user_data, stream_index, packet.release());
  }
}

}  // namespace

gboolean ryx_reader_fetch_buffers_dispatch(GSource *source, GSourceFunc callback,
                                           gpointer user_data) {
  (void)callback;
  auto *ryx_reader = static_cast<RyxReader *>(user_data);
  gpointer cb_data = ryx_reader->common.user_data;
  const gint32 stream_index = ryx_reader->common.stream_index;
  g_assert(ryx_reader->fd != NULL);

  if (ryx_reader->dispatching == source) {
    // A callback of the dispatch that runs iterates the main context. This one does
    // nothing, and the fd is parked until that dispatch returns, so that the nested
    // iterations neither re-enter it nor spin on the fd. A hang-up, which poll reports
    // whatever the fd is watched for, takes it out of the poll instead.
    if (ryx_reader->fd != nullptr &&
        (g_source_query_unix_fd(source, ryx_reader->fd) & (G_IO_HUP | G_IO_ERR)) != 0) {
      ryx_reader_drop_buffer_fd(ryx_reader);
    } else if (ryx_reader->fd != nullptr && !ryx_reader->buffer_fd_parked) {
      ryx_reader_unwatch_buffer_fd(ryx_reader);
    }
    return G_SOURCE_CONTINUE;
  }
  // Another buffer source can be dispatching: the one of the stream that a restart in it
  // replaced by this one's.
  GSource *outer = ryx_reader->dispatching;
  ryx_reader->dispatching = source;

  const GIOCondition conditions = g_source_query_unix_fd(source, ryx_reader->fd);
  if (conditions & (G_IO_ERR | G_IO_HUP)) {
    // Reported again at each dispatch while the condition lasts, until the source is
    // removed by stop or free.
    ryx_reader->common.on_packet(cb_data, nullptr, stream_index);
  } else if (conditions & (G_IO_IN | G_IO_PRI)) {
    take_buffer(ryx_reader, cb_data, stream_index);
  }

  ryx_reader->dispatching = outer;
  // Unless a callback tore this source down meanwhile.
  if (ryx_reader->buffer_source == source &&
      (ryx_reader->buffer_fd_parked || ryx_reader->fd == nullptr)) {
    ryx_reader_watch_buffer_fd(ryx_reader);
  }
  return G_SOURCE_CONTINUE;
}
