// The large I/O buffers start at a page boundary whatever their size (a
// buffer at a page plus 16 bytes makes the kernel's copies several times
// dearer), and hold what is written to them.
#include "core/iobuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(IoBuffer, PageAlignedAtEverySize) {
  const std::size_t page = core::page_size();
  ASSERT_GE(page, 4096u);
  for (std::size_t size : {std::size_t(1), std::size_t(16), page - 1, page, std::size_t(1) << 20,
                           (std::size_t(2) << 20) + 5}) {
    SCOPED_TRACE(size);
    core::IoBuffer b(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % page, 0u);
    EXPECT_EQ(b.size(), size);
    std::memset(b.data(), 'x', size);  // every byte is ours (the sanitizer checks)
    EXPECT_EQ(b.view(size + 10).size(), size);
    EXPECT_EQ(b.bytes().size(), size);
  }
}

// A buffer whose lack the caller reports is empty rather than fatal.
TEST(IoBuffer, TryMakeIsEmptyWhenTheMemoryCannotBeHad) {
  core::IoBuffer small = core::IoBuffer::try_make(100);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small.size(), 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % core::page_size(), 0u);
  core::IoBuffer none = core::IoBuffer::try_make(SIZE_MAX - 1);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.bytes().empty());
}

}  // namespace
