#pragma once
// iobuf: the one source of large I/O buffers (file reads and writes, hashing
// of files, the copier's blocks). Each starts at a page boundary: a heap
// block starts at a page plus 16 bytes, and the kernel's copy into a
// destination that is not aligned to 64 bytes costs several times as much.
// A buffer belongs to one owner; making one is safe from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace core {

class IoBuffer {
 public:
  IoBuffer() = default;
  // `size` bytes (rounded up to whole pages), not zero-filled: every byte
  // used must be written first. Running out of memory ends the program.
  explicit IoBuffer(std::size_t size);
  // The same, or an empty buffer (ok() false) when the memory cannot be
  // had: for a buffer as large as a whole file, whose lack the caller reports.
  static IoBuffer try_make(std::size_t size);

  bool ok() const { return data_ != nullptr; }

  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {reinterpret_cast<std::uint8_t*>(data_.get()), size_}; }
  // The first `n` bytes (at most size()).
  std::string_view view(std::size_t n) const { return {data_.get(), n < size_ ? n : size_}; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  static char* allocate(std::size_t size);
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
};

// The system's page size (16 KiB on Apple silicon, 4 KiB here).
std::size_t page_size();

}  // namespace core
