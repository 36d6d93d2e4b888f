// output_names.h: the names of a capture's outputs when it records several streams: the
// numbered names of --streams, and the check that no two streams would write one file.
#ifndef RYX_CAPTURE_OUTPUT_NAMES_H
#define RYX_CAPTURE_OUTPUT_NAMES_H

#include <glib.h>

#include <string>
#include <vector>

namespace ryx_capture {

// The pattern's name for stream `number`, as ffmpeg numbers image files: one %d in it,
// with an optional width that pads with zeros (%2d, %02d: "07"), and %% for a percent
// sign. FALSE with error set, naming the pattern, when it holds no %d, two of them or
// another conversion.
gboolean numbered_output(const std::string &pattern, unsigned number, std::string *name,
                         GError **error);

// The stem and the ending of a file name: "a/seg" and ".mp4" of "a/seg.mp4".
void split_output_name(const std::string &path, std::string *stem, std::string *ext);

// Whether two streams' outputs could meet in one file: the same file by name ("a.mkv" and
// "./a.mkv"), or one of them a numbered name that the other takes for its segments or for
// a new codec record ("a.mkv" and "a-0002.mkv"). Standard output ("-") meets only itself.
bool outputs_collide(const std::string &a, const std::string &b);

// FALSE with error set naming the first two outputs that collide.
gboolean check_distinct_outputs(const std::vector<std::string> &outputs, GError **error);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OUTPUT_NAMES_H
