/*
 * Prepares what a tool child is given: a filtered environment and its standard input. The
 * environment is built as pairs and then flattened to texts, while the input pipe is moved out of
 * the child into a detached thread that owns both the pipe and the bytes. Nothing is shared with
 * the caller afterwards, so the thread may outlive it.
 */
#include "jobs/childio.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "core/fsutil.h"
#include "core/textfmt.h"

namespace childio {
namespace {

constexpr std::string_view kKeptNames[] = {
    "PATH",          "PATHEXT",       "SystemRoot",       "SystemDrive", "windir",
    "ComSpec",       "OS",            "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
    "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "FONTCONFIG_FILE",
    "FONTCONFIG_PATH", "LANG",        "LC_ALL",           "LC_CTYPE"};

}  // namespace

bool allowed_env_name(std::string_view name) {
  for (auto kept : kKeptNames)
    if (textfmt::ascii_iequals(name, kept)) return true;
  return false;
}

ToolEnvironment build_tool_environment(const std::string& private_folder,
                                       const std::vector<std::string>& helper_env) {
  ToolEnvironment env;
  // Splits at the first '=', so "LANG=a=b" gives the value "a=b"; a text with no '=' or an empty
  // name is dropped.
  for (const auto& pair : helper_env) {
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (!textfmt::is_utf8(name) || !textfmt::is_utf8(value) || !allowed_env_name(name)) continue;
    env.emplace_back(std::move(name), std::move(value));
  }
  const std::string tmp = textfmt::lossy_utf8(fsutil::join(private_folder, "tmp"));
  // None of these names is on the kept list, so the Helper's own temporary folders can't appear as
  // duplicates.
  for (const char* name : {"TEMP", "TMP", "TMPDIR", "XDG_CACHE_HOME"}) env.emplace_back(name, tmp);
  env.emplace_back("TOLVERA_NO_TELEMETRY", "1");
  env.emplace_back("DO_NOT_TRACK", "1");
  return env;
}

std::vector<std::string> env_texts(const ToolEnvironment& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

void stdin_feeder_thread(core::Fd pipe, std::string bytes) {
  // A child that ends before reading everything makes the write fail with
  // EPIPE; the SIGPIPE that comes with it is blocked on this thread and taken
  // off again, so it can never end the Helper.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  if (fsutil::write_all(pipe.get(), bytes) == EPIPE) {
    const timespec zero{0, 0};
    // The zero timeout makes this a poll: it ends once no SIGPIPE is pending instead of waiting
    // for one.
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  // The child sees end of file only after this write end is closed.
  pipe.reset();
}

void spawn_stdin_feeder(platform::Child& child, std::optional<std::string> input) {
  core::Fd pipe = std::move(child.stdin_pipe());
  if (!input || !pipe.valid()) return;  // dropping the pipe closes it
  std::thread(stdin_feeder_thread, std::move(pipe), std::move(*input)).detach();
}

}  // namespace childio
