/*
 * Checks the platform layer's answers about its host: the running program's path, a volume's free
 * space and the two system root folders. The roots tests change the environment and process-wide
 * overrides, so they clear both before and after.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(HostProgramPath, NamesTheRunningProgram) {
  auto path = platform::program_path();
  ASSERT_TRUE(path.ok()) << path.error().text;
  EXPECT_EQ(path->front(), '/');
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe", ec)) << *path;
}

TEST(HostVolume, FreeBytesOfExistingPathsOnly) {
  EXPECT_TRUE(platform::volume_free_bytes("/").has_value());
  EXPECT_FALSE(platform::volume_free_bytes("/no-such-folder-here/x").has_value());
  // The explicit length 5 keeps the bytes after the NUL. Cut at the NUL, the path would be "/",
  // which exists and has an answer.
  EXPECT_FALSE(platform::volume_free_bytes(std::string("/\0tmp", 5)).has_value());
}

TEST(HostRoots, RealByDefaultMovableInTestBuilds) {
  ::unsetenv("CORVANE_TEST_APPLICATIONS_ROOT");
  ::unsetenv("CORVANE_TEST_LIBRARY_ROOT");
  platform::set_system_roots_for_test(std::nullopt, std::nullopt);
  EXPECT_EQ(platform::applications_root(), "/Applications");
  EXPECT_EQ(platform::library_root(), "/Library");

  ::setenv("CORVANE_TEST_APPLICATIONS_ROOT", "/env/apps", 1);
  EXPECT_EQ(platform::applications_root(), "/env/apps");
  EXPECT_EQ(platform::library_root(), "/Library");

  // Both variables and overrides may be set at once here, so the order of precedence shows.
  platform::set_system_roots_for_test("/set/apps", "/set/lib");  // the API wins over the variable
  EXPECT_EQ(platform::applications_root(), "/set/apps");
  EXPECT_EQ(platform::library_root(), "/set/lib");
  platform::set_system_roots_for_test(std::nullopt, std::nullopt);
  ::unsetenv("CORVANE_TEST_APPLICATIONS_ROOT");
}
