#include "platform/procinfo.h"
#include "platform/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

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

}  // namespace
