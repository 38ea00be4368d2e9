/*
 * Runs the handoff check, the font name matcher, the numbered handoff list and the helper's
 * "handoff" verb against real files in temporary folders. Project writes a project file that names
 * chosen media, and the tests then compare the JSON, the error text or the files left on disk. The
 * list tests go through write_handoff_list, which picks the project file and the version number
 * itself, while the check tests hand check_project a file and a fixed time. Which fonts count as
 * installed depends on a process-wide environment variable, so a test sets it through FontDirs
 * before it runs a check in this process.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "analysis/handoff.h"
#include "core/crypto.h"
#include "core/json.h"
#include "support/program.h"
#include "support/prproj.h"
#include "support/tempdir.h"

using core::Json;
namespace fs = std::filesystem;

namespace {

// A project folder "<tmp>/<name>" whose premiere/<name>.prproj names the
// given media paths.
struct Project {
  support::ScopedTempDir dir;
  std::string folder;
  std::string prproj;
  // The name serves for both the folder and the project file, because write_handoff_list looks for
  // premiere/<name>.prproj when no project is given. The extra XML goes in as it is, after the
  // media entries, so a test can add titles or odd nesting.
  explicit Project(const std::vector<std::string>& media, std::string name = "Acme Spot",
                   std::string extra_xml = "") {
    support::ProjectBuilder b;
    for (const auto& m : media) b.media(m);
    b.raw(extra_xml);
    folder = (dir / name).string();
    prproj = (dir / name / "premiere" / (name + ".prproj")).string();
    dir.write(name + "/premiere/" + name + ".prproj", support::gzip(b.xml()));
  }
};

// A failed check is recorded as a test failure and answered with a null Json, so the error result
// is never dereferenced.
Json check(const Project& p, bool copy = false) {
  auto r = handoff::check_project(p.folder, p.prproj, copy, "2026-01-02 03:04");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : Json();
}

// The destructor unsets the variable and does not restore an earlier value. Two of these must
// therefore not overlap: the inner one would leave the outer one's setting gone.
struct FontDirs {
  explicit FontDirs(const std::string& v) { ::setenv("CORVANE_FONT_DIRS", v.c_str(), 1); }
  ~FontDirs() { ::unsetenv("CORVANE_FONT_DIRS"); }
};

// Sets the time to a year before now plus the given seconds, so 100 and 200 give two past times
// about 100 seconds apart, the second one newer. An error is dropped, so the file must already
// exist.
void set_mtime(const fs::path& p, std::time_t secs) {
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365) +
                             std::chrono::seconds(secs), ec);
}

}  // namespace

TEST(HandoffCheck, MediaEntries) {
  support::ScopedTempDir outside;
  outside.write("big.mov", std::string(1'572'864, 'x'));
  outside.write("Logo.MOGRT", "t");
  outside.write(".aep", "m");
  std::string big = (outside / "big.mov").string();
  FontDirs none("");
  Project p({"  " + big + " ", big, "/nope/missing.mov", (outside / "Logo.MOGRT").string(),
             (outside / ".aep").string(), "relative.mov"});
  // The project folder itself, a sibling folder with the same prefix, and a file inside.
  p.dir.write("Acme Spot/01_raw_video/a.mov", "a");
  p.dir.write("Acme Spot2/b.mov", "b");
  support::ProjectBuilder b;
  for (std::string m : {p.folder + "/01_raw_video/a.mov", p.folder, p.dir.str() + "/Acme Spot2/b.mov"}) b.media(m);
  // Replaces the project file the constructor wrote, so only these three paths are checked. It is
  // plain XML where the constructor writes gzip, and the check has to read both.
  p.dir.write("Acme Spot/premiere/Acme Spot.prproj", b.xml());
  Json inside = check(p);
  ASSERT_EQ(inside["media"].size(), 3u);
  EXPECT_TRUE(inside["media"][0]["inside_project"]);
  EXPECT_FALSE(inside["media"][1]["inside_project"]);  // the folder is not inside itself
  EXPECT_FALSE(inside["media"][2]["inside_project"]);  // Acme Spot2 is not Acme Spot

  // Six entries give four media and one template: the padded path is trimmed and then equals the
  // second entry, and the .MOGRT file goes to the templates whatever the case of its extension.
  Project q({"  " + big + " ", big, "/nope/missing.mov", (outside / "Logo.MOGRT").string(),
             (outside / ".aep").string(), "relative.mov"});
  std::string upper = big;
  upper[1] = char(std::toupper(upper[1]));
  Json list = check(q);
  ASSERT_EQ(list["media"].size(), 4u);
  // A megabyte is 1,048,576 bytes here, so 1,572,864 bytes give 1.5.
  EXPECT_EQ(list["media"][0], (Json{{"path", big}, {"found", true}, {"inside_project", false}, {"size_mb", 1.5}}));
  EXPECT_EQ(list["media"][1]["size_mb"], nullptr);
  EXPECT_EQ(list["media"][2]["path"], (outside / ".aep").string());  // all extension: media
  EXPECT_FALSE(list["media"][3]["inside_project"]);  // relative paths never are
  ASSERT_EQ(list["templates"].size(), 1u);
  EXPECT_EQ(list["missing"], (Json{"/nope/missing.mov", "relative.mov"}));
  // Outside files are listed media first, then templates, which is why .aep comes before
  // Logo.MOGRT although the project names them the other way round. Missing files appear only
  // under "missing".
  EXPECT_EQ(list["outside"], (Json{big, (outside / ".aep").string(), (outside / "Logo.MOGRT").string()}));
  EXPECT_EQ(list["project"], "Acme Spot");
  EXPECT_EQ(list["checked"], "2026-01-02 03:04");
}

TEST(HandoffCheck, CopiesOutsideMediaOnce) {
  support::ScopedTempDir outside;
  FontDirs none("");
  outside.write("clip.mov", "new clip");
  outside.write("Lower.mogrt", "template");
  outside.write(".ssh/id_ed25519", "secret key");
  // Opening a FIFO for reading waits until a writer comes, so a copy that opened this entry like a
  // normal file would hang the test.
  ASSERT_EQ(::mkfifo((outside / "pipe.mov").c_str(), 0600), 0);
  Project p({(outside / "clip.mov").string(), (outside / "Lower.mogrt").string(),
             (outside / ".ssh/id_ed25519").string(), (outside / "pipe.mov").string(), "/"});
  // A different file of the same name already sits there.
  p.dir.write("Acme Spot/handoff/media/clip.mov", "an older, different clip");
  Json list = check(p, true);
  std::string media = p.folder + "/handoff/media/";
  // clip.mov is already taken by other content, so the new file gets the next free name and the
  // older one is not overwritten.
  EXPECT_EQ(list["copied"], (Json{media + "clip_2.mov", media + "Lower.mogrt"}));
  EXPECT_EQ(support::read_file(media + "clip_2.mov"), "new clip");
  EXPECT_EQ(support::read_file(media + "Lower.mogrt"), "template");
  EXPECT_FALSE(fs::exists(media + "id_ed25519"));  // listed, never gathered
  EXPECT_FALSE(fs::exists(media + "pipe.mov"));
  EXPECT_EQ(list["media"][1]["path"], (outside / ".ssh/id_ed25519").string());
  EXPECT_EQ(list["outside"].size(), 5u);  // copied entries still count as outside; "/" too

  // A second run finds the identical copies and copies nothing again.
  fs::remove(media + "Lower.mogrt");
  fs::copy_file(outside / "Lower.mogrt", media + "Lower.mogrt");
  // The bytes are still those of the source and only the time differs, which is enough for the
  // next run not to accept this file as its earlier copy.
  set_mtime(media + "Lower.mogrt", 100);  // a different time stamp, however fast the copy came
  Json again = check(p, true);
  // "copied" also names a copy that was reused: clip_2.mov is listed again, yet no clip_3.mov
  // appears. Lower.mogrt no longer matches by time, so the template is copied anew as
  // Lower_2.mogrt.
  EXPECT_EQ(again["copied"], (Json{media + "clip_2.mov", media + "Lower_2.mogrt"}));
  EXPECT_FALSE(fs::exists(media + "clip_3.mov"));
  EXPECT_EQ(again["media"][0]["copied_to"], media + "clip_2.mov");
}

TEST(HandoffCheck, RefusesALinkedHandoffFolder) {
  support::ScopedTempDir outside, elsewhere;
  FontDirs none("");
  outside.write("clip.mov", "x");
  Project p({(outside / "clip.mov").string()});
  fs::create_directories(p.folder + "/handoff");
  // Copying through this link would put the clip into a folder outside the project. The empty
  // target at the end shows that the refusal comes before anything is written.
  fs::create_directory_symlink(elsewhere.path(), p.folder + "/handoff/media");
  auto r = handoff::check_project(p.folder, p.prproj, true, "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, p.folder + "/handoff/media could not be made: it is a link");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(HandoffCheck, ProjectFileFailures) {
  support::ScopedTempDir d;
  FontDirs none("");
  d.write("p/bad.prproj", "<a><b></a>");
  d.write("p/two.prproj", "<a/><b/>");
  d.write("p/dtd.prproj", "<!DOCTYPE a><a/>");
  ASSERT_EQ(::mkfifo((d / "p/fifo.prproj").c_str(), 0600), 0);
  struct Case {
    const char* file;
    const char* prefix;
  };
  const Case cases[] = {
      {"p/none.prproj", "the Premiere project could not be read: "},
      {"p/fifo.prproj", "the Premiere project could not be read: not a regular file"},
      {"p/bad.prproj", "the Premiere project is not readable XML: "},
      {"p/two.prproj", "the Premiere project is not readable XML: more than one top-level element"},
  };
  // Only the start of each message is compared, which leaves the wording of the system's or
  // parser's detail open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = handoff::check_project((d / "p").string(), (d / c.file).string(), false, "t");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
  }
  // A document type declaration alone is no reason to refuse a project.
  EXPECT_TRUE(handoff::check_project((d / "p").string(), (d / "p/dtd.prproj").string(), false, "t").ok());
}

// Documents shaped so that a search per Media element, or per leading part of
// a path, costs the square of their size: each must still be read in one pass.
TEST(HandoffCheck, HostileDocumentsAreReadInOnePass) {
  FontDirs none("");
  constexpr int kDeep = 200'000;
  std::string nested;
  // Each of the 200,000 elements encloses the same FilePath, so a search below every one would
  // find it again and again. The list must still hold a single entry.
  for (int i = 0; i < kDeep; ++i) nested += "<Media>";
  nested += "<FilePath>/nowhere/deep.mov</FilePath>";
  for (int i = 0; i < kDeep; ++i) nested += "</Media>";
  std::string long_path = "/nowhere";
  // The path grows to 400,008 characters, far more than the system accepts for a file name, and
  // must be reported as missing rather than fail the check.
  for (int i = 0; i < kDeep; ++i) long_path += "/a";
  struct Case {
    const char* what;
    std::vector<std::string> media;
    std::string extra;
    std::string path;
  };
  const Case cases[] = {
      {"nested Media elements", {}, nested, "/nowhere/deep.mov"},
      {"a path of many names", {long_path}, "", long_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p(c.media, "Acme Spot", c.extra);
    Json list = check(p);
    ASSERT_EQ(list["media"].size(), 1u);
    EXPECT_EQ(list["media"][0]["path"], c.path);
    EXPECT_EQ(list["media"][0]["found"], false);
    EXPECT_EQ(list["missing"], Json::array({c.path}));
  }
}

// Media paths that lead through a deep real folder into many missing names:
// finding how much of each path exists must not try every leading part.
TEST(HandoffCheck, ManyLongPathsThroughADeepFolder) {
  FontDirs none("");
  support::ScopedTempDir deep;
  std::string chain = deep.path().string();
  for (int i = 0; i < 200; ++i) chain += "/d";
  fs::create_directories(chain);
  std::vector<std::string> media;
  // Each path has over 1,800 names, so trying every leading part of all 500 would take more than
  // 900,000 lookups. No time is asserted; such a cost would show only as a very slow test.
  for (int n = 0; n < 500; ++n) {
    std::string p = chain + "/missing";
    for (int i = 0; i < 1600; ++i) p += "/a";
    media.push_back(p + "/" + std::to_string(n) + ".mov");
  }
  // A longer path would be turned down by the system for its length alone, and the walk through
  // the deep folder would not be exercised. The last path has the longest number, so checking it
  // covers the others.
  ASSERT_LT(media.back().size(), std::size_t(PATH_MAX));
  Project p(media);
  Json list = check(p);
  ASSERT_EQ(list["media"].size(), 500u);
  EXPECT_EQ(list["missing"].size(), 500u);
  EXPECT_EQ(list["media"][0]["inside_project"], false);
}

TEST(HandoffFonts, NamesInTitles) {
  auto utf16_b64 = [](std::string_view ascii) {
    crypto::Bytes b;
    // Each character becomes its own byte followed by a zero, which is little-endian UTF-16 for
    // ASCII only: "A" gives 41 00 in hex.
    for (char c : ascii) b.push_back(std::uint8_t(c)), b.push_back(0);
    return crypto::base64_encode(b);
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fonts;
  };
  // The last two cases fix the shortest text that is searched: "Montserrat-Bold" alone has 15
  // characters and gives nothing, while one leading space makes it 16 and the name is found. In
  // Helvetica-BoldItalic the style "Bold" fails because a letter follows, so the longer style has
  // to be tried next.
  const Case cases[] = {
      {"direct", "font=Montserrat-SemiBold;size=12", {"Montserrat-SemiBold"}},
      {"in Base64 UTF-16", utf16_b64("title set in Montserrat-SemiBold here"), {"Montserrat-SemiBold"}},
      {"style must end at a boundary", "this is Arial-BoldMT here", {}},
      {"two-letter family", "this is the Ab-Bold font", {}},
      {"longer style after a failed one", "Helvetica-BoldItalic and Roboto-Bold", {"Helvetica-BoldItalic", "Roboto-Bold"}},
      {"not after a word character", "xMontserrat-Bold zzzzzzzzzzz", {}},
      {"fifteen characters", "Montserrat-Bold", {}},
      {"sixteen characters", " Montserrat-Bold", {"Montserrat-Bold"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoff::font_names_in(c.text), c.fonts);
  }
  // A long Base64 text does not make the matcher slow.
  std::string long_b64(4'000'000, 'A');
  // "A" is both a Base64 digit and a capital that could begin a family name, so the text is a long
  // candidate for either reading. Without a hyphen it can yield no name.
  EXPECT_TRUE(handoff::font_names_in(long_b64).empty());
}

TEST(HandoffFonts, InstalledFromTheFontFolders) {
  support::ScopedTempDir fonts;
  fonts.write("a/Montserrat.ttf", "");
  fonts.write("b/deep/OpenSans-Bold.OTF", "");
  std::string titles = "<T>Set in Montserrat-SemiBold now</T><T>and OpenSans-Bold too</T><T>also Lato-Regular here</T>";
  Project p({}, "Acme Spot", titles);
  {
    // The empty entry between the two colons must be skipped. The inner block ends this setting
    // before the next FontDirs is made.
    FontDirs dirs((fonts / "a").string() + "::" + (fonts / "b").string());
    Json list = check(p);
    // The fonts come sorted by name, not in title order. Montserrat.ttf is enough for
    // Montserrat-SemiBold, so a file named after the family covers its styles, and
    // OpenSans-Bold.OTF shows that subfolders are searched and the extension's case is ignored.
    EXPECT_EQ(list["fonts"], (Json{{{"name", "Lato-Regular"}, {"installed", false}},
                                   {{"name", "Montserrat-SemiBold"}, {"installed", true}},
                                   {{"name", "OpenSans-Bold"}, {"installed", true}}}));
    EXPECT_EQ(list["fonts_missing"], (Json{"Lato-Regular"}));
  }
  FontDirs none("");
  EXPECT_EQ(check(p)["fonts_missing"].size(), 3u);
  // Case, hyphen and space are removed, and so are the two UTF-8 bytes of the accented letter.
  EXPECT_EQ(handoff::normalize_font_name("Montserrat-SemiBold \xC3\xA9"), "montserratsemibold");
}

TEST(HandoffList, VersionsAndProjectChoice) {
  FontDirs none("");
  Project p({});
  auto run = [&](std::optional<std::string> prproj = std::nullopt) {
    auto r = handoff::write_handoff_list(p.folder, prproj, false);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? *core::parse_json(*r) : Json();
  };
  Json first = run();
  EXPECT_EQ(first["json"], p.folder + "/handoff/Handoff list v1.0.json");
  EXPECT_EQ(first["html"], p.folder + "/handoff/Handoff list v1.0.html");
  EXPECT_EQ(first["premiere_project"], p.prproj);
  p.dir.write("Acme Spot/handoff/Handoff list v1.7.json", "{}");
  p.dir.write("Acme Spot/handoff/Handoff list v1.9.html", "");
  // The next number is one above the highest JSON list, 7 + 1 = 8. The HTML page numbered 9 does
  // not count.
  EXPECT_EQ(run()["json"], p.folder + "/handoff/Handoff list v1.8.json");

  // Without premiere/<name>.prproj the newest project file is used.
  fs::remove(p.prproj);
  p.dir.write("Acme Spot/premiere/old.prproj", "<a/>");
  p.dir.write("Acme Spot/premiere/new.prproj", "<a/>");
  // Both files were written moments apart, so their times are set explicitly to make the newer one
  // certain.
  set_mtime(p.dir / "Acme Spot/premiere/old.prproj", 100);
  set_mtime(p.dir / "Acme Spot/premiere/new.prproj", 200);
  EXPECT_EQ(run()["premiere_project"], p.folder + "/premiere/new.prproj");

  fs::remove_all(p.folder + "/premiere");
  auto none_found = handoff::write_handoff_list(p.folder, std::nullopt, false);
  ASSERT_FALSE(none_found.ok());
  EXPECT_EQ(none_found.error().text, "no Premiere project found for Acme Spot: give it with --prproj");
  auto no_folder = handoff::write_handoff_list(p.dir.str() + "/Other", std::nullopt, false);
  EXPECT_EQ(no_folder.error().text, "No project named Other");

  // Only an HTML page of v1.3: the JSON count starts again.
  Project q({});
  q.dir.write("Acme Spot/handoff/Handoff list v1.3.html", "");
  auto r = handoff::write_handoff_list(q.folder, std::nullopt, false);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->find("Handoff list v1.0.json"), std::string::npos);
  // The last possible number is refused, not wrapped.
  q.dir.write("Acme Spot/handoff/Handoff list v1.18446744073709551615.json", "{}");
  auto full = handoff::write_handoff_list(q.folder, std::nullopt, false);
  ASSERT_FALSE(full.ok());
}

TEST(HandoffList, FilesAndSummary) {
  support::ScopedTempDir outside;
  outside.write("two.mov", std::string(2 << 20, 'x'));
  outside.write("tiny.mov", "x");
  FontDirs none("");
  // The name holds characters that HTML must escape and JSON must not, and the accented path has
  // to reach the JSON file as plain UTF-8.
  Project p({(outside / "two.mov").string(), (outside / "tiny.mov").string(), "/gone/caf\xC3\xA9.mov"}, "R&D <Spot>");
  auto r = handoff::write_handoff_list(p.folder, std::nullopt, false);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->find('\n'), std::string::npos);
  Json summary = *core::parse_json(*r);
  EXPECT_EQ(summary["media"], 3);
  EXPECT_EQ(summary["missing"], 1);
  // The missing file is not counted as outside, so the three media split into one missing and two
  // outside.
  EXPECT_EQ(summary["outside"], 2);
  EXPECT_EQ(summary["copied"], 0);
  EXPECT_EQ(summary["fonts_missing"], Json::array());
  // The raw text is compared because parsing would hide the key order and the spacing after commas
  // and colons.
  EXPECT_TRUE(r->starts_with("{\"project\": \"R&D <Spot>\", \"premiere_project\": "));
  std::string json = support::read_file(summary["json"].get<std::string>());
  EXPECT_TRUE(json.starts_with("{\n \"project\": \"R&D <Spot>\",\n \"premiere_project\": ")) << json;
  EXPECT_NE(json.find("caf\xC3\xA9"), std::string::npos);  // written as it is
  EXPECT_NE(json.back(), '\n');
  std::string html = support::read_file(summary["html"].get<std::string>());
  EXPECT_NE(html.find("<h1>Handoff list v1.0 \xC2\xB7 R&amp;D &lt;Spot&gt;</h1>"), std::string::npos);
  // 2 << 20 is 2,097,152 bytes, which is 2.0 MB with one decimal.
  EXPECT_NE(html.find("<td>2.0</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>outside the project</td><td></td>"), std::string::npos);  // tiny: 0.0 MB
  EXPECT_NE(html.find("<tr><td colspan=2>None</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td colspan=2>None found in the titles</td></tr>"), std::string::npos);
}

TEST(HandoffList, CopyFailureWritesNoList) {
  support::ScopedTempDir outside;
  outside.write("clip.mov", "x");
  FontDirs none("");
  Project p({(outside / "clip.mov").string()});
  // A regular file at this path keeps the media folder from being made. As no list exists
  // afterwards, the copying must come before the list is written.
  p.dir.write("Acme Spot/handoff/media", "a file where the folder belongs");
  auto r = handoff::write_handoff_list(p.folder, std::nullopt, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with(p.folder + "/handoff/media could not be made: ")) << r.error().text;
  EXPECT_FALSE(fs::exists(p.folder + "/handoff/Handoff list v1.0.json"));
}

TEST(HandoffVerb, WritesTheListOfAProjectFolder) {
  support::ScopedTempDir outside;
  outside.write("clip.mov", "x");
  Project p({(outside / "clip.mov").string()});
  // The helper is a program of its own, so its variables are passed in these options instead of
  // through FontDirs. HOME points into the temporary folder, away from the real home folder.
  support::ProgramOptions opts;
  opts.env["CORVANE_FONT_DIRS"] = "";
  opts.env["HOME"] = p.dir.str();
  auto r = support::run_helper({"handoff", p.folder, "--copy"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto line = core::parse_json(r.out);
  ASSERT_TRUE(line.ok()) << r.out;
  // The verb prints the summary, where "copied" is a count; in the check's own result it is a list
  // of paths.
  EXPECT_EQ((*line)["copied"], 1);
  EXPECT_TRUE(fs::exists(p.folder + "/handoff/media/clip.mov"));
  auto missing = support::run_helper({"handoff", p.dir.str() + "/Nope"}, opts);
  EXPECT_EQ(missing.exit_code, 2);
  // A failure is also reported as JSON on standard output, with its code, and the exit status is
  // 2.
  EXPECT_EQ((*core::parse_json(missing.out))["code"], "CV-1011") << missing.out;
}
