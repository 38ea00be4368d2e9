#pragma once
// bridge: how the Premiere bridge is started. A BridgeLaunch comes from the
// `bridge` member of the Helper settings when that is usable, otherwise from
// the default layout next to the Helper's own program (default_launch). The
// Premiere lane that runs the bridge with it lives beside this file.
//
// Thread-safe: the functions read only their arguments and the environment.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/spawn.h"
#include "premiere/bridgepid.h"

namespace bridge {

inline constexpr std::uint64_t kDefaultLimitS = 1800;
inline constexpr const char* kTempDirVariable = "PREMIERE_TEMP_DIR";

struct BridgeLaunch {
  std::string program;                                     // the program to run
  std::vector<std::string> args;                           // its arguments, in order
  std::vector<std::pair<std::string, std::string>> env;    // added to the child's environment
  std::uint64_t limit_s = kDefaultLimitS;                  // how long a call may stay silent
  bool operator==(const BridgeLaunch&) const = default;
};

// The launch of a settings `bridge` member: an object whose `program` is a
// text and whose `args` is an array. The text elements of `args` in order;
// the text members of `env` in byte order of their names; `limit_s` when it
// is a whole number of 0 or more, else 1800. None for any other member,
// including a present but incomplete one.
std::optional<BridgeLaunch> launch_from_settings(const core::Json& member);

// Reads one environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// This process's environment.
std::optional<std::string> process_env(std::string_view name);

// The default launch below `root` (the folder two levels above the Helper's
// program): node at node/node.exe, node/bin/node or node/node (the first
// regular file wins) running bridge/node_modules/premiere-pro-mcp/dist/
// index.js, with PREMIERE_TEMP_DIR set to this process's own value when it
// is valid UTF-8 and not blank, else to the bridge folder in the Corvane
// support folder of HOME. None when the program, the script or a value for
// PREMIERE_TEMP_DIR is missing.
std::optional<BridgeLaunch> default_launch(const std::filesystem::path& root,
                                           const EnvLookup& env = process_env);

// Writes `bridge.pid` for the bridge child `pid` started from `program` and
// answers the guard that removes it again (see bridgepid).
bridgepid::PidFileGuard record_bridge_pid(platform::Spawner& spawner,
                                          const std::string& data_folder, std::uint32_t pid,
                                          std::string_view program);

}  // namespace bridge
