#pragma once
// procinfo: who a process is, as the system's `ps` tells it. The bridge pid
// guard uses it so that a pid reused by another program is never signalled;
// the service uses the process list to see whether Premiere runs.
//
// `ps` differs between systems: on macOS its `comm` column is the full path
// of the program the process runs, on Linux it is the program's file name
// cut to 15 bytes. ps_command_name turns a program path into what this
// system's `ps` would show, so callers compare like with like.
//
// It also reads this process's own memory use (the ledger bench's figures)
// and sets, once at the service's start, how the C allocator serves large
// blocks.
//
// Thread-safe: each call starts its own short-lived `ps` child; the memory
// calls read the system's counters of this process.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"

namespace platform {

// The `ps` program. Fixed: the search path is never used for it.
inline constexpr const char* kPsProgram = "/bin/ps";

// Runs `ps` with `args` (the environment is this process's own with LC_ALL
// set to "C", standard error discarded, a time limit of 10 s) and answers
// its standard output. Its exit status is not looked at. Fails with
// "spawn_failed" when it cannot be run.
core::Result<std::string> run_ps(Spawner& spawner, const std::vector<std::string>& args);

// What this system's `ps` shows in its `comm` column for a process started
// from `program`.
std::string ps_command_name(std::string_view program);

// The processes of this user that run the program file `program` (its
// canonical path, compared exactly): on macOS from `ps -axo pid=,comm=`,
// whose `comm` is the program's full path; elsewhere from the /proc links
// to each process's program. Fails when the list cannot be read.
core::Result<std::vector<pid_t>> processes_running(Spawner& spawner, const std::string& program);

// This process's resident memory now and the most it has held.
struct MemoryUse {
  std::uint64_t resident_bytes = 0;
  std::uint64_t peak_bytes = 0;
};
// From VmRSS and VmHWM of /proc/self/status here, from the task's basic
// info on macOS. Fails with "io_error" when they cannot be read.
core::Result<MemoryUse> memory_use();
// Starts the peak of memory_use over from the resident memory now. False
// where the system keeps no such mark (macOS) or refuses.
bool reset_peak_memory();

// Blocks of this size and more are mapped on their own.
inline constexpr std::size_t kLargeBlockBytes = std::size_t(1) << 20;
// Called once, first thing at the service's start.
// glibc serves a block from the heap arenas once a freed mapped block of its
// size raised its mmap threshold (a moving threshold, up to 32 MiB), and an
// arena keeps what is freed in it: the whole-file buffers (the ledger's
// image and its seal at every persist, on whichever thread persists) would
// then stay resident in every arena that ever held one. A threshold held
// fixed at kLargeBlockBytes maps each such block and hands it back to the
// system when it is freed. A no-op on macOS, whose allocator hands large
// blocks back by itself.
void map_large_blocks();

}  // namespace platform
