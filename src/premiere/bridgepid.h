#pragma once
// bridgepid: the bridge pid file, `bridge.pid` in the data folder, and the
// identity check that makes it safe. The Premiere lane writes the file for
// each bridge child it starts (bridge::record_bridge_pid) and holds a
// PidFileGuard that removes it again; the next service start stops a bridge
// that an earlier Helper left running (stop_stale_bridge). A process is
// signalled only while `ps` still shows it as the recorded bridge: same
// user, same program, same start time, so a pid that was reused by another
// program is never touched.
//
// The file is three lines, each ended by "\n": the pid in decimal, the
// bridge program as given in its launch, and its start time as `ps` shows it
// (`lstart`; an empty line when it could not be read).
//
// Thread-safe: the functions share nothing; the file itself is written only
// by the lane and read once by the service start, before the lane exists.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/spawn.h"

namespace bridgepid {

inline constexpr const char* kPidFileName = "bridge.pid";
inline constexpr const char* kPidPartName = "bridge.pid.part";

// Who a process is, as `ps` shows it.
struct ProcessIdentity {
  std::string command;     // the `comm` column, never empty
  std::string start;       // the five words of `lstart`, joined by single blanks
  bool same_user = false;  // the process's user id is this process's real user id
};

// Reads the answer of `ps -o stat=,uid=,lstart=,comm= -p <pid>`: none when a
// word is missing, the user id is no decimal 32-bit number, the process is
// a zombie or the command is empty.
std::optional<ProcessIdentity> parse_identity(std::string_view ps_output, uid_t my_uid);

// Asks `ps` who process `pid` is; none for no such process, a zombie, or a
// `ps` that could not be run.
std::optional<ProcessIdentity> read_identity(platform::Spawner& spawner, std::uint32_t pid);

// Reads a pid line: decimal digits with an optional leading "+", fitting in
// 32 bits without sign.
std::optional<std::uint32_t> parse_pid(std::string_view line);

// The guard of one bridge child's pid file. Move-only; dropping it removes
// the file while the file still names this pid (a newer bridge's file stays).
class PidFileGuard {
 public:
  PidFileGuard() = default;
  PidFileGuard(std::string path, std::uint32_t pid) : path_(std::move(path)), pid_(pid) {}
  PidFileGuard(PidFileGuard&& o) noexcept;
  PidFileGuard& operator=(PidFileGuard&& o) noexcept;
  PidFileGuard(const PidFileGuard&) = delete;
  PidFileGuard& operator=(const PidFileGuard&) = delete;
  ~PidFileGuard();

  const std::string& path() const { return path_; }
  std::uint32_t pid() const { return pid_; }

 private:
  friend void drop_pid_file_guard(PidFileGuard& guard);
  std::string path_;  // "" once dropped
  std::uint32_t pid_ = 0;
};

// Removes the guard's file when its first line still names the guard's pid;
// every failure is ignored. The guard is empty afterwards.
void drop_pid_file_guard(PidFileGuard& guard);

// Writes `bridge.pid` for the bridge child `pid` started from `program`
// (through "bridge.pid.part" and a rename; a failure leaves no file and is
// not reported) and answers its guard.
PidFileGuard write_pid_file(platform::Spawner& spawner, const std::string& data_folder,
                            std::uint32_t pid, std::string_view program);

// Stops a bridge left running by an earlier Helper: reads and at once
// removes `bridge.pid`; when it names a live process (pid 5 or above) that
// still matches, sends SIGTERM, looks again every 50 ms for up to 3 s and
// sends SIGKILL when it still matches then. Logs when it sent SIGTERM, and
// answers whether it did. Every failure is silent.
bool stop_stale_bridge(platform::Spawner& spawner, platform::Clock& clock,
                       const std::string& data_folder);

}  // namespace bridgepid
