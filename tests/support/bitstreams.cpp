// bitstreams.cpp: finding and reading the test streams.
#include "support/bitstreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ryx_test {

// Finds the test streams by walking a folder tree and loads a chosen one whole into memory. The
// folder is looked up anew on each listing, and an empty environment value counts as unset.
std::string bitstreams_dir() {
  const char *dir = std::getenv("RYX_BITSTREAMS");
  return dir && *dir ? dir : RYX_TEST_BITSTREAMS;
}

std::vector<std::string> bitstream_files(const std::string &subdir,
                                         const std::vector<std::string> &extensions) {
  std::vector<std::string> files;
  std::filesystem::path root = std::filesystem::path(bitstreams_dir()) / subdir;
  std::error_code ec;
  // A missing folder gives an empty list, not an exception.
  if (!std::filesystem::is_directory(root, ec)) {
    return files;
  }
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::string ext = entry.path().extension().string();
    // The file's ending is lowered before the comparison, so "A.JSV" matches ".jsv", while an
    // extension passed in capitals matches nothing.
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
      files.push_back(entry.path().string());
    }
  }
  // Directory iteration has no fixed order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ryx_test
