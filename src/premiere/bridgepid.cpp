/*
 * Records which bridge child is running and, at a later start, ends one that was left over.
 * write_pid_file asks ps for the child's identity, stores pid, program and start time, and hands
 * back a guard whose drop removes the file again. stop_stale_bridge reads that record and compares
 * it with a fresh ps answer before it sends a signal. Both sides get the start time through
 * parse_identity, so the two texts have the same spacing and can be compared byte for byte. No
 * state is kept here between calls: the file and the guard carry it.
 */
#include "premiere/bridgepid.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/fsutil.h"
#include "core/pclog.h"
#include "platform/procinfo.h"

namespace bridgepid {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The next word of `s` (skipping white space before it), or "" at the end.
std::string_view next_word(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  std::string_view w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

// The pid file's text; none when it cannot be read. Anything but a regular
// file under its name (a FIFO left there must not hang the service's start)
// and a file past 64 KiB (a pid file is three short lines) read as no text
// at all, so the caller removes them and stops nothing.
std::optional<std::string> read_text(const std::string& path) {
  auto text = fsutil::read_file(path, 65536);
  if (text) return std::move(*text);
  // The empty text lets stop_stale_bridge go on to its unlink, while none makes it return before
  // that. A guard finds no pid in the empty text and leaves the file alone.
  if (text.error().reason == fsutil::kTooBig || text.error().sys_errno == EINVAL) return std::string();
  return std::nullopt;
}

// Empty lines inside the text are kept, so the start time stays at index 2 even when the program
// line is empty. The rest after the last "\n" counts only when it holds something: "12\nnode\n"
// gives two lines, not three. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                             : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string path_in(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

// "+12" gives 12; "", "+" and "-1" give none, and so does 4294967296, which from_chars reports as
// out of range.
std::optional<std::uint32_t> parse_pid(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  for (char c : line)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return v;
}

std::optional<ProcessIdentity> parse_identity(std::string_view out, uid_t my_uid) {
  std::string_view rest = out;
  // The state, the user id and the five words of the start time. What is left after them is the
  // command, taken whole because a program path may contain blanks.
  std::string_view words[7];
  for (auto& w : words) {
    w = next_word(rest);
    if (w.empty()) return std::nullopt;
  }
  auto uid = parse_pid(words[1]);
  if (!uid) return std::nullopt;
  // A zombie has ended and only waits to be reaped, so it counts as gone and the wait in
  // stop_stale_bridge can finish.
  if (words[0].front() == 'Z') return std::nullopt;
  std::string_view command = trim(rest);
  if (command.empty()) return std::nullopt;
  ProcessIdentity id;
  id.command = std::string(command);
  id.start = std::string(words[2]);
  for (int i = 3; i < 7; ++i) {
    id.start.push_back(' ');
    id.start.append(words[i]);
  }
  id.same_user = *uid == std::uint32_t(my_uid);
  return id;
}

std::optional<ProcessIdentity> read_identity(platform::Spawner& spawner, std::uint32_t pid) {
  // The "=" after each column name drops its heading, so the first word of the output is already
  // the state.
  auto out = platform::run_ps(spawner, {"-o", "stat=,uid=,lstart=,comm=", "-p", std::to_string(pid)});
  if (!out) return std::nullopt;
  // Bytes that are not UTF-8 only matter for the command, which is compared
  // byte for byte with a text of ours; leaving them as they are gives the
  // same answer as replacing them.
  return parse_identity(*out, ::getuid());
}

// The source's path is emptied explicitly, because its destructor would otherwise remove the file
// that the new guard now owns.
PidFileGuard::PidFileGuard(PidFileGuard&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), pid_(o.pid_) {}

PidFileGuard& PidFileGuard::operator=(PidFileGuard&& o) noexcept {
  if (this != &o) {
    drop_pid_file_guard(*this);
    path_ = std::exchange(o.path_, std::string());
    pid_ = o.pid_;
  }
  return *this;
}

PidFileGuard::~PidFileGuard() { drop_pid_file_guard(*this); }

void drop_pid_file_guard(PidFileGuard& guard) {
  // The path is taken out first, so a second drop or the destructor finds nothing to do, whichever
  // return is taken below.
  std::string path = std::exchange(guard.path_, std::string());
  if (path.empty()) return;
  auto text = read_text(path);
  if (!text) return;
  std::string_view first = *text;
  auto nl = first.find('\n');
  if (nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  if (first == std::to_string(guard.pid_)) ::unlink(path.c_str());
}

PidFileGuard write_pid_file(platform::Spawner& spawner, const std::string& data_folder,
                            std::uint32_t pid, std::string_view program) {
  auto identity = read_identity(spawner, pid);
  // Without an identity the third line is empty, and stop_stale_bridge then signals nothing, since
  // it could not tell the bridge from a later process with the same pid.
  std::string text = std::to_string(pid) + "\n" + std::string(program) + "\n" +
                     (identity ? identity->start : std::string()) + "\n";
  std::string part = path_in(data_folder, kPidPartName);
  std::string target = path_in(data_folder, kPidFileName);
  bool ok = false;
  {
    // O_NOFOLLOW makes the open fail on a symbolic link under the part name. The inner block
    // closes the descriptor before the rename.
    core::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    ok = fd.valid() && fsutil::write_all(fd.get(), text) == 0;
  }
  if (ok) ok = ::rename(part.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(part.c_str());
  return PidFileGuard(target, pid);
}

bool stop_stale_bridge(platform::Spawner& spawner, platform::Clock& clock,
                       const std::string& data_folder) {
  std::string path = path_in(data_folder, kPidFileName);
  auto text = read_text(path);
  if (!text) return false;
  ::unlink(path.c_str());
  auto lines = split_lines(*text);
  if (lines.empty()) return false;
  auto pid = parse_pid(lines[0]);
  if (!pid || *pid < 5) return false;  // never the kernel's or the system's own processes
  // A pid_t cannot hold it: cast, it could become -1 (every process).
  if (*pid > std::uint32_t(std::numeric_limits<pid_t>::max())) return false;
  if (lines.size() < 3 || lines[1].empty() || lines[2].empty()) return false;
  const std::string command = platform::ps_command_name(lines[1]);
  const std::string start(lines[2]);
  // Asked again before each signal and on every turn of the wait, because the pid may pass to
  // another program as soon as the bridge has ended.
  auto matches = [&] {
    auto id = read_identity(spawner, *pid);
    return id && id->same_user && id->command == command && id->start == start;
  };
  if (!matches()) return false;

  ::kill(pid_t(*pid), SIGTERM);
  const auto deadline = clock.monotonic() + std::chrono::seconds(3);
  bool gone = false;
  while (clock.monotonic() < deadline) {
    if (!matches()) {
      gone = true;
      break;
    }
    clock.sleep_for(std::chrono::milliseconds(50), std::stop_token());
  }
  if (!gone && matches()) ::kill(pid_t(*pid), SIGKILL);
  pclog::info("a bridge left running by an earlier Helper was stopped");
  return true;
}

}  // namespace bridgepid
