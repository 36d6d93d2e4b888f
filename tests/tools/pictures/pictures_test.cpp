// The pictures module: its hash must be framemd5's (FFmpeg's rawvideo encoder packs the
// picture, av_md5 sums the packet) for every kind of plane layout and size, blind to the
// padding of the rows; and its decoder must see the same pictures whether it is opened
// from a demuxer's parameters or from the codec alone.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include <random>
#include <string>
#include <vector>

#include "common/av_codec_owners.h"
#include "common/av_format_owners.h"
#include "common/deleters.h"
#include "pictures/pictures.h"
#include "support/bitstreams.h"

using ryx_pictures::Decoder;
using ryx_pictures::Picture;
using ryx_pictures::picture_of;
using ryx_reader::AVCodecContextPtr;
using ryx_reader::AVFramePtr;
using ryx_reader::AVPacketPtr;

namespace {

// A picture with every byte of every plane random, the padding at the ends of the rows
// included.
AVFramePtr random_frame(AVPixelFormat format, int width, int height, unsigned seed) {
  AVFramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 64) < 0) {
    return nullptr;
  }
  std::mt19937 random(seed);
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane] != nullptr; plane++) {
    for (size_t i = 0; i < frame->buf[plane]->size; i++) {
      frame->buf[plane]->data[i] = static_cast<uint8_t>(random());
    }
  }
  return frame;
}

// What `ffmpeg -f framemd5` writes for the picture: the MD5 of its rawvideo packet.
std::string framemd5(const AVFrame *frame) {
  const AVCodec *raw = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
  AVCodecContextPtr context(avcodec_alloc_context3(raw));
  context->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  context->width = frame->width;
  context->height = frame->height;
  context->time_base = {1, 25};
  AVPacketPtr packet(av_packet_alloc());
  if (avcodec_open2(context.get(), raw, nullptr) < 0 ||
      avcodec_send_frame(context.get(), frame) < 0 ||
      avcodec_receive_packet(context.get(), packet.get()) < 0) {
    return "rawvideo failed";
  }
  uint8_t digest[16];
  av_md5_sum(digest, packet->data, packet->size);
  std::string text;
  for (uint8_t byte : digest) {
    static const char digits[] = "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

TEST(PictureHash, IsFramemd5sForEveryPlaneLayout) {
  // Planar, semi-planar, packed, high bit depth, with alpha, planar RGB; sizes that
  // subsample to odd chroma sizes, and rows much narrower than their padded line size.
  const AVPixelFormat formats[] = {
      AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ422P,   AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NV12,
      AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_GRAY8,      AV_PIX_FMT_YUVA420P, AV_PIX_FMT_RGB24,
      AV_PIX_FMT_GBRP,        AV_PIX_FMT_YUV420P12LE};
  const int sizes[][2] = {{176, 144}, {33, 17}, {1, 1}, {7, 240}};
  unsigned seed = 1;
  for (AVPixelFormat format : formats) {
    for (const auto &size : sizes) {
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(size[0]) + "x" +
                   std::to_string(size[1]));
      AVFramePtr frame = random_frame(format, size[0], size[1], seed++);
      ASSERT_TRUE(frame);
      const Picture picture = picture_of(frame.get());
      EXPECT_EQ(picture.md5, framemd5(frame.get()));
      EXPECT_EQ(picture.text(), std::string(av_get_pix_fmt_name(format)) + " " +
                                    std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " +
                                    picture.md5);
    }
  }
}

TEST(PictureHash, SeesEverySampleAndNoPadding) {
  AVFramePtr frame = random_frame(AV_PIX_FMT_YUV420P, 33, 17, 7);
  ASSERT_TRUE(frame);
  ASSERT_GT(frame->linesize[2], 17);  // (33 + 1) / 2 chroma samples in a padded row
  const Picture original = picture_of(frame.get());

  // The padding after the last sample of a row, in each plane.
  frame->data[0][33] ^= 0xFF;
  frame->data[1][17] ^= 0xFF;
  frame->data[2][frame->linesize[2] * 8 + 17] ^= 0xFF;
  EXPECT_EQ(picture_of(frame.get()), original);

  // The last sample of the last row of each plane.
  struct Sample {
    int plane;
    int row;
    int column;
  };
  for (const Sample &sample : {Sample{0, 16, 32}, Sample{1, 8, 16}, Sample{2, 8, 16}}) {
    uint8_t &byte =
        frame->data[sample.plane][frame->linesize[sample.plane] * sample.row + sample.column];
    byte ^= 1;
    EXPECT_FALSE(picture_of(frame.get()) == original) << "plane " << sample.plane;
    byte ^= 1;
  }
  EXPECT_EQ(picture_of(frame.get()), original);
}

// A real stream decoded from its demuxer's parameters and, packet by packet, from the
// codec alone (its parameter sets are in band): the same pictures.
TEST(PictureDecoder, OpensFromParametersOrFromTheCodec) {
  const auto files = ryx_test::bitstream_files("h264", {".264"});
  ASSERT_FALSE(files.empty());
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    AVFormatContext *opened = nullptr;
    ASSERT_EQ(avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0);
    ryx_reader::AVFormatInputPtr input(opened);
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    const AVCodecParameters *parameters = input->streams[0]->codecpar;
    Decoder from_parameters({.parameters = parameters});
    Decoder from_codec({.codec = AV_CODEC_ID_H264, .reorder_depth = parameters->video_delay});
    ASSERT_TRUE(from_parameters.ok()) << from_parameters.error();
    ASSERT_TRUE(from_codec.ok()) << from_codec.error();
    AVPacketPtr packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      EXPECT_EQ(from_parameters.send(packet.get()), 0);
      EXPECT_EQ(from_parameters.receive(), 0);
      EXPECT_EQ(from_codec.send({packet->data, static_cast<size_t>(packet->size)}), 0);
      EXPECT_EQ(from_codec.receive(), 0);
      av_packet_unref(packet.get());
    }
    for (Decoder *decoder : {&from_parameters, &from_codec}) {
      EXPECT_EQ(decoder->send(nullptr), 0);
      EXPECT_EQ(decoder->receive(), 0);
    }
    EXPECT_FALSE(from_parameters.pictures.empty());
    EXPECT_EQ(from_parameters.pictures, from_codec.pictures);
    EXPECT_EQ(from_codec.context()->width, parameters->width);
  }
}

TEST(PictureDecoder, SaysWhyItDidNotOpen) {
  struct Case {
    ryx_pictures::DecoderSetup setup;
    const char *error;
  };
  const Case cases[] = {
      {{.codec = AV_CODEC_ID_NONE}, "no decoder for none"},
      {{.name = "no-such-decoder"}, "no decoder named no-such-decoder"},
  };
  for (const Case &c : cases) {
    Decoder decoder(c.setup);
    EXPECT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error(), c.error);
    EXPECT_EQ(decoder.context(), nullptr);
    EXPECT_LT(decoder.send(nullptr), 0);
    EXPECT_LT(decoder.receive(), 0);
  }
}

}  // namespace
