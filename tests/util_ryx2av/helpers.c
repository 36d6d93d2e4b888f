/* helpers.c: packet side data of type 82 in forms the library never writes, made in C
 * because C++ cannot name that type. */
#include "helpers.h"

#include <string.h>

int ryx_test_add_side_data_82(AVPacket *packet, const uint8_t *data, size_t size) {
  uint8_t *side = av_packet_new_side_data(packet, (enum AVPacketSideDataType)82, size);
  if (side == NULL) {
    return -1;
  }
  memcpy(side, data, size);
  return 0;
}

int ryx_test_side_data_type(const AVPacket *packet, int index) {
  return (int)packet->side_data[index].type;
}
