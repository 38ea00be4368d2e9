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
// Thread-safe: each call starts its own short-lived `ps` child.
#include <sys/types.h>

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

}  // namespace platform
