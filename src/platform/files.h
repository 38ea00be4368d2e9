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

// Makes a rename in `folder` durable: opens the folder itself (O_DIRECTORY)
// and gives it the full sync above, so a power cut cannot bring back the
// file that the rename replaced. Answers 0 or the errno value.
int sync_folder(const char* folder);

// Raises the soft limit of open files as far as the system allows (the hard
// limit, capped on macOS by the kernel's per-process maximum, which
// setrlimit refuses to exceed). The deep private-temp wipe holds up to 1024
// folder handles at once. Answers the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace platform
