// The codec table against the FFmpeg that reads its streams (the names it gives are names
// FFmpeg knows, for the codec of the row) and against the service's rule of which frames
// are key frames.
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
  }
}

// The service's key frames, as its contract lists them: the two H.264 and the two H.265
// intra types, JPEG and the AV1 key frame, a bit each over the types 0 to 22 and none
// above. The table's rows must give exactly these, and the codec each belongs to; an AV1
// intra-only frame or an H.265 P frame that counted as key would start a decoder where it
// cannot start.
TEST(Codecs, KeyFramesAreTheServicesKeyTypes) {
  using namespace ryx_reader::codecs;
  constexpr uint32_t kServiceKeyMask = 0x413030;
  for (int type = -2; type <= 40; type++) {
    SCOPED_TRACE(type);
    const bool key = type >= 0 && type <= 22 && ((kServiceKeyMask >> type) & 1) != 0;
    EXPECT_EQ(key, is_key_frame(type));
    const Codec *codec = codec_of_key_frame(type);
    if (key) {
      ASSERT_NE(nullptr, codec);
      EXPECT_EQ(codec, codec_of_frame_type(type));
    }
  }
  EXPECT_EQ(&kH264, codec_of_key_frame(5)) << "H.264 IDR";
  EXPECT_EQ(&kH265, codec_of_key_frame(12)) << "H.265 CRA or BLA";
  EXPECT_EQ(&kJpeg, codec_of_key_frame(16));
  EXPECT_EQ(&kAv1, codec_of_key_frame(22)) << "AV1 key frame";
  EXPECT_EQ(nullptr, codec_of_key_frame(24)) << "AV1 intra-only frame";
}

}  // namespace
