/* helpers.h: C helpers of the frame conversion tests. */
#ifndef RYX_TEST_FRAMES_HELPERS_H
#define RYX_TEST_FRAMES_HELPERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include <libavcodec/packet.h>

int ryx_test_add_side_data_82(AVPacket *packet, const uint8_t *data, size_t size);
/* The type of side data entry index, as an int. */
int ryx_test_side_data_type(const AVPacket *packet, int index);

#ifdef __cplusplus
}
#endif

#endif
