// The link download command end to end: the server's link check (served by
// the download peer), the target folders, Dropbox and Google Drive files and
// folders over TLS, the sound step with ffmpeg, and site downloads through
// this machine's real downloader against the peer over plain HTTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fsutil.h"
#include "core/keystore.h"
#include "footage/linkget.h"
#include "footage/tools.h"
#include "support/dlsuite.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "support/toolshim.h"

namespace {

namespace fs = std::filesystem;
using support::drive_folder_page;
using support::ScopedTempDir;

// Sent as the bearer token by each run and echoed in the link check's route, so both sides of a
// test agree on one value. The child test stores the same string in the keystore.
const std::string kToken = "device-token-1";

// Fixture for the tests below. gtest builds a new object for each test, so the temp folder, the
// request and the recorded lines start fresh, and a test may change the request freely. Tests
// start from a working Dropbox request and alter only the fields they are about.
class LinkDownload : public support::DownloadPeerTest {
 protected:
  // Leaves the shoot folder unmade on purpose: some tests check that nothing appears before the
  // server agrees, or that the target folder is made on demand.
  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function. This wrapper stops here
    // as well, so the route call below does not run against a peer that failed to start.
    ASSERT_NO_FATAL_FAILURE(DownloadPeerTest::SetUp());
    check_answers("share");
    request.shoot_folder = (dir / "Client/Shoot1").string();
    request.key = "Client/Shoot1";
    request.choice = "video";
    request.link = "https://www.dropbox.com/s/abc/Clip.mov?dl=0";
    request.tools_folder = (dir / "tools").string();
  }
  // The link check answers ok with the sent link and this way.
  void check_answers(const std::string& way) {
    // The way value picks the path of the download: "share" has the file fetched directly from
    // Dropbox or Drive, "site" hands the link to the downloader in the tools folder.
    peer_->route("/v1/links/check", {{"link_check", true}, {"way", way}, {"token", kToken}});
  }
  // Runs the command in this process with the peer as the server and collects its progress lines.
  // The request is read as it stands at the call, so a test changes its fields first and may call
  // this several times.
  core::Result<core::Json> run() {
    // Without this a second run's lines would follow the first run's, and checks by index or for
    // an empty list would look at the wrong run.
    lines.clear();
    return linkget::run_link_download(request, peer_->http_url(), kToken,
                                      [&](const core::Json& l) { lines.push_back(l); });
  }
  // Returns the bytes of a one second clip, made by ffmpeg on the first call and read back from
  // disk on later ones. It carries a sine tone beside the test picture because the sound step
  // needs an audio track to take out. The file lies directly in the temp folder, outside the
  // shoot, so it cannot be mistaken for a download.
  std::string mp4() {
    const std::string path = (dir / "made.mp4").string();
    if (!fs::exists(path))
      support::make_media({"-f", "lavfi", "-i", "testsrc=d=1:s=32x32:r=5", "-f", "lavfi", "-i", "sine=d=1",
                           "-shortest", "-c:v", "mpeg4", "-c:a", "aac", path});
    return support::read_file(path);
  }

  ScopedTempDir dir;
  linkget::LinkDownloadRequest request;
  // Progress lines of the latest run, in the order the command reported them.
  std::vector<core::Json> lines;
};

TEST_F(LinkDownload, ADropboxLinkLandsInTheShootWithItsRecord) {
  // The request's link ends in dl=0 while the route ends in dl=1, so the file is served only if
  // the command rewrites the query before fetching.
  peer_->route("/s/abc/Clip.mov?dl=1", {{"size", 5000}, {"disposition", "attachment; filename=\"Clip.mov\""}});
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The command reports canonical paths, and the temp folder may itself sit behind a symbolic
  // link. This has to come after the run, because canonical() needs a folder that exists and the
  // run is what makes it.
  const std::string raw = fs::canonical(dir / "Client/Shoot1").string() + "/01_raw_video";
  // The whole result is compared as text, so an extra, missing or renamed field fails here and not
  // only a wrong value.
  EXPECT_EQ(core::compact(*r),
            core::compact({{"added", 1},
                           {"failed", 0},
                           {"files", {{{"file", "Clip.mov"}, {"folder", "01_raw_video"}, {"path", raw + "/Clip.mov"},
                                       {"site", "Dropbox"}, {"title", "Clip.mov"}}}},
                           {"folder", raw},
                           {"known", 0},
                           {"message", "1 file(s) downloaded into Shoot1."},
                           {"mode", "video"},
                           {"project", "Client/Shoot1"},
                           {"url", request.link}}));
  // Fatal, because the next lines read the first two entries by index.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(core::compact(lines[0]), core::compact({{"step", "Downloading"}, {"url", request.link}}));
  EXPECT_EQ(lines[1]["bytes_total"], 5000);

  auto reqs = peer_->requests();
  // One request for the link check and one for the file, in that order. A retry or a probe request
  // would change the count.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], "/v1/links/check");
  // Compared as exact text with the keys in sorted order. The fixture does not set a confirmation,
  // so this also pins that the request goes out with confirmed false by default.
  EXPECT_EQ(reqs[0]["body"], R"({"choice":"video","confirmed":false,"project":"Client/Shoot1","url":")" +
                                 request.link + "\"}");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer " + kToken);
  EXPECT_TRUE(reqs[0]["headers"].contains("x-corvane-helper-app"));
  // The file's host never sees the device token.
  EXPECT_EQ(reqs[1]["host"], "www.dropbox.com");
  EXPECT_FALSE(reqs[1]["headers"].contains("authorization"));
}

// Each row replaces the link check's answer and runs the same request. A confirmation request
// counts as a successful result that the caller has to act on, although its ok field is false; the
// other rows end as errors.
TEST_F(LinkDownload, ServerAnswersDecide) {
  struct Case {
    const char* name;
    core::Json route;          // the link check's answer
    std::string error;         // "" for a confirmation request
  };
  const std::string long_detail(400, 'd');
  // The answer must name exactly the link that was sent: one added slash in the "other url" row is
  // enough to refuse it. Error answers use the server's detail when there is one and a fixed
  // message when the body gives none.
  const Case cases[] = {
      {"confirmation", {{"json", {{"needs_confirmation", true}, {"ok", false}}}}, ""},
      {"not ok", {{"json", {{"ok", false}, {"url", request.link}}}}, std::string(linkget::kCannotDownload)},
      {"other url", {{"json", {{"ok", true}, {"url", request.link + "/"}}}}, std::string(linkget::kCannotDownload)},
      {"error with detail", {{"status", 403}, {"json", {{"detail", long_detail}}}}, std::string(300, 'd')},
      {"error without body", {{"status", 500}, {"body", "oops"}}, std::string(linkget::kCannotDownload)},
      {"not json", {{"body", "{"}}, "the server's answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->route("/v1/links/check", c.route);
    auto r = run();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ((*r)["needs_confirmation"], true);
    } else {
      ASSERT_FALSE(r.ok());
      // Compared by its beginning, because the text after "the server's answer: " is the parser's
      // own wording and not fixed here.
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    }
    // Progress is reported only once the download starts, so a refusal or a confirmation request
    // leaves the list empty.
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(fs::exists(request.shoot_folder)) << "nothing is made before the server agrees";
  }
  // A choice in another letter case is refused before the server is asked.
  peer_->reset();
  request.choice = "Video";
  auto bad = run();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, linkget::kUnknownChoice);
  // The peer was reset before this run, so an empty log means that the choice was rejected
  // locally, before the link check.
  EXPECT_TRUE(peer_->requests().empty());
  // No answer at all.
  request.choice = "video";
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails. This is told apart from a server that answers with an error.
  auto down = linkget::run_link_download(request, "http://127.0.0.1:1", kToken, [](const core::Json&) {});
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().text.starts_with("Corvane could not be reached: ")) << down.error().text;
}

// Calls target_folder directly, without the peer, to pin which folder belongs to each choice and
// when a folder is refused. The steps after the table build on the folders and on the request that
// its last row leaves behind.
TEST_F(LinkDownload, TargetFolders) {
  struct Case {
    const char* choice;
    bool client_references;
    const char* folder;  // below dir
  };
  // "both" shares the folder of "video", since the sound gets its place later. Only "reference"
  // has two homes: the shoot's own brand folder, or the client's shared one when client_references
  // is set.
  const Case cases[] = {
      {"video", false, "Client/Shoot1/01_raw_video"},       {"both", false, "Client/Shoot1/01_raw_video"},
      {"audio", false, "Client/Shoot1/03_audio"},           {"tempo", false, "Client/Shoot1/08_logs/references"},
      {"reference", false, "Client/Shoot1/04_brand/references"}, {"reference", true, "Client/_Brand/references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + (c.client_references ? " with references" : ""));
    request.choice = c.choice;
    // Cleared first so that a value from an earlier row cannot leak into this one.
    request.client_references.reset();
    if (c.client_references) request.client_references = (dir / "Client/_Brand").string();
    auto r = linkget::target_folder(request);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // canonical() throws for a path that does not exist, so this line also proves that the folder
    // was really made.
    EXPECT_EQ(*r, fs::canonical(dir / c.folder).string());
  }
  // Client references beside a shoot that does not exist: made, then refused.
  request.shoot_folder = (dir / "Client/Missing").string();
  // client_references still holds the value from the last row. Without it a missing shoot folder
  // would simply be made, as happens in the first row.
  request.choice = "reference";
  auto missing = linkget::target_folder(request);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, linkget::kShootMissing);
  EXPECT_FALSE(fs::exists(dir / "Client/Missing"));
  // A folder that leads out of the shoot through a link.
  request.shoot_folder = (dir / "Client/Shoot1").string();
  request.client_references.reset();
  request.choice = "audio";
  fs::remove_all(dir / "Client/Shoot1/03_audio");
  fs::create_directories(dir / "elsewhere");
  // The link points to a folder that exists, so only the check of where it really leads can refuse
  // it. The table's "audio" row made a real 03_audio, which had to go first.
  fs::create_directory_symlink(dir / "elsewhere", dir / "Client/Shoot1/03_audio");
  auto out = linkget::target_folder(request);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, linkget::kNotInside);
  // A file where the folder belongs.
  fs::remove(dir / "Client/Shoot1/03_audio");
  // Removing the symbolic link left its target alone. An empty plain file now holds the name, so a
  // folder cannot be created there.
  std::FILE* f = std::fopen((dir / "Client/Shoot1/03_audio").c_str(), "w");
  std::fclose(f);
  auto file = linkget::target_folder(request);
  ASSERT_FALSE(file.ok());
  // Only the fixed middle of the message is matched; the path before it and the system's reason
  // after it differ between machines.
  EXPECT_TRUE(file.error().text.find(" could not be made: ") != std::string::npos) << file.error().text;
}

TEST_F(LinkDownload, BothAddsTheSoundOfEachVideo) {
  auto shim = support::install_ffmpeg_shim(request.tools_folder);
  // Real video bytes are needed here because ffmpeg has to read them. The file name comes from the
  // header in its unquoted form.
  peer_->route("/s/abc/Clip.mov?dl=1", {{"body_b64", b64(mp4())}, {"disposition", "attachment; filename=Clip.mov"}});
  request.choice = "both";
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The video comes first and the sound taken from it second.
  ASSERT_EQ((*r)["files"].size(), 2u);
  const core::Json& sound = (*r)["files"][1];
  EXPECT_EQ(sound["file"], "Clip.wav");
  EXPECT_EQ(sound["folder"], "03_audio");
  // Ties the sound to its video by file name, so the two records can be paired.
  EXPECT_EQ(sound["sound_of"], "Clip.mov");
  EXPECT_EQ(sound["site"], "Dropbox");
  // The count covers the extracted sound as well as the downloaded video.
  EXPECT_EQ((*r)["added"], 2);
  EXPECT_TRUE(fs::exists(dir / "Client/Shoot1/03_audio/Clip.wav"));

  // Without a checked ffmpeg the video stays and the verb fails.
  fs::remove_all(dir / "tools");
  fs::remove_all(dir / "Client/Shoot1/03_audio");
  auto r2 = run();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text, "The downloader is not installed: open Settings and download tools");
  // The first run's Clip.mov is still there, so the second download got the next free name instead
  // of overwriting it. Its presence shows that the video is kept even though the sound step
  // failed.
  EXPECT_TRUE(fs::exists(dir / "Client/Shoot1/01_raw_video/Clip_2.mov"));
}

TEST_F(LinkDownload, SiteLinksGoThroughTheRealDownloader) {
  // This machine's downloader, as the tools folder's yt-dlp.
  support::install_downloader(request.tools_folder, support::read_file("/usr/bin/yt-dlp"));
  check_answers("site");
  peer_->route("/v/clip.mp4", {{"body_b64", b64(mp4())}, {"content_type", "video/mp4"}});
  request.link = peer_->http_url() + "/v/clip.mp4";
  // With "tempo" only the sound is kept, under the shoot's logs, which is why the video link ends
  // as a single wav file.
  request.choice = "tempo";
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ((*r)["files"].size(), 1u);
  const core::Json& rec = (*r)["files"][0];
  // The downloader builds the name from the title and the id in brackets. For /v/clip.mp4 both are
  // "clip", hence the doubled word.
  EXPECT_EQ(rec["file"], "clip [clip].wav");
  EXPECT_EQ(rec["folder"], "references");
  EXPECT_EQ((*r)["tempo_file"], "clip [clip].wav");
  // The result for "tempo" names its file in tempo_file and carries no count of added files.
  EXPECT_FALSE(r->contains("added"));
  // A small JSON file beside the sound records where it came from. Its name is the full sound file
  // name plus .source.json.
  auto source = core::parse_json(support::read_file(rec["path"].get<std::string>() + ".source.json"));
  ASSERT_TRUE(source.ok());
  EXPECT_EQ((*source)["url"], request.link);

  // A link the downloader cannot read: its error lines become the message.
  peer_->route("/v/gone.mp4", {{"status", 404}, {"body", "no"}});
  request.link = peer_->http_url() + "/v/gone.mp4";
  auto gone = run();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text, "This video was removed or is not available any more.");

  // Without the checked downloader nothing runs.
  fs::remove_all(dir / "tools/yt-dlp");
  // The link is still the one that answers 404, yet the message differs from the one above, so the
  // check for the downloader comes before any attempt to read the link.
  auto none = run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "The downloader is not installed: open Settings and download tools");
}

TEST_F(LinkDownload, DriveFolderPlacesFilesByKindAndResumes) {
  // The second listing links back to the first folder, so a walk that did not remember which
  // folders it had read would never end.
  const std::string root = "ROOTFOLDER01", day = "DAYFOLDER001";
  peer_->route("/embeddedfolderview?id=" + root + "&resourcekey=rk1",
               {{"body", drive_folder_page({{"file", "VIDEOFILE001", "A001.mov"}, {"folder", day, "Day 1"},
                                  {"other", "DOCUMENT0001", "Notes"}, {"file", "TEXTFILE0001", "readme.txt"}})},
                {"content_type", "text/html"}});
  // This route has no resource key: the key in the link belongs to the top folder and is not
  // passed on to the folders inside it.
  peer_->route("/embeddedfolderview?id=" + day,
               {{"body", drive_folder_page({{"file", "PHOTOFILE001", "P1.JPG"}, {"folder", root, "Back to the top"},
                                  {"file", "SOUNDFILE001", "s.wav"}})},
                {"content_type", "text/html"}});
  peer_->route("/uc?export=download&id=VIDEOFILE001", {{"size", 100}});
  // The file is named P1.JPG in capitals, so finding its folder depends on an extension test that
  // ignores letter case.
  peer_->route("/uc?export=download&id=PHOTOFILE001", {{"size", 200}});
  peer_->route("/uc?export=download&id=SOUNDFILE001", {{"status", 500}, {"body", "x"}});
  request.link = "https://drive.google.com/drive/folders/" + root + "?resourcekey=rk1";
  request.choice = "tempo";  // a folder's files go by their kind, whatever the choice
  fs::create_directories(request.shoot_folder);
  auto r = run();
  // One failed file does not fail the command. The failure shows in the progress lines, and the
  // result lists the two files that were saved.
  ASSERT_TRUE(r.ok()) << r.error().text;
  const std::string shoot = fs::canonical(request.shoot_folder).string();
  ASSERT_EQ((*r)["files"].size(), 2u);
  EXPECT_EQ((*r)["files"][0]["path"], shoot + "/01_raw_video/A001.mov");
  // Subfolders are not recreated in the shoot. Their names are put before the file name with two
  // underscores, so "Day 1" and "P1.JPG" become "Day 1__P1.JPG" and files of the same name from
  // different days stay apart.
  EXPECT_EQ((*r)["files"][1]["path"], shoot + "/02_photos/Day 1__P1.JPG");
  EXPECT_EQ((*r)["files"][1]["site"], "Google Drive");
  // The back link to the top folder was read once: two listing requests.
  int listings = 0;
  for (const auto& q : peer_->requests())
    if (q["target"].get<std::string>().starts_with("/embeddedfolderview")) ++listings;
  EXPECT_EQ(listings, 2);
  std::vector<std::string> shown;
  for (const auto& l : lines) shown.push_back(core::compact(l));
  // Captures the list by reference, so refilling shown after the second run is enough to use the
  // same check again.
  auto has = [&](const core::Json& want) {
    return std::find(shown.begin(), shown.end(), core::compact(want)) != shown.end();
  };
  EXPECT_TRUE(has({{"step", "Reading the Google Drive folder"}}));
  // The plan gives the final names, including the file that fails later. The text file and the
  // Google document are not in it.
  EXPECT_TRUE(has({{"plan", {"A001.mov", "Day 1__P1.JPG", "Day 1__s.wav"}}}));
  EXPECT_TRUE(has({{"file", "Day 1__s.wav"}, {"note", "Download failed (HTTP 500)"}, {"state", "failed"}}));
  EXPECT_TRUE(has({{"failed", 1},
                   {"notes", {"Skipped Notes: Google Docs, Sheets and Slides are not footage"}},
                   {"skipped", 1},
                   {"step", "Ready"}}));

  // Again: the saved files are skipped, the failed one is tried again.
  peer_->route("/uc?export=download&id=SOUNDFILE001", {{"size", 300}});
  auto again = run();
  ASSERT_TRUE(again.ok()) << again.error().text;
  // Files saved by the earlier run are listed again beside the new one, so the result describes
  // the whole folder and not only what this run fetched.
  EXPECT_EQ((*again)["files"].size(), 3u);
  shown.clear();
  for (const auto& l : lines) shown.push_back(core::compact(l));
  EXPECT_TRUE(has({{"file", "A001.mov"}, {"note", "already downloaded"}, {"state", "done"}}));
  EXPECT_TRUE(fs::exists(dir / "Client/Shoot1/03_audio/Day 1__s.wav"));
  // A repeated folder download recognises its own files, unlike a repeated Dropbox link, which
  // saves a numbered copy.
  EXPECT_FALSE(fs::exists(dir / "Client/Shoot1/01_raw_video/A001_2.mov"));
}

// "both" on a folder that holds a photo and a sound beside the video: only
// the video has its sound taken, and the download succeeds.
TEST_F(LinkDownload, BothTakesTheSoundOfTheFolderVideosOnly) {
  auto shim = support::install_ffmpeg_shim(request.tools_folder);
  const std::string root = "MIXEDFOLDER1";
  peer_->route("/embeddedfolderview?id=" + root,
               {{"body", drive_folder_page({{"file", "VIDEOFILE002", "A002.mov"}, {"file", "PHOTOFILE002", "P2.jpg"},
                                  {"file", "SOUNDFILE002", "s2.wav"}})},
                {"content_type", "text/html"}});
  // Only this body is a real video. The photo and the sound below hold plain words, so handing
  // either of them to ffmpeg would make the command fail.
  peer_->route("/uc?export=download&id=VIDEOFILE002", {{"body_b64", b64(mp4())}});
  peer_->route("/uc?export=download&id=PHOTOFILE002", {{"body", "not a video"}});
  peer_->route("/uc?export=download&id=SOUNDFILE002", {{"body", "not a video either"}});
  request.link = "https://drive.google.com/drive/folders/" + root;
  request.choice = "both";
  fs::create_directories(request.shoot_folder);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().text;
  const core::Json& files = (*r)["files"];
  // Three downloaded files and one extracted sound, which comes after them all.
  ASSERT_EQ(files.size(), 4u) << files;
  EXPECT_EQ(files[3]["file"], "A002.wav");
  EXPECT_EQ(files[3]["sound_of"], "A002.mov");
  EXPECT_EQ((*r)["added"], 4);
  std::vector<std::string> sounds;
  for (const auto& e : fs::directory_iterator(dir / "Client/Shoot1/03_audio"))
    sounds.push_back(e.path().filename().string());
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::sort(sounds.begin(), sounds.end());
  EXPECT_EQ(sounds, (std::vector<std::string>{"A002.wav", "s2.wav"}));
  // The downloaded sound still has the exact bytes that were served, so it was neither converted
  // nor overwritten by the sound step.
  EXPECT_EQ(support::read_file((dir / "Client/Shoot1/03_audio/s2.wav").string()), "not a video either");
}

// Each row serves one bad answer for the top folder's listing and expects the exact message shown
// to the user.
TEST_F(LinkDownload, DriveFolderRefusals) {
  struct Case {
    const char* name;
    core::Json route;
    std::string error;
  };
  // A sign-in page, a 404 and a page without entries all lead to the advice to share the folder,
  // while a 503 says to try again. A folder with only documents was read properly and gets its own
  // message. The last page is 9 << 20 = 9,437,184 bytes, above the limit of 8 MiB, which is
  // 8,388,608.
  const Case cases[] = {
      {"sign-in page", {{"body", "<a href=\"https://accounts.google.com/ServiceLogin\">"}, {"content_type", "text/html"}},
       std::string(linkget::kShareFolder)},
      {"not shared", {{"status", 404}, {"body", ""}}, std::string(linkget::kShareFolder)},
      {"empty folder", {{"body", "<html></html>"}, {"content_type", "text/html"}}, std::string(linkget::kShareFolder)},
      {"server trouble", {{"status", 503}, {"body", ""}}, "Could not read the Google Drive folder (HTTP 503): try again"},
      {"documents only", {{"body", drive_folder_page({{"other", "DOCUMENT0001", "Notes"}})}, {"content_type", "text/html"}},
       "The folder has no video, audio or photo files"},
      {"page too big", {{"size", 9 << 20}, {"content_type", "text/html"}},
       "The Google Drive folder page is larger than 8 MiB"},
  };
  fs::create_directories(request.shoot_folder);
  request.link = "https://drive.google.com/drive/folders/ROOTFOLDER02";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->route("/embeddedfolderview?id=ROOTFOLDER02", c.route);
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  // Hosts that are neither Drive nor Dropbox are refused before any request.
  peer_->reset();
  // Put back after the reset, because this case must pass the link check and be refused by the
  // command's own host test.
  check_answers("share");
  request.link = "https://files.example.test/clip.mov";
  auto other = run();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, linkget::kCannotDownload);
  EXPECT_EQ(peer_->requests().size(), 1u);  // the link check only
}

// The verb as a new user runs it: signed in, a Dropbox link, a local peer.
TEST_F(LinkDownload, TheVerbAsAChild) {
  // A second temp folder for the program's own state, so the child does not touch the real home
  // folder and the shoot stays separate from settings and secrets.
  ScopedTempDir home;
  const std::string data = (home / "data").string();
  const std::string support_dir = (home / "support").string();
  // The child takes the server address from this file in its data folder, which is how it reaches
  // the local peer.
  ASSERT_TRUE(fsutil::write_atomic(data + "/helper.json", core::compact({{"server", peer_->http_url()}})).ok());
  support::ProgramOptions opts;
  opts.env = peer_env({{"HOME", home.str()}, {"CORVANE_DATA_DIR", support_dir}});
  // The double dash ends the options, so the link after it is taken as a plain argument whatever
  // it starts with.
  const std::vector<std::string> args = {"link", "download", "--into", request.shoot_folder, "--key", "Client/Shoot1",
                                         "--choice", "video", "--data", data, "--", request.link};
  // Not signed in yet.
  auto unsigned_run = support::run_helper(args, opts);
  // Not being signed in has an exit code of its own, 3, while a refused link further down gives 1.
  EXPECT_EQ(unsigned_run.exit_code, 3);
  EXPECT_NE(unsigned_run.out.find("\"code\":\"CV-1010\""), std::string::npos) << unsigned_run.out;
  // The missing token is noticed before the network is used, so not even the link check is sent.
  EXPECT_TRUE(peer_->requests().empty());

  // The token goes where the child looks for it below CORVANE_DATA_DIR. Nothing else about signing
  // in changes between the two runs, and the arguments stay the same.
  ASSERT_TRUE(keystore::save_entry(support_dir + "/Helper/secrets/Corvane_Helper/device-token", kToken).ok());
  peer_->route("/s/abc/Clip.mov?dl=1", {{"size", 1234}, {"disposition", "attachment; filename=\"Clip.mov\""}});
  auto r = support::run_helper(args, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> out_lines;
  for (std::size_t at = 0; at < r.out.size();) {
    auto end = r.out.find('\n', at);
    out_lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  // One line for the start, one for the progress of the file and one for the result. The file is
  // so small that a single progress line is reported.
  ASSERT_EQ(out_lines.size(), 3u) << r.out;
  EXPECT_EQ(out_lines[0], core::compact({{"step", "Downloading"}, {"url", request.link}}));
  EXPECT_EQ(out_lines[1], R"({"bytes_done":0,"bytes_total":1234,"file":"Clip.mov","step":"Downloading"})");
  EXPECT_NE(out_lines[2].find("\"message\":\"1 file(s) downloaded into Shoot1.\""), std::string::npos);
  EXPECT_EQ(fs::file_size(dir / "Client/Shoot1/01_raw_video/Clip.mov"), 1234u);

  // A refused link: one error line of the download kind, exit 1.
  peer_->route("/v1/links/check", {{"json", {{"ok", false}}}});
  auto refused = support::run_helper(args, opts);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("\"code\":\"CV-1012\""), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("\"ok\""), std::string::npos) << "only the three error fields";
}

// Calls the folder walk directly, because its limits on depth and on the number of files are
// easier to reach without downloading anything.
TEST_F(LinkDownload, FolderWalkLimits) {
  // Seven nested folders: the sixth level is not read and is named in a note.
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back("LEVELFOLDER" + std::to_string(i));
  // Page i lists folder i + 1 before its own file. Page 5 is therefore the last one served, and
  // the folder it names, L6, would be one level too deep.
  for (int i = 0; i < 6; ++i)
    peer_->route("/embeddedfolderview?id=" + ids[i],
                 {{"body", drive_folder_page({{"folder", ids[i + 1], "L" + std::to_string(i + 1)}, {"file", "FILEAT" + std::to_string(i) + "xxxx", "f.mov"}})},
                  {"content_type", "text/html"}});
  http::AgentOptions ao;
  // The caller supplies the client, so the page size limit has to be set on it here.
  ao.max_body_bytes = linkget::kPageCap;
  http::Agent client(ao);
  std::vector<std::string> notes;
  auto files = linkget::read_drive_folder_listing(ids[0], std::nullopt, client, notes);
  ASSERT_TRUE(files.ok()) << files.error().text;
  ASSERT_EQ(files->size(), 6u);
  // The deepest file comes last although each page names its subfolder first, so a folder's own
  // files come before those of the folders inside it.
  EXPECT_EQ((*files)[5].path, (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5", "f.mov"}));
  EXPECT_EQ(notes, std::vector<std::string>{"Skipped L1/L2/L3/L4/L5/L6: more than 5 folder levels deep"});
  EXPECT_TRUE(peer_->requests_for("/embeddedfolderview?id=" + ids[6]).empty());

  // More than 2,000 files: the first 2,000 in walk order, and a note.
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  // Adding 10000 keeps the ids at one length, from MANYFILES10000 to MANYFILES12000. The names run
  // from 0.txt to 2000.txt, one more than the limit.
  for (int i = 0; i < 2001; ++i) many.emplace_back("file", "MANYFILES" + std::to_string(10000 + i), std::to_string(i) + ".txt");
  peer_->route("/embeddedfolderview?id=MANYFOLDER01", {{"body", drive_folder_page(many)}, {"content_type", "text/html"}});
  // Emptied so that the comparison below sees only the notes of this listing.
  notes.clear();
  auto big = linkget::read_drive_folder_listing("MANYFOLDER01", std::nullopt, client, notes);
  ASSERT_TRUE(big.ok()) << big.error().text;
  EXPECT_EQ(big->size(), 2000u);
  // Counting starts at zero, so the 2,000th file is 1999.txt. Text files count towards the limit,
  // because the walk does not sort by kind; that happens later in the command.
  EXPECT_EQ(big->back().path.back(), "1999.txt");
  EXPECT_EQ(notes, std::vector<std::string>{"The folder has more than 2000 files: only the first 2000 are added"});
}

}  // namespace
