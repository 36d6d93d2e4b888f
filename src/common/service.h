// service.h: the video service's numbers that the library acts on: frame types, "format"
// values, buffering events, the error codes of the error classifier and the chunk status.
//
// They are the library's own, written once here: the device's client header need not
// spell them the way the stand-in's does, and the library needs that header only for its
// operations and object types. service.cpp checks them against the stand-in's header.
#ifndef RYX_READER_COMMON_SERVICE_H
#define RYX_READER_COMMON_SERVICE_H

#include <glib.h>

namespace ryx_reader::service {

// Frame types, as the service reports one per frame.
namespace frame_type {
// H.264: 1 to 7, of which I and IDR frames are intra frames.
inline constexpr int kH264First = 1;
inline constexpr int kH264I = 4;
inline constexpr int kH264Idr = 5;
inline constexpr int kH264Last = 7;
// H.265: 8 to 15, of which IRAP pictures other than IDR, and IDR, are intra frames.
inline constexpr int kH265First = 8;
inline constexpr int kH265I = 12;
inline constexpr int kH265Idr = 13;
inline constexpr int kH265Last = 15;
inline constexpr int kJpeg = 16;
// 17 to 21 belong to other media and never carry video.
// AV1: 22 to 24, of which 22 is the key frame.
inline constexpr int kAv1First = 22;
inline constexpr int kAv1Key = 22;
inline constexpr int kAv1Last = 24;

constexpr bool is_h264(int type) {
  return type >= kH264First && type <= kH264Last;
}
constexpr bool is_h265(int type) {
  return type >= kH265First && type <= kH265Last;
}
constexpr bool is_av1(int type) {
  return type >= kAv1First && type <= kAv1Last;
}
}  // namespace frame_type

// Values of the "format" setting.
namespace format {
inline constexpr guint32 kH264 = 0;
inline constexpr guint32 kH265 = 1;
inline constexpr guint32 kJpeg = 2;
inline constexpr guint32 kAv1 = 10;
}  // namespace format

// Buffering states, the "event" codes of a stream's event map.
namespace event {
inline constexpr guint32 kBufferingOk = 64;
inline constexpr guint32 kBufferingAdjusted = 65;
inline constexpr guint32 kBufferingLimited = 66;
}  // namespace event

// The error codes that the error classifier acts on; it compares codes only, never the
// domain. Every code not named here ends the stream.
namespace error {
inline constexpr gint kDisconnected = 6;
inline constexpr gint kConnectionReset = 7;
inline constexpr gint kTimedOut = 8;
inline constexpr gint kBrokenPipe = 9;
inline constexpr gint kProtocol = 10;
inline constexpr gint kWouldBlock = 13;
inline constexpr gint kNoBufferSpace = 14;
inline constexpr gint kServiceRestarted = 15;
inline constexpr gint kEncoderReset = 16;
inline constexpr gint kSettingsChanged = 17;
inline constexpr gint kSourceLost = 18;
inline constexpr gint kIo = 19;
inline constexpr gint kInterrupted = 20;
}  // namespace error

// The status of a chunk whose take failed: the least signed 32-bit value, 0x80000000.
inline constexpr gint32 kChunkStatusFailed = G_MININT32;

}  // namespace ryx_reader::service

#endif  // RYX_READER_COMMON_SERVICE_H
