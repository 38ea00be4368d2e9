/*
 * Starts child processes from a ChildPlan, keeps a process-wide list of those that run, and ends
 * and reaps them. PosixSpawner::start turns the plan into spawn actions and attributes, lists the
 * new pid and answers a Child that owns it together with this process's pipe ends. Child::wait,
 * which try_wait ends in, sees the end first, then unlists the pid and only then reaps it;
 * kill_running_children relies on that order. One mutex guards the list. run_and_capture builds on
 * all this: it starts the child, reads its pipe under a time limit and then waits.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

extern char** environ;

namespace platform {
namespace {

// The children that run now: pid and whether it leads its own group. A pid
// leaves the list before it is reaped (the zombie keeps the pid from being
// reused meanwhile), so kill_running_children never signals a stranger.
struct Running {
  // Held for the whole of kill_running_children, so no pid can leave the list, and none can then
  // be reaped by wait, between being read there and being signalled.
  std::mutex mu;
  std::vector<std::pair<pid_t, bool>> children;
};

Running& running() {
  static Running* r = new Running;  // never destroyed: used until _exit
  return *r;
}

void add_running(pid_t pid, bool own_group) {
  std::lock_guard<std::mutex> l(running().mu);
  running().children.emplace_back(pid, own_group);
}

void remove_running(pid_t pid) {
  std::lock_guard<std::mutex> l(running().mu);
  auto& v = running().children;
  v.erase(std::remove_if(v.begin(), v.end(), [pid](const auto& e) { return e.first == pid; }),
          v.end());
}

// Decodes the raw status of a child that has ended. Exit code 3 gives code 3 and signal 0; an end
// by SIGKILL gives code -1 and signal 9, since the field that does not apply keeps its default.
ExitStatus status_of(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// A pipe whose both ends are close-on-exec in this process.
bool make_pipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  // macOS has no pipe2; POSIX_SPAWN_CLOEXEC_DEFAULT keeps other spawns from
  // inheriting the ends in the short window before these calls.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

class PosixSpawner final : public Spawner {
 public:
  core::Result<Child> start(const ChildPlan& plan) override {
    if (plan.program.empty() || plan.program[0] != '/')
      return core::fail(kSpawnFailed, "the program " + plan.program + " is not an absolute path");

    // Opened on first use and shared by every kNull stream of the plan. It is close-on-exec: the
    // child gets only the copies made below.
    core::Fd null_fd;
    auto null_source = [&]() -> int {
      if (!null_fd.valid()) null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      return null_fd.get();
    };
    // sources[i] is the fd of this process that the child gets as fd i.
    std::vector<int> sources(3 + plan.extra_fds.size(), -1);
    core::Fd mine[3];   // this process's pipe ends
    core::Fd theirs[3]; // the child's pipe ends, closed here after the spawn
    const Stream modes[3] = {plan.stdin_mode, plan.stdout_mode, plan.stderr_mode};
    const int given[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
    for (int i = 0; i < 3; ++i) {
      switch (modes[i]) {
        case Stream::kNull:
          sources[i] = null_source();
          if (sources[i] < 0)
            return core::sys_fail(kSpawnFailed, "/dev/null could not be opened", errno);
          break;
        case Stream::kInherit:
          sources[i] = i;
          break;
        case Stream::kFd:
          if (given[i] < 0)
            return core::fail(kSpawnFailed, "no file was given for a stream of " + plan.program);
          sources[i] = given[i];
          break;
        case Stream::kPipe: {
          int p[2];
          if (!make_pipe(p))
            return core::sys_fail(kSpawnFailed, "a pipe for " + plan.program + " could not be made",
                                  errno);
          // stdin: the child reads p[0]; stdout and stderr: the child writes p[1].
          if (i == 0) {
            theirs[i].reset(p[0]);
            mine[i].reset(p[1]);
          } else {
            theirs[i].reset(p[1]);
            mine[i].reset(p[0]);
          }
          sources[i] = theirs[i].get();
          break;
        }
      }
    }
    for (std::size_t k = 0; k < plan.extra_fds.size(); ++k) sources[3 + k] = plan.extra_fds[k];

    // Move every source out of the way first, then into place, so that a
    // source whose number is one of the targets is never overwritten early.
    int base = int(sources.size());
    // Ends up above every target and every source, so the temporary range overlaps neither. With
    // sources 5, 7, 5 base goes from 3 to 8: they are copied to 8, 9, 10 first, and those then to
    // 0, 1, 2.
    for (int s : sources) base = std::max(base, s + 1);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int frc = 0;
    for (std::size_t i = 0; i < sources.size() && frc == 0; ++i)
      frc = posix_spawn_file_actions_adddup2(&fa, sources[i], base + int(i));
    // A dup2 onto another number yields an fd without close-on-exec. The detour through base makes
    // that hold even for a source that has its target's number already, for which a direct dup2
    // would change nothing.
    for (std::size_t i = 0; i < sources.size() && frc == 0; ++i)
      frc = posix_spawn_file_actions_adddup2(&fa, base + int(i), int(i));
    // The temporary copies are not close-on-exec either, and POSIX_SPAWN_CLOEXEC_DEFAULT spares
    // fds made by file actions, so they have to be closed by number.
    for (std::size_t i = 0; i < sources.size() && frc == 0; ++i)
      frc = posix_spawn_file_actions_addclose(&fa, base + int(i));
#if !defined(__APPLE__)
    // Only the fds named above reach the child (macOS: POSIX_SPAWN_CLOEXEC_DEFAULT).
    if (frc == 0) frc = posix_spawn_file_actions_addclosefrom_np(&fa, int(sources.size()));
#endif
    if (frc == 0 && !plan.cwd.empty())
      frc = posix_spawn_file_actions_addchdir_np(&fa, plan.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    // The signal mask of the spawning thread and ignored signals both survive exec; without these
    // two sets the child would start with whatever happened to be blocked or ignored here.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 stands for the child's own pid, which is why Child::signal and
      // kill_running_children can reach the whole group through -pid.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (plan.new_session) flags |= POSIX_SPAWN_SETSID;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_s;
    argv_s.reserve(plan.args.size() + 1);
    argv_s.push_back(plan.program);
    argv_s.insert(argv_s.end(), plan.args.begin(), plan.args.end());
    std::vector<char*> argv, envp;
    // argv points into argv_s and envp into env_s, so neither vector may change until posix_spawn
    // has returned.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = plan.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // An error from building the file actions skips the spawn but still passes through both
    // destroy calls. posix_spawn answers its error as its result, so rc is reported and not errno.
    int rc = frc;
    if (rc == 0) rc = posix_spawn(&pid, plan.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return core::sys_fail(kSpawnFailed, plan.program + " could not be started", rc);
    add_running(pid, plan.new_process_group);
    // theirs closes on return. If this process kept a write end of the child's output, reading
    // that pipe would never come to its end.
    return Child(pid, plan.new_process_group, std::move(mine[0]), std::move(mine[1]),
                 std::move(mine[2]));
  }
};

}  // namespace

Child::Child(pid_t pid, bool own_group, core::Fd in, core::Fd out, core::Fd err)
    : pid_(pid), own_group_(own_group), in_(std::move(in)), out_(std::move(out)),
      err_(std::move(err)) {}

// The source is left with pid_ -1, so its destructor neither signals nor waits for the child that
// has moved on.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), own_group_(o.own_group_), in_(std::move(o.in_)),
      out_(std::move(o.out_)), err_(std::move(o.err_)) {}

// The child held so far is killed and reaped before the new one is taken over. The self check
// matters: without it a self-move would kill its own child.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (pid_ < 0) return;
  signal(SIGKILL);
  (void)wait();
}

// Unlisting the pid spares the child from kill_running_children too; with pid_ at -1 the
// destructor then leaves it alone.
void Child::release() {
  if (pid_ < 0) return;
  remove_running(pid_);
  pid_ = -1;
  in_.reset();
  out_.reset();
  err_.reset();
}

void Child::signal(int sig) {
  if (pid_ < 0) return;
  // The pid is still ours: it is not reaped, so it cannot name a stranger.
  ::kill(own_group_ ? -pid_ : pid_, sig);
}

// Blocks until the child ends. pid_ is -1 afterwards on success and failure alike, so a second
// call fails and a later signal does nothing.
core::Result<ExitStatus> Child::wait() {
  if (pid_ < 0) return core::fail(kChildIo, "the child was reaped already");
  siginfo_t info{};
  // Wait without reaping first, so the pid stays ours until it has left the
  // list of running children.
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int e = errno;
      remove_running(pid_);
      pid_ = -1;
      return core::sys_fail(kChildIo, "a child could not be waited for", e);
    }
  }
  remove_running(pid_);
  int raw = 0;
  // The child is a zombie by now, so this collects its status without a real wait; only EINTR
  // makes it run again.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_of(raw);
}

core::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ < 0) return core::fail(kChildIo, "the child was reaped already");
  siginfo_t info{};
  // With WNOHANG, waitid also answers 0 when nothing has ended yet. A si_pid that is still 0 is
  // what tells that case from an ended child.
  info.si_pid = 0;
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int e = errno;
      remove_running(pid_);
      pid_ = -1;
      return core::sys_fail(kChildIo, "a child could not be watched", e);
    }
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  // The end has been seen already, so wait does not block here; it does the unlisting and the
  // reaping in their required order.
  auto r = wait();
  if (!r) return std::move(r).error();
  return std::optional<ExitStatus>(*r);
}

Spawner& system_spawner() {
  static Spawner* s = new PosixSpawner;
  return *s;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> with_variable(std::vector<std::string> env, std::string_view name,
                                       std::string_view value) {
  // The "=" belongs to the prefix: setting PATH must not remove PATH_INFO=x.
  std::string prefix = std::string(name) + "=";
  env.erase(std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); }),
            env.end());
  env.push_back(prefix + std::string(value));
  return env;
}

// Whatever stdout_mode the plan has is replaced by a pipe. On the early returns after a failed
// poll or read, the local child is dropped, which kills and reaps it.
core::Result<Captured> run_and_capture(Spawner& spawner, ChildPlan plan, std::size_t cap,
                                       std::chrono::milliseconds limit) {
  plan.stdout_mode = Stream::kPipe;
  auto started = spawner.start(plan);
  if (!started) return started.error();
  Child child = std::move(*started);
  Captured c;
  core::Fd out = std::move(child.stdout_pipe());
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  auto elapsed_ms = [&] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s gives 1000 - 800 =
    // 200 ms.
    return (std::int64_t(t.tv_sec) - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
  };
  char buf[16384];
  while (out.valid()) {
    std::int64_t left = limit.count() - elapsed_ms();
    if (left <= 0) {
      c.timed_out = true;
      child.signal(SIGKILL);
      break;
    }
    pollfd p{out.get(), POLLIN, 0};
    // Waits for what is left, at most 1000 ms at a time, which also keeps the value within an int:
    // with a limit of 2500 ms, the waits without output are 1000, 1000 and about 500.
    int pr = ::poll(&p, 1, int(std::min<std::int64_t>(left, 1000)));
    if (pr < 0 && errno != EINTR) return core::sys_fail(kChildIo, "a child's output could not be read", errno);
    if (pr <= 0) continue;
    ssize_t got = ::read(out.get(), buf, sizeof buf);
    if (got > 0) {
      // Reading goes on past the cap because a full pipe would block the child. With a cap of
      // 20000 and 16384 bytes kept, a read of 8192 adds 3616 and drops the rest.
      std::size_t room = cap > c.out.size() ? cap - c.out.size() : 0;
      c.out.append(buf, std::min(room, std::size_t(got)));
    } else if (got == 0) {
      out.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      return core::sys_fail(kChildIo, "a child's output could not be read", errno);
    }
  }
  auto st = child.wait();
  if (!st) return st.error();
  c.status = *st;
  return c;
}

void kill_running_children() {
  std::lock_guard<std::mutex> l(running().mu);
  for (const auto& [pid, group] : running().children) ::kill(group ? -pid : pid, SIGKILL);
}

}  // namespace platform
