#pragma once
// tools: the macOS programs the Helper runs by name (defaults, launchctl,
// installer, system_profiler, diskutil, ioreg, pgrep, ps, open), each by a
// fixed absolute path, never through PATH. Test builds take fakes of the
// same names from the folder CORVANE_TEST_TOOLS_DIR (platform::system_tool).
// Safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/spawn.h"

namespace platform {

enum class Tool { kDefaults, kLaunchctl, kInstaller, kSystemProfiler, kDiskutil, kIoreg, kPgrep, kPs, kOpen };

// The program's absolute path: "/usr/bin/defaults", "/bin/launchctl",
// "/usr/sbin/installer", "/usr/sbin/system_profiler", "/usr/sbin/diskutil",
// "/usr/sbin/ioreg", "/usr/bin/pgrep", "/bin/ps", "/usr/bin/open".
std::string tool_path(Tool tool);

// Starts the tool with the arguments and this process's environment, its
// standard streams connected to nothing (no pipe that a child of the tool
// could keep open). Fails with "spawn_failed" when it could not be started.
core::Result<Child> start_tool(Spawner& spawner, Tool tool, const std::vector<std::string>& args);

// Runs the tool as start_tool does and waits for it; at `limit` it is killed, and the status of that
// end is the answer. Fails with "spawn_failed" when it could not be started
// and "child_io" when it could not be watched.
core::Result<ExitStatus> run_tool(Spawner& spawner, Tool tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace platform
