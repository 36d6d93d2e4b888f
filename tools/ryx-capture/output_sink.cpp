// output_sink.cpp: a muxer's bytes held until the first frame, then written to the file.
#include "output_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gio/gio.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "common/av_helpers.h"

namespace ryx_capture {

namespace {

constexpr int kBufferSize = 64 * 1024;

// A name that holds a pipe or a socket is written in order, never sought in.
bool names_stream(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::string display_name(const std::string &path) {
  return path == kStandardOutput ? "standard output" : path;
}

OutputSink::OutputSink(std::string path, bool overwrite)
    : path_(std::move(path)), overwrite_(overwrite), to_stdout_(path_ == kStandardOutput) {
  auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
  if (buffer == nullptr) {
    return;
  }
  io_.reset(avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, write, seek));
  if (io_ == nullptr) {
    av_free(buffer);
    return;
  }
  // Muxers choose their layout by this before they write a byte: a file gets an index
  // where it can seek back to, a pipe gets all it needs in order.
  io_->seekable = to_stdout_ || names_stream(path_) ? 0 : AVIO_SEEKABLE_NORMAL;
}

OutputSink::~OutputSink() {
  close();
}

int OutputSink::write_fd(const uint8_t *buffer, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, buffer, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return AVERROR(errno);
    }
    buffer += written;
    size -= size_t(written);
  }
  return 0;
}

int OutputSink::write(void *opaque, WrittenBytes buffer, int size) {
  auto *self = static_cast<OutputSink *>(opaque);
  if (size < 0) {
    return AVERROR(EINVAL);
  }
  if (!self->committed_) {
    std::vector<uint8_t> &staged = self->staged_;
    if (staged.size() < self->staged_pos_ + size_t(size)) {
      staged.resize(self->staged_pos_ + size_t(size));
    }
    memcpy(staged.data() + self->staged_pos_, buffer, size_t(size));
    self->staged_pos_ += size_t(size);
    return size;
  }
  const int ret = self->write_fd(buffer, size_t(size));
  return ret < 0 ? ret : size;
}

int64_t OutputSink::seek(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<OutputSink *>(opaque);
  if (self->to_stdout_) {
    return AVERROR(ESPIPE);
  }
  if (self->committed_) {
    if (whence & AVSEEK_SIZE) {
      struct stat st;
      return fstat(self->fd_, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    // off_t has 64 bits on every target (_FILE_OFFSET_BITS), so files pass 4 GiB.
    const off_t at = lseek(self->fd_, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
  }
  const int64_t size = int64_t(self->staged_.size());
  if (whence & AVSEEK_SIZE) {
    return size;
  }
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = int64_t(self->staged_pos_);
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (base + offset < 0) {
    return AVERROR(EINVAL);
  }
  self->staged_pos_ = size_t(base + offset);
  return base + offset;
}

bool OutputSink::commit(GError **error) {
  if (committed_) {
    return true;
  }
  if (io_ == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "no memory to write %s",
                display_name(path_).c_str());
    return false;
  }
  // What the muxer wrote must be out of the I/O context's buffer before it is moved.
  avio_flush(io_.get());
  if (io_->error < 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write to %s: %s",
                display_name(path_).c_str(), ryx_reader::av_error_text(io_->error).c_str());
    return false;
  }
  if (to_stdout_) {
    fd_ = STDOUT_FILENO;
  } else {
    // A regular file of that name is replaced only when asked for; a pipe or a device is
    // written as it is, whatever the answer, as it loses nothing.
    struct stat st;
    const bool exists = stat(path_.c_str(), &st) == 0;
    int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    if (overwrite_) {
      flags |= O_CREAT | O_TRUNC;
    } else if (!exists) {
      flags |= O_CREAT | O_EXCL;
    } else if (S_ISREG(st.st_mode)) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                  "%s already exists; not overwriting it (-y overwrites)", path_.c_str());
      return false;
    }
    fd_ = open(path_.c_str(), flags, 0666);
    if (fd_ < 0) {
      const int code = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code),
                  code == EEXIST ? "%s already exists; not overwriting it (-y overwrites)"
                                 : "cannot create %s: %s",
                  path_.c_str(), g_strerror(code));
      return false;
    }
    made_regular_file_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  committed_ = true;
  const int ret = write_fd(staged_.data(), staged_.size());
  // A muxer that sought back within what it wrote goes on from where it was.
  if (ret == 0 && !to_stdout_ && staged_pos_ != staged_.size() &&
      lseek(fd_, off_t(staged_pos_), SEEK_SET) < 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write to %s: %s",
                display_name(path_).c_str(), g_strerror(errno));
    return false;
  }
  staged_.clear();
  staged_.shrink_to_fit();
  if (ret < 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write to %s: %s",
                display_name(path_).c_str(), ryx_reader::av_error_text(ret).c_str());
    return false;
  }
  return true;
}

int OutputSink::close() {
  int ret = 0;
  if (io_ != nullptr) {
    if (committed_) {
      avio_flush(io_.get());
      ret = io_->error;
    }
    io_.reset();
  }
  if (fd_ >= 0 && !to_stdout_ && ::close(fd_) != 0 && ret >= 0) {
    ret = AVERROR(errno);
  }
  fd_ = -1;
  return ret;
}

}  // namespace ryx_capture
