#pragma once
// For readers that take a path: the input is written to one private file
// per process (in /dev/shm when there is one), rewritten for every run.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

inline const std::string& input_path(const char* suffix) {
  static const std::string* path = [suffix] {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return new std::string(std::string(dir) + "/corvane-fuzz-" + std::to_string(::getpid()) + suffix);
  }();
  return *path;
}

inline const std::string& write_input(const std::uint8_t* data, std::size_t size, const char* suffix) {
  const std::string& path = input_path(suffix);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += std::size_t(n);
  }
  ::close(fd);
  return path;
}

}  // namespace fuzz
