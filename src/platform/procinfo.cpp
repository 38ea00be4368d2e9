#include "platform/procinfo.h"

namespace platform {

core::Result<std::string> run_ps(Spawner& spawner, const std::vector<std::string>& args) {
  ChildPlan plan;
  plan.program = kPsProgram;
  plan.args = args;
  plan.env = with_variable(current_environment(), "LC_ALL", "C");
  plan.stdin_mode = Stream::kNull;
  plan.stdout_mode = Stream::kPipe;
  plan.stderr_mode = Stream::kNull;
  auto run = run_and_capture(spawner, std::move(plan), 4 * 1024 * 1024, std::chrono::seconds(10));
  if (!run) return run.error();
  return std::move(run->out);
}

std::string ps_command_name(std::string_view program) {
#if defined(__APPLE__)
  // macOS: `comm` is the path the program was started from.
  return std::string(program);
#else
  // Linux: the kernel keeps the file name of the program, cut to 15 bytes.
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return std::string(name.substr(0, 15));
#endif
}

}  // namespace platform
