// overwrite.cpp: -y, -n and the question on a terminal, in ffmpeg's words.
#include "overwrite.h"

#include <unistd.h>

#include <cstdio>

#include "progress.h"

namespace ryx_capture {

// The cases are settled in order: no existing file or -y passes at once, -n or the lack of a
// terminal refuses, and only then is one line read as the answer. When nothing exists and the rule
// is not kYes, *overwrite stays false although the result is TRUE.
gboolean decide_overwrite(const std::vector<std::string> &existing, Overwrite rule, bool can_ask,
                          bool *overwrite, GError **error) {
  *overwrite = rule == Overwrite::kYes;
  if (existing.empty() || rule == Overwrite::kYes) {
    return TRUE;
  }
  const std::string first = printable(existing.front());
  if (rule == Overwrite::kNever || !can_ask || !isatty(STDIN_FILENO)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_EXIST, "File '%s' already exists. Exiting.",
                first.c_str());
    return FALSE;
  }
  if (existing.size() == 1) {
    fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", first.c_str());
  } else {
    fprintf(stderr,
            "File '%s' already exists, and %zu more of this capture's numbered files. "
            "Overwrite? [y/N] ",
            first.c_str(), existing.size() - 1);
  }
  fflush(stderr);
  char answer[64] = "";
  // End of input counts as a no, as an empty line does. Only the first character decides: "yes"
  // passes, " y" does not.
  if (fgets(answer, sizeof answer, stdin) == nullptr || (answer[0] != 'y' && answer[0] != 'Y')) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_EXIST, "Not overwriting - exiting");
    return FALSE;
  }
  *overwrite = true;
  return TRUE;
}

}  // namespace ryx_capture
