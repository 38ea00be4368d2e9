// The free-name rule of finished files and the footage kind of a name.
#include <gtest/gtest.h>

#include "footage/addfootage.h"
#include "footage/import.h"
#include "support/tempdir.h"

namespace {

TEST(UniquePath, NumberedNamesBesideTakenOnes) {
  support::ScopedTempDir dir;
  const std::string d = dir.str();
  EXPECT_EQ(import::unique_path(d + "/clip.mov"), d + "/clip.mov");
  dir.write("clip.mov", "1");
  dir.write("clip_2.mov", "2");
  dir.write("README", "r");
  dir.write(".hidden", "h");
  dir.write("end.", "e");
  EXPECT_EQ(import::unique_path(d + "/clip.mov"), d + "/clip_3.mov");
  EXPECT_EQ(import::unique_path(d + "/README"), d + "/README_2");
  EXPECT_EQ(import::unique_path(d + "/.hidden"), d + "/.hidden_2");
  EXPECT_EQ(import::unique_path(d + "/end."), d + "/end_2.");
}

TEST(MediaKind, ByExtension) {
  using K = addfootage::FootageKind;
  struct Case {
    const char* path;
    K kind;
  };
  const Case cases[] = {
      {"/a/A001.MOV", K::kVideo}, {"x.m2ts", K::kVideo},   {"IMG.JPEG", K::kPhoto}, {"r.Rw2", K::kPhoto},
      {"s.flac", K::kAudio},      {"notes.txt", K::kNone}, {".mov", K::kNone},      {"mov", K::kNone},
      {"..", K::kNone},           {"a.b/c", K::kNone},     {"clip.mov.part", K::kNone},
      {"clip.M\xE2\x84\xAAV", K::kVideo},  // KELVIN SIGN lower-cases to k
      {"clip.AV\xC4\xB0", K::kNone},        // dotted capital I gives i and a combining dot
  };
  for (const auto& c : cases) EXPECT_EQ(addfootage::media_kind(c.path), c.kind) << c.path;
}

}  // namespace
