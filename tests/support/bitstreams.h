// bitstreams.h: the folder of real encoded streams that tests replay.
//
// The folder is RYX_BITSTREAMS from the environment when set, else the one configured at
// build time (tests/bitstreams by default), so any folder of streams can be checked the
// same way.
#ifndef RYX_TEST_BITSTREAMS_H
#define RYX_TEST_BITSTREAMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ryx_test {

std::string bitstreams_dir();
// Every regular file below bitstreams_dir()/subdir whose name ends in one of the
// extensions (".264", ...), sorted; licence and text files are never listed.
std::vector<std::string> bitstream_files(const std::string &subdir,
                                         const std::vector<std::string> &extensions);
// The endings of the folder's streams by codec, and of every stream the file source replays.
inline const std::vector<std::string> kH264Files = {".264", ".h264", ".jsv"};
inline const std::vector<std::string> kH265Files = {".265", ".h265"};
inline const std::vector<std::string> kAv1Files = {".ivf", ".obu"};
inline const std::vector<std::string> kReplayableFiles = {
    ".264", ".h264", ".jsv", ".265", ".h265", ".ivf", ".obu", ".mjpeg", ".jpg"};
// The whole file; fails the current test when it cannot be read.
std::vector<uint8_t> read_file(const std::string &path);

}  // namespace ryx_test

#endif  // RYX_TEST_BITSTREAMS_H
