#pragma once
// ScopedTempDir: a real temporary folder for one test, removed afterwards.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to the relative path, making its parent folders.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // Reads a file below the folder ("" when missing).
  std::string read(std::string_view rel) const;
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Waits until `p` exists, for a file that another process writes (which
// should write it under another name and rename it into place, so that it
// is whole when found). False when `limit` passes first.
bool wait_for_file(const std::filesystem::path& p, std::chrono::seconds limit = std::chrono::minutes(2));

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// The permission bits (with setuid, setgid and sticky) of `p` itself, links
// not followed; a failed status call fails the test.
mode_t mode_of(const std::filesystem::path& p);

}  // namespace support
