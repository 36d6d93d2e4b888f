/* side_data.h: the segment-start mark of a packet, side data of type 82.
 *
 * 82 lies outside the C++ enum AVPacketSideDataType, so naming it in C++ is undefined
 * behaviour; these two functions, in C, are the only places that name the type. */
#ifndef RYX_READER_UTIL_RYX2AV_SIDE_DATA_H
#define RYX_READER_UTIL_RYX2AV_SIDE_DATA_H

#include <stdint.h>

#include <libavcodec/packet.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the 4-byte mark in host byte order: 0, or a negative AVERROR when the side data
 * cannot be allocated (the packet is then unchanged). */
int util_ryx2av_add_segment_start(AVPacket *packet, uint32_t mark);
/* The mark, or 0 for a NULL packet, a packet without side data 82, or side data 82 of
 * another size than 4 bytes. */
uint32_t util_ryx2av_read_segment_start(const AVPacket *packet);

#ifdef __cplusplus
}
#endif

#endif /* RYX_READER_UTIL_RYX2AV_SIDE_DATA_H */
