// The codec table against the FFmpeg that reads and writes its streams: the names it
// gives are names FFmpeg knows, for the codec of the row.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/codecs.h"

namespace {

using ryx_reader::codecs::Codec;
using ryx_reader::codecs::kAll;

TEST(Codecs, NamesAreFfmpegsForTheRowsCodec) {
  for (const Codec *codec : kAll) {
    SCOPED_TRACE(codec->name);
    // A player reading the caps finds the codec by this name.
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get_by_name(codec->name);
    ASSERT_NE(nullptr, descriptor);
    EXPECT_EQ(codec->id, descriptor->id);
    EXPECT_EQ(AVMEDIA_TYPE_VIDEO, descriptor->type);
    EXPECT_NE(nullptr, avcodec_find_decoder(codec->id)) << "no decoder for the codec";
    for (const char *name : codec->demuxers) {
      EXPECT_NE(nullptr, av_find_input_format(name)) << "demuxer " << name;
    }
    // Whether an encoder is there depends on how FFmpeg was built; one that is must make
    // the row's codec.
    if (const AVCodec *encoder = avcodec_find_encoder_by_name(codec->encoder)) {
      EXPECT_EQ(codec->id, encoder->id) << "encoder " << codec->encoder;
    }
  }
}

TEST(Codecs, LookupsFindTheRow) {
  using namespace ryx_reader::codecs;
  for (const Codec *codec : kAll) {
    SCOPED_TRACE(codec->name);
    EXPECT_EQ(codec, codec_of_format(codec->format));
    EXPECT_EQ(codec, codec_of_id(codec->id));
    EXPECT_EQ(codec, codec_named(codec->name));
    EXPECT_EQ(codec, codec_of_key_frame(codec->idr_type));
  }
  EXPECT_EQ(nullptr, codec_of_format(3));
  EXPECT_EQ(nullptr, codec_of_id(AV_CODEC_ID_VP9));
  EXPECT_EQ(nullptr, codec_named("h265")) << "the caps name FFmpeg's codec, not the option";
  EXPECT_EQ(nullptr, codec_of_frame_type(17)) << "audio";
  EXPECT_EQ(nullptr, codec_of_key_frame(8)) << "an H.265 P frame";
  EXPECT_EQ(&kH265, codec_of_frame_type(8));
}

}  // namespace
