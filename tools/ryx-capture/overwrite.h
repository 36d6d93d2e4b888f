// overwrite.h: whether a capture may replace files that exist, as ffmpeg decides it:
// -y overwrites, -n never does, and otherwise the user is asked on a terminal.
#ifndef RYX_CAPTURE_OVERWRITE_H
#define RYX_CAPTURE_OVERWRITE_H

#include <glib.h>

#include <string>
#include <vector>

#include "options.h"

namespace ryx_capture {

// existing: the regular files of the capture's names that exist, the first one first.
// *overwrite becomes whether they may be replaced; FALSE with error set when the capture
// must not go on: -n, a "no" to the question, or no terminal to ask on (can_ask false, or
// standard input no terminal).
gboolean decide_overwrite(const std::vector<std::string> &existing, Overwrite rule, bool can_ask,
                          bool *overwrite, GError **error);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_OVERWRITE_H
