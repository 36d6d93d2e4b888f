// stats_file.cpp: the report file, written through to what its path names.
#include "stats_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>

namespace ryx_capture {

namespace {

// Always returns FALSE, so that a caller can set the error and return in one statement.
gboolean fail(GError **error, int code, const std::string &path, const char *why) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "cannot write the stats to %s: %s",
              path.c_str(), why);
  return FALSE;
}

}  // namespace

gboolean check_stats_path(const std::string &path, GError **error) {
  if (path == "-") {
    return TRUE;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return fail(error, EISDIR, path, "it is a folder");
    }
    return access(path.c_str(), W_OK) == 0 ? TRUE : fail(error, errno, path, g_strerror(errno));
  }
  // A bare name such as "stats.json" gives ".", so the current folder is the one checked.
  g_autofree gchar *folder = g_path_get_dirname(path.c_str());
  gboolean ok = TRUE;
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    g_autofree gchar *why = g_strdup_printf("no folder %s", folder);
    // why is freed at the end of this block; fail() has formatted it into the error by then.
    ok = fail(error, ENOENT, path, why);
  } else if (access(folder, W_OK | X_OK) != 0) {
    ok = fail(error, errno, path, g_strerror(errno));
  }
  return ok;
}

gboolean write_stats_file(const std::string &path, const std::string &text, GError **error) {
  const bool to_stdout = path == "-";
  const int fd =
      to_stdout ? STDOUT_FILENO
                : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return fail(error, errno, path, g_strerror(errno));
  }
  const char *data = text.data();
  size_t left = text.size();
  int code = 0;
  while (left > 0) {
    // write may take less than it was given: of 100 bytes with 60 written, the next call gets the
    // last 40, from data + 60.
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      code = errno;
      break;
    }
    data += written;
    left -= size_t(written);
  }
  // close can report a write error that came late. An earlier error is kept, being the first
  // cause, and standard output stays open for the rest of the process.
  if (!to_stdout && close(fd) != 0 && code == 0) {
    code = errno;
  }
  return code == 0 ? TRUE : fail(error, code, path, g_strerror(code));
}

}  // namespace ryx_capture
