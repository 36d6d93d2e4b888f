// codecs.h: the codecs that the video service delivers, as the library sees them, one row
// each: the service's "format" number and frame types, the option's word, FFmpeg's codec
// and the names the caps give it, and the frame types a decoder can start at.
//
// What the library maps from one of these to another it reads here. The stand-ins keep
// their own tables, from the service's side (platform/ryx, platform/ryx-sources): a key
// rule of the library's that went wrong must not be mirrored by the service it is tested
// against. CONTRIBUTING.md names every place that adding a codec touches.
#ifndef RYX_READER_COMMON_CODECS_H
#define RYX_READER_COMMON_CODECS_H

#include <glib.h>

#include <cstdint>  // before FFmpeg's headers, which need UINT64_C in C++
#include <span>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "common/service.h"

namespace ryx_reader::codecs {

struct Codec {
  guint32 format;          // the "format" setting
  const char *media_type;  // the "videocodec" option's word, and "stream.<word>" capability
  AVCodecID id;
  const char *name;       // the caps' "codec": FFmpeg's name of the codec
  const char *mime_type;  // the caps' "mimetype"
  // The service's frame types of the codec, first to last.
  int first_type;
  int last_type;
  // The frame types a decoder can start at: their packets are key packets, and only one
  // of them opens a stream's caps.
  std::span<const int> key_types;
};

namespace rows {

namespace frame_type = service::frame_type;

inline constexpr int kH264KeyTypes[] = {frame_type::kH264I, frame_type::kH264Idr};
inline constexpr int kH265KeyTypes[] = {frame_type::kH265I, frame_type::kH265Idr};
inline constexpr int kJpegKeyTypes[] = {frame_type::kJpeg};
inline constexpr int kAv1KeyTypes[] = {frame_type::kAv1Key};

}  // namespace rows

inline constexpr Codec kH264 = {service::format::kH264,
                                "h264",
                                AV_CODEC_ID_H264,
                                "h264",
                                "video/x-h264",
                                service::frame_type::kH264First,
                                service::frame_type::kH264Last,
                                rows::kH264KeyTypes};
inline constexpr Codec kH265 = {service::format::kH265,
                                "h265",
                                AV_CODEC_ID_HEVC,
                                "hevc",
                                "video/x-h265",
                                service::frame_type::kH265First,
                                service::frame_type::kH265Last,
                                rows::kH265KeyTypes};
inline constexpr Codec kJpeg = {service::format::kJpeg,
                                "jpeg",
                                AV_CODEC_ID_MJPEG,
                                "mjpeg",
                                "image/jpeg",
                                service::frame_type::kJpeg,
                                service::frame_type::kJpeg,
                                rows::kJpegKeyTypes};
inline constexpr Codec kAv1 = {service::format::kAv1,
                               "av1",
                               AV_CODEC_ID_AV1,
                               "av1",
                               "video/x-av1",
                               service::frame_type::kAv1First,
                               service::frame_type::kAv1Last,
                               rows::kAv1KeyTypes};

inline constexpr const Codec *kAll[] = {&kH264, &kH265, &kJpeg, &kAv1};

// nullptr when the number names no codec of the table.
constexpr const Codec *codec_of_format(guint32 format) {
  for (const Codec *codec : kAll) {
    if (codec->format == format) {
      return codec;
    }
  }
  return nullptr;
}

// The codec of a frame type, as the service reports it (a plain number: a service may
// report types that its enumeration does not list).
constexpr const Codec *codec_of_frame_type(int type) {
  for (const Codec *codec : kAll) {
    if (type >= codec->first_type && type <= codec->last_type) {
      return codec;
    }
  }
  return nullptr;
}

constexpr bool is_key_type(const Codec &codec, int type) {
  for (int key : codec.key_types) {
    if (key == type) {
      return true;
    }
  }
  return false;
}

// The codec of a key frame type; nullptr for every other type.
constexpr const Codec *codec_of_key_frame(int type) {
  const Codec *codec = codec_of_frame_type(type);
  return codec != nullptr && is_key_type(*codec, type) ? codec : nullptr;
}

constexpr bool is_key_frame(int type) {
  return codec_of_key_frame(type) != nullptr;
}

constexpr const Codec *codec_of_id(AVCodecID id) {
  for (const Codec *codec : kAll) {
    if (codec->id == id) {
      return codec;
    }
  }
  return nullptr;
}

// By the caps' "codec" name.
constexpr const Codec *codec_named(std::string_view name) {
  for (const Codec *codec : kAll) {
    if (name == codec->name) {
      return codec;
    }
  }
  return nullptr;
}

namespace checks {

// Each row's key frames are frame types of its own; no frame type or format belongs to two
// rows.
constexpr bool rows_consistent() {
  for (const Codec *codec : kAll) {
    if (codec->first_type > codec->last_type || codec->key_types.empty() ||
        codec_of_format(codec->format) != codec || codec_of_id(codec->id) != codec ||
        codec_named(codec->name) != codec) {
      return false;
    }
    for (int type = codec->first_type; type <= codec->last_type; type++) {
      if (codec_of_frame_type(type) != codec) {
        return false;
      }
    }
    for (int key : codec->key_types) {
      if (key < codec->first_type || key > codec->last_type) {
        return false;
      }
    }
  }
  return true;
}
static_assert(rows_consistent());

// The rows cover the service's frame type ranges exactly.
constexpr bool covers_service_ranges() {
  for (int type = -1; type <= 32; type++) {
    const Codec *codec = codec_of_frame_type(type);
    const bool expected = service::frame_type::is_h264(type)   ? codec == &kH264
                          : service::frame_type::is_h265(type) ? codec == &kH265
                          : service::frame_type::is_av1(type)  ? codec == &kAv1
                          : type == service::frame_type::kJpeg ? codec == &kJpeg
                                                               : codec == nullptr;
    if (!expected) {
      return false;
    }
  }
  return true;
}
static_assert(covers_service_ranges());

}  // namespace checks

}  // namespace ryx_reader::codecs

#endif  // RYX_READER_COMMON_CODECS_H
