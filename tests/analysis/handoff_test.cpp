#include "analysis/handoff.h"

#include <gtest/gtest.h>

TEST(HasExtension, LastPlainNameAfterTheLastDot) {
  struct Case {
    const char* path;
    bool prproj;
  };
  const Case cases[] = {
      {"/p/Cut.prproj", true},
      {"/p/Cut.PRPROJ", true},
      {"Cut.PrProj", true},
      {"/p/Cut.prproj/", true},  // a trailing "/" does not change the last name
      {"/p/.prproj", false},     // all extension: none
      {"/p/cut.prproj.bak", false},
      {"/p/cutprproj", false},
      {"/p/cut.", false},
      {"/p/x.prproj/..", false},
      {"/", false},
      {"", false},
      {"/p/.a.prproj", true},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff::has_extension(c.path, {"prproj"}), c.prproj) << c.path;
}

TEST(HasExtension, ListsAndUnicodeLowerCase) {
  EXPECT_TRUE(handoff::has_extension("/f/Font.OTF", {"ttf", "otf", "ttc", "dfont"}));
  EXPECT_FALSE(handoff::has_extension("/f/Font.woff", {"ttf", "otf", "ttc", "dfont"}));
  // KELVIN SIGN lower-cases to "k".
  EXPECT_TRUE(handoff::has_extension("/m/map.\xE2\x84\xAAML", {"kml"}));
  // U+0130 lower-cases to "i" and a combining dot, so it is no plain "i".
  EXPECT_FALSE(handoff::has_extension("/t/x.AEGRAPH\xC4\xB0""C", {"aegraphic"}));
  // Invalid UTF-8 becomes U+FFFD before the comparison.
  EXPECT_TRUE(handoff::has_extension("/x/a.\xFF", {"\xEF\xBF\xBD"}));
}
