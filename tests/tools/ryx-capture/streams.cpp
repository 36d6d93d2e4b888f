// streams.cpp: test streams cut and joined from the repository's real ones.
#include "streams.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "bitstream/annexb.h"
#include "bitstream/nal.h"
#include "support/av_peers.h"
#include "support/bitstreams.h"

namespace ryx_test {

namespace {

// The same type number means different things in the two codecs, so the codec picks the set of
// constants; only H.265 has a VPS.
bool is_parameter_set(int type, bool is_h264) {
  namespace h264 = bitstream::h264;
  namespace h265 = bitstream::h265;
  return is_h264 ? type == h264::kSps || type == h264::kPps
                 : type == h265::kVps || type == h265::kSps || type == h265::kPps;
}

// The units of an access unit, behind 4-byte start codes: its parameter sets, or the rest.
Bytes units_of(std::span<const uint8_t> access_unit, bool is_h264, bool parameter_sets) {
  Bytes out;
  for (const NalUnit &unit : split_nal_units(access_unit, is_h264)) {
    // Calls with true and with false split the access unit in two: each unit lands in exactly one
    // of the results, in stream order.
    if (is_parameter_set(unit.type, is_h264) == parameter_sets) {
      out.insert(out.end(), std::begin(bitstream::kStartCode), std::end(bitstream::kStartCode));
      out.insert(out.end(), unit.bytes.begin(), unit.bytes.end());
    }
  }
  return out;
}

}  // namespace

std::string repository_stream(const char *name) {
  return std::string(RYX_REPO_BITSTREAMS) + "/" + name;
}

void write_bytes(const std::string &path, std::span<const uint8_t> bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the function returns.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::string recut(const std::string &path, const char *source, size_t from, size_t sets_at) {
  const bool is_h264 = g_str_has_suffix(source, ".264");
  const std::vector<uint8_t> bytes = read_file(repository_stream(source));
  const std::vector<Bytes> units =
      split_access_units(is_h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, bytes);
  EXPECT_GT(units.size(), std::max(from, sets_at)) << source;
  Bytes out;
  for (size_t i = from; i < units.size(); i++) {
    // With from = 2 and sets_at = 4 the output is units 2 and 3, the sets of unit 0, then unit 4
    // onward. A sets_at below from is never reached, so no sets are added.
    if (i == sets_at) {
      const Bytes sets = units_of(units[0], is_h264, true);
      out.insert(out.end(), sets.begin(), sets.end());
    }
    // Only unit 0 is stripped; parameter sets repeated in later units stay where they are.
    const Bytes unit = i == 0 ? units_of(units[0], is_h264, false) : units[i];
    out.insert(out.end(), unit.begin(), unit.end());
  }
  write_bytes(path, out);
  return path;
}

std::string with_sof(const std::string &path, const char *source, uint8_t marker) {
  std::vector<uint8_t> bytes = read_file(repository_stream(source));
  size_t at = 2;  // after SOI
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF &&
         !(bytes[at + 1] >= 0xC0 && bytes[at + 1] <= 0xC3)) {
    // The big-endian length counts its own two bytes but not the marker's two: bytes 00 43 give
    // 67, so the next marker is 69 bytes on.
    at += 2 + (size_t(bytes[at + 2]) << 8 | bytes[at + 3]);
  }
  EXPECT_LT(at + 1, bytes.size()) << "no SOF0..SOF3 in " << source;
  if (at + 1 < bytes.size()) {
    bytes[at + 1] = marker;
  }
  write_bytes(path, bytes);
  return path;
}

std::string joined(const std::string &path, const std::vector<const char *> &parts) {
  std::ofstream out(path, std::ios::binary);
  for (const char *part : parts) {
    std::ifstream in(repository_stream(part), std::ios::binary);
    out << in.rdbuf();
  }
  return path;
}

}  // namespace ryx_test
