// av_format_owners.h: owners for libavformat's objects, for the stand-ins, the tool and the
// tests; the library itself does not link libavformat and never includes this.
//
// Linked as ryx::common-avformat. The rule of common/deleters.h holds here as well.
#ifndef RYX_READER_COMMON_AV_FORMAT_OWNERS_H
#define RYX_READER_COMMON_AV_FORMAT_OWNERS_H

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <memory>

namespace ryx_reader {

// A demuxer of avformat_open_input, closed with its input.
struct AVFormatInputDeleter {
  void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
using AVFormatInputPtr = std::unique_ptr<AVFormatContext, AVFormatInputDeleter>;

// A muxer of avformat_alloc_output_context2. Only the context is freed: its pb belongs to
// whoever opened it, who closes it and wants to know whether the close failed.
struct AVFormatOutputDeleter {
  void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};
using AVFormatOutputPtr = std::unique_ptr<AVFormatContext, AVFormatOutputDeleter>;

// An I/O context of avio_alloc_context, with its buffer: FFmpeg may have replaced the one
// it was given, so the context's own is freed.
struct AVIOContextDeleter {
  void operator()(AVIOContext *io) const {
    if (io != nullptr) {
      av_freep(&io->buffer);
    }
    avio_context_free(&io);
  }
};
using AVIOContextPtr = std::unique_ptr<AVIOContext, AVIOContextDeleter>;

}  // namespace ryx_reader

#endif  // RYX_READER_COMMON_AV_FORMAT_OWNERS_H
