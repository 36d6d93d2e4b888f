// pipe_input.cpp: reads a replay's stream from a pipe.
#include "pipe_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "bitstream/jpeg.h"
#include "common/av_helpers.h"
#include "ryx-sim.h"

namespace ryx_sim {

namespace {

// Takes a descriptor from a path or standard input, reads the stream's first bytes into head_,
// then wraps the descriptor in an AVIOContext. The context's callback hands out head_ and then
// reads on from the descriptor. Both open() and the callback go through read_some(), so a stop
// request ends either one.
constexpr int kBufferSize = 64 * 1024;
// How long a read waits before it asks whether the replay stops.
constexpr int kWaitSliceMs = 100;

}  // namespace

bool is_pipe(const std::string &path) {
  struct stat st;
  return path == "-" ||
         (stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

PipeInput::~PipeInput() {
  // The context goes before the descriptor that its callback reads.
  io_.reset();
  if (owns_fd_ && fd_ >= 0) {
    close(fd_);
  }
}

int PipeInput::read_some(uint8_t *buffer, int size) {
  for (;;) {
    if (stopping_ && stopping_()) {
      return AVERROR_EXIT;
    }
    struct pollfd pfd = {fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) {
      return AVERROR(errno);
    }
    // A timeout (0) or an interrupted poll goes round to ask stopping_ again, so a silent pipe
    // delays a stop by about one slice.
    if (ready <= 0) {
      continue;
    }
    const ssize_t got = ::read(fd_, buffer, size_t(size));
    if (got >= 0) {
      return int(got);
    }
    if (errno != EINTR && errno != EAGAIN) {
      return AVERROR(errno);
    }
  }
}

bool PipeInput::open(const std::string &path, const std::string &name, GError **error) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    owns_fd_ = fd_ >= 0;
    if (fd_ < 0) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_NOT_FOUND, "%s: cannot open (%s)", name.c_str(),
                  g_strerror(errno));
      return false;
    }
  }
  head_.resize(bitstream::jpeg::kMagicSize);
  size_t have = 0;
  // A pipe may return fewer bytes than asked for, so reads repeat until head_ is full or the
  // stream ends.
  while (have < head_.size()) {
    const int got = read_some(head_.data() + have, int(head_.size() - have));
    if (got < 0) {
      g_set_error(error, RYX_ERROR, RYX_ERROR_IO, "%s: cannot read (%s)", name.c_str(),
                  ryx_reader::av_error_text(got).c_str());
      return false;
    }
    if (got == 0) {
      break;
    }
    have += size_t(got);
  }
  head_.resize(have);
  auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
  if (buffer != nullptr) {
    io_.reset(avio_alloc_context(buffer, kBufferSize, 0, this, read, nullptr, nullptr));
  }
  // Without a context the buffer still belongs to this function; av_free accepts null when the
  // first allocation failed.
  if (io_ == nullptr) {
    av_free(buffer);
    g_set_error(error, RYX_ERROR, RYX_ERROR_NO_MEMORY, "out of memory");
    return false;
  }
  io_->seekable = 0;
  return true;
}

int PipeInput::read(void *opaque, uint8_t *buffer, int size) {
  auto *self = static_cast<PipeInput *>(opaque);
  if (self->head_served_ < self->head_.size()) {
    // A small request drains head_ over several calls: 3 bytes held and a size of 2 give 2, then
    // 1.
    const size_t n = std::min(size_t(size), self->head_.size() - self->head_served_);
    memcpy(buffer, self->head_.data() + self->head_served_, n);
    self->head_served_ += n;
    return int(n);
  }
  const int got = self->read_some(buffer, size);
  // FFmpeg expects AVERROR_EOF at the end, not 0.
  return got == 0 ? AVERROR_EOF : got;
}

}  // namespace ryx_sim
