/*
 * Checks how the home, config and support folders follow from three environment variables. A table
 * row sets all three at once, and the three functions are then asked under the same environment,
 * so a row also shows that changing one folder leaves the others alone.
 */
#include "lifecycle/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/main.h"
#include "support/scopedenv.h"

using support::ScopedEnv;

TEST(SetupFolders, FollowTheEnvironment) {
  struct Case {
    const char* name;
    const char* home;
    const char* config;
    const char* data;
    const char* want_home;
    const char* want_config;
    const char* want_support;
  };
  // Values given by a variable are returned as typed: "rel/conf" stays relative and "/tmp/s/"
  // keeps its slash. An empty variable counts as unset. Without a home the default has no leading
  // slash.
  const Case cases[] = {
      {"defaults", "/Users/editor", nullptr, nullptr, "/Users/editor",
       "/Users/editor/Library/Application Support/Corvane",
       "/Users/editor/Library/Application Support/Corvane"},
      {"variables win, unchanged", "/Users/editor", "rel/conf", "/tmp/s/", "/Users/editor",
       "rel/conf", "/tmp/s/"},
      {"empty variables mean the default", "/h", "", "", "/h",
       "/h/Library/Application Support/Corvane", "/h/Library/Application Support/Corvane"},
      {"no HOME gives relative folders", nullptr, nullptr, nullptr, "",
       "Library/Application Support/Corvane", "Library/Application Support/Corvane"},
      {"empty HOME is no HOME", "", nullptr, "/d", "", "Library/Application Support/Corvane",
       "/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home), config("CORVANE_CONFIG_DIR", c.config),
        data("CORVANE_DATA_DIR", c.data);
    EXPECT_EQ(setup::home_dir(), c.want_home);
    EXPECT_EQ(setup::config_dir(), c.want_config);
    EXPECT_EQ(main::support_dir(), c.want_support);
  }
}
