/*
 * Starts child processes with their standard streams wired up, and for tests runs one to its end
 * while gathering its output. start_tied does the fork and exec; run builds a plan with three
 * pipes, passes it there, then feeds and drains the pipes in one thread until both outputs end,
 * and only then waits for the exit status. service_plan only prepares a plan, leaving the start
 * and the pipes to the caller.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace support {

std::string program_path() { return CORVANE_PROGRAM; }

void die_with_parent() {
#if defined(__linux__)
  // Read before the tie is made, so that a change of parent in between shows as a different id.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the tie was made.
  if (::getppid() != parent) std::_Exit(1);
#endif
}

core::Result<platform::Child> start_tied(const platform::ChildPlan& plan) {
  // execve searches no PATH, and a relative path would be resolved only after the chdir to
  // plan.cwd.
  if (plan.program.empty() || plan.program[0] != '/')
    return core::fail(platform::kSpawnFailed, "the program " + plan.program + " is not an absolute path");
  // Everything is made before the fork: the child only moves fds and execs.
  std::vector<std::string> args_s{plan.program};
  args_s.insert(args_s.end(), plan.args.begin(), plan.args.end());
  // These arrays borrow the buffers of args_s and env_s, so neither vector may change between here
  // and the exec.
  std::vector<char*> argv, envp;
  for (auto& a : args_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = plan.env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  core::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  core::Fd mine[3], theirs[3];
  int sources[3];
  const platform::Stream modes[3] = {plan.stdin_mode, plan.stdout_mode, plan.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case platform::Stream::kNull:
        sources[i] = null_fd.get();
        break;
      case platform::Stream::kInherit:
        sources[i] = i;
        break;
      case platform::Stream::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
          return core::sys_fail(platform::kSpawnFailed, "a pipe could not be made", errno);
        // Stdin runs the other way from the two outputs: the child reads p[0] of pipe 0 but writes
        // p[1] of pipes 1 and 2. The parent must not hold on to the child's write ends, or its
        // reads would never reach end of file.
        theirs[i].reset(i == 0 ? p[0] : p[1]);
        mine[i].reset(i == 0 ? p[1] : p[0]);
        sources[i] = theirs[i].get();
        break;
      }
    }
  }
  if (!null_fd.valid()) return core::sys_fail(platform::kSpawnFailed, "/dev/null could not be opened", errno);
  if (!plan.extra_fds.empty())
    return core::fail(platform::kSpawnFailed, "tied children take no extra fds");

  const pid_t parent = ::getpid();
  // Once the fork works the caller gets a Child; a later failure, such as a missing cwd or
  // program, shows only as exit code 127.
  const pid_t pid = ::fork();
  if (pid < 0) return core::sys_fail(platform::kSpawnFailed, plan.program + " could not be started", errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != parent) ::_exit(127);
    if (plan.new_process_group) ::setpgid(0, 0);
    // Out of the way first, so that a source numbered 0-2 is not overwritten early.
    int moved[3];
    for (int i = 0; i < 3; ++i) moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    // dup2 leaves close-on-exec off on its target, so 0-2 survive the exec. Each moved fd is at
    // least 3 and so never equals its target, a case where dup2 would change nothing and keep the
    // flag.
    for (int i = 0; i < 3; ++i)
      if (moved[i] < 0 || ::dup2(moved[i], i) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    // An exec keeps ignored signals ignored, and run ignores SIGPIPE in this process. Defaults
    // come before the mask is emptied, so a signal held back until then cannot run a parent's
    // handler in the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) ::_exit(127);
    ::execve(plan.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return platform::Child(pid, plan.new_process_group, std::move(mine[0]), std::move(mine[1]),
                         std::move(mine[2]));
}

ProgramRun run(const std::string& program, const std::vector<std::string>& args,
               const ProgramOptions& opts) {
  std::map<std::string, std::string> env;
  // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A the value "b=c".
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  platform::ChildPlan plan;
  plan.program = program;
  plan.args = args;
  for (const auto& [k, v] : env) plan.env.push_back(k + "=" + v);
  plan.stdin_mode = platform::Stream::kPipe;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kPipe;
  plan.cwd = opts.cwd;
  auto started = start_tied(plan);
  if (!started) throw std::runtime_error("spawn failed: " + started.error().text);
  platform::Child child = std::move(*started);

  ProgramRun r;
  // Feed stdin and read both pipes in one poll loop.
  size_t fed = 0;
  // A child that stops reading its input then makes write fail instead of ending the test. The
  // setting covers the whole process and stays after run returns.
  signal(SIGPIPE, SIG_IGN);
  core::Fd in = std::move(child.stdin_pipe());
  core::Fd out = std::move(child.stdout_pipe());
  core::Fd err = std::move(child.stderr_pipe());
  if (opts.stdin_text.empty()) in.reset();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // End of file on both outputs ends the loop, not the child's exit, so a descendant holding a
  // pipe open keeps it going until the time limit.
  while (out.valid() || err.valid()) {
    pollfd p[3];
    core::Fd* fds[3];
    int n = 0;
    if (out.valid()) { fds[n] = &out; p[n++] = {out.get(), POLLIN, 0}; }
    if (err.valid()) { fds[n] = &err; p[n++] = {err.get(), POLLIN, 0}; }
    if (in.valid()) { fds[n] = &in; p[n++] = {in.get(), POLLOUT, 0}; }
    int pr = poll(p, nfds_t(n), 200);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared, so a limit of 60 trips once more than 60 and up to about 61
    // seconds have passed. Poll's 200 ms wait gets a silent child checked too. What was read so
    // far is still returned.
    if (now.tv_sec - start.tv_sec > opts.timeout_seconds) {
      child.signal(SIGKILL);
      break;
    }
    if (pr <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (fds[i] == &in) {
        ssize_t w = write(in.get(), opts.stdin_text.data() + fed, opts.stdin_text.size() - fed);
        if (w > 0) fed += size_t(w);
        // Closing after the last byte gives the child its end of input; a write error ends the
        // feeding too.
        if (w < 0 || fed == opts.stdin_text.size()) in.reset();
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      std::string& dst = fds[i] == &out ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  // Closed before the wait, so a child that ended its output but still reads its input is not left
  // waiting for more.
  in.reset();
  out.reset();
  err.reset();
  auto st = child.wait();
  if (st) {
    r.exit_code = st->code;
    r.signal = st->signal;
  }
  return r;
}

ProgramRun run_helper(const std::vector<std::string>& args, const ProgramOptions& opts) {
  return run(program_path(), args, opts);
}

platform::ChildPlan service_plan(const std::string& home, platform::Stream stdout_mode) {
  platform::ChildPlan plan;
  plan.program = program_path();
  plan.args = {"run", "--data", home + "/data", "--token-stdin"};
  plan.env = platform::current_environment();
  plan.env = platform::with_variable(plan.env, "HOME", home);
  plan.env = platform::with_variable(plan.env, "CORVANE_DATA_DIR", home + "/support");
  plan.env = platform::with_variable(plan.env, "CORVANE_CONFIG_DIR", home + "/config");
  // Nothing here writes the token; the caller sends it through the child's stdin pipe after the
  // start.
  plan.stdin_mode = platform::Stream::kPipe;
  plan.stdout_mode = stdout_mode;
  plan.stderr_mode = platform::Stream::kNull;
  return plan;
}

}  // namespace support
