#pragma once
// Test support for the Premiere bridge: launches of the stand-in bridge
// (tests/support/bridge/standin_bridge.mjs, a real MCP server under node) and
// of the scripted raw peer (raw_bridge.py), and a spawner whose children die
// with the test process.
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/spawn.h"
#include "premiere/bridge.h"

namespace support {

// Starts children through start_tied.
class TiedSpawner final : public platform::Spawner {
 public:
  core::Result<platform::Child> start(const platform::ChildPlan& plan) override;
};

// The absolute path of a program found on PATH, "" when none.
std::string find_on_path(const std::string& name);

// The stand-in bridge with its state folder and script file (the file need
// not exist yet: every tool then echoes its arguments).
bridge::BridgeLaunch standin_bridge_launch(const std::string& state_dir, const std::string& script_file,
                                           std::uint64_t limit_s = 30);
// The raw peer running `script_file`.
bridge::BridgeLaunch raw_bridge_launch(const std::string& script_file, std::uint64_t limit_s = 30);

// The calls the stand-in recorded in `state_dir`, in order ({"tool", "args"}).
std::vector<core::Json> bridge_calls(const std::string& state_dir);
// How many times the stand-in bridge process started in `state_dir`.
std::size_t bridge_starts(const std::string& state_dir);

}  // namespace support
