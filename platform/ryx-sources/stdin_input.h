// stdin_input.h: standard input as a demuxer's input, for a replay of a pipe.
//
// A pipe cannot seek back: the bytes read to tell a JPEG stream by its first marker are
// handed to the demuxer before the rest, and a replay of it cannot start over. Reads wait
// in slices, so that a replay told to stop never hangs on a pipe that stays silent.
#ifndef RYX_SOURCES_STDIN_INPUT_H
#define RYX_SOURCES_STDIN_INPUT_H

#include <glib.h>

extern "C" {
#include <libavformat/avio.h>
}

#include <functional>
#include <span>
#include <vector>

#include "common/av_format_owners.h"

namespace ryx_sim {

class StdinInput {
 public:
  // stopping() true makes a waiting read give up (AVERROR_EXIT); it is asked from the
  // thread that reads.
  explicit StdinInput(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}
  StdinInput(const StdinInput &) = delete;
  StdinInput &operator=(const StdinInput &) = delete;

  // Reads the first bytes and makes the I/O context; FALSE with error set when it cannot.
  bool open(GError **error);
  // The first bytes of the stream (fewer at its end).
  std::span<const guint8> head() const { return head_; }
  // For AVFormatContext::pb, which the context then does not close; valid while this lives.
  AVIOContext *io() const { return io_.get(); }

 private:
  static int read(void *opaque, uint8_t *buffer, int size);
  // A read of fd 0 that waits while nothing comes; 0 at the end, negative on an error.
  int read_some(uint8_t *buffer, int size);

  std::function<bool()> stopping_;
  std::vector<guint8> head_;
  size_t head_served_ = 0;
  ryx_reader::AVIOContextPtr io_;
};

}  // namespace ryx_sim

#endif  // RYX_SOURCES_STDIN_INPUT_H
