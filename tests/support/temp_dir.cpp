// temp_dir.cpp: a folder of a test's own under the system's temporary folder.
#include "support/temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace ryx_test {

namespace {

// Gives a test a uniquely named folder and deletes it with its contents on destruction. Children
// go before their directory, because g_remove deletes only empty ones. A symbolic link is removed
// without being followed, so its target outside the folder stays.
void remove_tree(const std::string &path) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
      !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir)) {
        remove_tree(path + "/" + name);
      }
      g_dir_close(dir);
    }
  }
  g_remove(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  GError *error = nullptr;
  gchar *dir = g_dir_make_tmp("ryx-test-XXXXXX", &error);
  EXPECT_NE(nullptr, dir) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  // After a failed creation, an empty dir_ would turn path("a") into "/a", at the root of the file
  // system.
  dir_ = dir != nullptr ? dir : "/nonexistent";
  g_free(dir);
}

TempDir::~TempDir() {
  remove_tree(dir_);
}

std::string TempDir::path(const std::string &name) const {
  return dir_ + "/" + name;
}

std::string TempDir::write(const std::string &name, const std::string &contents) const {
  std::string file = path(name);
  GError *error = nullptr;
  // The explicit size lets contents hold zero bytes. A failed write marks the test, yet the path
  // is still returned.
  EXPECT_TRUE(g_file_set_contents(file.c_str(), contents.data(),
                                  static_cast<gssize>(contents.size()), &error))
      << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  return file;
}

}  // namespace ryx_test
