#include "platform/tools.h"

#include "platform/host.h"

namespace platform {
namespace {

struct Entry {
  const char* folder;
  const char* name;
};

Entry entry(Tool t) {
  switch (t) {
    case Tool::kDefaults: return {"/usr/bin", "defaults"};
    case Tool::kLaunchctl: return {"/bin", "launchctl"};
    case Tool::kInstaller: return {"/usr/sbin", "installer"};
    case Tool::kSystemProfiler: return {"/usr/sbin", "system_profiler"};
    case Tool::kDiskutil: return {"/usr/sbin", "diskutil"};
    case Tool::kIoreg: return {"/usr/sbin", "ioreg"};
    case Tool::kPgrep: return {"/usr/bin", "pgrep"};
    case Tool::kPs: return {"/bin", "ps"};
    case Tool::kOpen: return {"/usr/bin", "open"};
  }
  return {"/usr/bin", "false"};
}

}  // namespace

std::string tool_path(Tool tool) {
  Entry e = entry(tool);
  // Test builds take fakes of the same names from CORVANE_TEST_TOOLS_DIR.
  return system_tool(std::string(e.folder) + "/" + e.name);
}

core::Result<ExitStatus> run_tool(Spawner& spawner, Tool tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  ChildPlan plan;
  plan.program = tool_path(tool);
  plan.args = args;
  plan.env = current_environment();
  plan.stdin_mode = Stream::kNull;
  plan.stdout_mode = Stream::kPipe;  // read and dropped by run_and_capture
  plan.stderr_mode = Stream::kNull;
  auto run = run_and_capture(spawner, std::move(plan), 0, limit);
  if (!run) return run.error();
  return run->status;
}


}  // namespace platform
