/*
 * Turns a Tool into a fixed absolute path and runs that program through a Spawner, with its
 * standard streams on /dev/null. run_tool starts the child with start_tool, then polls it until it
 * ends or the limit passes.
 */
#include "platform/tools.h"

#include <csignal>
#include <thread>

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
  // Each named Tool has a case above, so only a value outside the enum gets here; it yields a
  // program that does nothing but fail.
  return {"/usr/bin", "false"};
}

}  // namespace

std::string tool_path(Tool tool) {
  Entry e = entry(tool);
  // Test builds take fakes of the same names from CORVANE_TEST_TOOLS_DIR.
  return system_tool(std::string(e.folder) + "/" + e.name);
}

core::Result<Child> start_tool(Spawner& spawner, Tool tool, const std::vector<std::string>& args) {
  ChildPlan plan;
  plan.program = tool_path(tool);
  plan.args = args;
  plan.env = current_environment();
  // No pipe at all: a child of the tool that kept one open would hold us.
  plan.stdin_mode = plan.stdout_mode = plan.stderr_mode = Stream::kNull;
  return spawner.start(plan);
}

core::Result<ExitStatus> run_tool(Spawner& spawner, Tool tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  auto started = start_tool(spawner, tool, args);
  if (!started) return started.error();
  Child child = std::move(*started);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks at the child before the clock, so a tool that ended during the last 20 ms sleep still
  // gives its own status, and a limit of 0 still gets one look.
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return ended.error();
    if (*ended) return **ended;
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      return child.wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace platform
