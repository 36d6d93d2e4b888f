// temp_dir.h: a folder of a test's own under the system's temporary folder.
#ifndef RYX_TEST_TEMP_DIR_H
#define RYX_TEST_TEMP_DIR_H

#include <string>

namespace ryx_test {

// Created empty, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  // Writes contents to name in the folder and returns the path.
  std::string write(const std::string &name, const std::string &contents) const;
  std::string path(const std::string &name) const;
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace ryx_test

#endif  // RYX_TEST_TEMP_DIR_H
