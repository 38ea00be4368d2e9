#pragma once
// SmallDrive: a tmpfs of a few MiB mounted on a folder of the test's own, so
// that a copy or a download really meets a full drive (the system's own
// "No space left on device"). Mounting needs root, which CI has; where it is
// not allowed, mounted() is false and why() says so, for GTEST_SKIP. The
// drive is unmounted (lazily, should a file still be open) when dropped.
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace footagetest {

class SmallDrive {
 public:
  explicit SmallDrive(unsigned mib) : path_((dir_ / "drive").string()) {
    std::filesystem::create_directories(path_);
#if defined(__linux__)
    const std::string size = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = "a " + std::to_string(mib) + " MiB tmpfs could not be mounted here (" + std::strerror(errno) +
             "): the full-drive case needs root";
    }
#else
    why_ = "no tmpfs on this system: the full-drive case runs on Linux as root";
#endif
  }
  ~SmallDrive() {
#if defined(__linux__)
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The drive's root folder.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Bytes free on the drive now.
  std::uint64_t free_bytes() const {
    struct statvfs v {};
    if (::statvfs(path_.c_str(), &v) != 0) return 0;
    return std::uint64_t(v.f_bavail) * v.f_frsize;
  }

 private:
  support::ScopedTempDir dir_;  // first: it outlives the mount
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace footagetest
