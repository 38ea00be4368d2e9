#pragma once
// spawn: child processes. Every child of the program is started here, with
// posix_spawn and an argument array (never a shell). Everything is built
// before the spawn and nothing of ours runs in the child before exec: the
// child starts with an empty signal mask, default signal dispositions and
// only fds 0-2 plus the pipes the plan names. A Child dropped while it runs
// is killed and reaped.
//
// The module also keeps a process-wide list of the children that run now, so
// that the service's signal thread can end them all before the process exits
// (kill_running_children).
//
// Thread-safe: a Spawner may be used from any thread; a Child belongs to one
// thread at a time.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace platform {

inline constexpr std::string_view kSpawnFailed = "spawn_failed";
inline constexpr std::string_view kChildIo = "child_io";

// Where one of the child's standard streams goes.
enum class Stream {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child hands out
  kInherit,  // the same file as this process's own fd
  kFd,       // the fd of this process named in the plan's *_fd field
};

struct ChildPlan {
  std::string program;             // an absolute path; no search path is used
  std::vector<std::string> args;   // argv[1...]; argv[0] is `program`
  std::vector<std::string> env;    // the whole environment, "NAME=value" each
  Stream stdin_mode = Stream::kNull;
  Stream stdout_mode = Stream::kPipe;
  Stream stderr_mode = Stream::kNull;
  // With Stream::kFd: the fd of this process that the child gets as that
  // stream (a file the caller opened; it stays open here). Two streams may
  // name the same fd, and then share one file offset.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further fds of this process given to the child as its fds 3, 4, ... in
  // this order (pipe ends the caller made; they stay open here).
  std::vector<int> extra_fds;
  bool new_process_group = false;  // the child leads a group of its own
  bool new_session = false;        // the child leads a session of its own (setsid)
  std::string cwd;                 // "" keeps this process's folder
};

struct ExitStatus {
  int code = -1;   // the exit code, -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool exited() const { return signal == 0; }
};

// A started child. Move-only. Dropping it while the child runs sends SIGKILL
// (to its whole group when it leads one) and reaps it.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, bool own_group, core::Fd in, core::Fd out, core::Fd err);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool own_group() const { return own_group_; }
  // The parent's ends of the pipes the plan asked for (invalid otherwise).
  // Take them out to read or write them on other threads.
  core::Fd& stdin_pipe() { return in_; }
  core::Fd& stdout_pipe() { return out_; }
  core::Fd& stderr_pipe() { return err_; }

  // Waits until the child has ended and reaps it. Fails with "child_io" when
  // it was reaped already or cannot be waited for.
  core::Result<ExitStatus> wait();
  // Asks without blocking whether the child has ended: its exit status when
  // it has (and reaps it), nothing while it runs. Fails with "child_io" when
  // the child cannot be watched (waitid fails: it was reaped elsewhere, or
  // SIGCHLD is ignored and the system reaped it); the child is then no
  // longer signalled or waited for, since its pid may name a stranger soon.
  core::Result<std::optional<ExitStatus>> try_wait();
  // Sends `sig` to the child (to its group when it leads one). Does nothing
  // once the child was reaped.
  void signal(int sig);
  // Lets the child go: it is neither killed nor waited for any more (for
  // children that must outlive this process).
  void release();

 private:
  void kill_and_reap();
  pid_t pid_ = -1;  // -1 once reaped or moved from
  bool own_group_ = false;
  core::Fd in_, out_, err_;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts the child of `plan`. Fails with "spawn_failed" (a program that is
  // not absolute, a pipe or spawn failure; the text names the program).
  virtual core::Result<Child> start(const ChildPlan& plan) = 0;
};

// The real spawner, built once and never destroyed.
Spawner& system_spawner();

// This process's environment as "NAME=value" texts, in the order it has.
std::vector<std::string> current_environment();
// `env` with the variable `name` set to `value` (replacing every earlier
// entry of that name).
std::vector<std::string> with_variable(std::vector<std::string> env, std::string_view name,
                                       std::string_view value);

struct Captured {
  ExitStatus status;
  std::string out;         // standard output, at most the cap
  bool timed_out = false;  // the child was killed at the time limit
};

// Runs a child whose standard output is a pipe, reads that output to its end
// (keeping at most `cap` bytes, reading and dropping the rest), waits for the
// child and answers what it printed. The child is killed when `limit` passes.
// Fails with "spawn_failed" or "child_io".
core::Result<Captured> run_and_capture(Spawner& spawner, ChildPlan plan, std::size_t cap,
                                       std::chrono::milliseconds limit);

// Sends SIGKILL to every child that this process started and has not reaped
// yet (to the whole group of those that lead one). For the last moments of
// the process: the signal thread calls it right before _exit.
void kill_running_children();

}  // namespace platform
