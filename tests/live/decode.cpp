// decode.cpp: FFmpeg's decoders and demuxers as the judge of the tests.
#include "decode.h"

extern "C" {
#include <libavcodec/defs.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>

#include "common/codecs.h"

namespace ryx_test {
namespace {

// Turns compressed video into per-plane hashes that tests can compare. A Decoder opens a software
// codec in its constructor; each packet then goes through send, which takes out the pictures that
// are ready, hashes them and appends them to pictures, while failures add to errors. decode_file
// demuxes a file, feeds one video stream to such a Decoder and flushes it before moving the
// pictures out. The codec may hold pictures back until flush, so results are complete only after
// it.
uint64_t fnv1a(uint64_t hash, const uint8_t *data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    hash = (hash ^ data[i]) * 0x100000001b3ull;
  }
  return hash;
}

DecodedPicture checksum(const AVFrame *frame) {
  DecodedPicture picture;
  picture.width = frame->width;
  picture.height = frame->height;
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // Stops at the first absent plane, so a grey picture keeps 0 in the other two checksums.
  for (int plane = 0; plane < 3 && desc && frame->data[plane]; plane++) {
    const int shift_x = plane ? desc->log2_chroma_w : 0;
    const int shift_y = plane ? desc->log2_chroma_h : 0;
    // Rounds up, as subsampled planes do: with 4:2:0 a 5x3 picture has 3x2 chroma planes.
    const int width = AV_CEIL_RSHIFT(frame->width, shift_x);
    const int height = AV_CEIL_RSHIFT(frame->height, shift_y);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int y = 0; y < height; y++) {
      // Hashing row by row keeps the padding between width and linesize out of the result. The
      // signed offset also suits a negative linesize.
      hash = fnv1a(hash, frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane],
                   static_cast<size_t>(width));
    }
    picture.checksum[plane] = hash;
  }
  return picture;
}

const AVCodec *software_decoder(AVCodecID codec) {
  // FFmpeg's own AV1 decoder needs hardware; dav1d is the software one.
  if (codec == AV_CODEC_ID_AV1) {
    for (const char *name : {"libdav1d", "libaom-av1"}) {
      if (const AVCodec *decoder = avcodec_find_decoder_by_name(name)) {
        return decoder;
      }
    }
    return nullptr;
  }
  return avcodec_find_decoder(codec);
}

}  // namespace

bool DecodedPicture::operator==(const DecodedPicture &other) const {
  return width == other.width && height == other.height &&
         memcmp(checksum, other.checksum, sizeof checksum) == 0;
}

Decoder::Decoder(AVCodecID codec, const std::vector<uint8_t> &extradata) {
  const AVCodec *decoder = software_decoder(codec);
  if (decoder == nullptr) {
    return;
  }
  context_ = avcodec_alloc_context3(decoder);
  if (!extradata.empty()) {
    // The context frees this buffer itself, so it must come from FFmpeg's allocator. The zeroed
    // padding is there because bitstream readers may read past the end.
    context_->extradata =
        static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(context_->extradata, extradata.data(), extradata.size());
    context_->extradata_size = static_cast<int>(extradata.size());
  }
  // One thread: pictures come out in order and as soon as their packet is in.
  context_->thread_count = 1;
  if (avcodec_open2(context_, decoder, nullptr) < 0) {
    // Freeing also nulls context_, which is how ok(), decode and flush learn that there is no
    // decoder.
    avcodec_free_context(&context_);
    return;
  }
  frame_ = av_frame_alloc();
}

Decoder::~Decoder() {
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

void Decoder::send(const AVPacket *packet) {
  if (avcodec_send_packet(context_, packet) < 0) {
    errors++;
  }
  int ret;
  // One packet can give no picture, one or several. Emptying the decoder here leaves it ready for
  // the next packet.
  while ((ret = avcodec_receive_frame(context_, frame_)) == 0) {
    if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) {
      // A damaged picture is counted but still recorded below.
      errors++;
    }
    pictures.push_back(checksum(frame_));
    av_frame_unref(frame_);
  }
  // EAGAIN asks for more input and EOF ends a drain; both are normal ends of the loop.
  if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
    errors++;
  }
}

void Decoder::decode(const AVPacket *packet) {
  if (context_ != nullptr) {
    send(packet);
  }
}

void Decoder::decode(const uint8_t *data, size_t size) {
  if (context_ == nullptr) {
    return;
  }
  AVPacket *packet = av_packet_alloc();
  // The copy gives the data the padding that decoders require, which a bare pointer and size
  // cannot promise.
  if (av_new_packet(packet, static_cast<int>(size)) == 0) {
    memcpy(packet->data, data, size);
    send(packet);
  } else {
    errors++;
  }
  av_packet_free(&packet);
}

void Decoder::flush() {
  if (context_ != nullptr) {
    // A null packet starts the drain; the decoder refuses packets sent after it.
    send(nullptr);
  }
}

FileContents decode_file(const std::string &path) {
  FileContents contents;
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    return contents;
  }
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return contents;
  }
  // libavformat ranks the streams itself, so with several video streams the chosen one need not be
  // the first.
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&format);
    return contents;
  }
  contents.opened = true;
  const AVStream *stream = format->streams[index];
  const AVCodecParameters *par = stream->codecpar;
  contents.codec = par->codec_id;
  contents.width = par->width;
  contents.height = par->height;
  contents.frame_rate = stream->avg_frame_rate;
  std::vector<uint8_t> extradata(par->extradata, par->extradata + par->extradata_size);
  Decoder decoder(par->codec_id, extradata);
  AVPacket *packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      // Packets come in decoding order but pictures in output order, so with reordered frames
      // key[i] and pts_us[i] need not belong to pictures[i].
      contents.key.push_back(packet->flags & AV_PKT_FLAG_KEY);
      // For example, a pts of 3000 in a 1/90000 time base becomes 33333 microseconds.
      contents.pts_us.push_back(
          av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000000}));
      decoder.decode(packet);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  decoder.flush();
  contents.pictures = std::move(decoder.pictures);
  // A codec without a usable decoder counts as one error, so an empty picture list cannot pass for
  // a clean decode.
  contents.decode_errors = decoder.errors + (decoder.ok() ? 0 : 1);
  avformat_close_input(&format);
  return contents;
}

AVCodecID codec_for_format(unsigned format) {
  const ryx_reader::codecs::Codec *codec = ryx_reader::codecs::codec_of_format(format);
  return codec != nullptr ? codec->id : AV_CODEC_ID_NONE;
}

}  // namespace ryx_test
