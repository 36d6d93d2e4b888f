// reorder_depth.h: how many pictures a decoder of a stream holds back for display order,
// read from the stream's codec configuration record, as a framework learns it.
#ifndef RYX_CAPTURE_REORDER_DEPTH_H
#define RYX_CAPTURE_REORDER_DEPTH_H

#include <cstdint>  // before FFmpeg's headers, which need UINT64_C in C++
#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace ryx_capture {

// The most a decoded picture buffer holds, and the depth of a record that cannot be read.
inline constexpr int kMaxReorderDepth = 16;

// From the first SPS of an avcC or hvcC record: H.264's max_num_reorder_frames (VUI), or,
// when the SPS does not say, what its level lets the picture buffer hold (H.264 E.2.1;
// none for the intra-only profiles); H.265's sps_max_num_reorder_pics of its highest
// sub-layer. 0 for codecs without reordering (AV1, JPEG).
int reorder_depth(AVCodecID codec, std::span<const uint8_t> record);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_REORDER_DEPTH_H
