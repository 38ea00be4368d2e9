/*
 * Wraps file calls that macOS and Linux offer in different forms, with the branch picked at
 * compile time. The sync, cache, rename and lock calls hand back 0 or an errno value, so callers
 * need not read errno themselves; the limit and path queries answer with their result. full_sync
 * is the base that data_sync uses on macOS and sync_folder uses on both systems. No state is kept
 * here, and descriptors passed in stay open and belong to the caller.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <limits.h>
#include <stdio.h>  // renameatx_np and RENAME_EXCL
#include <sys/sysctl.h>
#endif

#include <algorithm>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

namespace platform {

int full_sync(int fd) {
#if defined(__APPLE__)
  // Any refusal of F_FULLFSYNC falls through to the fsync loop, whose outcome then decides the
  // answer.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int data_sync(int fd) {
#if defined(__APPLE__)
  return full_sync(fd);
#else
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#endif
}

int drop_cached_pages(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__APPLE__)
  (void)offset;
  (void)length;
  return ::fcntl(fd, F_NOCACHE, 1) == 0 ? 0 : errno;
#else
  // posix_fadvise returns the error number itself instead of setting errno, so its result is
  // passed straight on.
  return ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
#endif
}

int bypass_cache(int fd) {
#if defined(__APPLE__)
  return ::fcntl(fd, F_NOCACHE, 1) == 0 ? 0 : errno;
#else
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  // F_SETFL replaces the whole set of status flags, so O_DIRECT is added to the flags just read;
  // passed alone it would clear others such as O_APPEND.
  return ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0 ? 0 : errno;
#endif
}

int sync_folder(const char* folder) {
  int fd;
  do {
    fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = full_sync(fd);
  ::close(fd);
  return err;
}

std::uint64_t raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t want = rl.rlim_max;
#if defined(__APPLE__)
  // macOS reports an unlimited hard limit but refuses any soft limit above
  // kern.maxfilesperproc (and OPEN_MAX for older callers).
  int per_proc = 0;
  std::size_t len = sizeof per_proc;
  if (::sysctlbyname("kern.maxfilesperproc", &per_proc, &len, nullptr, 0) == 0 && per_proc > 0) {
    want = std::min<rlim_t>(want, static_cast<rlim_t>(per_proc));
  } else {
    want = std::min<rlim_t>(want, OPEN_MAX);
  }
#endif
  // The limit is only ever raised: a soft limit of 256 with a cap of 10240 asks for 10240, while
  // one already at the cap is left alone. If setrlimit refuses, rl keeps the old figure and that
  // is the answer.
  if (want > rl.rlim_cur) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

int rename_noreplace(int dirfd, const char* from, const char* to) {
#if defined(__APPLE__)
  if (::renameatx_np(dirfd, from, dirfd, to, RENAME_EXCL) == 0) return 0;
  return errno;
#else
  // Through the system call: the C library's wrapper is not everywhere.
  if (::syscall(SYS_renameat2, dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
#endif
}

int lock_file(int fd, bool wait) {
  const int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  return 0;
}

bool locks_unsupported(int err) { return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL; }

std::optional<std::string> path_of_fd(int fd) {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
  return std::string(buf);
#else
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts long paths silently, so a result that fills all 4096
  // bytes may be incomplete and counts as unknown.
  if (n <= 0 || std::size_t(n) >= buf.size()) return std::nullopt;
  buf.resize(std::size_t(n));
  // A removed folder reads back with " (deleted)" after its old path.
  if (buf.empty() || buf[0] != '/' || buf.ends_with(" (deleted)")) return std::nullopt;
  return buf;
#endif
}

}  // namespace platform
