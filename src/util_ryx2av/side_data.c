/* side_data.c: the segment-start mark as packet side data of type 82. */
#include "util_ryx2av/side_data.h"

#include <errno.h>
#include <string.h>

#include <libavutil/error.h>

/* The framework's number for the mark; no FFmpeg type of this number exists. */
static const int segment_start_type = 82;

int util_ryx2av_add_segment_start(AVPacket *packet, uint32_t mark) {
  uint8_t *data =
      av_packet_new_side_data(packet, (enum AVPacketSideDataType)segment_start_type, sizeof mark);
  if (data == NULL) {
    return AVERROR(ENOMEM);
  }
  memcpy(data, &mark, sizeof mark);
  return 0;
}

uint32_t util_ryx2av_read_segment_start(const AVPacket *packet) {
  if (packet == NULL) {
    return 0;
  }
  size_t size = 0;
  const uint8_t *data =
      av_packet_get_side_data(packet, (enum AVPacketSideDataType)segment_start_type, &size);
  uint32_t mark = 0;
  if (data == NULL || size != sizeof mark) {
    return 0;
  }
  memcpy(&mark, data, sizeof mark);
  return mark;
}
