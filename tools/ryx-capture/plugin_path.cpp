// plugin_path.cpp: the default plug-in of a built or an installed ryx-capture.
#include "plugin_path.h"

#include <glib.h>

#include <climits>
#include <cstdlib>

namespace ryx_capture {

namespace {

// The path with every link resolved; empty when it does not exist.
std::string real_path(const char *path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

std::string default_plugin_path() {
  const std::string exe = real_path("/proc/self/exe");
  if (exe.empty()) {
    return RYX_CAPTURE_BUILD_PLUGIN;
  }
  g_autofree gchar *dir = g_path_get_dirname(exe.c_str());
  if (real_path(RYX_CAPTURE_BUILD_DIR) == dir) {
    return RYX_CAPTURE_BUILD_PLUGIN;
  }
  g_autofree gchar *installed =
      g_build_filename(dir, RYX_CAPTURE_LIBDIR_FROM_BINDIR, RYX_CAPTURE_PLUGIN_NAME, nullptr);
  g_autofree gchar *clean = g_canonicalize_filename(installed, nullptr);
  return clean;
}

}  // namespace ryx_capture
