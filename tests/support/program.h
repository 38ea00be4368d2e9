#pragma once
// Runs the built program (or any program) as a child and collects what it
// printed. Used by the tests that check the command line from outside.
//
// Every child a test starts goes through start_tied (or die_with_parent in
// the test binary's own --as-child modes), so that a test that aborts (an
// ASan report, a crash) leaves no process behind that could keep running or
// hold ctest's output pipes open.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/spawn.h"

namespace support {

struct ProgramRun {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // Environment changes on top of this process's environment; a value of
  // std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::string cwd;  // "" keeps the current folder
  int timeout_seconds = 60;
};

// The path of the built corvane-helper of this build tree.
std::string program_path();

// Runs `program` with `args` (argv[0] is the program path), waits for it.
ProgramRun run(const std::string& program, const std::vector<std::string>& args,
               const ProgramOptions& opts = {});

// Runs the built corvane-helper with `args`.
ProgramRun run_helper(const std::vector<std::string>& args, const ProgramOptions& opts = {});

// The plan of the built corvane-helper's `run --data <home>/data
// --token-stdin` for a computer whose home, support and config folders are
// in `home`: this process's environment with HOME, CORVANE_DATA_DIR and
// CORVANE_CONFIG_DIR set, standard input a pipe for the token, error output
// dropped. Start it with start_tied.
platform::ChildPlan service_plan(const std::string& home, platform::Stream stdout_mode);

// Starts `plan` as the platform's spawner would (the same streams, an empty
// signal mask, default dispositions, only fds 0-2, a process group of its
// own when asked), but the child is sent SIGKILL as soon as the calling
// thread's process ends. On Linux the tie is to the calling thread: start
// children from a thread that outlives them (the test's own thread). Fails
// with "spawn_failed".
core::Result<platform::Child> start_tied(const platform::ChildPlan& plan);

// For a test binary started as its own child (--as-child=...): this process
// gets SIGKILL when its parent ends, and ends at once if it has already.
void die_with_parent();

}  // namespace support
