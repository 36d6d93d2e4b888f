// pictures.cpp: decoding with FFmpeg and framemd5's hash of each picture.
#include "pictures/pictures.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include <glib.h>

#include <cstring>

#include "common/av_helpers.h"

namespace ryx_pictures {

namespace {

// The high four bits come first, so 0x0a becomes "0a": each byte gives two digits, and a 16-byte
// digest gives 32.
std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// framemd5's view of a picture: every visible sample row of every plane.
std::string picture_md5(const AVFrame *frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
  ryx_reader::AVMallocPtr<AVMD5> md5(av_md5_alloc());
  if (desc == nullptr || md5 == nullptr) {
    // The empty string is what Picture::text() tests for to call a picture unhashable.
    return "";
  }
  av_md5_init(md5.get());
  const int planes = av_pix_fmt_count_planes(format);
  for (int plane = 0; plane < planes; plane++) {
    // The bytes that hold samples, which can be fewer than linesize: a yuv420p picture 176 wide
    // has rows of 176 bytes in plane 0 and of 88 in planes 1 and 2.
    const int row_bytes = av_image_get_linesize(format, frame->width, plane);
    // In planar RGB, planes 1 and 2 are colours at full height, and so is an alpha plane 3 in any
    // format; only real chroma planes have their rows reduced.
    const bool chroma = (plane == 1 || plane == 2) && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0;
    // Rounds up, so that an odd height keeps its last chroma row: 145 rows with a shift of 1 give
    // 73, not 72.
    const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
    // av_image_get_linesize returns a negative code on failure; the test on row_bytes keeps that
    // from being used as a length.
    for (int row = 0; row < rows && row_bytes > 0; row++) {
      av_md5_update(md5.get(), frame->data[plane] + gsize(row) * frame->linesize[plane], row_bytes);
    }
  }
  uint8_t digest[16];
  av_md5_final(md5.get(), digest);
  return hex(digest);
}

}  // namespace

std::string Picture::text() const {
  if (md5.empty()) {
    return "unhashable picture";
  }
  // The name is not NULL here, since a picture gets an MD5 only when its format has a descriptor.
  // The sum is a new string, made before `size` is freed.
  g_autofree gchar *size = g_strdup_printf("%s %dx%d ", av_get_pix_fmt_name(format), width, height);
  return size + md5;
}

bool Picture::operator==(const Picture &other) const {
  return format == other.format && width == other.width && height == other.height &&
         md5 == other.md5;
}

Picture picture_of(const AVFrame *frame) {
  Picture picture;
  picture.format = static_cast<AVPixelFormat>(frame->format);
  picture.width = frame->width;
  picture.height = frame->height;
  picture.md5 = picture_md5(frame);
  picture.corrupt = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
  picture.pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
  return picture;
}

const AVCodec *find_decoder(AVCodecID codec) {
  if (codec == AV_CODEC_ID_AV1) {
    // Tried in this order; when the FFmpeg in use has neither, the general lookup below decides.
    for (const char *name : {"libdav1d", "libaom-av1"}) {
      if (const AVCodec *decoder = avcodec_find_decoder_by_name(name)) {
        return decoder;
      }
    }
  }
  return avcodec_find_decoder(codec);
}

Decoder::Decoder(const DecoderSetup &setup) {
  // The parameters' codec goes before setup.codec, and a decoder asked for by name goes before
  // both.
  const AVCodecID id = setup.parameters != nullptr ? setup.parameters->codec_id : setup.codec;
  const AVCodec *codec =
      setup.name != nullptr ? avcodec_find_decoder_by_name(setup.name) : find_decoder(id);
  if (codec == nullptr) {
    error_ = setup.name != nullptr ? std::string("no decoder named ") + setup.name
                                   : std::string("no decoder for ") + avcodec_get_name(id);
    return;
  }
  // Kept in a local until the decoder is open: every early return leaves context_ null, which is
  // how ok(), send() and receive() know of the failure.
  ryx_reader::AVCodecContextPtr context(avcodec_alloc_context3(codec));
  frame_.reset(av_frame_alloc());
  if (context == nullptr || frame_ == nullptr) {
    error_ = "out of memory";
    return;
  }
  if (setup.parameters != nullptr) {
    if (avcodec_parameters_to_context(context.get(), setup.parameters) < 0) {
      error_ = "out of memory";
      return;
    }
  } else {
    if (!setup.extradata.empty()) {
      context->extradata = ryx_reader::av_padded_copy(setup.extradata);
      if (context->extradata == nullptr) {
        error_ = "out of memory";
        return;
      }
      context->extradata_size = static_cast<int>(setup.extradata.size());
    }
    // Like the extradata, this has to be in place before avcodec_open2, which starts the decoder
    // from the context's fields.
    context->has_b_frames = setup.reorder_depth;
  }
  // One thread: frame threading would add a delay that no comparison needs.
  context->thread_count = 1;
  const int ret = avcodec_open2(context.get(), codec, nullptr);
  if (ret < 0) {
    error_ =
        std::string("cannot open decoder ") + codec->name + ": " + ryx_reader::av_error_text(ret);
    return;
  }
  context_ = std::move(context);
}

int Decoder::send(const AVPacket *packet) {
  if (context_ == nullptr) {
    return AVERROR(EINVAL);
  }
  // AVERROR(EAGAIN) here means that pictures are waiting: call receive(), then send the same
  // packet again.
  return avcodec_send_packet(context_.get(), packet);
}

int Decoder::send(std::span<const uint8_t> bytes) {
  ryx_reader::AVPacketPtr packet(av_packet_alloc());
  if (packet == nullptr || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
    return AVERROR(ENOMEM);
  }
  // An empty span may have a null data(), which memcpy must not be given.
  if (!bytes.empty()) {
    memcpy(packet->data, bytes.data(), bytes.size());
  }
  return send(packet.get());
}

int Decoder::receive() {
  if (context_ == nullptr) {
    return AVERROR(EINVAL);
  }
  int ret;
  // One frame serves for every picture: picture_of keeps only values and the hash, so the samples
  // can be released before the next call.
  while ((ret = avcodec_receive_frame(context_.get(), frame_.get())) >= 0) {
    pictures.push_back(picture_of(frame_.get()));
    av_frame_unref(frame_.get());
  }
  // Wanting more input and being fully drained are the two normal ends of the loop, so both become
  // 0.
  return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

}  // namespace ryx_pictures
