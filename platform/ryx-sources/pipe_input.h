// pipe_input.h: a pipe as a demuxer's input, for a replay of standard input ("-") or of a
// FIFO (such as a shell's <(...)).
//
// A pipe cannot seek back: the bytes read to tell a JPEG stream by its first marker are
// handed to the demuxer before the rest, and a replay of it cannot start over. Reads wait
// in slices, so that a replay told to stop never hangs on a pipe that stays silent.
#ifndef RYX_SOURCES_PIPE_INPUT_H
#define RYX_SOURCES_PIPE_INPUT_H

#include <glib.h>

extern "C" {
#include <libavformat/avio.h>
}

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/av_format_owners.h"

namespace ryx_sim {

// Whether a replay of the path reads a pipe: "-", or what names a FIFO or a socket.
bool is_pipe(const std::string &path);

class PipeInput {
 public:
  // stopping() true makes a waiting read give up (AVERROR_EXIT); it is asked from the
  // thread that reads.
  explicit PipeInput(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}
  ~PipeInput();
  PipeInput(const PipeInput &) = delete;
  PipeInput &operator=(const PipeInput &) = delete;

  // Opens the pipe ("-" is standard input, which stays open), reads its first bytes and
  // makes the I/O context; FALSE with error set naming `name` when it cannot.
  bool open(const std::string &path, const std::string &name, GError **error);
  // The first bytes of the stream (fewer at its end).
  std::span<const guint8> head() const { return head_; }
  // For AVFormatContext::pb, which the context then does not close; valid while this lives.
  AVIOContext *io() const { return io_.get(); }

 private:
  static int read(void *opaque, uint8_t *buffer, int size);
  // A read that waits while nothing comes; 0 at the end, negative on an error.
  int read_some(uint8_t *buffer, int size);

  std::function<bool()> stopping_;
  int fd_ = -1;
  bool owns_fd_ = false;
  std::vector<guint8> head_;
  size_t head_served_ = 0;
  ryx_reader::AVIOContextPtr io_;
};

}  // namespace ryx_sim

#endif  // RYX_SOURCES_PIPE_INPUT_H
