#include "platform/procinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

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

core::Result<std::vector<pid_t>> processes_running(Spawner& spawner, const std::string& program) {
  std::vector<pid_t> found;
#if defined(__APPLE__)
  auto out = run_ps(spawner, {"-axo", "pid=,comm="});
  if (!out) return out.error();
  std::string_view text(*out);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view command = line.substr(blank + 1);
    while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
    if (command != program) continue;
    found.push_back(pid_t(std::atoll(std::string(line.substr(0, blank)).c_str())));
  }
#else
  (void)spawner;
  DIR* dir = ::opendir("/proc");
  if (!dir) return core::sys_fail("io_error", "/proc could not be read", errno);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + name + "/exe", ec);
    if (ec || target.string() != program) continue;
    found.push_back(pid_t(std::atoll(name.c_str())));
  }
  ::closedir(dir);
#endif
  return found;
}

}  // namespace platform
