// streams.cpp: the streams the bench converts: the real ones of the bitstreams folder,
// 1080p and 4K H.264 from libx264 (the sizes of a camera's frames), and synthetic frames
// of any size for the fit of fixed and per-byte cost.
#include <glib-object.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench.h"
#include "ryx-reader.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace bench {

namespace {

// Keeps the last folder with the file name, so /data/h264/a.264 becomes h264/a.264 and files of
// the same name in two codec folders stay apart in the results.
std::string base_name(const std::string &path) {
  std::filesystem::path p(path);
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

// Takes the units over and counts their bytes afresh, so bytes is the sum of the unit sizes even
// when the stream held units before.
void add_units(Stream *stream, std::vector<Bytes> units) {
  stream->units = std::move(units);
  stream->bytes = 0;
  for (const Bytes &unit : stream->units) {
    stream->bytes += unit.size();
  }
}

// The pictures of an MJPEG file (or one JPEG), as FFmpeg's MJPEG demuxer cuts them.
std::vector<Bytes> read_pictures(const std::string &path) {
  // Stays empty when the file does not open; load_bitstreams then reports the file and leaves it
  // out.
  std::vector<Bytes> pictures;
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), av_find_input_format("mjpeg"), nullptr) < 0) {
    return pictures;
  }
  AVPacket *packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    // The bytes are copied out because av_packet_unref gives up the packet's hold on its data
    // before the next read.
    pictures.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return pictures;
}

// A linear congruential generator is plenty for texture and grain.
struct Noise {
  uint32_t state;
  uint8_t next() {
    // The unsigned arithmetic wraps modulo 2^32, which is the generator's modulus. The top byte is
    // returned because the low bits of such a generator repeat after short periods. The same seed
    // gives the same sequence, so the pictures are the same in every run.
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  }
};

// FFmpeg's free functions take the address of a pointer and set it to null. The deleter passes the
// address of its own parameter, which works since unique_ptr does not use the pointer again.
struct CodecContextDeleter {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

}  // namespace

// Walks the folders codec by codec and cuts each file into units in the way its format needs: AV1
// through its own reader, JPEG through the demuxer, H.264 and H.265 at access unit boundaries. A
// stream in the result has at least one unit.
std::vector<Stream> load_bitstreams() {
  struct Kind {
    const char *dir;
    std::vector<std::string> extensions;
    RyxFormat format;
    AVCodecID codec;
  };
  const Kind kinds[] = {
      {"h264", {".264", ".h264", ".jsv"}, RYX_FORMAT_H264, AV_CODEC_ID_H264},
      {"h265", {".265", ".h265"}, RYX_FORMAT_H265, AV_CODEC_ID_HEVC},
      {"av1", {".ivf", ".obu"}, RYX_FORMAT_AV1, AV_CODEC_ID_AV1},
      {"jpeg", {".mjpeg", ".jpg"}, RYX_FORMAT_JPEG, AV_CODEC_ID_MJPEG},
  };
  std::vector<Stream> streams;
  for (const Kind &kind : kinds) {
    for (const std::string &path : ryx_test::bitstream_files(kind.dir, kind.extensions)) {
      Stream stream;
      stream.name = base_name(path);
      stream.format = kind.format;
      stream.codec = kind.codec;
      if (kind.format == RYX_FORMAT_AV1) {
        ryx_test::Av1Stream av1 = ryx_test::read_av1_stream(path);
        std::vector<Bytes> units;
        for (auto &unit : av1.units) {
          units.push_back(std::move(unit.bytes));
        }
        add_units(&stream, std::move(units));
      } else if (kind.format == RYX_FORMAT_JPEG) {
        add_units(&stream, read_pictures(path));
      } else {
        add_units(&stream, ryx_test::split_access_units(kind.codec, ryx_test::read_file(path)));
      }
      if (stream.units.empty()) {
        fprintf(stderr, "ryx-bench: no frames in %s; left out\n", path.c_str());
        continue;
      }
      streams.push_back(std::move(stream));
    }
  }
  return streams;
}

// Encodes moving, noisy pictures and keeps one unit per packet. The result is reported through
// error: where it is set, the returned stream has its name and codec but no units, so callers
// check error or units before using it.
Stream encode_h264(const std::string &name, int width, int height, int frames, int64_t bit_rate,
                   std::string *error) {
  Stream stream;
  stream.name = name;
  stream.format = RYX_FORMAT_H264;
  stream.codec = AV_CODEC_ID_H264;
  // The log level is global to the process, so each return below puts the old one back.
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec *encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) {
    *error = "no libx264 encoder in this FFmpeg";
    av_log_set_level(level);
    return stream;
  }
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(encoder));
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  context->framerate = {30, 1};
  // A keyframe interval as long as the stream leaves the first picture as the IDR and the rest as
  // P-frames. Global headers are not asked for, so the SPS and PPS stand in the first packet,
  // where prepare_stream takes them from.
  context->gop_size = frames;
  context->max_b_frames = 0;
  context->bit_rate = bit_rate;
  // A camera's rate control: the IDR may take a few frames' worth, not a second's.
  context->rc_max_rate = bit_rate;
  // Four frames' worth of bits at 30 frames a second: at 6000000 bit/s that is 200000 * 4 = 800000
  // bits.
  context->rc_buffer_size = static_cast<int>(bit_rate / 30 * 4);
  context->thread_count = 4;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  int ret = avcodec_open2(context.get(), encoder, nullptr);
  if (ret < 0) {
    *error = "libx264 does not open at " + std::to_string(width) + "x" + std::to_string(height);
    av_log_set_level(level);
    return stream;
  }
  std::unique_ptr<AVFrame, FrameDeleter> picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = width;
  picture->height = height;
  av_frame_get_buffer(picture.get(), 0);
  // A fixed texture that moves by a few pixels per frame, with fresh grain on top: motion
  // search finds the texture, the grain keeps P-frames near the target size as a camera's
  // sensor noise does.
  const int tw = width + 256;
  // The margin of 256 covers the largest shift: dx and dy stay at or below 255, so the last sample
  // read is at column width + 254 and row height + 254, inside the texture.
  const int th = height + 256;
  Bytes texture(static_cast<size_t>(tw) * th);
  Noise noise{12345};
  for (auto &sample : texture) {
    sample = noise.next();
  }
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::vector<Bytes> units;
  // Takes out what the encoder has ready. A negative result ends the loop, be it that the encoder
  // wants another picture or that it is drained.
  auto collect = [&]() {
    while (avcodec_receive_packet(context.get(), packet.get()) >= 0) {
      units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (int n = 0; n < frames; n++) {
    // The encoder may still hold a reference to the picture sent last; this gives the frame a
    // buffer of its own before the samples are overwritten.
    av_frame_make_writable(picture.get());
    const int dx = (n * 5) % 256;
    const int dy = (n * 3) % 256;
    for (int y = 0; y < height; y++) {
      uint8_t *row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
      const uint8_t *from = texture.data() + static_cast<size_t>(y + dy) * tw + dx;
      for (int x = 0; x < width; x++) {
        // The texture adds 0 to 63 and the grain 0 to 7, so luma runs from 96 to 166 and cannot
        // wrap.
        row[x] = static_cast<uint8_t>((from[x] >> 2) + 96 + (noise.next() >> 5));
      }
    }
    for (int plane = 1; plane < 3; plane++) {
      for (int y = 0; y < height / 2; y++) {
        uint8_t *row = picture->data[plane] + static_cast<ptrdiff_t>(y) * picture->linesize[plane];
        for (int x = 0; x < width / 2; x++) {
          row[x] =
              static_cast<uint8_t>(128 + ((x + y + n + plane * 50) & 31) + (noise.next() >> 6));
        }
      }
    }
    picture->pts = n;
    if (avcodec_send_frame(context.get(), picture.get()) < 0) {
      *error = "libx264 refused a picture";
      av_log_set_level(level);
      return stream;
    }
    collect();
  }
  // A null picture starts the drain; without it, packets the encoder still holds would be lost
  // from the end of the stream.
  avcodec_send_frame(context.get(), nullptr);
  collect();
  av_log_set_level(level);
  add_units(&stream, std::move(units));
  if (stream.units.empty()) {
    *error = "libx264 produced no frames";
  }
  return stream;
}

// Builds one unit of the wanted size and repeats it, so the frames differ in nothing and cost
// depends on size alone. Sizes below 6 are raised to 6: start code, NAL header and one payload
// byte.
Stream synthetic_h264(size_t size, int frames) {
  Stream stream;
  stream.name = "synthetic";
  stream.format = RYX_FORMAT_H264;
  stream.codec = AV_CODEC_ID_H264;
  Bytes unit(size < 6 ? 6 : size);
  unit[0] = unit[1] = unit[2] = 0;
  unit[3] = 1;
  unit[4] = 0x41;  // nal_ref_idc 2, nal_unit_type 1: a slice of a non-IDR picture
  Noise noise{static_cast<uint32_t>(size)};
  for (size_t i = 5; i < unit.size(); i++) {
    // Setting the lowest bit keeps zero bytes out of the payload, so no start code can appear in
    // it and the unit stays a single NAL unit.
    unit[i] = static_cast<uint8_t>(noise.next() | 1);
  }
  add_units(&stream, std::vector<Bytes>(frames, unit));
  return stream;
}

// Returns a frame the caller must unref. A failure ends the program, so callers need no null
// check; unit must be a valid index.
RyxFrame *build_frame(const Stream &stream, size_t unit) {
  GError *error = nullptr;
  const Bytes &bytes = stream.units[unit];
  RyxFrame *frame =
      ryx_sim_frame_new_from_access_unit(stream.format, bytes.data(), bytes.size(), 0, &error);
  if (frame == nullptr) {
    fprintf(stderr, "ryx-bench: %s, frame %zu: %s\n", stream.name.c_str(), unit,
            error ? error->message : "no frame");
    exit(1);
  }
  return frame;
}

// Converts each unit once and keeps the payloads, key flags and codec record. Streams without NAL
// units need none of this and pass unchanged.
bool prepare_stream(Stream *stream, std::string *error) {
  if (!stream->nal()) {
    return true;
  }
  RyxMap *settings = ryx_map_new();
  RyxMap *info = ryx_map_new();
  // The table frees its keys and values, so what is looked up in it below lives only until the
  // unref.
  GHashTable *caps = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  bool ok = true;
  for (size_t i = 0; i < stream->units.size() && ok; i++) {
    RyxFrame *frame = build_frame(*stream, i);
    if (i == 0) {
      const guint32 header = ryx_frame_get_header_size(frame);
      stream->annexb_extradata.assign(stream->units[0].begin(), stream->units[0].begin() + header);
    }
    GError *failure = nullptr;
    // Only the first frame is given the caps table, which must come back holding the codec record
    // and its size.
    AVBufferRef *buffer = util_ryx2av_create_buffer(nullptr, frame, settings, info, nullptr,
                                                    i == 0 ? caps : nullptr, &failure);
    if (buffer == nullptr) {
      *error = "frame " + std::to_string(i) + ": " + (failure ? failure->message : "no buffer");
      g_clear_error(&failure);
      ok = false;
    } else {
      AVPacket *packet = util_ryx2av_create_packet(frame, buffer, 0);
      stream->payloads.emplace_back(packet->data, packet->data + packet->size);
      stream->keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_free(&packet);
    }
    g_object_unref(frame);
  }
  if (ok) {
    auto *record = static_cast<const guint8 *>(g_hash_table_lookup(caps, "extradata"));
    auto *size = static_cast<const gchar *>(g_hash_table_lookup(caps, "extradatasize"));
    if (record == nullptr || size == nullptr || stream->annexb_extradata.empty()) {
      *error = "the first frame gives no codec record";
      ok = false;
    } else {
      // The size is stored as decimal text, so "41" means 41 bytes. The record is copied before
      // the table that owns it goes.
      stream->record.assign(record, record + g_ascii_strtoull(size, nullptr, 10));
    }
  }
  g_hash_table_unref(caps);
  g_object_unref(settings);
  g_object_unref(info);
  if (!ok) {
    stream->payloads.clear();
    stream->record.clear();
    stream->annexb_extradata.clear();
  }
  return ok;
}

}  // namespace bench
