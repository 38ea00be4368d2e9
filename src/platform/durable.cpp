#include "platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

core::Status full_sync(int fd) {
#if defined(__APPLE__)
  int rc;
  do {
    rc = fcntl(fd, F_FULLFSYNC);
  } while (rc < 0 && errno == EINTR);
  // Some file systems (network volumes, FAT) refuse F_FULLFSYNC; fsync is
  // then the best they offer.
  if (rc < 0 && (errno == ENOTSUP || errno == EINVAL)) {
    do {
      rc = fsync(fd);
    } while (rc < 0 && errno == EINTR);
  }
#else
  int rc;
  do {
    rc = fsync(fd);
  } while (rc < 0 && errno == EINTR);
#endif
  if (rc < 0) return core::sys_fail(kSyncFailed, "the file could not be synced", errno);
  return core::Done{};
}

}  // namespace platform
