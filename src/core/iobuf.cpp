#include "core/iobuf.h"

#include <unistd.h>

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

IoBuffer::IoBuffer(std::size_t size) : size_(size) {
  const std::size_t page = page_size();
  const std::size_t whole = (size + page - 1) / page * page;
  void* p = std::aligned_alloc(page, whole == 0 ? page : whole);
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<char*>(p));
}

void IoBuffer::Free::operator()(char* p) const { std::free(p); }

}  // namespace core
