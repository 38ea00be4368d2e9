/*
 * Starts write-back of a file range through sync_file_range and answers its errno; on macOS it
 * does nothing and answers 0.
 */
#include "platform/writeback.h"

#include <fcntl.h>

#include <cerrno>

namespace platform {

int start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__APPLE__)
  (void)fd;
  (void)offset;
  (void)length;
  return 0;
#else
  if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) == 0)
    return 0;
  return errno;
#endif
}

}  // namespace platform
