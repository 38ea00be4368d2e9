// Footage in place and originals on a drive: the links, footage.json and the
// in-place summary, and footage add putting originals onto the drive.
#include "footage/footagelink.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// A file that does not parse fails the test with its raw text, and the caller gets an empty value
// instead of dereferencing a failed result.
core::Json record_of(const std::string& project) {
  auto text = support::read_file(project + "/00_brief/footage.json");
  auto j = core::parse_json(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : core::Json();
}

// Covers one project from its first link to a refused second folder. The checks build on each
// other: the summary needs the record returned by the first call, and the refusal needs the link
// that call made.
TEST(FootageInPlace, LinksTheRawFolderAndSummarises) {
  support::ScopedTempDir dir;
  std::string shoot = (dir / "Shoot").string();
  std::string clips = dir.mkdir("card/clips").string();
  dir.write("card/clips/b.mov", "b");
  dir.write("card/clips/a.mov", "a");
  dir.write("card/clips/c.wav", "c");
  dir.write("card/clips/.hidden", "h");
  dir.write("card/clips/sub/d.mov", "d");
  dir.mkdir("Shoot/01_raw_video");  // empty: replaced by the link
  auto rec = footagelink::use_in_place(shoot, clips);
  ASSERT_TRUE(rec.ok()) << rec.error().text;
  EXPECT_TRUE(fs::is_symlink(shoot + "/01_raw_video"));
  // The link holds the resolved folder, so the expected value goes through canonical too. The
  // temporary folder may itself be reached through a symlink, and then the plain path would not
  // match.
  EXPECT_EQ(fs::read_symlink(shoot + "/01_raw_video").string(), fs::canonical(clips).string());
  auto saved = record_of(shoot);
  EXPECT_EQ(saved["in_place"], true);
  EXPECT_EQ(saved["external"], true);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The clips lie on the root volume, which gives an empty label and a null serial.
  EXPECT_EQ(saved["drive"], (core::Json{{"label", ""}, {"serial", nullptr}}));
  EXPECT_EQ(saved["path"], fs::canonical(clips).string().substr(1));  // relative to "/"
  EXPECT_EQ(saved["since"].get<std::string>().size(), 16u);
  std::string text = support::read_file(shoot + "/00_brief/footage.json");
  // This compares the bytes, not the parsed value: two-space indentation, the drive entry first
  // and, with the next check, no newline at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"drive\": {\n    \"label\": \"\",")) << text;
  EXPECT_NE(text.back(), '\n');

  auto s = footagelink::in_place_summary(std::string("C/S"), shoot, clips, *rec);
  // Five files were written, but .hidden and sub/d.mov do not count, which leaves a.mov, b.mov and
  // c.wav.
  EXPECT_EQ(s["added"], 3);
  EXPECT_EQ(s["message"], "Shoot: using 3 file(s) where they are on the drive");
  EXPECT_EQ(s["mode"], "in_place");
  EXPECT_EQ(s["project"], "C/S");
  // The first entry is a.mov although b.mov was written before it. Its path starts with the folder
  // as the caller passed it, not the resolved one that the link and the record hold.
  EXPECT_EQ(s["files"][0], (core::Json{{"action", "linked"}, {"file", "a.mov"}, {"folder", "01_raw_video"},
                                       {"path", clips + "/a.mov"}}));
  // A record with a label puts that name into the message, where the empty label above gave "the
  // drive".
  core::Json labelled = {{"drive", {{"label", "T7"}}}};
  EXPECT_EQ(footagelink::in_place_summary(std::nullopt, shoot, clips, labelled)["message"],
            "Shoot: using 3 file(s) where they are on T7");

  // Again with the same folder works; another folder is refused.
  EXPECT_TRUE(footagelink::use_in_place(shoot, clips).ok());
  auto other = footagelink::use_in_place(shoot, dir.mkdir("card/other").string());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, "Shoot already uses footage from another folder: add this footage to a new shoot");
  EXPECT_TRUE(fs::exists(clips + "/a.mov"));  // removing the link never touched the footage
}

TEST(FootageInPlace, Refusals) {
  support::ScopedTempDir dir;
  std::string shoot = (dir / "Shoot").string();
  std::string clips = dir.mkdir("clips").string();
  // The link leads to a real folder, so its case can only be refused for being a link, not for a
  // missing target.
  fs::create_symlink(clips, dir / "clipslink");
  std::string busy = (dir / "Busy").string();
  // One hidden file is enough to make the raw folder count as in use, although the summary does
  // not count hidden files.
  dir.write("Busy/01_raw_video/.keep", "");
  struct Case {
    const char* name;
    std::string project, folder, error;
  };
  const Case cases[] = {
      {"missing folder", shoot, (dir / "none").string(), (dir / "none").string() + " is not a folder that is connected"},
      {"folder through a link", shoot, (dir / "clipslink").string(),
       (dir / "clipslink").string() + " is not a folder that is connected"},
      {"the project itself", busy, busy, "Use it in place needs footage outside the project"},
      {"a folder of the project", busy, busy + "/01_raw_video", "Use it in place needs footage outside the project"},
      {"raw folder holds a hidden file", busy, clips, "Busy/01_raw_video already holds files: add this footage to a new shoot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = footagelink::use_in_place(c.project, c.folder);
    // ASSERT leaves the whole test at the first case that is accepted, because reading error()
    // needs a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(fs::exists(busy + "/01_raw_video/.keep"));

  // The command line: usage error with code 2, the summary with 0.
  auto usage = support::run_helper({"footage", "in-place", "--into", shoot, "--key"});
  // Here --key is the last word and has no value.
  EXPECT_EQ(usage.exit_code, 2);
  // The direct calls above were all refused, so this is the first one to link the project. The
  // folder follows "--".
  auto done = support::run_helper({"footage", "in-place", "--into", shoot, "--key", "C/S", "--", clips});
  EXPECT_EQ(done.exit_code, 0) << done.out;
  // The answer is compact JSON, with no space after the colon, unlike the indented footage.json.
  EXPECT_NE(done.out.find("\"mode\":\"in_place\""), std::string::npos) << done.out;
  auto refused = support::run_helper({"footage", "in-place", "--into", shoot, "--", (dir / "none").string()});
  EXPECT_EQ(refused.exit_code, 3);

  // Nothing after --into's value: the project is taken as its own footage
  // folder and refused as such (code 3), not read as a usage error; the
  // value of --key as the last word stays one.
  struct Line {
    std::vector<std::string> args;
    int exit_code;
    std::string code, message;
  };
  // The command line answers with a coded user text, not the text that use_in_place returns for
  // the same folders.
  const std::string this_pc = "Something on this PC stopped this step. Check the drive and try again.";
  const Line lines[] = {
      {{"footage", "in-place", "--into", busy}, 3, "CV-1011", this_pc},
      {{"footage", "in-place", "--key", "C/S", "--into", busy}, 3, "CV-1011", this_pc},
      {{"footage", "in-place", "--into", (dir / "none").string()}, 3, "CV-1011",
       "This footage can't be found. Check that its drive is connected."},
      {{"footage", "in-place", "--into", busy, "--key", "C/S"}, 2, "CV-1014",
       "Corvane was started the wrong way. Install Corvane again."},
  };
  for (const auto& l : lines) {
    // Prints the arguments as a list, since these rows have no name to tell them apart.
    SCOPED_TRACE(::testing::PrintToString(l.args));
    auto r = support::run_helper(l.args);
    EXPECT_EQ(r.exit_code, l.exit_code) << r.out;
    auto answer = core::parse_json(r.out);
    ASSERT_TRUE(answer.ok()) << r.out;
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["code"], l.code);
    // The message repeats the code in front of the text, as in "CV-1011: This footage can't be
    // found."
    EXPECT_EQ((*answer)["message"], l.code + ": " + l.message);
  }
  EXPECT_FALSE(fs::is_symlink(busy + "/01_raw_video"));
  EXPECT_TRUE(fs::exists(busy + "/01_raw_video/.keep"));
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(FootageOriginals, LinksIntoTheDriveAndAddPutsOriginalsThere) {
  support::ScopedTempDir dir;
  std::string drive = dir.mkdir("T7").string();
  std::string shoot = (dir / "projects/Shoot").string();
  dir.write("card/DCIM/A.mov", "video");
  dir.write("card/DCIM/P.jpg", "photo");
  support::ProgramOptions o;
  o.env["CORVANE_STOP_FREE_GB"] = "0";
  auto r = support::run_helper({"footage", "add", "--into", shoot, "--originals-to", drive, "--client", "  ",
                                "--card", "--", (dir / "card").string()},
                               o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The blank client becomes "No client", and the last folder is the project's own name, Shoot.
  std::string d = drive + "/Corvane Studio Footage/No client/Shoot";
  // Files are sorted by kind, and the card's DCIM folder is not kept: A.mov goes to the raw folder
  // and P.jpg to the photos.
  EXPECT_EQ(support::read_file(d + "/01_raw_video/A.mov"), "video");
  EXPECT_EQ(support::read_file(d + "/02_photos/P.jpg"), "photo");
  EXPECT_TRUE(fs::is_symlink(shoot + "/01_raw_video"));
  EXPECT_TRUE(fs::is_symlink(shoot + "/02_photos"));
  auto rec = record_of(shoot);
  EXPECT_FALSE(rec.contains("in_place"));
  // The path is relative to the drive's root, so it does not contain the place where the drive is
  // mounted.
  EXPECT_EQ(rec["path"], "Corvane Studio Footage/No client/Shoot");

  // Again: both links already point there; nothing new is made.
  auto again = footagelink::move_originals_to_external(shoot, drive, std::nullopt);
  // No client at all must lead to the same folder as the blank client above. A different folder
  // would be refused as another place.
  EXPECT_TRUE(again.ok()) << again.error().text;

  struct Case {
    const char* name;
    std::string project, drive;
    std::string error;
  };
  std::string busy = (dir / "projects/Busy").string();
  // Only the photos folder exists here, so the raw folder is still free to be linked when this
  // project's case runs.
  dir.write("projects/Busy/02_photos/x.jpg", "x");
  const Case cases[] = {
      {"drive missing", shoot, (dir / "none").string(),
       "The footage drive " + (dir / "none").string() + " is not connected"},
      {"no project name", "/", drive, "the project has no name"},
      {"other target", shoot, dir.mkdir("T8").string(),
       "Shoot/01_raw_video already uses footage from another place: add this to a new shoot"},
      {"photos hold files", busy, drive, "Busy/02_photos already holds files: use Move originals to external instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases that use Shoot rely on the links made above, which point into T7 under "No
    // client".
    auto res = footagelink::move_originals_to_external(c.project, c.drive, std::string("Acme"));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text, c.error);
  }
  // A drive that is not connected must not be created as an ordinary folder.
  EXPECT_FALSE(fs::exists(dir / "none"));
  EXPECT_TRUE(fs::is_symlink(busy + "/01_raw_video"));  // made before 02_photos refused
  EXPECT_TRUE(fs::exists(busy + "/02_photos/x.jpg"));
}

TEST(FootageLinks, RemovalNeverFollows) {
  support::ScopedTempDir dir;
  dir.write("target/keep.mov", "k");
  // The target holds a file, so a removal that followed the link would lose keep.mov.
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(footagelink::remove_link((dir / "link").string()).ok());
  EXPECT_TRUE(fs::exists(dir / "target/keep.mov"));
  // A real folder with content is refused. Only the start of the text is compared, as the reason
  // after it is left open.
  auto full = footagelink::remove_link((dir / "target").string());
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().text.starts_with((dir / "target").string() + " could not be unlinked: "));
  // A path below /Volumes is cut after the volume's name. /Volumes alone names no volume, so it
  // gives the root, like a path elsewhere.
  EXPECT_EQ(footagelink::volume_root("/Volumes/T7/Footage/x"), "/Volumes/T7");
  EXPECT_EQ(footagelink::volume_root("/Volumes"), "/");
  EXPECT_EQ(footagelink::volume_root("/Users/a"), "/");
  auto rec = footagelink::footage_record("/Volumes/T7", "/Volumes/T7/Corvane Studio Footage/C/S", false);
  EXPECT_EQ(rec["drive"]["label"], "T7");
  // The volume root and the slash after it are cut from the folder's path, and the root's last
  // part, T7, is the label.
  EXPECT_EQ(rec["path"], "Corvane Studio Footage/C/S");
}

}  // namespace
