/*
 * Runs the helper with either version verb and expects success, one exact line and no error
 * output.
 */
#include <gtest/gtest.h>

#include "support/program.h"

TEST(VersionVerb, PrintsTheVersionLine) {
  for (const char* verb : {"version", "--version"}) {
    SCOPED_TRACE(verb);
    auto r = support::run_helper({verb});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Corvane Helper 0.5.9\n");
    EXPECT_EQ(r.err, "");
  }
}
