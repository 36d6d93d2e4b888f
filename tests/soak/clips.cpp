// clips.cpp: reading and cutting the soak's clips.
#include "soak/clips.h"

#include <glib-object.h>
extern "C" {
#include <libavutil/log.h>
}

#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace ryx_soak {

namespace {

// Small enough that the larger units arrive as continuation chunks, as on the device.
constexpr gsize kMaxChunk = 512;

using ryx_test::Bytes;

bool read_whole(const std::string &path, Bytes *out, std::string *error) {
  gchar *data = nullptr;
  gsize size = 0;
  GError *read_error = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &size, &read_error)) {
    *error = read_error->message;
    g_error_free(read_error);
    return false;
  }
  out->assign(data, data + size);
  g_free(data);
  return true;
}

// Intra frames other than JPEG pictures, at which the service's pre-buffer may begin a
// stream.
bool is_intra(RyxFrameType type) {
  switch (type) {
    case RYX_FRAME_TYPE_H264_I:
    case RYX_FRAME_TYPE_H264_IDR:
    case RYX_FRAME_TYPE_H265_I:
    case RYX_FRAME_TYPE_H265_IDR:
    case RYX_FRAME_TYPE_AV1_KEY:
      return true;
    default:
      return false;
  }
}

// The units as the service's frame builder cuts them, up to the next intra frame: the
// files do not repeat their parameter sets there as a camera does, and a stream that the
// pre-buffer began with such a frame would have no caps until the clip came round again.
bool cut(Clip *clip, const std::vector<Bytes> &units, std::string *error) {
  for (const Bytes &unit : units) {
    GError *build_error = nullptr;
    RyxFrame *frame = ryx_sim_frame_new_from_access_unit(clip->format, unit.data(), unit.size(),
                                                         kMaxChunk, &build_error);
    if (frame == nullptr) {
      *error =
          clip->path + ": unit " + std::to_string(clip->units.size()) + ": " + build_error->message;
      g_error_free(build_error);
      return false;
    }
    ClipUnit cut_unit;
    cut_unit.type = ryx_frame_get_frame_type(frame);
    // No more units than the frame tag numbers (11 bits).
    if ((!clip->units.empty() && is_intra(cut_unit.type)) || clip->units.size() == 2048) {
      g_object_unref(frame);
      break;
    }
    if (clip->format == RYX_FORMAT_H264 || clip->format == RYX_FORMAT_H265) {
      cut_unit.header_size = ryx_frame_get_header_size(frame);
    }
    for (;;) {
      RyxChunk chunk = ryx_frame_take_chunk(frame, nullptr);
      if (chunk.data == nullptr || chunk.size == 0) {
        break;
      }
      cut_unit.chunks.emplace_back(chunk.data, chunk.data + chunk.size);
    }
    g_object_unref(frame);
    clip->units.push_back(std::move(cut_unit));
  }
  if (clip->units.empty()) {
    *error = clip->path + ": no frames";
    return false;
  }
  return true;
}

bool load_annexb(Clip *clip, std::string *error) {
  const bool is_h264 = clip->format == RYX_FORMAT_H264;
  Bytes file;
  if (!read_whole(clip->path, &file, error)) {
    return false;
  }
  std::vector<Bytes> units =
      ryx_test::split_access_units(is_h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, file);
  const int first = ryx_test::first_idr_access_unit(units, is_h264);
  if (first < 0) {
    *error = clip->path + ": no IDR access unit";
    return false;
  }
  units.erase(units.begin(), units.begin() + first);
  return cut(clip, units, error);
}

bool load_av1(Clip *clip, std::string *error) {
  ryx_test::Av1Stream stream = ryx_test::read_av1_stream(clip->path);
  if (!stream.error.empty()) {
    *error = clip->path + ": " + stream.error;
    return false;
  }
  std::vector<Bytes> units;
  for (const ryx_test::TemporalUnit &unit : stream.units) {
    if (units.empty() && !unit.key) {
      continue;
    }
    units.push_back(unit.bytes);
  }
  return cut(clip, units, error);
}

// Concatenated JPEG pictures: each begins with a start-of-image marker.
bool load_mjpeg(Clip *clip, std::string *error) {
  Bytes file;
  if (!read_whole(clip->path, &file, error)) {
    return false;
  }
  std::vector<Bytes> pictures;
  size_t begin = 0;
  for (size_t i = 1; i + 2 < file.size(); i++) {
    if (file[i] == 0xFF && file[i + 1] == 0xD8 && file[i + 2] == 0xFF) {
      pictures.emplace_back(file.begin() + begin, file.begin() + i);
      begin = i;
    }
  }
  pictures.emplace_back(file.begin() + begin, file.end());
  return cut(clip, pictures, error);
}

}  // namespace

bool load_clips(std::vector<Clip> *clips, std::string *error) {
  // The decoders that probing opens announce themselves; the soak prints one line.
  av_log_set_level(AV_LOG_ERROR);
  const std::string dir = ryx_test::bitstreams_dir();
  *clips = {
      {"h264", "h264", RYX_FORMAT_H264, dir + "/h264/cars_320x240.h264", {}},
      {"h265", "hevc", RYX_FORMAT_H265, dir + "/h265/cars_320x240.h265", {}},
      {"av1", "av1", RYX_FORMAT_AV1, dir + "/av1/rgb.ivf", {}},
      {"jpeg", "mjpeg", RYX_FORMAT_JPEG, dir + "/jpeg/cars_320x240.mjpeg", {}},
  };
  for (Clip &clip : *clips) {
    bool ok = false;
    switch (clip.format) {
      case RYX_FORMAT_H264:
      case RYX_FORMAT_H265:
        ok = load_annexb(&clip, error);
        break;
      case RYX_FORMAT_AV1:
        ok = load_av1(&clip, error);
        break;
      case RYX_FORMAT_JPEG:
        ok = load_mjpeg(&clip, error);
        break;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

RyxFrame *clip_frame(const Clip &clip, size_t unit) {
  const ClipUnit &cut_unit = clip.units[unit];
  RyxFrame *frame = ryx_sim_frame_new(cut_unit.type);
  for (const std::vector<guint8> &chunk : cut_unit.chunks) {
    ryx_sim_frame_add_chunk(frame, chunk.data(), chunk.size());
  }
  if (cut_unit.header_size > 0) {
    ryx_sim_frame_set_header_size(frame, cut_unit.header_size);
  }
  return frame;
}

}  // namespace ryx_soak
