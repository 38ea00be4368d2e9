#pragma once
// childio: the small, known world a tool child runs in. The tool environment
// passes on only a short list of the Helper's variables (search path, system
// folders, processor facts, fonts and locale), points every temporary and
// cache folder into the job's private folder and switches telemetry off. The
// stdin feeder hands a child its standard input from a detached thread, so
// a child that reads slowly (or never) cannot hold up the reader threads.
// Used by the media job runner and the Taste ffmpeg runs.
// Thread-safe: every function works on what it is given.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "platform/spawn.h"

namespace childio {

// The child gets exactly these (name, value) pairs, in order.
using ToolEnvironment = std::vector<std::pair<std::string, std::string>>;

// One of the 17 names kept from the Helper's environment, ignoring ASCII case.
bool allowed_env_name(std::string_view name);

// The kept pairs of `helper_env` ("NAME=value" texts; both parts valid
// UTF-8), then TEMP, TMP, TMPDIR and XDG_CACHE_HOME set to the private
// folder's `tmp`, TOLVERA_NO_TELEMETRY=1 and DO_NOT_TRACK=1.
ToolEnvironment build_tool_environment(const std::string& private_folder,
                                       const std::vector<std::string>& helper_env =
                                           platform::current_environment());

// "NAME=value" texts for a ChildPlan.
std::vector<std::string> env_texts(const ToolEnvironment& env);

// Takes the child's standard input pipe: without bytes it is closed at once
// (the child reads end of file); with bytes a detached thread writes them
// all, ignores a failed write (a child that ended early) and closes it.
void spawn_stdin_feeder(platform::Child& child, std::optional<std::string> input);
// The feeder thread's body.
void stdin_feeder_thread(core::Fd pipe, std::string bytes);

}  // namespace childio
