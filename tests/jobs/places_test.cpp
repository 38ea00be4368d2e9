// File places: the place text rule, resolving placeholders inside the
// project (links followed), original footage and previews, and the walkers
// over Premiere JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "jobs/jobrules.h"
#include "jobs/jobs.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// A place is relative, split by forward slashes, and 1 to 240 characters long. The refused rows
// are absolute paths, colons, backslashes, empty, "." and ".." parts, parts ending in a space or
// dot, control characters including 0x7f, and Windows device names. A device name counts in any
// letter case and with an extension ("Com1.txt"), but only as a whole part, so "console/x" and
// "com10" pass.
TEST(PlaceText, Rule) {
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {"a/b.mov", true},          {"seq/frame_%04d.png", true}, {"%d/x.png", false},
      {"/a", false},              {"a:b", false},               {"a\\b", false},
      {"a//b", false},            {"./a", false},               {"a/../b", false},
      {"a /b", false},            {"a./b", false},              {"con", false},
      {"Com1.txt", false},        {"aux/x", false},             {"a\tb", false},
      {"", false},                {std::string(240, 'a'), true}, {std::string(241, 'a'), false},
      {"a\x7f", false},           {"console/x", true},          {"com10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jobrules::is_allowed_place_text(c.text), c.ok);
  }
  // 240 characters of two bytes each pass; the 960-byte limit is the text's.
  std::string wide;
  // Each pass appends one character stored as two UTF-8 bytes, which gives 480 bytes at the end. A
  // limit of 240 counted in bytes would refuse this string.
  for (int i = 0; i < 240; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(jobrules::is_allowed_place_text(wide));
}

// The two footage folders match in any letter case. Only 01_raw_video has a previews exemption,
// and it covers what lies below _previews, not the _previews entry itself, so
// 02_photos/_previews/p.jpg still counts as original.
TEST(PlaceText, OriginalFootage) {
  struct Case { const char* place; bool original; };
  const Case cases[] = {
      {"01_raw_video/a.mov", true},          {"01_RAW_VIDEO/a.mov", true},
      {"02_photos/x.jpg", true},             {"01_raw_video/_previews", true},
      {"01_raw_video/_previews/p.mp4", false}, {"02_photos/_previews/p.jpg", true},
      {"edits/a.mov", false},                {"03_raw_video/a.mov", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_EQ(jobrules::is_original_footage(c.place), c.original);
  }
}

// The folders drive and outside are siblings of shoot, the project root, so a path that reaches
// them has left the project unless a read root maps it there. A test adds read roots and links
// after construction. They take effect because resolve passes the project by pointer on each call.
struct Project {
  support::ScopedTempDir dir;
  jobs::RegisteredProject project;
  std::string scratch;
  Project() {
    dir.mkdir("shoot/01_raw_video");
    dir.mkdir("shoot/edits");
    dir.mkdir("drive/cards");
    dir.write("drive/cards/a.mov", "x");
    dir.write("outside/secret.txt", "s");
    dir.mkdir("scratch");
    project.root = (dir / "shoot").string();
    scratch = (dir / "scratch").string();
  }
  // With out set, the place is meant to be written, which brings in the footage and short-name
  // refusals that reading does not meet.
  core::Result<jobs::FilePlace> resolve(std::string_view kind, std::string_view place, bool out) {
    return jobs::resolve_file_place(kind, place, &project, scratch, out);
  }
};

TEST(ResolveFilePlace, Refusals) {
  Project p;
  // With this root set, _client/cards/a.mov names an existing file on the drive, yet writing it is
  // refused as footage. The bare name _client is refused even for reading, because a place must
  // name something below the root.
  p.project.read_roots["_client"] = (p.dir / "drive").string();
  // Both links sit inside the project and point out of it. The row edits/out/new/x.mov goes
  // through the folder link to a name that does not exist yet, so links in the existing part must
  // be followed before a missing tail is accepted for output.
  fs::create_symlink(p.dir / "outside/secret.txt", p.dir / "shoot/edits/leak.txt");
  fs::create_symlink(p.dir / "outside", p.dir / "shoot/edits/out");
  struct Case { const char* kind; const char* place; bool out; std::string_view text; };
  const Case cases[] = {
      {"project", "a:b", false, jobs::kPlaceNotAllowed},
      {"scratch", "a/b.txt", false, jobs::kScratchOneName},
      {"project", "edit/x~1.mov", true, jobs::kShortName},
      {"project", "01_raw_video/a.mov", true, jobs::kFootageReadOnly},
      {"project", "01_Raw_Video/new/a.mov", true, jobs::kFootageReadOnly},
      {"project", "_client/cards/a.mov", true, jobs::kFootageReadOnly},
      {"project", "_client", false, jobs::kPlaceNotAllowed},
      {"project", "edits/leak.txt", false, jobs::kOutsideProject},
      {"project", "edits/out/new/x.mov", true, jobs::kOutsideProject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.place));
    auto r = p.resolve(c.kind, c.place, c.out);
    ASSERT_FALSE(r.ok());
    // The reason is the same for every row. Only the text tells which rule refused, so the table
    // pins the text.
    EXPECT_EQ(r.error().reason, jobs::kPathDenied);
    EXPECT_EQ(r.error().text, c.text);
  }
  // The place text itself is allowed, so the refusal can only come from the null project.
  auto r = jobs::resolve_file_place("project", "a.mov", nullptr, p.scratch, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, jobs::kNotRegistered);
}

TEST(ResolveFilePlace, Accepted) {
  Project p;
  // The fixture also makes a real, empty shoot/01_raw_video. The read root wins over it:
  // cards/a.mov exists only on the drive, and that is the path returned.
  p.project.read_roots["01_raw_video"] = (p.dir / "drive").string();
  // Reading a linked place reads the drive's file; the path is not canonical.
  auto r = p.resolve("project", "01_raw_video/cards/a.mov", false);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->path, (p.dir / "drive/cards/a.mov").string());
  r = p.resolve("scratch", "out.txt", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, p.scratch + "/out.txt");
  // Only shoot/edits exists here. An output may name folders that are still to be made, and they
  // are appended as written.
  r = p.resolve("project", "edits/new/deeper/x.mov", true);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->path, p.project.root + "/edits/new/deeper/x.mov");
  // The same place is refused for output in the Refusals test. Reading passes although nothing has
  // that name, so success here does not mean the file exists.
  r = p.resolve("project", "edit/x~1.mov", false);
  EXPECT_TRUE(r.ok());
}

TEST(ResolveFilePlace, Previews) {
  // Missing, real, a link back into the footage and a file: only the first
  // two may be written.
  for (const char* shape : {"missing", "real", "link", "file"}) {
    SCOPED_TRACE(shape);
    // A new project for each shape keeps one shape's _previews entry from being there for the
    // next.
    Project p;
    const std::string s = shape;
    if (s == "real") p.dir.mkdir("shoot/01_raw_video/_previews");
    if (s == "link") {
      // By its text the place is exempt as a preview, but the link leads to cards inside the
      // original footage. The decision has to be made again on the resolved path, or a write would
      // land among the originals.
      p.dir.mkdir("shoot/01_raw_video/cards");
      fs::create_symlink(p.dir / "shoot/01_raw_video/cards", p.dir / "shoot/01_raw_video/_previews");
    }
    if (s == "file") p.dir.write("shoot/01_raw_video/_previews", "x");
    auto r = p.resolve("project", "01_raw_video/_previews/p.mp4", true);
    if (s == "missing" || s == "real") {
      EXPECT_TRUE(r.ok()) << r.error().text;
    } else {
      ASSERT_FALSE(r.ok());
      // Either refusal is accepted for both shapes, so the test does not fix which check fires
      // first.
      EXPECT_TRUE(r.error().text == jobs::kFootageReadOnly || r.error().text == jobs::kNotChecked)
          << r.error().text;
    }
  }
}

// The existing part of a path is resolved and the missing tail a/b/c.mov is added to it unchanged.
// A ".." is refused, not folded away, and a relative path is refused too.
TEST(CheckPlace, MissingTailAndUncheckable) {
  support::ScopedTempDir dir;
  dir.write("f", "x");
  // The expected path is built from the checked form of the directory, since the temporary
  // directory may itself be reached through a link and then differ from dir.str().
  auto root = jobs::check_place(dir.str());
  ASSERT_TRUE(root.ok());
  auto r = jobs::check_place(dir.str() + "/a/b/c.mov");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, *root + "/a/b/c.mov");
  EXPECT_FALSE(jobs::check_place(dir.str() + "/a/../b").ok());
  EXPECT_FALSE(jobs::check_place("relative/x").ok());
}

// A path counts as a project file by its own extension, in any letter case and even when nothing
// exists there, or by the extension of the file its link leads to. Only the last extension
// matters, so cut.prproj.mov does not count.
TEST(ProjectFilePath, NameOrLinkTarget) {
  support::ScopedTempDir dir;
  dir.write("cut.prproj", "p");
  fs::create_symlink(dir / "cut.prproj", dir / "clip.mov");
  EXPECT_TRUE(jobs::is_project_file_path((dir / "x/Cut.PRPROJ").string()));
  EXPECT_TRUE(jobs::is_project_file_path((dir / "clip.mov").string()));
  EXPECT_FALSE(jobs::is_project_file_path((dir / "cut.prproj.mov").string()));
}

TEST(PremiereWalkers, Resolve) {
  Project p;
  // An object whose only member is "decimal" turns into a number, here "2.50" into 2.5. The second
  // member in "two" keeps it an ordinary object, and its "1" stays a string.
  core::Json in = {{"clip", "{project:edits/a.mov}"},
                   {"speed", {{"decimal", "2.50"}}},
                   {"two", {{"decimal", "1"}, {"x", 1}}},
                   {"list", {"plain", 3, nullptr}}};
  auto r = jobs::resolve_premiere_placeholders(in, &p.project, p.scratch, false);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ((*r)["clip"], p.project.root + "/edits/a.mov");
  EXPECT_EQ((*r)["speed"], 2.5);
  EXPECT_EQ((*r)["two"]["decimal"], "1");
  EXPECT_EQ((*r)["list"], in["list"]);

  struct Case { core::Json value; std::string_view reason; };
  // Raw absolute paths in Unix or Windows form are refused, and so is a placeholder inside longer
  // text, even when nested in an array. A lone "decimal" must hold a string that is a finite
  // number to its last character, otherwise the arguments are invalid.
  const Case refused[] = {
      {"/Users/a.mov", jobs::kPathDenied},
      {"C:\\clips\\a.mov", jobs::kPathDenied},
      {core::Json::array({"ok", "see {project:a.mov}"}), jobs::kPathDenied},
      {{{"decimal", "inf"}}, jobs::kInvalidArguments},
      {{{"decimal", 2}}, jobs::kInvalidArguments},
      {{{"decimal", "2.5x"}}, jobs::kInvalidArguments},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value.dump());
    auto e = jobs::resolve_premiere_placeholders(c.value, &p.project, p.scratch, false);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().reason, c.reason);
  }
}

TEST(PremiereWalkers, BackToPlaceholders) {
  // The trailing slash on the root and the backslash in D:\cards check that matching ignores both.
  // A match must end at a separator, so /P/shootX/a is left alone, and the root itself stays a
  // plain path because no place would remain after it.
  jobs::RegisteredProject project{"/P/shoot/", {{"01_raw_video", "D:\\cards"}}};
  core::Json in = {"/P/shoot/edits/a.mov", "/P/shoot", "/P/shootX/a", "D:/cards/c/a.mov", 7};
  core::Json want = {"{project:edits/a.mov}", "/P/shoot", "/P/shootX/a",
                     "{project:01_raw_video/c/a.mov}", 7};
  EXPECT_EQ(jobs::placeholders_from_paths(in, &project), want);
  EXPECT_EQ(jobs::placeholders_from_paths(in, nullptr), in);
}

TEST(PremiereWalkers, Predicates) {
  // An empty array and null pass because they hold no string that breaks the rule. A number or an
  // object fails, even an empty object.
  EXPECT_TRUE(jobs::all_strings_placeholders(core::Json::array()));
  EXPECT_TRUE(jobs::all_strings_placeholders(nullptr));
  EXPECT_TRUE(jobs::all_strings_placeholders({"{scratch:a}", {"{project:b}"}}));
  EXPECT_FALSE(jobs::all_strings_placeholders({"{scratch:a}", 1}));
  EXPECT_FALSE(jobs::all_strings_placeholders(core::Json::object()));
  // The trailing dot and space do not hide the extension. Windows drops them from file names, so
  // the name would still reach Cut.prproj.
  EXPECT_TRUE(jobs::any_names_project_file({"a", {"{project:x/Cut.prproj. "}}));
  EXPECT_FALSE(jobs::any_names_project_file({{"k", "a.prproj"}}));
  EXPECT_TRUE(jobs::any_project_file_path({"x", "/tmp/a.PRPROJ"}));
}

}  // namespace
