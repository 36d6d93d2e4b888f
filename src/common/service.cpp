// service.cpp: with the bundled stand-in service, its header must give the video service's
// numbers exactly as the library's own constants do, or the tests run against a service
// that the device does not have.
#include "common/service.h"

#if defined(RYX_READER_BUNDLED_PLATFORM)

#include <ryx.h>

namespace ryx_reader::service {

// Checked at compile time, so a number that drifts stops the bundled build. The range tests below
// look only at the two ends, so I (4) and IDR (5), which lie inside 1 to 7, are compared by name.
static_assert(frame_type::kH264First == RYX_FRAME_TYPE_H264_P);
static_assert(frame_type::kH264I == RYX_FRAME_TYPE_H264_I);
static_assert(frame_type::kH264Idr == RYX_FRAME_TYPE_H264_IDR);
static_assert(frame_type::kH264Last == RYX_FRAME_TYPE_H264_OTHER);
static_assert(frame_type::kH265First == RYX_FRAME_TYPE_H265_P);
static_assert(frame_type::kH265I == RYX_FRAME_TYPE_H265_I);
static_assert(frame_type::kH265Idr == RYX_FRAME_TYPE_H265_IDR);
static_assert(frame_type::kH265Last == RYX_FRAME_TYPE_H265_OTHER);
static_assert(frame_type::kJpeg == RYX_FRAME_TYPE_JPEG);
// First and Key are both 22 because the AV1 range opens with its key frame; moving either one
// alone fails here.
static_assert(frame_type::kAv1First == RYX_FRAME_TYPE_AV1_KEY);
static_assert(frame_type::kAv1Key == RYX_FRAME_TYPE_AV1_KEY);
static_assert(frame_type::kAv1Last == RYX_FRAME_TYPE_AV1_INTRA_ONLY);
// The ranges agree at both ends and just outside them.
static_assert(RYX_FRAME_TYPE_IS_H264(frame_type::kH264First) &&
              RYX_FRAME_TYPE_IS_H264(frame_type::kH264Last) &&
              !RYX_FRAME_TYPE_IS_H264(frame_type::kH264First - 1) &&
              !RYX_FRAME_TYPE_IS_H264(frame_type::kH264Last + 1));
// The outer probes are 7, the last H.264 type, and 16, which is JPEG, so a range one too wide
// would claim a neighbour's frames.
static_assert(RYX_FRAME_TYPE_IS_H265(frame_type::kH265First) &&
              RYX_FRAME_TYPE_IS_H265(frame_type::kH265Last) &&
              !RYX_FRAME_TYPE_IS_H265(frame_type::kH265First - 1) &&
              !RYX_FRAME_TYPE_IS_H265(frame_type::kH265Last + 1));
static_assert(RYX_FRAME_TYPE_IS_AV1(frame_type::kAv1First) &&
              RYX_FRAME_TYPE_IS_AV1(frame_type::kAv1Last) &&
              !RYX_FRAME_TYPE_IS_AV1(frame_type::kAv1First - 1) &&
              !RYX_FRAME_TYPE_IS_AV1(frame_type::kAv1Last + 1));

// Formats are numbered apart from frame types: H.264 is format 0 but frame types 1 to 7, and AV1
// jumps to 10.
static_assert(format::kH264 == RYX_FORMAT_H264);
static_assert(format::kH265 == RYX_FORMAT_H265);
static_assert(format::kJpeg == RYX_FORMAT_JPEG);
static_assert(format::kAv1 == RYX_FORMAT_AV1);

// The event source switches on these codes; one that no longer matched would fall to its default
// and go unlogged.
static_assert(event::kBufferingOk == RYX_EVENT_BUFFERING_OK);
static_assert(event::kBufferingAdjusted == RYX_EVENT_BUFFERING_ADJUSTED);
static_assert(event::kBufferingLimited == RYX_EVENT_BUFFERING_LIMITED);

// The classifier sees only the number, so a shifted code would pass for another error or, if
// unnamed, end the stream.
static_assert(error::kDisconnected == RYX_ERROR_DISCONNECTED);
static_assert(error::kConnectionReset == RYX_ERROR_CONNECTION_RESET);
static_assert(error::kTimedOut == RYX_ERROR_TIMED_OUT);
static_assert(error::kBrokenPipe == RYX_ERROR_BROKEN_PIPE);
static_assert(error::kProtocol == RYX_ERROR_PROTOCOL);
static_assert(error::kWouldBlock == RYX_ERROR_WOULD_BLOCK);
static_assert(error::kNoBufferSpace == RYX_ERROR_NO_BUFFER_SPACE);
static_assert(error::kServiceRestarted == RYX_ERROR_SERVICE_RESTARTED);
static_assert(error::kEncoderReset == RYX_ERROR_ENCODER_RESET);
static_assert(error::kSettingsChanged == RYX_ERROR_SETTINGS_CHANGED);
static_assert(error::kSourceLost == RYX_ERROR_SOURCE_LOST);
static_assert(error::kIo == RYX_ERROR_IO);
static_assert(error::kInterrupted == RYX_ERROR_INTERRUPTED);

// As a signed value this is -2147483648; a positive 64-bit 2147483648 would not compare equal.
static_assert(kChunkStatusFailed == RYX_CHUNK_STATUS_FAILED);

}  // namespace ryx_reader::service

#endif  // RYX_READER_BUNDLED_PLATFORM
