#include "platform/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/spawn.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

// A tool that never ends is killed at its limit, and one that ends answers
// its own status; neither is given a pipe to hold.
TEST(RunTool, EndsAtItsLimitAndAnswersTheStatus) {
  support::ScopedTempDir dir;
  dir.write("tools/ps", "#!/bin/sh\nexec sleep 600\n");
  dir.write("tools/pgrep", "#!/bin/sh\n[ -t 1 ] || [ -p /dev/stdout ] && exit 9\nexit 3\n");
  fs::permissions(dir / "tools/ps", fs::perms::owner_all);
  fs::permissions(dir / "tools/pgrep", fs::perms::owner_all);
  support::ScopedEnv tools("CORVANE_TEST_TOOLS_DIR", (dir / "tools").string());

  auto hung = platform::run_tool(platform::system_spawner(), platform::Tool::kPs, {},
                                 std::chrono::milliseconds(200));
  ASSERT_TRUE(hung.ok()) << hung.error().text;
  EXPECT_EQ(hung->signal, SIGKILL);

  auto ended = platform::run_tool(platform::system_spawner(), platform::Tool::kPgrep, {});
  ASSERT_TRUE(ended.ok()) << ended.error().text;
  EXPECT_TRUE(ended->exited());
  EXPECT_EQ(ended->code, 3) << "standard output was a terminal or a pipe";
}
