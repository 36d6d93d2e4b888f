// containers.h: the containers a capture writes, by FFmpeg's muxer names, their other
// names and their file endings.
#ifndef RYX_CAPTURE_CONTAINERS_H
#define RYX_CAPTURE_CONTAINERS_H

#include <string>

namespace ryx_capture {

struct Container {
  const char *muxer;      // FFmpeg's name, as `ffmpeg -f` takes it
  const char *alias;      // the short name users also write
  const char *extension;  // with its dot
};

inline constexpr Container kContainers[] = {
    {"mp4", "mp4", ".mp4"},
    {"matroska", "mkv", ".mkv"},
    {"mpegts", "ts", ".ts"},
};

// The container -f names (muxer name or alias, in any letter case); nullptr when none.
const Container *container_named(const std::string &name);
// The container of a file's ending, in any letter case (X.MP4); nullptr when none.
const Container *container_of_path(const std::string &path);

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_CONTAINERS_H
