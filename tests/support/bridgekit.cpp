#include "support/bridgekit.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/program.h"

namespace support {

core::Result<platform::Child> TiedSpawner::start(const platform::ChildPlan& plan) {
  return start_tied(plan);
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries are skipped, so "/bin::/usr/bin" tries two folders.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bridge::BridgeLaunch standin_bridge_launch(const std::string& state_dir, const std::string& script_file,
                                           std::uint64_t limit_s) {
  bridge::BridgeLaunch launch;
  // Stays empty when no folder of PATH holds node.
  launch.program = find_on_path("node");
  launch.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/bridge/standin_bridge.mjs"};
  launch.env = {{"STANDIN_BRIDGE_SCRIPT", script_file}, {"STANDIN_BRIDGE_STATE", state_dir}};
  launch.limit_s = limit_s;
  return launch;
}

bridge::BridgeLaunch raw_bridge_launch(const std::string& script_file, std::uint64_t limit_s) {
  bridge::BridgeLaunch launch;
  launch.program = find_on_path("python3");
  launch.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/bridge/raw_bridge.py", script_file};
  launch.limit_s = limit_s;
  return launch;
}

std::vector<core::Json> bridge_calls(const std::string& state_dir) {
  std::vector<core::Json> calls;
  std::ifstream in(state_dir + "/calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = core::parse_json(line);
    // A line that does not parse is dropped, so the result can be shorter than the file; a missing
    // file gives an empty vector.
    if (parsed) calls.push_back(*parsed);
  }
  return calls;
}

std::size_t bridge_starts(const std::string& state_dir) {
  std::ifstream in(state_dir + "/started.txt");
  // Stays zero when the file is missing, since the first getline then fails.
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace support
