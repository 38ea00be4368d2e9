/*
 * Tests how a bridge left over from an earlier run is recognised by its pid file and stopped. The
 * file holds a pid, a program path and a start time on three lines. The parsing tests use fixed
 * text, while the others use real child processes, since signals, zombies and start times come
 * from the system. Typically a test starts a child, writes a pid file that matches it fully or in
 * part, calls stop_stale_bridge, then looks at both the child and the file.
 */
#include "premiere/bridgepid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/host.h"
#include "platform/procinfo.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

// Started with --as-child=ignore-term, the test binary ignores SIGTERM, says
// "ready" and waits to be killed.
__attribute__((constructor)) void as_child(int argc, char** argv, char**) {
  // Runs before main, so a child in this mode never reaches the tests; an ordinary run returns
  // here.
  if (argc < 2 || std::strcmp(argv[1], "--as-child=ignore-term") != 0) return;
  support::die_with_parent();  // never outlives the test that started it
  ::signal(SIGTERM, SIG_IGN);
  (void)!::write(1, "ready\n", 6);
  // pause returns after a handled signal, hence the loop; leaving it would run the whole test
  // suite inside the child.
  for (;;) pause();
}

// Gives an empty string, not an error, when the path cannot be had.
std::string self_exe() {
  auto p = platform::program_path();
  return p.ok() ? *p : std::string();
}

// A clock whose sleeps move it on at once, so 3 s of waiting take no time.
class SteppingClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return 0; }
  std::chrono::nanoseconds monotonic() override { return now_; }
  // Ignores the stop token and returns at once.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    now_ += d;
    ++sleeps;
    return true;
  }
  int sleeps = 0;

 private:
  // Only differences matter: 60 sleeps of 50 ms move it from 1 h to 1 h and 3 s.
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

// The child gets this process's environment, and the caller owns the returned Child.
platform::Child start(const std::string& program, std::vector<std::string> args) {
  platform::ChildPlan plan;
  plan.program = program;
  plan.args = std::move(args);
  plan.env = platform::current_environment();
  auto c = support::start_tied(plan);  // dies with this test
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// Needs a living process: a zombie has no identity, which records a failure here and gives an
// empty text.
std::string start_text(pid_t pid) {
  auto id = bridgepid::read_identity(platform::system_spawner(), std::uint32_t(pid));
  EXPECT_TRUE(id.has_value());
  return id ? id->start : "";
}

// A line is a state, a uid, five words of start time, and the rest as the command. In the padded
// case "Jan  2" becomes "Jan 2", while the blanks inside the path stay.
TEST(ParseIdentity, ReadsPsLines) {
  const uid_t me = 501;
  struct Case {
    const char* name;
    const char* out;
    // When false, the three fields after it are not compared.
    bool some;
    const char* command;
    const char* start;
    bool same_user;
  };
  // 4294967296 is 2^32, one more than 32 bits hold, and must be refused rather than wrap to 0. The
  // short start lacks its clock time.
  const Case cases[] = {
      {"plain", "S      501 Mon Dec 21 14:39:47 2026 node\n", true, "node", "Mon Dec 21 14:39:47 2026", true},
      {"padded, path with blanks", "  Ss+ +501 Tue Jan  2 03:04:05 2024   /Applications/Adobe Premiere Pro 2024.app/x  \n",
       true, "/Applications/Adobe Premiere Pro 2024.app/x", "Tue Jan 2 03:04:05 2024", true},
      {"other user", "S 0 Mon Dec 21 14:39:47 2026 node", true, "node", "Mon Dec 21 14:39:47 2026", false},
      {"zombie", "Z+ 501 Mon Dec 21 14:39:47 2026 node", false, "", "", false},
      {"no command", "S 501 Mon Dec 21 14:39:47 2026   \n", false, "", "", false},
      {"short start", "S 501 Mon Dec 21 2026", false, "", "", false},
      {"uid not decimal", "S 50x Mon Dec 21 14:39:47 2026 node", false, "", "", false},
      {"uid too big", "S 4294967296 Mon Dec 21 14:39:47 2026 node", false, "", "", false},
      {"nothing", "", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = bridgepid::parse_identity(c.out, me);
    ASSERT_EQ(id.has_value(), c.some);
    if (!id) continue;
    EXPECT_EQ(id->command, c.command);
    EXPECT_EQ(id->start, c.start);
    EXPECT_EQ(id->same_user, c.same_user);
  }
}

// 4294967295 is 2^32 - 1 and the last value taken. It does not fit a pid_t, so a parsed pid still
// needs a range check before it is signalled.
TEST(ParsePid, DecimalThirtyTwoBitsOnly) {
  EXPECT_EQ(bridgepid::parse_pid("123"), 123u);
  EXPECT_EQ(bridgepid::parse_pid("+123"), 123u);
  EXPECT_EQ(bridgepid::parse_pid("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "4294967296", "-1", "12a", " 12", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bridgepid::parse_pid(bad).has_value());
  }
}

TEST(ReadIdentity, LiveProcessAndZombie) {
  auto child = start("/bin/sleep", {"30"});
  auto id = bridgepid::read_identity(platform::system_spawner(), std::uint32_t(child.pid()));
  ASSERT_TRUE(id.has_value());
  // What ps prints as the command differs between systems, so the expected name is worked out for
  // this one.
  EXPECT_EQ(id->command, platform::ps_command_name("/bin/sleep"));
  EXPECT_TRUE(id->same_user);

  auto quick = start("/bin/true", {});
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped. Reaping it would free the pid, and the next line would look
  // up a missing process instead of a zombie.
  ASSERT_EQ(::waitid(P_PID, id_t(quick.pid()), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_FALSE(bridgepid::read_identity(platform::system_spawner(), std::uint32_t(quick.pid())));
}

// Each test gets a new folder, so no bridge.pid carries over from another.
class StaleBridge : public ::testing::Test {
 protected:
  void write_pid_file(const std::string& text) { dir_.write("bridge.pid", text); }
  bool pid_file_exists() { return std::filesystem::exists(dir_ / "bridge.pid"); }
  bool stop(platform::Clock& clock) {
    return bridgepid::stop_stale_bridge(platform::system_spawner(), clock, dir_.str());
  }
  support::ScopedTempDir dir_;
  SteppingClock clock_;
};

TEST_F(StaleBridge, MatchingBridgeGetsSigtermAndNoSigkillWhenItEnds) {
  auto bridge = start("/bin/sleep", {"30"});
  // CRLF line ends, as an editor on another system might leave them.
  write_pid_file(std::to_string(bridge.pid()) + "\r\n/bin/sleep\r\n" + start_text(bridge.pid()) + "\r\n");
  // Real time is needed here: with the stepping clock the 3 s would be over before the child had a
  // chance to end.
  EXPECT_TRUE(stop(platform::system_clock()));
  // The test is the child's parent, so the child stays a zombie until this wait, and the stop has
  // to take a zombie as ended.
  auto st = bridge.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(pid_file_exists());
}

TEST_F(StaleBridge, BridgeIgnoringSigtermGetsSigkillAfterThreeSeconds) {
  platform::ChildPlan plan;
  plan.program = self_exe();
  plan.args = {"--as-child=ignore-term"};
  plan.env = platform::current_environment();
  // Not started through start(): the child ties itself to this process in as_child.
  auto started = platform::system_spawner().start(plan);
  ASSERT_TRUE(started.ok());
  auto bridge = std::move(*started);
  char ready[6];
  // "ready" is written after SIGTERM is ignored. Without this read the signal could come too early
  // and end the child.
  ASSERT_EQ(::read(bridge.stdout_pipe().get(), ready, 6), 6);
  write_pid_file(std::to_string(bridge.pid()) + "\n" + self_exe() + "\n" + start_text(bridge.pid()) + "\n");
  EXPECT_TRUE(stop(clock_));
  EXPECT_EQ(clock_.sleeps, 60);  // 3 s in steps of 50 ms
  auto st = bridge.wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST_F(StaleBridge, NothingIsSignalledUnlessEveryPartMatches) {
  auto other = start("/bin/sleep", {"30"});
  const std::string pid = std::to_string(other.pid());
  // From here on this name hides the start() helper, so the child has to be started before it.
  const std::string start = start_text(other.pid());
  struct Case {
    const char* name;
    std::string text;
  };
  // As a pid_t, 4294967295 is -1, and kill(-1) would signal every process this user may signal;
  // 2147483648 is 2^31 and turns negative too. In the 64 KiB case the first three lines match, so
  // only the length decides.
  const Case cases[] = {
      {"pid reused: other start time", pid + "\n/bin/sleep\nMon Jan  1 00:00:00 2001\n"},
      {"another program", pid + "\n/opt/node/bin/node\n" + start + "\n"},
      {"empty start line", pid + "\n/bin/sleep\n\n"},
      {"two lines only", pid + "\n/bin/sleep\n"},
      {"pid not a number", "x" + pid + "\n/bin/sleep\n" + start + "\n"},
      {"system pid", "4\n/bin/sleep\n" + start + "\n"},
      {"pid 1", "1\n/sbin/init\n" + start + "\n"},
      {"pid beyond pid_t, -1 when cast", "4294967295\n/bin/sleep\n" + start + "\n"},
      {"pid beyond pid_t", "2147483648\n/bin/sleep\n" + start + "\n"},
      // Ours is three short lines, written whole: a longer file is not ours.
      {"past 64 KiB", pid + "\n/bin/sleep\n" + start + "\n" + std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, because the stop before it removed the file.
    write_pid_file(c.text);
    EXPECT_FALSE(stop(clock_));
    EXPECT_FALSE(pid_file_exists()) << "a readable pid file is always removed";
    auto st = other.try_wait();
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_FALSE(st->has_value()) << "the process must be left alone";
  }
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_FALSE(stop(clock_)) << "no file, nothing to do";
  // A plain open of a FIFO for reading blocks until a writer comes.
  ASSERT_EQ(::mkfifo((dir_ / "bridge.pid").c_str(), 0600), 0);
  EXPECT_FALSE(stop(clock_)) << "a FIFO under the name must not hang the start";
  EXPECT_FALSE(pid_file_exists());
}

TEST_F(StaleBridge, ZombieIsNotWaitedFor) {
  auto quick = start("/bin/true", {});
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, id_t(quick.pid()), &info, WEXITED | WNOWAIT), 0);
  // A zombie gives no start time to copy, so a fixed date is used.
  write_pid_file(std::to_string(quick.pid()) + "\n/bin/true\nMon Jan  1 00:00:00 2001\n");
  EXPECT_FALSE(stop(clock_));
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST(PidFileGuard, WritesThreeLinesAndRemovesOnlyItsOwnFile) {
  support::ScopedTempDir dir;
  auto bridge = start("/bin/sleep", {"30"});
  {
    auto guard = bridgepid::write_pid_file(platform::system_spawner(), dir.str(),
                                           std::uint32_t(bridge.pid()), "/bin/sleep");
    EXPECT_EQ(dir.read("bridge.pid"),
              std::to_string(bridge.pid()) + "\n/bin/sleep\n" + start_text(bridge.pid()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "bridge.pid.part"));
    // The file written this way is what the next start recognises.
    SteppingClock clock;
    // Kept because the stop removes the file; it is put back so that the guard has its own file to
    // remove at the end of the block.
    auto copy = dir.read("bridge.pid");
    EXPECT_TRUE(bridgepid::stop_stale_bridge(platform::system_spawner(), clock, dir.str()));
    dir.write("bridge.pid", copy);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "bridge.pid")) << "dropping the guard removes it";

  // An older guard leaves a newer bridge's file alone.
  auto old_guard = bridgepid::write_pid_file(platform::system_spawner(), dir.str(), 777777, "/x");
  // The same path under another pid, as a newer bridge would write it.
  dir.write("bridge.pid", "888888\n/x\n\n");
  bridgepid::drop_pid_file_guard(old_guard);
  EXPECT_EQ(dir.read("bridge.pid"), "888888\n/x\n\n");

  // No identity: the third line is empty.
  auto unknown = bridgepid::write_pid_file(platform::system_spawner(), dir.str(), 999999999, "/x");
  // No process has a pid this high. The guard needs its name: a discarded one would remove the
  // file before this read.
  EXPECT_EQ(dir.read("bridge.pid"), "999999999\n/x\n\n");
}

}  // namespace
