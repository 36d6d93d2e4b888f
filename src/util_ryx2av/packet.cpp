// packet.cpp: an assembled frame payload as an AVPacket with the frame's timestamps, key
// flag and segment-start mark.
#include <glib.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

#include "common/codecs.h"
#include "ryx-reader.h"
#include "util_ryx2av/side_data.h"

AVPacket *util_ryx2av_create_packet(RyxFrame *ryx_frame, AVBufferRef *av_buffer, int stream_index) {
  g_assert(ryx_frame != NULL);
  g_assert(av_buffer != NULL);
  // Nothing is taken from av_buffer before this can fail, so on NULL it stays the caller's.
  AVPacket *packet = av_packet_alloc();
  if (packet == nullptr) {
    return nullptr;
  }
  gint64 timestamp = ryx_frame_get_timestamp(ryx_frame);
  gint64 custom_timestamp = ryx_frame_get_custom_timestamp(ryx_frame);
  packet->pts = timestamp;
  packet->dts = timestamp;
  packet->pos = custom_timestamp;
  packet->buf = av_buffer;
  packet->data = av_buffer->data;
  packet->size = static_cast<int>(av_buffer->size);
  packet->stream_index = stream_index;
  packet->duration = 0;
  guint32 mark = ryx_frame_is_segment_start(ryx_frame);
  if (mark != 0) {
    // Without memory for the mark the packet still carries the frame.
    (void)util_ryx2av_add_segment_start(packet, mark);
  }
  if (ryx_reader::codecs::is_key_frame(ryx_frame_get_frame_type(ryx_frame))) {
    packet->flags |= AV_PKT_FLAG_KEY;
  }
  return packet;
}
