#pragma once
// durable: making written bytes survive a power loss. On macOS fsync only
// hands the bytes to the drive, whose cache may still lose them; F_FULLFSYNC
// asks the drive to flush too. Elsewhere fsync is the strongest call there
// is. Safe from any thread.
#include "core/result.h"

namespace platform {

inline constexpr std::string_view kSyncFailed = "sync_failed";

// Flushes the file's bytes to stable storage (F_FULLFSYNC on macOS, retried
// while a signal interrupts it). Fails with "sync_failed" and errno.
core::Status full_sync(int fd);

}  // namespace platform
