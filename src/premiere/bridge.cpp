#include "premiere/bridge.h"

#include <utf8proc.h>

#include <cstdlib>
#include <system_error>

#include "core/textfmt.h"

namespace bridge {
namespace {

// Blank after trimming Unicode white space (the text is valid UTF-8).
bool blank(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    if (!textfmt::is_white_space(static_cast<char32_t>(cp))) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // links followed
}

}  // namespace

std::optional<BridgeLaunch> launch_from_settings(const core::Json& member) {
  if (!member.is_object()) return std::nullopt;
  auto program = member.find("program");
  auto args = member.find("args");
  if (program == member.end() || !program->is_string() || args == member.end() || !args->is_array())
    return std::nullopt;
  BridgeLaunch launch;
  launch.program = program->get<std::string>();
  for (const auto& a : *args)
    if (a.is_string()) launch.args.push_back(a.get<std::string>());
  auto env = member.find("env");
  if (env != member.end() && env->is_object()) {
    // The JSON object keeps its members in byte order of their names.
    for (auto it = env->begin(); it != env->end(); ++it)
      if (it.value().is_string()) launch.env.emplace_back(it.key(), it.value().get<std::string>());
  }
  auto limit = member.find("limit_s");
  if (limit != member.end()) {
    if (limit->is_number_unsigned()) {
      launch.limit_s = limit->get<std::uint64_t>();
    } else if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
      launch.limit_s = std::uint64_t(limit->get<std::int64_t>());
    }
  }
  return launch;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<BridgeLaunch> default_launch(const std::filesystem::path& root, const EnvLookup& env) {
  const std::filesystem::path script =
      root / "bridge" / "node_modules" / "premiere-pro-mcp" / "dist" / "index.js";
  std::optional<std::filesystem::path> program;
  for (const char* rel : {"node/node.exe", "node/bin/node", "node/node"}) {
    if (regular_file(root / rel)) {
      program = root / rel;
      break;
    }
  }
  if (!program || !regular_file(script)) return std::nullopt;

  std::optional<std::string> temp_dir;
  if (auto own = env(kTempDirVariable); own && textfmt::is_utf8(*own) && !blank(*own)) {
    temp_dir = *own;  // taken as given, not trimmed
  } else if (auto home = env("HOME"); home && !home->empty() && textfmt::is_utf8(*home)) {
    temp_dir = (std::filesystem::path(*home) / "Library/Application Support/Corvane/premiere-mcp-bridge")
                   .string();
  }
  if (!temp_dir) return std::nullopt;

  BridgeLaunch launch;
  launch.program = program->string();
  launch.args = {script.string()};
  launch.env = {{kTempDirVariable, *temp_dir}};
  launch.limit_s = kDefaultLimitS;
  return launch;
}

bridgepid::PidFileGuard record_bridge_pid(platform::Spawner& spawner,
                                          const std::string& data_folder, std::uint32_t pid,
                                          std::string_view program) {
  return bridgepid::write_pid_file(spawner, data_folder, pid, program);
}

}  // namespace bridge
