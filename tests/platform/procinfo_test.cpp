#include "platform/procinfo.h"
#include "platform/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/tempdir.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// ps must show a running program under exactly the name that
// ps_command_name gives for its path, also when the name is long.
TEST(PsCommandName, MatchesWhatPsShowsForARunningProgram) {
  support::ScopedTempDir dir;
  for (const char* name : {"sleep", "a-very-long-program-name-indeed"}) {
    SCOPED_TRACE(name);
    auto link = dir / name;
    std::filesystem::create_symlink("/bin/sleep", link);
    platform::ChildPlan plan;
    plan.program = link.string();
    plan.args = {"30"};
    plan.env = platform::current_environment();
    auto child = support::start_tied(plan);  // dies with this test
    ASSERT_TRUE(child.ok()) << child.error().text;
    auto out = platform::run_ps(platform::system_spawner(),
                                {"-o", "comm=", "-p", std::to_string(child->pid())});
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(trimmed(*out), platform::ps_command_name(link.string()));
  }
}

TEST(RunPs, FailsOnlyWhenPsCannotRun) {
  // No such process: ps prints nothing and exits non-zero; that is no failure.
  auto out = platform::run_ps(platform::system_spawner(), {"-o", "comm=", "-p", "999999999"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(trimmed(*out), "");
}

// The processes of one program file are found by its exact path: a second
// program file with the same name does not count.
TEST(ProcessesRunning, ComparesTheExactProgramPath) {
  auto self = std::filesystem::canonical(*platform::program_path()).string();
  auto mine = platform::processes_running(platform::system_spawner(), self);
  ASSERT_TRUE(mine.ok()) << mine.error().text;
  EXPECT_NE(std::find(mine->begin(), mine->end(), ::getpid()), mine->end());

  support::ScopedTempDir dir;
  auto copy = dir.path() / std::filesystem::path(self).filename();
  std::filesystem::copy_file(self, copy);
  auto none = platform::processes_running(platform::system_spawner(), copy.string());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The figures are this process's, in bytes: 64 MiB touched shows in the
// resident set and the peak, and stays in the peak; a reset peak starts from
// the resident set again.
TEST(MemoryUse, FollowsWhatThisProcessTouches) {
  constexpr std::size_t kBlock = std::size_t(64) << 20;
  auto before = platform::memory_use();
  ASSERT_TRUE(before.ok()) << before.error().text;
  EXPECT_GT(before->resident_bytes, 0u);
  EXPECT_GE(before->peak_bytes, before->resident_bytes);
  {
    std::vector<char> block(kBlock, 'x');
    auto during = platform::memory_use();
    ASSERT_TRUE(during.ok());
    EXPECT_GE(during->resident_bytes, before->resident_bytes + kBlock * 3 / 4);
    EXPECT_GE(during->peak_bytes, during->resident_bytes);
  }
  auto after = platform::memory_use();
  ASSERT_TRUE(after.ok());
  EXPECT_GE(after->peak_bytes, before->resident_bytes + kBlock * 3 / 4);
  if (!platform::reset_peak_memory()) GTEST_SKIP() << "this system keeps no resettable peak";
  auto reset = platform::memory_use();
  ASSERT_TRUE(reset.ok());
  // (Under the address sanitizer the freed block stays resident.)
  EXPECT_GE(reset->peak_bytes, reset->resident_bytes);
  EXPECT_LE(reset->peak_bytes, reset->resident_bytes + (std::size_t(1) << 20));
}

}  // namespace
