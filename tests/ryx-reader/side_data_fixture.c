/* side_data_fixture.c: packets with segment side data of any size, for the tests. Side
 * data type 82 is outside the C++ enum, so it is named only here, in C. */
#include "side_data_fixture.h"

#include <string.h>

int test_add_side_data_82(AVPacket *packet, const void *data, size_t size) {
  uint8_t *side = av_packet_new_side_data(packet, 82, size);
  if (side == NULL) {
    return -1;
  }
  memcpy(side, data, size);
  return 0;
}
