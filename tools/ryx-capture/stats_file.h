// stats_file.h: the --stats-json file: checked before the capture, written at its end into
// whatever the path names.
#ifndef RYX_CAPTURE_STATS_FILE_H
#define RYX_CAPTURE_STATS_FILE_H

#include <glib.h>

#include <string>

namespace ryx_capture {

// Whether the path can take the report: "-" (standard output), a file that exists and may
// be written, or a new file in a folder that takes one. FALSE with error set naming the
// path as given.
gboolean check_stats_path(const std::string &path, GError **error);

// Writes the text into what the path names, in place: standard output for "-", the file a
// symbolic link leads to, a FIFO or a device as they are, a regular file from its start
// (truncated). Nothing is replaced by another file, as a rename would do. FALSE with error
// set naming the path.
gboolean write_stats_file(const std::string &path, const std::string &text, GError **error);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_STATS_FILE_H
