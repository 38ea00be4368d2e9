#pragma once
// Runs the built program (or any program) as a child and collects what it
// printed. Used by the tests that check the command line from outside.
#include <map>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace support
