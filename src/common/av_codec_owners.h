// av_codec_owners.h: owners for FFmpeg's decoders, encoders, parsers, bitstream filters,
// pictures and av_malloc memory, for the stand-ins, the tools and the tests; the library
// only makes packets and never includes this.
//
// The rule of common/deleters.h holds here as well.
#ifndef RYX_READER_COMMON_AV_CODEC_OWNERS_H
#define RYX_READER_COMMON_AV_CODEC_OWNERS_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <memory>

namespace ryx_reader {

struct AVFrameDeleter {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

struct AVCodecContextDeleter {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;

struct AVCodecParserContextDeleter {
  void operator()(AVCodecParserContext *parser) const { av_parser_close(parser); }
};
using AVCodecParserContextPtr = std::unique_ptr<AVCodecParserContext, AVCodecParserContextDeleter>;

struct AVBSFContextDeleter {
  void operator()(AVBSFContext *context) const { av_bsf_free(&context); }
};
using AVBSFContextPtr = std::unique_ptr<AVBSFContext, AVBSFContextDeleter>;

// Memory of av_malloc and the objects FFmpeg allocates with it (AVMD5).
struct AVFreeDeleter {
  void operator()(void *memory) const { av_free(memory); }
};
template <typename T>
using AVMallocPtr = std::unique_ptr<T, AVFreeDeleter>;

}  // namespace ryx_reader

#endif  // RYX_READER_COMMON_AV_CODEC_OWNERS_H
