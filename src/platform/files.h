#pragma once
// files: the file-system calls whose behaviour differs between macOS and this
// build machine: a full sync to stable storage, and the per-process limit of
// open files. Safe from any thread.
#include <cstdint>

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
// this descriptor. Answers 0 or the errno value.
int drop_cached_pages(int fd);

// Renames `from` to `to` unless something (even a dangling link) is at
// `to`: renameat2 RENAME_NOREPLACE here, renamex_np RENAME_EXCL on macOS.
// Answers 0 or the errno value (EEXIST when `to` is taken, EXDEV across
// volumes).
int rename_no_replace(const char* from, const char* to);

// Raises the soft limit of open files as far as the system allows (the hard
// limit, capped on macOS by the kernel's per-process maximum, which
// setrlimit refuses to exceed). The deep private-temp wipe holds up to 1024
// folder handles at once. Answers the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace platform
