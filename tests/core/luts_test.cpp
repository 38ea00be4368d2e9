/*
 * Builds trees of small files and checks which of them are listed as LUTs, in what order and under
 * which display names. The tests go from the inside out: the name rule, the recursive listing of
 * one root, the naming across several roots, then the whole helper program run with its own
 * environment. The LUT files are empty, so names, places and file types decide here, not contents.
 */
#include "core/luts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/program.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using support::ScopedTempDir;

TEST(LutNames, ExtensionRules) {
  struct Case {
    const char* name;
    bool lut;
  };
  const Case cases[] = {
      {"Grade.CUBE", true}, {"grade.3dl", true},  {"a.b.Cube", true}, {".cube", false},
      {"cube", false},      {"x.cube.bak", false}, {"x.3DL", true},   {"x.cub", false},
  };
  // The last extension decides, in upper or lower case, and something must stand before it:
  // a.b.Cube passes, while .cube and x.cube.bak do not.
  for (const auto& c : cases) EXPECT_EQ(luts::is_lut_name(c.name), c.lut) << c.name;
}

TEST(ListLutFiles, SortedRegularFilesNoLinksDepthSeven) {
  ScopedTempDir dir;
  dir.write("b.cube", "");
  dir.write("A.cube", "");
  dir.write("a-z/x.cube", "");
  dir.write("a/y.3dl", "");
  dir.write(".cube", "");
  dir.write("cube", "");
  dir.write("notes.txt", "");
  dir.write("real/in.cube", "");
  dir.write("a/b/c/d/e/f/deep.cube", "");
  dir.write("a/b/c/d/e/f/g/too-deep.cube", "");
  fs::create_symlink(dir / "b.cube", dir / "link.cube");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The pipe has a fitting name but is no regular file, so it must be missing from the list.
  ASSERT_EQ(::mkfifo((dir / "pipe.cube").c_str(), 0600), 0);

  std::vector<std::string> out;
  luts::list_lut_files(dir.str(), 0, out);
  const std::string r = dir.str() + "/";
  // Entries are ordered by name within their folder, not by full path: a comes before a-z,
  // although '-' sorts before '/' and a-z/x.cube would precede a/y.3dl as whole strings. The root
  // is depth 0, so f at depth 6 is still read and g at depth 7 is not.
  EXPECT_EQ(out, (std::vector<std::string>{r + "A.cube", r + "a/b/c/d/e/f/deep.cube", r + "a/y.3dl",
                                           r + "a-z/x.cube", r + "b.cube", r + "real/in.cube"}));
  std::vector<std::string> missing;
  luts::list_lut_files((dir / "missing").string(), 0, missing);
  EXPECT_TRUE(missing.empty());
}

TEST(ListLutFiles, TheLimitIsLookedAtWhenAFolderIsEntered) {
  ScopedTempDir full, capped;
  for (int i = 0; i < 2500; ++i) full.write("l" + std::to_string(i) + ".cube", "");
  std::vector<std::string> out;
  luts::list_lut_files(full.str(), 0, out);
  EXPECT_EQ(out.size(), 2500u);

  for (int i = 0; i < 2000; ++i) capped.write("a/l" + std::to_string(i) + ".cube", "");
  capped.write("b/skipped.cube", "");
  capped.write("z.cube", "");
  out.clear();
  // Folder a fills the list to 2000, so b is skipped on entry; the root was entered earlier and
  // still adds z.cube, which makes 2001.
  luts::list_lut_files(capped.str(), 0, out);
  EXPECT_EQ(out.size(), 2001u);
  EXPECT_EQ(out.back(), capped.str() + "/z.cube");
}

TEST(FindLuts, NamesAcrossRoots) {
  ScopedTempDir dir;
  dir.write("r1/Warm/Film.cube", "");
  dir.write("r2/Cool/Film.cube", "");
  dir.write("r3/Cool/Film.cube", "");
  dir.write("r3/Other/Film.cube", "");
  dir.write("r3/bad\xFFname.cube", "");
  auto answer = luts::find_luts({(dir / "r1").string(), (dir / "r2").string(),
                                 (dir / "missing").string(), (dir / "r3").string()});
  const std::string d = dir.str();
  core::Json want = {
      {"count", 4},
      {"luts",
       {{"Film", d + "/r1/Warm/Film.cube"},
        {"Film (Cool)", d + "/r2/Cool/Film.cube"},
        {"Film (Other)", d + "/r3/Other/Film.cube"},
        {"bad\xEF\xBF\xBDname", d + "/r3/bad\xEF\xBF\xBDname.cube"}}}};
  // The first Film keeps its plain name and a later one adds its parent folder. r3/Cool/Film.cube
  // would be Film (Cool) again and is dropped. The byte FF becomes EF BF BD, the UTF-8 replacement
  // character, in both name and path.
  EXPECT_EQ(answer, want);
  EXPECT_EQ(luts::find_luts({}), (core::Json{{"count", 0}, {"luts", core::Json::object()}}));
}

TEST(LutsVerb, SearchesTheAdobeFoldersThenTheProjectsFolder) {
  ScopedTempDir dir;
  const std::string d = dir.str();
  dir.write("Applications/Adobe Premiere Pro 2024/Adobe Premiere Pro 2024.app/Contents/Lumetri/LUTs/Technical/Rec709.cube", "");
  dir.write("Applications/Adobe After Effects 2024/Adobe After Effects 2024.app/Contents/Lumetri/LUTs/ae.cube", "");
  dir.write("home/Library/Application Support/Adobe/Common/LUTs/Mine/Film.cube", "");
  dir.write("Library/Application Support/Adobe/Common/LUTs/Shared/Film.cube", "");
  dir.write("projects/_Library/LUTs/Brand.3dl", "");
  dir.write("projects/luts/Shared/Film.cube", "");  // its name is taken twice: left out
  dir.write("setting-projects/luts/FromSetting.cube", "");
  dir.write("data/helper.json", "{\"projects_root\": \"" + d + "/setting-projects\"}");
  support::ProgramOptions opts;
  opts.env = {{"HOME", d + "/home"},
              {"CORVANE_TEST_APPLICATIONS_ROOT", d + "/Applications"},
              {"CORVANE_TEST_LIBRARY_ROOT", d + "/Library"}};

  auto r = support::run_helper({"luts", "--projects-root", d + "/projects"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  core::Json want = {
      {"count", 4},
      {"luts",
       {{"Rec709", d + "/Applications/Adobe Premiere Pro 2024/Adobe Premiere Pro 2024.app/Contents/Lumetri/LUTs/Technical/Rec709.cube"},
        {"Film", d + "/home/Library/Application Support/Adobe/Common/LUTs/Mine/Film.cube"},
        {"Film (Shared)", d + "/Library/Application Support/Adobe/Common/LUTs/Shared/Film.cube"},
        {"Brand", d + "/projects/_Library/LUTs/Brand.3dl"}}}};
  // Comparing the raw text also pins the compact form and the single closing newline.
  EXPECT_EQ(r.out, core::compact(want) + "\n");

  // Without --projects-root the setting of the data folder names the folder;
  // the first --data wins, and --data as the last argument is no option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"luts", "--data", d + "/data", "--data", d + "/other"},
        std::vector<std::string>{"luts", "--projects-root"}}) {
    auto s = support::run_helper(args, opts);
    EXPECT_EQ(s.exit_code, 0);
    auto json = core::parse_json(s.out);
    ASSERT_TRUE(json.ok()) << s.out;
    // Five arguments mark the run with --data, whose helper.json names setting-projects. In the
    // other run --projects-root has no value and HOME holds no helper.json yet, so FromSetting
    // must be absent.
    EXPECT_EQ((*json)["luts"].contains("FromSetting"), args.size() == 5) << s.out;
  }
  // The default data folder lies in HOME.
  dir.write("home/Library/Application Support/Corvane/Helper/helper.json",
            "{\"projects_root\": \"" + d + "/setting-projects\"}");
  auto def = support::run_helper({"luts", "--data"}, opts);
  EXPECT_NE(def.out.find("FromSetting"), std::string::npos) << def.out;
}
