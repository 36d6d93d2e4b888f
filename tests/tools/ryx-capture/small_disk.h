// small_disk.h: a disk of a few kilobytes, to fill up, for the tests of what a capture
// does when the disk is full.
#ifndef RYX_TEST_SMALL_DISK_H
#define RYX_TEST_SMALL_DISK_H

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/mount.h>

#include <cerrno>
#include <string>

namespace ryx_test {

// A tmpfs of a few dozen kilobytes for the duration of a test; unmounted (lazily) when
// the test ends. Mounting needs CAP_SYS_ADMIN, which a CI container may not have.
class SmallDisk {
 public:
  SmallDisk(const std::string &dir, size_t bytes) : dir_(dir) {
    g_mkdir(dir.c_str(), 0755);
    const std::string data = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) == 0;
    if (!mounted_) {
      error_ = g_strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) {
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace ryx_test

#endif  // RYX_TEST_SMALL_DISK_H
