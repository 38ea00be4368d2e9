#include "platform/tools.h"

#include <cstdlib>
#include <mutex>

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

#if defined(CORVANE_TEST_HOOKS)
std::mutex g_mu;
std::optional<std::string> g_dir;  // guarded by g_mu

std::optional<std::string> test_dir() {
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_dir) return g_dir;
  }
  const char* v = std::getenv("CORVANE_TEST_TOOLS_DIR");
  if (v && *v) return std::string(v);
  return std::nullopt;
}
#endif

}  // namespace

std::string tool_path(Tool tool) {
  Entry e = entry(tool);
#if defined(CORVANE_TEST_HOOKS)
  if (auto dir = test_dir()) return *dir + "/" + e.name;
#endif
  return std::string(e.folder) + "/" + e.name;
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

#if defined(CORVANE_TEST_HOOKS)
void set_tools_dir_for_test(std::optional<std::string> folder) {
  std::lock_guard<std::mutex> l(g_mu);
  g_dir = std::move(folder);
}
#endif

}  // namespace platform
