// Real streams through the service's frames, buffer assembly and packets: FFmpeg, opened
// with the record that the first frame put in the caps, must decode our packets to the
// same pictures as the original stream. Every H.264, H.265, AV1 and JPEG stream of the
// bitstreams folder, and frames from libx264 and libx265 (which put user-data SEI units
// in their headers); frames are cut into chunks of several sizes, and both memory sources
// are used.
#include <gtest/gtest.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <map>
#include <string>
#include <tuple>

#include "common/av_codec_owners.h"
#include "common/av_format_owners.h"
#include "common/codecs.h"
#include "frames.h"
#include "ryx-reader.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"

using namespace ryx_test;
using ryx_reader::AVCodecContextPtr;
using ryx_reader::AVFormatInputPtr;
using ryx_reader::AVFramePtr;
using ryx_reader::AVPacketPtr;
using ryx_reader::GHashTablePtr;
using ryx_reader::GObjectPtr;

namespace {

namespace codecs = ryx_reader::codecs;
using Codec = const codecs::Codec *;

struct Stream {
  std::vector<Bytes> units;  // access units (temporal units for AV1), in decode order
  Decoded reference;         // the original stream, decoded
};

const char *decoder_of(Codec codec) {
  return codec == &codecs::kAv1 ? "libdav1d" : nullptr;
}

FramePtr service_frame(Codec codec, const Bytes &unit, gsize max_chunk_size) {
  g_autoptr(GError) error = nullptr;
  FramePtr frame(ryx_sim_frame_new_from_access_unit(
      static_cast<RyxFormat>(codec->format), unit.data(), unit.size(), max_chunk_size, &error));
  EXPECT_NE(nullptr, frame) << (error ? error->message : "");
  return frame;
}

struct Converted {
  std::vector<Bytes> payloads;
  Bytes record;  // "extradata" of the caps that the first frame completed
};

// Every unit through a service frame, util_ryx2av_create_buffer and
// util_ryx2av_create_packet, the first one asked for the stream's caps as the dispatch
// does.
Converted convert(Codec codec, const std::vector<Bytes> &units, gsize max_chunk_size,
                  const MemorySource &source) {
  Converted out;
  GObjectPtr<RyxMap> settings(ryx_map_new());
  GObjectPtr<RyxMap> info(ryx_map_new());
  GHashTablePtr caps(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (size_t i = 0; i < units.size(); i++) {
    FramePtr frame = service_frame(codec, units[i], max_chunk_size);
    if (!frame) {
      return {};
    }
    g_autoptr(GError) error = nullptr;
    AVBufferRef *buffer =
        util_ryx2av_create_buffer(nullptr, frame.get(), settings.get(), info.get(), source.gemla(),
                                  i == 0 ? caps.get() : nullptr, &error);
    if (buffer == nullptr) {
      ADD_FAILURE() << "unit " << i << ": " << (error ? error->message : "no error");
      return {};
    }
    AVPacketPtr packet(util_ryx2av_create_packet(frame.get(), buffer, 0));
    out.payloads.emplace_back(packet->data, packet->data + packet->size);
  }
  auto *record = static_cast<const guint8 *>(g_hash_table_lookup(caps.get(), "extradata"));
  auto *size = static_cast<const gchar *>(g_hash_table_lookup(caps.get(), "extradatasize"));
  if (record == nullptr || size == nullptr) {
    ADD_FAILURE() << "the first frame left no record in the caps";
    return {};
  }
  out.record.assign(record, record + g_ascii_strtoull(size, nullptr, 10));
  return out;
}

void expect_same_pictures(Codec codec, const Stream &stream, gsize max_chunk_size, bool pooled) {
  ASSERT_FALSE(stream.units.empty());
  ASSERT_EQ("", stream.reference.error);
  ASSERT_FALSE(stream.reference.pictures.empty());
  MemorySource source(pooled);
  Converted converted = convert(codec, stream.units, max_chunk_size, source);
  ASSERT_EQ(stream.units.size(), converted.payloads.size());
  EXPECT_EQ(codec == &codecs::kJpeg, converted.record.empty()) << "JPEG has no record";
  if (pooled) {
    EXPECT_EQ(stream.units.size(), source.allocations()) << "one block per frame";
    EXPECT_EQ(0u, source.blocks_in_use());
  }
  Decoded ours = decode(codec->id, decoder_of(codec), converted.record, converted.payloads);
  EXPECT_EQ("", ours.error);
  EXPECT_EQ(stream.reference.pictures, ours.pictures);
}

// The pictures of an MJPEG file (or one JPEG), as FFmpeg's MJPEG demuxer cuts them.
std::vector<Bytes> read_pictures(const std::string &path) {
  std::vector<Bytes> pictures;
  AVFormatContext *opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), av_find_input_format("mjpeg"), nullptr) < 0) {
    ADD_FAILURE() << "cannot demux " << path;
    return pictures;
  }
  AVFormatInputPtr format(opened);
  AVPacketPtr packet(av_packet_alloc());
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    pictures.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  return pictures;
}

Stream read_stream(Codec codec, const std::string &path) {
  Stream stream;
  if (codec == &codecs::kAv1) {
    Av1Stream av1 = read_av1_stream(path);
    EXPECT_EQ("", av1.error);
    for (TemporalUnit &unit : av1.units) {
      stream.units.push_back(std::move(unit.bytes));
    }
  } else if (codec == &codecs::kJpeg) {
    stream.units = read_pictures(path);
  } else {
    stream.units = split_access_units(codec->id, read_file(path));
  }
  stream.reference = decode(codec->id, decoder_of(codec), {}, stream.units);
  return stream;
}

// Each file is read and decoded once for all its chunk sizes and memory sources.
const Stream &stream_of(Codec codec, const std::string &path) {
  static std::map<std::string, Stream> streams;
  auto it = streams.find(path);
  if (it == streams.end()) {
    it = streams.emplace(path, read_stream(codec, path)).first;
  }
  return it->second;
}

struct File {
  Codec codec;
  std::string path;
};

std::vector<File> files() {
  std::vector<File> out;
  for (const auto &path : bitstream_files("h264", ryx_test::kH264Files)) {
    out.push_back({&codecs::kH264, path});
  }
  for (const auto &path : bitstream_files("h265", ryx_test::kH265Files)) {
    out.push_back({&codecs::kH265, path});
  }
  for (const auto &path : bitstream_files("av1", ryx_test::kAv1Files)) {
    out.push_back({&codecs::kAv1, path});
  }
  for (const auto &path : bitstream_files("jpeg", {".mjpeg", ".jpg"})) {
    out.push_back({&codecs::kJpeg, path});
  }
  return out;
}

class RealStreams : public ::testing::TestWithParam<std::tuple<File, gsize, bool>> {};

TEST_P(RealStreams, DecodeToTheSamePictures) {
  const auto &[file, max_chunk_size, pooled] = GetParam();
  expect_same_pictures(file.codec, stream_of(file.codec, file.path), max_chunk_size, pooled);
}

// 0 is the service's usual maximum of 65536 bytes; 97 cuts most units into continuation
// chunks, some of them shorter than a start code.
INSTANTIATE_TEST_SUITE_P(Bitstreams, RealStreams,
                         ::testing::Combine(::testing::ValuesIn(files()),
                                            ::testing::Values(gsize{0}, gsize{97}),
                                            ::testing::Bool()),
                         [](const auto &info) {
                           std::string name = std::get<0>(info.param).path;
                           name = name.substr(name.find_last_of('/') + 1);
                           name += "_" + std::to_string(std::get<1>(info.param)) + "_" +
                                   source_name(std::get<2>(info.param));
                           for (char &c : name) {
                             if (!g_ascii_isalnum(c)) {
                               c = '_';
                             }
                           }
                           return name;
                         });

// A moving gradient, encoded; the encoder's packets are the access units.
std::vector<Bytes> encode(const char *encoder_name, int frames) {
  const AVCodec *encoder = avcodec_find_encoder_by_name(encoder_name);
  if (encoder == nullptr) {
    return {};
  }
  AVCodecContextPtr context(avcodec_alloc_context3(encoder));
  context->width = 192;
  context->height = 108;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 25};
  context->framerate = {25, 1};
  context->gop_size = 6;
  context->thread_count = 1;
  if (std::string(encoder_name) == "libx265") {
    av_opt_set(context->priv_data, "x265-params", "log-level=error:keyint=6:bframes=2", 0);
  } else {
    av_opt_set(context->priv_data, "preset", "veryfast", 0);
  }
  std::vector<Bytes> units;
  if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
    return {};
  }
  AVFramePtr picture(av_frame_alloc());
  picture->format = context->pix_fmt;
  picture->width = context->width;
  picture->height = context->height;
  av_frame_get_buffer(picture.get(), 0);
  AVPacketPtr packet(av_packet_alloc());
  auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  for (int n = 0; n < frames; n++) {
    av_frame_make_writable(picture.get());
    for (int plane = 0; plane < 3; plane++) {
      int w = plane == 0 ? picture->width : picture->width / 2;
      int h = plane == 0 ? picture->height : picture->height / 2;
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          picture->data[plane][y * picture->linesize[plane] + x] =
              static_cast<uint8_t>(plane * 60 + x * 2 + y + n * 5);
        }
      }
    }
    picture->pts = n;
    avcodec_send_frame(context.get(), picture.get());
    drain();
  }
  avcodec_send_frame(context.get(), nullptr);
  drain();
  return units;
}

class Encoded : public ::testing::TestWithParam<const char *> {};

TEST_P(Encoded, DecodeToTheSamePicturesWithTheEncodersSeiInFront) {
  bool is_h264 = std::string(GetParam()) == "libx264";
  Codec codec = is_h264 ? &codecs::kH264 : &codecs::kH265;
  Stream stream;
  stream.units = encode(GetParam(), 14);
  if (stream.units.empty()) {
    GTEST_SKIP() << GetParam() << " is not available";
  }
  stream.reference = decode(codec->id, nullptr, {}, stream.units);
  for (gsize max_chunk_size : {gsize{0}, gsize{61}}) {
    expect_same_pictures(codec, stream, max_chunk_size, max_chunk_size == 0);
  }

  // Both encoders describe themselves in a user-data SEI unit of the first header; it is
  // the first unit of the first payload.
  MemorySource source(false);
  Converted converted = convert(codec, {stream.units.front()}, 0, source);
  ASSERT_EQ(1u, converted.payloads.size());
  const Bytes &first = converted.payloads.front();
  ASSERT_GT(first.size(), 8u);
  if (is_h264) {
    EXPECT_EQ((Bytes{0x06, 0x05}), Bytes(first.begin() + 4, first.begin() + 6));
  } else {
    EXPECT_EQ((Bytes{0x4e, 0x01, 0x05}), Bytes(first.begin() + 4, first.begin() + 7));
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, Encoded, ::testing::Values("libx264", "libx265"));

}  // namespace
