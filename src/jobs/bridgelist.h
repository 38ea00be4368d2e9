#pragma once
// bridgelist: the built-in list of the Premiere bridge's commands and their
// argument names, taken from one version of the bridge. The Premiere lane
// refuses every command and argument name that the list does not hold.
//
// Thread-safe: the map is built once, on first use, and only read after.
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace jobs {

using BridgeCommands = std::map<std::string, std::set<std::string>>;

// The stored list as JSON text (the bridge version and the commands).
std::string_view builtin_bridge_list_text();

// Command name -> its argument names. The first call reads the stored text;
// every later call, from any thread, gets the same map. The program stops
// with "the built-in list" should the stored text ever be malformed.
const BridgeCommands& builtin_bridge_commands();

}  // namespace jobs
