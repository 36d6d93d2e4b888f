// output_sink.h: where a muxer's bytes go: a file that exists only once its first frame
// does, or standard output.
//
// A capture that fails before its first frame must leave the folder as it was: the muxer
// writes its header and takes the first packet into memory, and only then is the file
// created (or, when overwriting was asked for, truncated) and the bytes written to it.
// From then on every byte goes straight to the file descriptor, so that a kill leaves on
// disk all that the muxer had handed over.
#ifndef RYX_CAPTURE_OUTPUT_SINK_H
#define RYX_CAPTURE_OUTPUT_SINK_H

#include <glib.h>
extern "C" {
#include <libavformat/avio.h>
#include <libavformat/version_major.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "common/av_format_owners.h"

namespace ryx_capture {

// "-", the name of standard output.
inline constexpr char kStandardOutput[] = "-";

// How a file's name reads in messages: "standard output" for "-".
std::string display_name(const std::string &path);

// libavformat 61 made the written buffer const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t *;
#else
using WrittenBytes = uint8_t *;
#endif

class OutputSink {
 public:
  // path "-" is standard output. overwrite lets the file replace a regular file of that
  // name; without it the name must be free when the file is created.
  OutputSink(std::string path, bool overwrite);
  ~OutputSink();
  OutputSink(const OutputSink &) = delete;
  OutputSink &operator=(const OutputSink &) = delete;

  // The muxer's I/O context, holding what is written in memory until commit. NULL when
  // out of memory.
  AVIOContext *io() const { return io_.get(); }

  // Creates the file and writes what the muxer wrote so far; afterwards every write goes
  // to the file. FALSE with error set when the file cannot be created or written.
  bool commit(GError **error);
  bool committed() const { return committed_; }
  // Flushes the I/O context and closes the file: 0, or FFmpeg's error of the flush or the
  // close. The I/O context is freed.
  int close();

  const std::string &path() const { return path_; }
  // Whether the file is a regular one that this sink made (created or truncated), which
  // may be cut back or removed.
  bool made_regular_file() const { return made_regular_file_; }

 private:
  static int write(void *opaque, WrittenBytes buffer, int size);
  static int64_t seek(void *opaque, int64_t offset, int whence);
  int write_fd(const uint8_t *buffer, size_t size);

  const std::string path_;
  const bool overwrite_;
  const bool to_stdout_;
  ryx_reader::AVIOContextPtr io_;
  int fd_ = -1;
  bool committed_ = false;
  bool made_regular_file_ = false;
  // Until commit: the bytes written, and where the muxer writes next.
  std::vector<uint8_t> staged_;
  size_t staged_pos_ = 0;
};

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OUTPUT_SINK_H
