#include "platform/spawn.h"

#include "platform/host.h"
#include "support/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The test binary doubles as the child: started with --as-child=<mode> it
// does one small thing and exits before the tests begin.
void print(const std::string& s) { (void)!::write(1, s.data(), s.size()); }

__attribute__((constructor)) void as_child(int argc, char** argv, char**) {
  if (argc < 2 || std::strncmp(argv[1], "--as-child=", 11) != 0) return;
  std::string mode = argv[1] + 11;
  support::die_with_parent();  // never outlives the test that started it
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) print(std::string(argv[i]) + '\0');
  } else if (mode == "fds") {
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) print(std::to_string(fd) + " ");
  } else if (mode == "signals") {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction sa{};
    sigaction(SIGUSR1, nullptr, &sa);
    print(std::string(sigismember(&blocked, SIGTERM) ? "blocked" : "open") + " " +
          (sa.sa_handler == SIG_IGN ? "ignored" : "default"));
  } else if (mode == "group") {
    print(getpgrp() == getpid() ? "leader" : "member");
  } else if (mode == "fork-and-sleep") {
    const pid_t test = getppid();
    if (fork() == 0) {
      // The grandchild keeps stdout open while it lives. It is not tied to
      // its parent, whose group kill must end it, but to the test itself.
      while (::kill(test, 0) == 0) ::usleep(100'000);
      std::_Exit(0);
    }
    pause();
  } else if (mode == "sleep") {
    pause();
  } else if (mode == "flood") {
    std::string block(65536, 'x');
    for (int i = 0; i < 16; ++i) print(block);
  } else if (mode == "exit7") {
    std::_Exit(7);
  }
  std::_Exit(0);
}

std::string self_exe() {
  auto p = platform::program_path();
  return p.ok() ? *p : std::string();
}

platform::ChildPlan child_plan(const std::string& mode, std::vector<std::string> more = {}) {
  platform::ChildPlan plan;
  plan.program = self_exe();
  plan.args = {"--as-child=" + mode};
  plan.args.insert(plan.args.end(), more.begin(), more.end());
  plan.env = platform::current_environment();
  return plan;
}

std::string read_all(core::Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      out.append(buf, std::size_t(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

// Runs the child of `plan` to its end and answers what it printed.
std::string output_of(const platform::ChildPlan& plan) {
  auto child = platform::system_spawner().start(plan);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().text);
  if (!child.ok()) return "";
  std::string out = read_all(child->stdout_pipe());
  auto st = child->wait();
  EXPECT_TRUE(st.ok() && st->exited() && st->code == 0);
  return out;
}

TEST(Spawn, ArgumentsReachTheChildUnchangedWithoutAShell) {
  std::vector<std::string> args = {"a b", "'q'", "$(echo no)", "x;y", "", "*", "\"", "\xc3\xa9"};
  std::string out = output_of(child_plan("args", args));
  std::string want;
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(out, want);
}

TEST(Spawn, ChildGetsOnlyItsStandardFdsAndTheNamedOnes) {
  // An fd without close-on-exec, as a careless library might leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  int extra[2];
  ASSERT_EQ(::pipe(extra), 0);

  EXPECT_EQ(output_of(child_plan("fds")), "0 1 2 ");
  auto plan = child_plan("fds");
  plan.extra_fds = {extra[0]};
  EXPECT_EQ(output_of(plan), "0 1 2 3 ");

  ::close(leaky);
  ::close(extra[0]);
  ::close(extra[1]);
}

TEST(Spawn, ChildStartsWithAnEmptyMaskAndDefaultDispositions) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto old_usr1 = ::signal(SIGUSR1, SIG_IGN);
  std::string out = output_of(child_plan("signals"));
  ::signal(SIGUSR1, old_usr1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out, "open default");
}

TEST(Spawn, NewProcessGroupOnlyWhenAsked) {
  auto plan = child_plan("group");
  EXPECT_EQ(output_of(plan), "member");
  plan.new_process_group = true;
  EXPECT_EQ(output_of(plan), "leader");
}

TEST(Spawn, DroppingARunningChildKillsItsGroupAndReapsIt) {
  auto plan = child_plan("fork-and-sleep");
  plan.new_process_group = true;
  auto child = platform::system_spawner().start(plan);
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  core::Fd out = std::move(child->stdout_pipe());
  { platform::Child dropped = std::move(*child); }
  // Reaped: it is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The grandchild held stdout open; the end of the output shows it died too.
  EXPECT_EQ(read_all(out), "");
}

TEST(Spawn, KillRunningChildrenEndsEveryLiveChild) {
  auto plan = child_plan("sleep");
  auto a = platform::system_spawner().start(plan);
  plan.new_process_group = true;
  auto b = platform::system_spawner().start(plan);
  ASSERT_TRUE(a.ok() && b.ok());
  platform::kill_running_children();
  for (auto* c : {&*a, &*b}) {
    auto st = c->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, SIGKILL);
  }
}

TEST(Spawn, ExitStatusAndStartFailures) {
  auto child = platform::system_spawner().start(child_plan("exit7"));
  ASSERT_TRUE(child.ok());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE(child->wait().ok()) << "a second wait must not reap a stranger";

  for (const char* program : {"relative/prog", "/nonexistent/program"}) {
    SCOPED_TRACE(program);
    platform::ChildPlan plan;
    plan.program = program;
    auto r = platform::system_spawner().start(plan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, platform::kSpawnFailed);
  }
}

// Asks try_wait until it answers anything but "still running", for at most
// a minute (the children here end at once).
core::Result<std::optional<platform::ExitStatus>> poll_end(platform::Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    auto st = child.try_wait();
    if (!st.ok() || st->has_value() || std::chrono::steady_clock::now() > deadline) return st;
    ::usleep(1000);
  }
}

// try_wait: running, ended, reaped, and a child that cannot be watched (with
// SIGCHLD ignored the system reaps it, and waitid fails as it does when
// something else reaped the child): an error, never "still running".
TEST(Spawn, TryWaitTellsRunningEndedAndUnwatchable) {
  auto sleeper = platform::system_spawner().start(child_plan("sleep"));
  ASSERT_TRUE(sleeper.ok());
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running.ok()) << running.error().text;
  EXPECT_FALSE(running->has_value());

  auto ended = platform::system_spawner().start(child_plan("exit7"));
  ASSERT_TRUE(ended.ok());
  auto st = poll_end(*ended);
  ASSERT_TRUE(st.ok()) << st.error().text;
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->code, 7);
  EXPECT_FALSE(ended->try_wait().ok()) << "a reaped child is not watched again";

  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto gone = platform::system_spawner().start(child_plan("exit7"));
  ASSERT_TRUE(gone.ok());
  st = poll_end(*gone);
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(st.ok()) << "an unwatchable child must not pass for one that ended or runs";
  EXPECT_EQ(st.error().reason, platform::kChildIo);
  EXPECT_EQ(st.error().sys_errno, ECHILD);
  EXPECT_EQ(gone->pid(), -1) << "its pid is no longer ours to signal";
}

TEST(RunAndCapture, KeepsTheCapAndStopsAtTheLimit) {
  auto flood = platform::run_and_capture(platform::system_spawner(), child_plan("flood"), 1000,
                                         std::chrono::minutes(5));
  ASSERT_TRUE(flood.ok());
  EXPECT_EQ(flood->out, std::string(1000, 'x'));
  EXPECT_TRUE(flood->status.exited());
  EXPECT_FALSE(flood->timed_out);

  auto slow = platform::run_and_capture(platform::system_spawner(), child_plan("sleep"), 1000,
                                        std::chrono::milliseconds(100));
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal, SIGKILL);
}

TEST(Environment, WithVariableReplacesEveryEarlierEntry) {
  auto env = platform::with_variable({"A=1", "LC_ALL=de", "B=2", "LC_ALL=fr"}, "LC_ALL", "C");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "LC_ALL=C"}));
}

}  // namespace
