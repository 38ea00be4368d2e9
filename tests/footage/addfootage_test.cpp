// footage add: arguments, checks of the sources, the listing, the lines it
// prints, moves inside the project, the free-space reserve and the texts.
#include "footage/addfootage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "footage/import.h"
#include "footage/small_drive.h"
#include "platform/files.h"
#include "support/program.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using addfootage::FootageAddRequest;

// Holds what one add call gives back: the JSON lines it sent while running, in order, and the
// final report. The report starts as a failure because a Result needs some value, so a Run that
// was never filled cannot pass for a success.
struct Run {
  std::vector<core::Json> lines;
  core::Result<core::Json> report = core::fail("", "");
};

// The lambda writes into r by reference, so lines sent before a failure are kept too. Tests of
// refused requests rely on this when they check that no line was sent at all.
Run add(const FootageAddRequest& req) {
  Run r;
  r.report = addfootage::add_footage(req, [&](core::Json&& line) { r.lines.push_back(std::move(line)); });
  return r;
}

// Fills only the project folder and the sources. Tests that need card, move or projects_root set
// them on the returned request, so the other tests run with the defaults.
FootageAddRequest request(std::string into, std::vector<std::string> sources) {
  FootageAddRequest r;
  r.into = std::move(into);
  r.sources = std::move(sources);
  return r;
}

// Takes the free-space reserve out of a test, so that the result does not depend on how full the
// machine's drive is; with the variable unset the reserve is 15 GiB. The environment belongs to
// the whole process, so the object has to live until the last add call of its test.
struct ReserveOff {
  ReserveOff() { ::setenv("CORVANE_STOP_FREE_GB", "0", 1); }
  ~ReserveOff() { ::unsetenv("CORVANE_STOP_FREE_GB"); }
};

TEST(FootageAdd, ParseArguments) {
  struct Case {
    std::vector<std::string> words;
    const char* error;  // "" when it parses
    std::vector<std::string> sources;
  };
  // The rows also fix the order of the checks: "--card --drop" without a project reports the
  // missing --into, not the clash. An empty value counts as no value. Words with a single dash,
  // such as "-x" and "-", are sources, while an unknown word with two dashes is an error. After
  // "--" every word is a source, even "--move" and "--into".
  const Case cases[] = {
      {{}, "--into <project folder> is needed", {}},
      {{"--card", "--drop"}, "--into <project folder> is needed", {}},
      {{"--into", "/p", "--card", "--drop"}, "--card and --drop cannot be used together", {}},
      {{"a", "--into"}, "--into needs a folder", {}},
      {{"--into", ""}, "--into needs a folder", {}},
      {{"--into", "/p", "--projects-root"}, "--projects-root needs a folder", {}},
      {{"--into", "/p", "--force"}, "unknown option --force", {}},
      {{"--into", "/p", "-x", "-", "a", "--", "--move", "--into"}, "", {"-x", "-", "a", "--move", "--into"}},
      {{"--into", "--move", "b"}, "", {"b"}},  // the value may look like an option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = addfootage::parse_add_arguments(c.words);
    // An empty expected text means the words must parse. The error text is compared whole, so
    // changing the wording of a message means changing this table as well.
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->sources, c.sources);
    }
  }
  // When an option with a value is repeated, the last one wins: "/a" is replaced by "/b". Flags
  // add up wherever they stand, and --move may go together with --card.
  auto later = addfootage::parse_add_arguments({"--into", "/a", "--move", "--into", "/b", "--card"});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->into, "/b");
  EXPECT_TRUE(later->move && later->card && !later->drop);
}

TEST(FootageAdd, SmallRules) {
  struct Reserve {
    const char* env;
    std::uint64_t bytes;
  };
  const std::uint64_t g = 1ull << 30;
  // Values are in GiB and may have a fraction and spaces around them: " 7.5 " gives 7 * 2^30 +
  // 2^29 = 8053063680 bytes. Empty, negative, unreadable and non-finite values fall back to 15
  // GiB, so a typing error cannot switch the reserve off; only a real zero does. A number too
  // large for 64 bits, such as 1e300, is held at UINT64_MAX instead of wrapping round to a small
  // reserve.
  const Reserve reserves[] = {{nullptr, 15 * g}, {"0", 0},        {" 7.5 ", 7 * g + g / 2}, {"1e1", 10 * g},
                              {"-5", 15 * g},    {"abc", 15 * g}, {"inf", 15 * g},        {"nan", 15 * g},
                              {"", 15 * g},      {"1e300", UINT64_MAX}, {"\xFF", 15 * g}};
  for (const auto& r : reserves)
    EXPECT_EQ(addfootage::free_space_reserve_of(r.env), r.bytes) << (r.env ? r.env : "(unset)");

  struct Keep {
    const char* path;
    bool keep;
  };
  // The ".part" ending counts only in lower case: clip.mov.part is dropped as an unfinished copy,
  // clip.mov.PART is kept. DESKTOP.INI is dropped even in capitals. A bare ".part" and ".." are
  // dropped too.
  const Keep keeps[] = {{"/c/A.mov", true},         {"/c/.DS_Store", false},   {"/c/Thumbs.db", false},
                        {"/c/DESKTOP.INI", false},  {"/c/clip.mov.part", false}, {"/c/clip.mov.PART", true},
                        {"/c/.part", false},        {"/c/x.part", false},       {"/c/..", false}};
  for (const auto& k : keeps) EXPECT_EQ(addfootage::keep_file(k.path), k.keep) << k.path;

  // The three numbers are files added, already there and failed; zero counts of the last two are
  // left out of the text. The first flag says that the source is a card, the second that it may be
  // removed. Without the first flag the text says nothing about a card, as the third call shows.
  EXPECT_EQ(addfootage::card_summary_text("Shoot", 3, 0, 0, true, true),
            "3 file(s) added to Shoot. The card can be removed.");
  EXPECT_EQ(addfootage::card_summary_text("Shoot", 2, 1, 1, true, false),
            "2 file(s) added to Shoot, 1 already there, 1 failed: nothing was deleted from the card.");
  EXPECT_EQ(addfootage::card_summary_text("S", 0, 0, 2, false, false), "0 file(s) added to S, 2 failed.");

  support::ScopedTempDir dir;
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from its canonical form.
  std::string real = fs::canonical(dir.path()).string();
  // Neither "new" nor "shoot" exists yet: the part that exists is resolved and the rest is
  // appended as it stands. This lets a project folder be named before it is made.
  EXPECT_EQ(addfootage::resolve_path(dir.str() + "/new/shoot"), real + "/new/shoot");
  EXPECT_EQ(addfootage::resolve_path(dir.str()), real);
  EXPECT_FALSE(addfootage::resolve_path(dir.str() + "/a/../b").has_value());
}

TEST(FootageAdd, SourcesAreCheckedBeforeAnythingIsMade) {
  support::ScopedTempDir dir;
  std::string root = dir.mkdir("projects").string();
  // The project folder already exists in this test, because in.mov is written below it. That is
  // why the check after the loop looks for 00_brief and not for the project folder itself.
  std::string shoot = root + "/Client/Shoot";
  std::string other = dir.mkdir("projects/Client/Other").string();
  dir.write("projects/Client/Shoot/05_stock/in.mov", "i");
  dir.write("card/a.mov", "a");
  fs::create_symlink(dir / "card", dir / "cardlink");
  dir.mkdir("empty");
  struct Case {
    const char* name;
    std::string into;
    std::vector<std::string> sources;
    bool with_root;
    std::string error;
  };
  std::string card = (dir / "card").string();
  // Overlap is refused in both directions: a source may neither hold the project nor lie inside
  // it. In "holds the projects folder" the source holds both the project and the projects root,
  // and the message about the project comes first. The link row shows that a link is refused even
  // when its target would be a good source.
  const Case cases[] = {
      {"no sources", shoot, {}, false, "Nothing to add: give a folder, files or a memory card"},
      {"relative project", "Client/Shoot", {card}, false, "the project folder must be a full path"},
      {"dot-dot project", root + "/../x", {card}, false, "the project folder is not a plain folder"},
      {"missing", shoot, {card + "/none"}, false, "Not found: " + card + "/none"},
      {"a link", shoot, {(dir / "cardlink").string()}, false,
       (dir / "cardlink").string() + " is a link: choose the folder it points to"},
      {"holds the project", shoot, {root + "/Client"}, false,
       root + "/Client contains the project: choose the shoot's own folder"},
      {"inside the project", shoot, {shoot + "/05_stock"}, false, shoot + "/05_stock is already in the project"},
      {"holds the projects folder", shoot, {dir.str()}, true,
       dir.str() + " contains the project: choose the shoot's own folder"},
      {"another project", shoot, {other}, true,
       other + " is inside a Corvane project: footage is added from outside the projects"},
      {"nothing in it", shoot, {(dir / "empty").string()}, false, "No files found in " + (dir / "empty").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(c.into, c.sources);
    if (c.with_root) req.projects_root = root;
    auto r = add(req);
    ASSERT_FALSE(r.report.ok());
    EXPECT_EQ(r.report.error().text, c.error);
    EXPECT_TRUE(r.lines.empty());
  }
  // 00_brief is one of the folders an add makes in a project, so its absence shows that none of
  // the refused requests began to build the tree.
  EXPECT_FALSE(fs::exists(shoot + "/00_brief"));

  // A projects root inside the card: the card holds the projects folder.
  auto req = request(shoot, {dir.str() + "/card"});
  // Here the project lies outside the card and only the projects root is inside it, so the check
  // on the project passes and the one on the root has to catch it.
  req.projects_root = dir.str() + "/card/inner";
  fs::create_directories(dir / "card/inner");
  EXPECT_EQ(add(req).report.error().text,
            dir.str() + "/card contains the Corvane projects folder: choose the shoot's own folder");
}

TEST(FootageAdd, CardOffload) {
  ReserveOff reserve;
  support::ScopedTempDir dir;
  std::string card = dir.mkdir("card").string();
  // The three files that count have 12, 5 and 5 bytes, which gives the bytes_total of 22 below.
  // The other three must be left out: a text file, a name whose ending gives no kind, and a clip
  // outside the card folders that are searched. A plain folder source treats text differently: the
  // folder test further down expects notes.txt in 00_brief.
  dir.write("card/PRIVATE/M4ROOT/CLIP/C0001.MP4", "private clip");
  dir.write("card/DCIM/100/IMG_1.JPG", "photo");
  dir.write("card/DCIM/100/A.mov", "video");
  dir.write("card/DCIM/100/readme.txt", "not footage");
  dir.write("card/DCIM/100/clip.mov.PART", "no kind");
  dir.write("card/MISC/x.mov", "outside the roots");
  std::string shoot = (dir / "Shoot").string();
  auto req = request(shoot, {card});
  req.card = true;
  auto r = add(req);
  ASSERT_TRUE(r.report.ok()) << r.report.error().text;
  const auto& rep = *r.report;
  EXPECT_EQ(rep["message"], "3 file(s) added to Shoot. The card can be removed.");
  EXPECT_EQ(rep["card_removable"], true);
  EXPECT_EQ(rep["kind"], "card");
  EXPECT_EQ(rep["mode"], "copy");
  EXPECT_EQ(rep["added"], 3);
  // One plan line, then a start and an end line for each file. File i, counted from 0, therefore
  // has its start at index 1 + 2i and its end at 2 + 2i; the indexes used in these tests follow
  // from this.
  ASSERT_EQ(r.lines.size(), 1u + 2 * 3);
  EXPECT_EQ(core::compact(r.lines[0]),
            R"({"bytes_total":22,"notes":[],"plan":["DCIM/100/A.mov","DCIM/100/IMG_1.JPG","PRIVATE/M4ROOT/CLIP/C0001.MP4"],"total":3})");
  // This is the start line of file 1, so done and bytes_done cover only A.mov: 1 file and 5 bytes.
  // The end line that follows adds the photo itself: 2 files and 10 bytes.
  EXPECT_EQ(core::compact(r.lines[3]),
            R"({"bytes_done":5,"bytes_total":22,"done":1,"file":"DCIM/100/IMG_1.JPG","state":"copying","total":3})");
  EXPECT_EQ(core::compact(r.lines[4]),
            R"({"bytes_done":10,"bytes_total":22,"done":2,"file":"DCIM/100/IMG_1.JPG","note":"copied and verified","state":"done","total":3})");
  EXPECT_EQ(core::compact(rep["files"][2]),
            R"({"action":"copied","bytes":12,"file":"C0001.MP4","folder":"01_raw_video","path":")" + shoot +
                R"(/01_raw_video/C0001.MP4","source":")" + card + R"(/PRIVATE/M4ROOT/CLIP/C0001.MP4"})");
  for (auto f : addfootage::kTreeFolders) EXPECT_TRUE(fs::is_directory(shoot + "/" + std::string(f))) << f;
  EXPECT_EQ(support::read_file(shoot + "/02_photos/IMG_1.JPG"), "photo");
  EXPECT_TRUE(fs::exists(card + "/DCIM/100/A.mov"));  // the card keeps everything

  // Again: everything is already there; one copy that fails keeps the card.
  dir.write("card/DCIM/100/B.mov", "new one");
  import::set_copy_hook([](std::string_view stage, const std::string& part) {
    // Replaces the finished part file before it is compared with its source. B.mov is the only
    // file still to be copied in this run, so it is the only one spoilt.
    if (stage == "written") std::ofstream(part, std::ios::trunc) << "spoilt";
  });
  // The hook is shared by the whole process, so it is taken off straight after the call, before an
  // ASSERT can leave the test and let it spoil later copies.
  auto second = add(req);
  import::set_copy_hook(nullptr);
  ASSERT_TRUE(second.report.ok());
  const auto& rep2 = *second.report;
  EXPECT_EQ(rep2["message"],
            "0 file(s) added to Shoot, 3 already there, 1 failed: nothing was deleted from the card.");
  EXPECT_EQ(rep2["card_removable"], false);
  EXPECT_EQ(rep2["failed"], 1);
  EXPECT_EQ(rep2["notes"], core::Json::array({"1 file(s) failed the check: try again. The card keeps all its files."}));
  // B.mov sorts between A.mov and IMG_1.JPG, which makes it file 1 with its end line at index 4.
  // Index 2 is the end line of A.mov, which was already there.
  EXPECT_EQ(rep2["files"][1]["error"], "the copy did not match the original");
  EXPECT_EQ(second.lines[4]["note"], "FAILED: the copy did not match the original");
  EXPECT_EQ(second.lines[4]["state"], "failed");
  EXPECT_EQ(second.lines[2]["note"], "already in the project");
}

TEST(FootageAdd, FolderSourcesAndMovesInsideTheProject) {
  ReserveOff reserve;
  support::ScopedTempDir dir;
  std::string shoot = (dir / "Shoot").string();
  dir.write("Shoot/05_stock/dump/day1/A.mov", "a");
  dir.write("Shoot/05_stock/dump/day1/B.wav", "b");
  dir.write("Shoot/05_stock/C.mov", "c");
  dir.write("outside/notes.txt", "n");
  dir.write("outside/.DS_Store", "x");
  dir.write("single.JPG", "s");
  // Three kinds of source in one request: a folder inside the project, a folder outside it and a
  // single file. The first is accepted only because move is set below; the test of the source
  // checks shows the same folder refused without it.
  auto req = request(shoot, {shoot + "/05_stock", (dir / "outside").string(), (dir / "single.JPG").string()});
  req.move = true;
  auto r = add(req);
  ASSERT_TRUE(r.report.ok()) << r.report.error().text;
  const auto& rep = *r.report;
  EXPECT_EQ(rep["mode"], "move");
  EXPECT_EQ(rep["kind"], "folder");
  // Only the three files from 05_stock are deleted at their old place. notes.txt and single.JPG
  // come from outside and are copied, so five are added; .DS_Store is not counted at all.
  EXPECT_EQ(rep["deleted"], 3);
  EXPECT_EQ(rep["added"], 5);
  // Files keep the order of their sources and are sorted within each one. Names are relative to
  // the source folder, and a file given directly shows its bare name.
  EXPECT_EQ(r.lines[0]["plan"], core::Json::array({"C.mov", "dump/day1/A.mov", "dump/day1/B.wav", "notes.txt", "single.JPG"}));
  EXPECT_EQ(r.lines[0]["notes"],
            core::Json::array({"Footage from outside the project is copied, never deleted: the originals stay where they are."}));
  EXPECT_EQ(r.lines[1]["state"], "moving");
  // Index 7 is 1 + 2 * 3, the start line of notes.txt. The state is chosen for each file, so one
  // run can both move and copy although the report's mode is "move".
  EXPECT_EQ(r.lines[7]["state"], "copying");
  EXPECT_EQ(support::read_file(shoot + "/03_audio/B.wav"), "b");
  EXPECT_EQ(support::read_file(shoot + "/00_brief/notes.txt"), "n");
  EXPECT_TRUE(fs::exists(dir / "outside/notes.txt"));
  // The emptied folders went, the project's own folder that held them stays.
  EXPECT_FALSE(fs::exists(shoot + "/05_stock/dump"));
  EXPECT_TRUE(fs::is_directory(shoot + "/05_stock"));
  for (auto f : addfootage::kTreeFolders) EXPECT_TRUE(fs::is_directory(shoot + "/" + std::string(f))) << f;
}

TEST(FootageAdd, FreeSpaceReserve) {
  support::ScopedTempDir dir;
  dir.write("card/a.mov", std::string(1 << 20, 'a'));
  ::setenv("CORVANE_STOP_FREE_GB", "1e9", 1);
  // A reserve of 1e9 GiB is more than an ordinary drive can leave free, so the refusal does not
  // depend on the machine. The figure in the message does, so only the text before and after it is
  // compared.
  auto r = add(request((dir / "Shoot").string(), {(dir / "card").string()}));
  ::unsetenv("CORVANE_STOP_FREE_GB");
  ASSERT_FALSE(r.report.ok());
  EXPECT_TRUE(r.report.error().text.starts_with("Not enough free space on the project's drive: about "))
      << r.report.error().text;
  EXPECT_TRUE(r.report.error().text.ends_with(" GB would be left. Free some space, or choose another drive."));
  EXPECT_TRUE(r.lines.empty());
}

// A project on a nearly full drive (a 20 MiB tmpfs, a 2 MiB reserve): a
// second run to finish an add needs room only for the file still missing; a
// copy that meets the full drive fails alone with the drive's own user text;
// every copy that finished stays byte for byte its source.
TEST(FootageAdd, ANearlyFullDrive) {
  footagetest::SmallDrive drive(20);
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  support::ScopedTempDir dir;
  // The sizes are chosen for a 20 MiB drive. After A about 12 MiB are free: enough for B and the
  // reserve (7 + 2), too little for A and B again (15). After B about 5 MiB are left, too little
  // for the other 8 MiB file.
  const std::string a(8 << 20, 'a'), b(7 << 20, 'b'), other(8 << 20, 'x');
  dir.write("card/A.mov", a);
  dir.write("card/B.mov", b);
  dir.write("other/A.mov", other);  // the same name and size as A, not the same file
  const std::string shoot = drive / "Shoot";
  support::ScopedEnv reserve("CORVANE_STOP_FREE_GB", "0.001953125");  // 2 MiB

  auto first = add(request(shoot, {(dir / "card/A.mov").string()}));
  ASSERT_TRUE(first.report.ok()) << first.report.error().text;
  ASSERT_LT(drive.free_bytes(), std::uint64_t(15) << 20);  // A and B together no longer fit

  // The whole card is given again, so this passes only if A.mov, already in the project, is left
  // out of the space that is needed.
  auto rest = add(request(shoot, {(dir / "card").string()}));
  ASSERT_TRUE(rest.report.ok()) << rest.report.error().text;
  EXPECT_EQ((*rest.report)["files"][0]["action"], "known");
  EXPECT_EQ((*rest.report)["files"][1]["action"], "copied");
  EXPECT_EQ(support::read_file(shoot + "/01_raw_video/A.mov"), a);
  EXPECT_EQ(support::read_file(shoot + "/01_raw_video/B.mov"), b);

  // The other A.mov counts as there by its size, so the add starts; its copy
  // under a free name then meets the full drive.
  auto full = support::run_helper({"footage", "add", "--into", shoot, "--", (dir / "other").string()});
  EXPECT_EQ(full.exit_code, 1) << full.out;
  const std::string user = "CV-1011: Not enough free space on the project's drive.";
  EXPECT_NE(full.out.find("\"note\":\"" + user + "\""), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("\"error\":\"" + user + "\""), std::string::npos) << full.out;
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::vector<std::string> raw;
  for (const auto& e : fs::directory_iterator(shoot + "/01_raw_video")) raw.push_back(e.path().filename().string());
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"A.mov", "B.mov"}));  // no part file left
  EXPECT_EQ(support::read_file(shoot + "/01_raw_video/A.mov"), a);
  EXPECT_EQ(support::read_file(shoot + "/01_raw_video/B.mov"), b);
  EXPECT_EQ(support::read_file((dir / "other/A.mov").string()), other);
}

// An add cut off on a nearly full drive (a 20 MiB tmpfs, no reserve) left
// the part file of a 12 MiB clip. The run that finishes the add counts the
// room that part file holds and replaces it; while another run holds it
// (locked), it is neither counted nor removed.
TEST(FootageAdd, AStalePartFileOnANearlyFullDrive) {
  footagetest::SmallDrive drive(20);
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  support::ScopedTempDir dir;
  // About 8 MiB stay free beside the 12 MiB part file. The clip fits only when the room of that
  // part file is counted as well: 8 + 12 = 20.
  const std::string clip(12 << 20, 'c');
  dir.write("card/C.mov", clip);
  const std::string shoot = drive / "Shoot", part = shoot + "/01_raw_video/C.mov.part";
  fs::create_directories(shoot + "/01_raw_video");
  { std::ofstream(part, std::ios::binary) << std::string(12 << 20, 'p'); }
  support::ScopedEnv reserve("CORVANE_STOP_FREE_GB", "0");

  {
    // The descriptor must stay open during the add, since closing it gives up the lock. It is
    // closed before the checks, so a failing ASSERT cannot leave the part file locked.
    int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::lock_file(fd, false), 0);  // a live run copies to it
    auto live = add(request(shoot, {(dir / "card").string()}));
    ::close(fd);
    ASSERT_FALSE(live.report.ok());
    EXPECT_TRUE(live.report.error().text.starts_with("Not enough free space on the project's drive"))
        << live.report.error().text;
    EXPECT_TRUE(fs::exists(part));
  }
  auto after_cut = add(request(shoot, {(dir / "card").string()}));
  ASSERT_TRUE(after_cut.report.ok()) << after_cut.report.error().text;
  EXPECT_EQ((*after_cut.report)["files"][0]["action"], "copied");
  EXPECT_EQ(support::read_file(shoot + "/01_raw_video/C.mov"), clip);
  EXPECT_FALSE(fs::exists(part));
}

// The progress lines count the bytes of files that arrived, never those of
// a file that failed.
TEST(FootageAdd, ProgressCountsOnlyFilesThatArrived) {
  ReserveOff reserve;
  support::ScopedTempDir dir;
  dir.write("card/A.mov", std::string(100, 'a'));
  dir.write("card/B.mov", std::string(1000, 'b'));
  dir.write("card/C.mov", std::string(10, 'c'));
  import::set_copy_hook([](std::string_view stage, const std::string& part) {
    // The hook runs for every file, so the part file's name picks out B. An ASSERT here leaves
    // only the lambda, which has to return void for it to compile.
    if (stage == "written" && part.ends_with("B.mov.part")) ASSERT_EQ(::truncate(part.c_str(), 1), 0);
  });
  auto r = add(request((dir / "Shoot").string(), {(dir / "card").string()}));
  import::set_copy_hook(nullptr);
  ASSERT_TRUE(r.report.ok()) << r.report.error().text;
  EXPECT_EQ((*r.report)["failed"], 1);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  // The plan line has no "state" and is skipped, which leaves the start and end lines.
  for (const auto& l : r.lines)
    if (l.contains("state")) seen.emplace_back(l["state"], l["bytes_done"]);
  // A brings the count to 100, B fails and leaves it there, and C ends at 100 + 10 = 110. Counting
  // B's 1000 bytes would give 1110.
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"copying", 0}, {"done", 100}, {"copying", 100}, {"failed", 100}, {"copying", 100}, {"done", 110}};
  EXPECT_EQ(seen, want);
}

TEST(FootageAdd, CommandLine) {
  support::ScopedTempDir dir;
  dir.write("card/a.mov", "a");
  std::string shoot = (dir / "Shoot").string();
  support::ProgramOptions o;
  // The reserve is handed to the helper through its own environment, so the test process keeps its
  // environment unchanged.
  o.env["CORVANE_STOP_FREE_GB"] = "0";
  auto ok = support::run_helper({"footage", "add", "--into", shoot, "--", (dir / "card").string()}, o);
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  auto lines = std::count(ok.out.begin(), ok.out.end(), '\n');
  EXPECT_EQ(lines, 4);  // plan, start, end, report
  // Without --card the message ends after the project's name and says nothing about removing a
  // card.
  EXPECT_NE(ok.out.find("\"message\":\"1 file(s) added to Shoot.\""), std::string::npos) << ok.out;
  // Usage errors of footage add end with 3, with "ok": false.
  auto usage = support::run_helper({"footage", "add", "--card", "--drop"}, o);
  EXPECT_EQ(usage.exit_code, 3);
  EXPECT_NE(usage.out.find("\"ok\":false"), std::string::npos);
  EXPECT_NE(usage.out.find("CV-1011"), std::string::npos);
  // "--originals-to" as the last word stays in the list: an unknown option.
  auto last = support::run_helper({"footage", "add", "--into", shoot, "a", "--originals-to"}, o);
  EXPECT_EQ(last.exit_code, 3);
}

}  // namespace
