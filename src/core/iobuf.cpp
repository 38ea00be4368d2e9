/*
 * Backs IoBuffer with page-aligned heap memory; the constructor and try_make share allocate and
 * differ in how they report its null.
 */
#include "core/iobuf.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace core {

std::size_t page_size() {
  static const std::size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t(4096);
  }();
  return page;
}

char* IoBuffer::allocate(std::size_t size) {
  const std::size_t page = page_size();
  if (size > SIZE_MAX - page) return nullptr;
  // With 4096-byte pages, 4097 becomes 8192; the check above keeps the sum from wrapping.
  const std::size_t whole = (size + page - 1) / page * page;
  // Size 0 still takes one page, so null means failure.
  return static_cast<char*>(std::aligned_alloc(page, whole == 0 ? page : whole));
}

IoBuffer::IoBuffer(std::size_t size) : size_(size) {
  data_.reset(allocate(size));
  if (!data_) throw std::bad_alloc();
}

IoBuffer IoBuffer::try_make(std::size_t size) {
  IoBuffer b;
  b.data_.reset(allocate(size));
  if (b.data_) b.size_ = size;
  return b;
}

// Memory from aligned_alloc must be released with free, not delete.
void IoBuffer::Free::operator()(char* p) const { std::free(p); }

}  // namespace core
