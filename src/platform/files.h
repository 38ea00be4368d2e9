#pragma once
// files: the file-system calls whose behaviour differs between macOS and this
// build machine: a full sync to stable storage, the per-process limit of
// open files, a rename that never replaces, the lock of an open file, and
// the path of an open folder.
// Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Flushes the file's data to stable storage. On macOS fsync only reaches the
// drive's cache, so F_FULLFSYNC is used there (falling back to fsync on file
// systems that refuse it). Answers 0 or the errno value.
int full_sync(int fd);

// Flushes the file's data (not necessarily its metadata) to stable storage:
// fdatasync here, F_FULLFSYNC on macOS (whose fdatasync stops at the drive's
// cache). Answers 0 or the errno value.
int data_sync(int fd);

// Asks the system to forget the file's cached pages (they must be clean:
// sync first), so that the next reads come from the storage device:
// posix_fadvise DONTNEED here; on macOS, where the cache cannot be dropped
// for one file, F_NOCACHE turns caching off for the reads that follow on
// this descriptor. `length` 0 means to the end of the file. Answers 0 or
// the errno value.
int drop_cached_pages(int fd, std::uint64_t offset = 0, std::uint64_t length = 0);

// Makes the reads that follow on `fd` bypass the page cache and come from
// the storage device: O_DIRECT here (the buffer, the offset and the length
// of every read must then be multiples of the device's block size; whole
// pages at page boundaries are), F_NOCACHE on macOS (no such rule). Answers
// 0 or the errno value (EINVAL where the file system cannot do it).
int bypass_cache(int fd);

// Makes a rename in `folder` durable: opens the folder itself (O_DIRECTORY)
// and gives it the full sync above, so a power cut cannot bring back the
// file that the rename replaced. Answers 0 or the errno value.
int sync_folder(const char* folder);

// Raises the soft limit of open files as far as the system allows (the hard
// limit, capped on macOS by the kernel's per-process maximum, which
// setrlimit refuses to exceed). The deep private-temp wipe holds up to 1024
// folder handles at once. Answers the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

// Renames `from` to `to`, both names inside the folder open as `dirfd`,
// unless something (a file, a folder, a link) is already called `to`: the
// check and the rename are one step, so nothing planted in between is
// replaced. renameat2(RENAME_NOREPLACE) on Linux, renameatx_np(RENAME_EXCL)
// on macOS. Answers 0, EEXIST when the name is taken, or another errno.
int rename_noreplace(int dirfd, const char* from, const char* to);

// Takes the exclusive lock of the open file (flock: it belongs to this open,
// so another open of the same file, in this process or another, is refused
// it, and it goes when the last descriptor of this open is closed or the
// process ends, even by kill -9). With `wait` false it answers at once.
// Answers 0, EWOULDBLOCK when another open holds it, or another errno
// (ENOLCK or EOPNOTSUPP where the file system keeps no locks).
int lock_file(int fd, bool wait);
// True for the errno of a lock that failed because the file system keeps no
// locks (a network share, some FUSE volumes): callers go on unlocked there.
bool locks_unsupported(int err);

// The absolute path of the folder or file that `fd` is open on, as the
// system knows it now (F_GETPATH on macOS, /proc/self/fd on Linux); none
// when it cannot tell.
std::optional<std::string> path_of_fd(int fd);

}  // namespace platform
