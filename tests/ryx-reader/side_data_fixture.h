/* side_data_fixture.h: see side_data_fixture.c. */
#ifndef RYX_TEST_SIDE_DATA_FIXTURE_H
#define RYX_TEST_SIDE_DATA_FIXTURE_H

#include <libavcodec/packet.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies size bytes into new side data on the packet; 0 on success, -1 when allocation fails. */
int test_add_side_data_82(AVPacket *packet, const void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
