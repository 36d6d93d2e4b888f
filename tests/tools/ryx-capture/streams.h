// streams.h: streams made for the tool's tests from the repository's real ones: cut to
// start elsewhere, joined, or with a JPEG frame header that names another coding.
#ifndef RYX_TEST_CAPTURE_STREAMS_H
#define RYX_TEST_CAPTURE_STREAMS_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ryx_test {

// A stream of the repository (tests/bitstreams), by its name there ("h264/SVA_Base_B.264").
std::string repository_stream(const char *name);

void write_bytes(const std::string &path, std::span<const uint8_t> bytes);

// A stream that begins at access unit `from` of the repository's H.264 (.264) or H.265
// stream, with the first unit's parameter sets put in front of unit `sets_at` (and taken
// out of the first unit); written to path, which it returns.
std::string recut(const std::string &path, const char *source, size_t from, size_t sets_at);

// The JPEG picture with its frame header marker replaced: the same segment, announcing
// another coding process.
std::string with_sof(const std::string &path, const char *source, uint8_t marker);

// The repository's streams one after the other, in one file.
std::string joined(const std::string &path, const std::vector<const char *> &parts);

}  // namespace ryx_test

#endif  // RYX_TEST_CAPTURE_STREAMS_H
