/*
 * Finds processes by the program they run, and measures and tunes this process's own memory. On
 * macOS the search parses the output of ps, run through the caller's Spawner, and memory figures
 * come from the Mach task; on Linux both are read from /proc and no child is started. The memory
 * calls keep no state here, but reset_peak_memory and map_large_blocks change settings that hold
 * for the whole process.
 */
#include "platform/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/fsutil.h"

#if defined(__APPLE__)
#include <mach/mach.h>
#else
#include <malloc.h>
#endif

namespace platform {

core::Result<std::string> run_ps(Spawner& spawner, const std::vector<std::string>& args) {
  ChildPlan plan;
  plan.program = kPsProgram;
  plan.args = args;
  // The C locale keeps the output of ps from varying with the user's language settings. Its input
  // and error streams go to the null device, so only standard output is collected.
  plan.env = with_variable(current_environment(), "LC_ALL", "C");
  plan.stdin_mode = Stream::kNull;
  plan.stdout_mode = Stream::kPipe;
  plan.stderr_mode = Stream::kNull;
  auto run = run_and_capture(spawner, std::move(plan), 4 * 1024 * 1024, std::chrono::seconds(10));
  if (!run) return run.error();
  // `run` is local and no longer needed, so its text is moved out instead of copying what can be a
  // long listing.
  return std::move(run->out);
}

std::string ps_command_name(std::string_view program) {
#if defined(__APPLE__)
  // macOS: `comm` is the path the program was started from.
  return std::string(program);
#else
  // Linux: the kernel keeps the file name of the program, cut to 15 bytes.
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  // "/opt/tools/long-program-name" becomes "long-program-na". Two programs whose names share their
  // first 15 bytes therefore cannot be told apart by this name.
  return std::string(name.substr(0, 15));
#endif
}

// `program` must match exactly, but against different things: on macOS the path as ps reports it,
// on Linux the resolved target of the exe link, so a path that goes through a symbolic link finds
// nothing there. The calling process is not filtered out. No match gives an empty list, not an
// error.
core::Result<std::vector<pid_t>> processes_running(Spawner& spawner, const std::string& program) {
  std::vector<pid_t> found;
#if defined(__APPLE__)
  auto out = run_ps(spawner, {"-axo", "pid=,comm="});
  if (!out) return out.error();
  std::string_view text(*out);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the remaining text then becomes empty, which ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // The pid column is padded on the left, so leading blanks are gone by now. In "412 /opt/my
    // tool" the first blank is at 3: the pid is 412 and the rest, inner blanks included, is the
    // command.
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view command = line.substr(blank + 1);
    while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
    if (command != program) continue;
    found.push_back(pid_t(std::atoll(std::string(line.substr(0, blank)).c_str())));
  }
#else
  (void)spawner;
  DIR* dir = ::opendir("/proc");
  if (!dir) return core::sys_fail("io_error", "/proc could not be read", errno);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Process folders in /proc are named by their pid; names with any other character, such as
    // "self" or "meminfo", are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + name + "/exe", ec);
    // The link cannot be read for kernel threads, for processes that have just ended, or without
    // sufficient rights. Such entries are passed over, so the list holds only processes whose
    // program could be confirmed.
    if (ec || target.string() != program) continue;
    found.push_back(pid_t(std::atoll(name.c_str())));
  }
  ::closedir(dir);
#endif
  return found;
}

#if !defined(__APPLE__)
namespace {

// The value in kB of the line "<name>:   1234 kB" of /proc/self/status.
std::optional<std::uint64_t> status_kib(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t nl = status.find('\n', at);
    std::string_view line = status.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Moves on before the line is examined, so that each `continue` below still makes progress.
    at = nl == std::string_view::npos ? status.size() : nl + 1;
    // The size test comes first so that the index is within the line, and the colon test rejects
    // longer field names that merely begin with `name`.
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    // Parsing stops at the first character that is not a digit, so "1234 kB" gives 1234. A value
    // without digits, or too large for 64 bits, gives none.
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || end == line.data()) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

}  // namespace
#endif

core::Result<MemoryUse> memory_use() {
#if defined(__APPLE__)
  mach_task_basic_info_data_t info{};
  // The count tells task_info how much room `info` has, so it must be set before the call.
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) !=
      KERN_SUCCESS)
    return core::fail("io_error", "the task's memory could not be read");
  return MemoryUse{std::uint64_t(info.resident_size), std::uint64_t(info.resident_size_max)};
#else
  // Its size shows as 0: read_file reads on to the end.
  auto status = fsutil::read_file("/proc/self/status");
  if (!status) return core::Error{"io_error", status.error().text, status.error().sys_errno};
  auto rss = status_kib(*status, "VmRSS");
  auto hwm = status_kib(*status, "VmHWM");
  if (!rss || !hwm) return core::fail("io_error", "/proc/self/status has no VmRSS or VmHWM");
  // The kernel's kB are units of 1024 bytes: 1234 kB becomes 1263616 bytes, which puts both
  // systems' answers in bytes.
  return MemoryUse{*rss * 1024, *hwm * 1024};
#endif
}

bool reset_peak_memory() {
#if defined(__APPLE__)
  // There is no reset on this branch, so callers must be ready for a peak that still covers the
  // whole life of the process.
  return false;
#else
  // "5" resets the peak resident set (VmHWM) to the resident set now.
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The result is settled before close; only a write that took the one byte counts as a reset.
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
#endif
}

// In glibc, blocks at or above the threshold that cannot be served from free memory get a mapping
// of their own, which goes back to the system as soon as it is freed. Blocks allocated before this
// call stay as they are, so it belongs ahead of the large allocations.
void map_large_blocks() {
#if !defined(__APPLE__)
  // Setting the threshold also stops glibc from moving it.
  (void)mallopt(M_MMAP_THRESHOLD, int(kLargeBlockBytes));
#endif
}

}  // namespace platform
