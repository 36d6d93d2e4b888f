// pictures.h: coded video decoded by FFmpeg into pictures that can be compared, for every
// check that two roads lead to the same pictures: ryx-capture --verify and the tests.
//
// A picture is judged as FFmpeg's framemd5 judges it: pixel format, size and an MD5 of the
// visible samples of every plane, row by row, without the padding at the end of the rows.
#ifndef RYX_PICTURES_PICTURES_H
#define RYX_PICTURES_PICTURES_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/av_codec_owners.h"
#include "common/deleters.h"

namespace ryx_pictures {

struct Picture {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  std::string md5;       // 32 hex digits; empty for a picture that cannot be hashed
  bool corrupt = false;  // the decoder said it is damaged (decode_error_flags, or the flag)
  // When it is shown, in the time base of the packets that the decoder was given: their
  // pts as the decoder reordered them, or its best guess when they carry none.
  int64_t pts = AV_NOPTS_VALUE;

  // "yuv420p 176x144 <md5>", or "unhashable picture".
  std::string text() const;
  // Format, size and samples; whether the decoder found the picture damaged, and when it is
  // shown, are not part of what it looks like.
  bool operator==(const Picture &other) const;
};

// The picture a decoder put out in the frame.
Picture picture_of(const AVFrame *frame);

// FFmpeg's software decoder of the codec. For AV1 libdav1d (or else libaom): FFmpeg's own
// AV1 decoder needs a hardware accelerator.
const AVCodec *find_decoder(AVCodecID codec);

// What a decoder is opened with: a demuxed stream's parameters, or a codec with the
// extradata that came with the packets (a caps table, a codec record).
struct DecoderSetup {
  AVCodecID codec = AV_CODEC_ID_NONE;
  const char *name = nullptr;  // this decoder instead of find_decoder(codec)
  // A demuxer's stream: codec, extradata and reorder depth all come from it.
  const AVCodecParameters *parameters = nullptr;
  std::span<const uint8_t> extradata = {};  // without parameters; may be empty
  // Without parameters: the pictures the decoder must hold back for display order. Packets
  // carry none of it, and an H.264 decoder that learns it only from the pictures drops
  // those that arrive out of order.
  int reorder_depth = 0;
};

// One decoder, on one thread so that pictures come out as soon as their packet is in. The
// caller decides what counts as an error: send and receive return FFmpeg's codes.
class Decoder {
 public:
  explicit Decoder(const DecoderSetup &setup);

  // Whether the decoder opened; error() says why not.
  bool ok() const { return context_ != nullptr; }
  const std::string &error() const { return error_; }
  // What the decoder knows of the stream (size, profile, level, pixel format); NULL when it
  // did not open.
  const AVCodecContext *context() const { return context_.get(); }

  // Sends one packet to the decoder, NULL to drain it; avcodec_send_packet's result.
  //
  // Every packet enters the decoder here, as it came, with its side data: FFmpeg's H.264
  // and H.265 decoders apply the parameter sets of AV_PKT_DATA_NEW_EXTRADATA themselves.
  // Its AV1 decoders ignore it, and need not: a key frame's temporal unit carries its
  // sequence header in the packet. Should a decoder need new extradata applied for it,
  // this is the one place to do so.
  int send(const AVPacket *packet);
  // The bytes as one packet, padded as decoders require; AVERROR(ENOMEM) when no packet
  // could be made.
  int send(std::span<const uint8_t> bytes);

  // Appends every picture the decoder has ready to `pictures`. 0 once it wants more input
  // or has drained; otherwise the decoder's error, after the pictures before it.
  int receive();

  std::vector<Picture> pictures;  // in output order

 private:
  ryx_reader::AVCodecContextPtr context_;
  ryx_reader::AVFramePtr frame_;
  std::string error_;
};

}  // namespace ryx_pictures

#endif  // RYX_PICTURES_PICTURES_H
