// source_codecs.h: what the stand-in's frame sources make and read each codec of the
// service with, one row each: FFmpeg's encoder for the simulated camera, the demuxers whose
// packets the file replay takes, and the frame type that starts a stream afresh.
//
// The sources' own table, from the service's side of the contract: the library's
// (src/common/codecs.h) holds only what the library needs, and nothing here is the
// library's to mirror.
#ifndef RYX_SIM_SOURCE_CODECS_H
#define RYX_SIM_SOURCE_CODECS_H

#include <cstdint>  // before FFmpeg's headers, which need UINT64_C in C++
#include <cstring>
#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "ryx.h"

namespace ryx_sim {

struct SourceCodec {
  RyxFormat format;
  AVCodecID id;
  // The key frame that begins a stream afresh (an IDR picture): what the simulated camera
  // makes at its start and when a key frame is requested.
  RyxFrameType idr_type;
  // FFmpeg's encoder for the simulated camera.
  const char *encoder;
  // FFmpeg's demuxers whose packets the file replay takes as they are, the raw Annex-B or
  // OBU one first; streams in other containers are rewritten into the service's form.
  std::span<const char *const> demuxers;
};

namespace source_rows {

inline constexpr const char *kH264Demuxers[] = {"h264"};
inline constexpr const char *kH265Demuxers[] = {"hevc"};
inline constexpr const char *kJpegDemuxers[] = {"mjpeg"};
// Section 5 OBUs in IVF or bare, and the Annex B length-delimited form.
inline constexpr const char *kAv1Demuxers[] = {"obu", "ivf", "av1"};

}  // namespace source_rows

inline constexpr SourceCodec kSourceH264 = {RYX_FORMAT_H264, AV_CODEC_ID_H264,
                                            RYX_FRAME_TYPE_H264_IDR, "libx264",
                                            source_rows::kH264Demuxers};
inline constexpr SourceCodec kSourceH265 = {RYX_FORMAT_H265, AV_CODEC_ID_HEVC,
                                            RYX_FRAME_TYPE_H265_IDR, "libx265",
                                            source_rows::kH265Demuxers};
inline constexpr SourceCodec kSourceJpeg = {RYX_FORMAT_JPEG, AV_CODEC_ID_MJPEG, RYX_FRAME_TYPE_JPEG,
                                            "mjpeg", source_rows::kJpegDemuxers};
// SVT-AV1 is the AV1 encoder of FFmpeg that keeps up with 1080p in real time at its
// fastest preset, where libaom and rav1e do not.
inline constexpr SourceCodec kSourceAv1 = {RYX_FORMAT_AV1, AV_CODEC_ID_AV1, RYX_FRAME_TYPE_AV1_KEY,
                                           "libsvtav1", source_rows::kAv1Demuxers};

inline constexpr const SourceCodec *kSourceCodecs[] = {&kSourceH264, &kSourceH265, &kSourceJpeg,
                                                       &kSourceAv1};

// nullptr when the number names no codec of the service.
constexpr const SourceCodec *source_codec_of_format(guint32 format) {
  for (const SourceCodec *codec : kSourceCodecs) {
    if (codec->format == format) {
      return codec;
    }
  }
  return nullptr;
}

constexpr const SourceCodec *source_codec_of_id(AVCodecID id) {
  for (const SourceCodec *codec : kSourceCodecs) {
    if (codec->id == id) {
      return codec;
    }
  }
  return nullptr;
}

// Whether the demuxer is one whose packets are replayed as they are.
inline bool is_source_demuxer(const char *name) {
  for (const SourceCodec *codec : kSourceCodecs) {
    for (const char *demuxer : codec->demuxers) {
      if (strcmp(name, demuxer) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace ryx_sim

#endif  // RYX_SIM_SOURCE_CODECS_H
