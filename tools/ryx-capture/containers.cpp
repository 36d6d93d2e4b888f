// containers.cpp: a capture's container from -f or from the file's ending.
#include "containers.h"

#include <glib.h>

namespace ryx_capture {

const Container *container_named(const std::string &name) {
  for (const Container &container : kContainers) {
    if (g_ascii_strcasecmp(name.c_str(), container.muxer) == 0 ||
        g_ascii_strcasecmp(name.c_str(), container.alias) == 0) {
      return &container;
    }
  }
  return nullptr;
}

const Container *container_of_path(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return nullptr;
  }
  for (const Container &container : kContainers) {
    if (g_ascii_strcasecmp(path.c_str() + dot, container.extension) == 0) {
      return &container;
    }
  }
  return nullptr;
}

}  // namespace ryx_capture
