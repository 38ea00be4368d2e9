#pragma once
// writeback: starting a file's write-back early. A long write that is synced
// only now and then makes each sync wait for everything written since the
// last one; asking the system to start writing each stretch as soon as it is
// written leaves the later sync little to do. Used by the resumable
// download. Safe from any thread.
#include <cstdint>

namespace platform {

// Asks the system to start writing the dirty pages of `length` bytes from
// `offset` of the open file to its device, without waiting for them
// (sync_file_range with SYNC_FILE_RANGE_WRITE here). On macOS, which has no
// such call, nothing is done: the full sync that follows covers the range
// anyway. Durability is never promised: only a sync gives that. Answers 0 or
// the errno value.
int start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace platform
