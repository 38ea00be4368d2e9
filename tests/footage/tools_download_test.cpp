// The tools status and the tools download, with a manifest of small archives
// made here, served by the download peer under the makers' real host names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "footage/links.h"
#include "footage/tools.h"
#include "support/dlsuite.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using support::ScopedTempDir;

// Installs tools from a manifest built here and checks what ends up on disk, what is answered and
// which requests were made. The archives are made first, because the manifest pins the digests of
// their bytes, and the peer then serves those same bytes. Each test calls install() or status(),
// which read the manifest member at that moment, so a test changes a pin or an address simply by
// editing it. The last test does the same through the helper program, which gets the manifest as a
// file.
std::string sha(const std::string& bytes) {
  auto d = crypto::sha256(crypto::view(bytes));
  return textfmt::to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

// A zip archive of the given entries (name, content), made with libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The folder goes away on return, so the archive is handed back as bytes and not as a path.
  ScopedTempDir d;
  const std::string path = (d / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> keep;  // libzip reads the buffers at close
  // The reserve keeps the strings in place: a growing vector would move them, and a short string
  // holds its characters inside itself, so pointers already given to libzip would dangle.
  keep.reserve(entries.size());
  for (const auto& [name, content] : entries) {
    keep.push_back(content);
    // The last argument, 0, leaves the buffer's ownership here; libzip must not free memory that
    // belongs to a string in keep.
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // The archive is written only now, so the file can't be read any earlier.
  zip_close(z);
  return support::read_file(path);
}

// The scripts differ in their text, so each has its own digest and a mix-up between programs would
// show.
const std::string kFfmpeg = "#!/bin/sh\necho ffmpeg\n";
const std::string kFfprobe = "#!/bin/sh\necho ffprobe\n";
const std::string kYtdlp = "#!/bin/sh\necho yt-dlp\n";

// Every test gets a fresh fixture, so an edited manifest or an installed tool doesn't reach the
// next test.
class ToolsDownload : public support::DownloadPeerTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up only returns from that function; this check stops here
    // too, before serve() uses the peer.
    ASSERT_NO_FATAL_FAILURE(DownloadPeerTest::SetUp());
    // The program sits in a subfolder while the manifest asks for plain "ffmpeg", so entries have
    // to be found by their last name part.
    ffmpeg_zip = make_zip({{"ffmpeg-9/", ""}, {"ffmpeg-9/ffmpeg", kFfmpeg}, {"ffmpeg-9/LICENSE", "GPL"}});
    ffprobe_zip = make_zip({{"ffprobe", kFfprobe}});
    serve();
    // "unzip" names the programs to take out of an archive, while "save_as" names a download that
    // is itself the program. ffmpeg needs two archives for its two programs, so one install makes
    // two downloads.
    manifest = {
        {"ffmpeg",
         {{"label", "FFmpeg"},
          {"version", "9.0.2"},
          {"programs", {"ffmpeg", "ffprobe"}},
          {"files",
           {{"macos-arm64",
             {{{"url", "https://evermeet.cx/f/ffmpeg.zip"}, {"sha256", sha(ffmpeg_zip)}, {"unzip", {"ffmpeg"}},
               {"licence_file", "LICENSE"}},
              {{"url", "https://evermeet.cx/f/ffprobe.zip"}, {"sha256", sha(ffprobe_zip)}, {"unzip", {"ffprobe"}}}}}}}}},
        {"yt-dlp",
         {{"label", "yt-dlp"},
          {"version", "2026.10.21"},
          {"programs", {"yt-dlp"}},
          {"files",
           {{"macos-arm64",
             {{{"url", "https://github.com/r/yt-dlp_macos"}, {"sha256", sha(kYtdlp)}, {"save_as", "yt-dlp"}}}}}}}}};
  }
  // Kept apart from SetUp because tests call it again after resetting the peer. The yt-dlp address
  // answers with a redirect to a second host, so a plain install of it also covers following one.
  void serve() {
    peer_->route("/f/ffmpeg.zip", {{"body_b64", b64(ffmpeg_zip)}});
    peer_->route("/f/ffprobe.zip", {{"body_b64", b64(ffprobe_zip)}});
    peer_->route("/r/yt-dlp_macos", {{"location", "https://objects.githubusercontent.com/o/yt"}});
    peer_->route("/o/yt", {{"body", kYtdlp}});
  }
  // Without "from" the files come over the network; with it they are looked for in that folder.
  core::Result<core::Json> install(const std::string& id, bool force = false,
                                   std::optional<std::string> from = std::nullopt) {
    return tools::download_tools(root(), id, from, force, manifest);
  }
  std::string root() const { return (dir / "tools").string(); }
  core::Json status() { return tools::tools_status(root(), manifest); }

  ScopedTempDir dir;
  std::string ffmpeg_zip, ffprobe_zip;
  core::Json manifest;
};

TEST_F(ToolsDownload, InstallsCheckedProgramsAndThenLeavesThemAlone) {
  auto before = status();
  // A tool that isn't installed is still listed, with a null version beside the pinned one.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(core::compact(before[0]),
            core::compact({{"dir", root() + "/ffmpeg"}, {"label", "FFmpeg"}, {"ok", false}, {"pinned", "9.0.2"},
                           {"tool", "ffmpeg"}, {"version", nullptr}}));

  auto ff = install("ffmpeg");
  ASSERT_TRUE(ff.ok()) << ff.error().text;
  EXPECT_EQ(core::compact(*ff), core::compact({{"action", "installed"}, {"dir", root() + "/ffmpeg"},
                                               {"tool", "ffmpeg"}, {"version", "9.0.2"}}));
  auto yt = install("yt-dlp");
  ASSERT_TRUE(yt.ok()) << yt.error().text;
  EXPECT_EQ(support::read_file(root() + "/ffmpeg/ffmpeg"), kFfmpeg);
  // The manifest's licence_file is LICENSE, but it is stored with a .txt ending.
  EXPECT_EQ(support::read_file(root() + "/ffmpeg/LICENSE.txt"), "GPL");
  // A zip entry made from a buffer isn't marked as a program to run, so the install has to set the
  // mode itself.
  EXPECT_EQ(support::mode_of(root() + "/ffmpeg/ffprobe") & 0777, 0755u);
  // Two kinds of digest are recorded: "files" has those of the downloaded archives, "programs"
  // those of the unpacked programs. The second kind is what a later check of the program on disk
  // can be compared with.
  EXPECT_EQ(support::read_file(root() + "/ffmpeg/version.json"),
            "{\n  \"files\": [\n    {\n      \"sha256\": \"" + sha(ffmpeg_zip) +
                "\",\n      \"url\": \"https://evermeet.cx/f/ffmpeg.zip\"\n    },\n    {\n      \"sha256\": \"" +
                sha(ffprobe_zip) + "\",\n      \"url\": \"https://evermeet.cx/f/ffprobe.zip\"\n    }\n  ],\n  "
                "\"programs\": {\n    \"ffmpeg\": \"" + sha(kFfmpeg) + "\",\n    \"ffprobe\": \"" + sha(kFfprobe) +
                "\"\n  },\n  \"version\": \"9.0.2\"\n}");
  // The installed programs pass the check that every use makes.
  EXPECT_TRUE(links::checked_tool_program(root(), "yt-dlp", "yt-dlp").ok());
  for (const auto& s : status()) EXPECT_EQ(s["ok"], true) << s;
  // None of the working folders may outlive a successful install.
  for (const char* gone : {"downloads", "ffmpeg.new", "ffmpeg.old", "yt-dlp.new"})
    EXPECT_FALSE(fs::exists(dir / "tools" / gone)) << gone;

  // Installed and checked: nothing is fetched again, unless forced.
  peer_->reset();
  // The peer has no requests on record at this point, so an empty list afterwards proves that the
  // disk alone settled the answer.
  auto again = install("ffmpeg");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(core::compact(*again), R"({"action":"already installed","tool":"ffmpeg","version":"9.0.2"})");
  EXPECT_TRUE(peer_->requests().empty());
  serve();
  auto forced = install("ffmpeg", true);
  ASSERT_TRUE(forced.ok()) << forced.error().text;
  EXPECT_EQ((*forced)["action"], "installed");
  // One request for each of the two archives: force fetches both again although the installed copy
  // is good.
  EXPECT_EQ(peer_->requests().size(), 2u);

  // A program changed on disk, or another pinned version: not ok.
  { std::FILE* f = std::fopen((root() + "/yt-dlp/yt-dlp").c_str(), "a"); std::fputs("x", f); std::fclose(f); }
  // The two tools fail for different reasons: ffmpeg's files are untouched but its pin moved on,
  // while yt-dlp keeps its pin but has one byte more.
  manifest["ffmpeg"]["version"] = "9.0.3";
  auto after = status();
  EXPECT_EQ(after[0]["ok"], false);
  // The version shown is the installed one, not the new pin 9.0.3.
  EXPECT_EQ(after[0]["version"], "9.0.2");
  EXPECT_EQ(after[1]["ok"], false);
}

TEST_F(ToolsDownload, RefusedFilesAndAddresses) {
  struct Case {
    const char* name;
    std::function<void(core::Json&)> change;
    // Looked for as a part of the message, so a case may leave out a file name before it or the
    // client's own words after it.
    std::string error;
  };
  const Case cases[] = {
      {"wrong digest", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["sha256"] = std::string(64, 'a'); },
       "yt-dlp_macos: checksum does not match the official file; it was not used"},
      {"upper-case host", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://GitHub.com/r/yt-dlp_macos"; },
       "https://GitHub.com/r/yt-dlp_macos: not a maker's download address"},
      {"port", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://github.com:443/r/yt-dlp_macos"; },
       "https://github.com:443/r/yt-dlp_macos: not a maker's download address"},
      {"plain http", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "http://github.com/r/yt-dlp_macos"; },
       "http://github.com/r/yt-dlp_macos: not a maker's download address"},
      {"user part", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://github.com@evil.test/r/yt"; },
       "https://github.com@evil.test/r/yt: not a maker's download address"},
      {"third host", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://dropbox.com/r/yt-dlp_macos"; },
       "https://dropbox.com/r/yt-dlp_macos: not a maker's download address"},
      {"no list", [](core::Json& m) { m["yt-dlp"]["files"].erase("macos-arm64"); },
       "no official download is pinned for this system"},
      {"missing program", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://evermeet.cx/f/ffprobe.zip";
                                              m["yt-dlp"]["files"]["macos-arm64"][0].erase("save_as");
                                              // The archive served here holds ffprobe but not
                                              // yt-dlp, so exactly one of the two wanted names is
                                              // missing.
                                              m["yt-dlp"]["files"]["macos-arm64"][0]["unzip"] = {"yt-dlp", "ffprobe"}; },
       " does not contain yt-dlp"},
      {"not a zip", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0].erase("save_as");
                                        // The digest still matches the served script, so the
                                        // refusal comes from the unpacking and not from the
                                        // checksum.
                                        m["yt-dlp"]["files"]["macos-arm64"][0]["unzip"] = {"yt-dlp"}; },
       "the download is not a zip file"},
      {"server error", [](core::Json& m) { m["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://github.com/r/none"; },
       "the download failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    serve();
    // Each case edits the full manifest and it is put back right after the install, before any
    // ASSERT, so that no case builds on another's change.
    core::Json saved = manifest;
    c.change(manifest);
    // The case swaps the address for the ffprobe archive, so the pin must follow or the checksum
    // would refuse it first. It is set here because the table's lambdas capture nothing and can't
    // reach ffprobe_zip.
    if (std::string(c.name) == "missing program")
      manifest["yt-dlp"]["files"]["macos-arm64"][0]["sha256"] = sha(ffprobe_zip);
    auto r = install("yt-dlp");
    manifest = saved;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    EXPECT_FALSE(fs::exists(dir / "tools/yt-dlp")) << "nothing was installed";
    if (std::string(c.name) == "wrong digest") {
      EXPECT_FALSE(fs::exists(dir / "tools/downloads/yt-dlp_macos")) << "a refused download is removed";
    }
    // "host" picks out both the upper-case host and the third host. These addresses are refused by
    // their text alone, so the peer must have seen nothing.
    if (std::string(c.name).find("host") != std::string::npos || std::string(c.name) == "port" ||
        std::string(c.name) == "plain http" || std::string(c.name) == "user part") {
      EXPECT_TRUE(peer_->requests().empty()) << "refused before any connection";
    }
  }
  // The client's text is cut to 200 characters, never inside one: here the
  // 200th byte falls in the middle of an "é" of the address.
  peer_->reset();
  std::string accents;
  for (int i = 0; i < 190; ++i) accents += "\xC3\xA9";
  manifest["yt-dlp"]["files"]["macos-arm64"][0]["url"] = "https://github.com/r/" + accents;
  auto cut = install("yt-dlp");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text, "the download failed: https://github.com/r/" + accents.substr(0, 179 * 2));

  // The unknown tool id names itself.
  auto unknown = install("gpac");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "unknown tool gpac");
}

TEST_F(ToolsDownload, FromAFolderAndACutDownload) {
  ScopedTempDir from;
  // The file is looked for under the last part of its address, yt-dlp_macos, not under its save_as
  // name.
  from.write("yt-dlp_macos", "not the official file");
  auto r = install("yt-dlp", false, from.str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "yt-dlp_macos: checksum does not match the official file; it was not used");
  // This differs from a refused download, which is deleted: here the file belongs to the user's
  // folder.
  EXPECT_TRUE(fs::exists(from / "yt-dlp_macos")) << "a file of the source folder is never removed";
  EXPECT_TRUE(fs::exists(dir / "tools/downloads"));
  from.write("yt-dlp_macos", kYtdlp);
  auto ok = install("yt-dlp", false, from.str());
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_TRUE(fs::exists(dir / "tools/downloads")) << "kept with a source folder";
  // Covers both runs above: even the refused file didn't make the install turn to the network.
  EXPECT_TRUE(peer_->requests().empty());

  // The peer announces 100 bytes more than it sends, so the transfer ends early.
  peer_->route("/f/ffmpeg.zip", {{"body_b64", b64(ffmpeg_zip)}, {"length", ffmpeg_zip.size() + 100}});
  auto cut = install("ffmpeg");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text, "the download was cut off: try again");
  // What did arrive stays under the .part name and is never taken for a whole file.
  EXPECT_TRUE(fs::exists(dir / "tools/downloads/ffmpeg.part"));
}

// A FIFO under the part file's name ends the download instead of blocking it.
TEST_F(ToolsDownload, APartFileThatIsAFifoDoesNotBlock) {
  fs::create_directories(dir / "tools/downloads");
  // Nobody reads this FIFO, so a plain open for writing would wait for a reader without end and
  // the test would hang, not fail.
  ASSERT_EQ(::mkfifo((dir / "tools/downloads/yt-dlp_macos.part").c_str(), 0600), 0);
  auto r = install("yt-dlp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the download could not be saved");
  EXPECT_FALSE(fs::exists(dir / "tools/yt-dlp"));
}

TEST_F(ToolsDownload, TheSizeLimitIsExact) {
  // With the limit at the size of the file it is taken; one byte less and it is refused.
  tools::testing::set_max_download(kYtdlp.size());
  auto taken = install("yt-dlp");
  // The script is 22 bytes long, so the limits tried are 22 and 21.
  tools::testing::set_max_download(kYtdlp.size() - 1);
  // Forced, because the first install succeeded and would otherwise be answered with "already
  // installed" and no download.
  auto refused = install("yt-dlp", true);
  // Reset before the first ASSERT: a failed one leaves the test at once and the small limit would
  // stay set.
  tools::testing::set_max_download(0);
  ASSERT_TRUE(taken.ok()) << taken.error().text;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the download is far bigger than the official file: it was not used");
  EXPECT_FALSE(fs::exists(dir / "tools/downloads/yt-dlp_macos.part"));
}

TEST_F(ToolsDownload, TheVerbAsAChild) {
  ScopedTempDir home;
  const std::string manifest_file = (home / "manifest.json").string();
  ASSERT_TRUE(fsutil::write_atomic(manifest_file, core::compact(manifest)).ok());
  support::ProgramOptions opts;
  // The child is a separate process and can't see the manifest member, so it gets the path of a
  // file through its environment.
  opts.env = peer_env({{"HOME", home.str()}, {"CORVANE_TEST_TOOLS_MANIFEST", manifest_file}});
  auto status = support::run_helper({"tools", "status", "--root", root()}, opts);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("\"ok\":false"), std::string::npos) << status.out;

  auto only = support::run_helper({"tools", "download", "--tool", "yt-dlp", "--root", root()}, opts);
  EXPECT_EQ(only.exit_code, 0) << only.out;
  EXPECT_EQ(only.out, "[{\"action\":\"installed\",\"dir\":\"" + root() +
                          "/yt-dlp\",\"tool\":\"yt-dlp\",\"version\":\"2026.10.21\"}]\n");
  // Here an unknown tool just matches nothing: an empty list and exit 0, where download_tools
  // itself answers with an error.
  auto none = support::run_helper({"tools", "download", "--tool", "gpac", "--root", root()}, opts);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "[]\n");

  // One tool fails: its element carries the download error fields, exit 3.
  manifest["ffmpeg"]["files"]["macos-arm64"][0]["sha256"] = std::string(64, 'b');
  // The file has to be written again, as a change to the member alone would not reach the child.
  ASSERT_TRUE(fsutil::write_atomic(manifest_file, core::compact(manifest)).ok());
  auto both = support::run_helper({"tools", "download", "--root", root()}, opts);
  EXPECT_EQ(both.exit_code, 3);
  auto answer = core::parse_json(both.out);
  ASSERT_TRUE(answer.ok()) << both.out;
  // One tool's failure doesn't drop the other from the answer: yt-dlp is still there from the
  // earlier run and is reported after ffmpeg.
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["tool"], "ffmpeg");
  EXPECT_EQ((*answer)[0]["code"], "CV-1012");
  EXPECT_EQ((*answer)[1]["action"], "already installed");

  // No tools folder at all: HOME unset and no --root.
  support::ProgramOptions bare;
  bare.env = {{"HOME", std::nullopt}};
  auto lost = support::run_helper({"tools"}, bare);
  EXPECT_EQ(lost.exit_code, 3);
  EXPECT_NE(lost.out.find("\"ok\":false"), std::string::npos) << lost.out;
  EXPECT_NE(lost.out.find("CV-1011"), std::string::npos) << lost.out;
}

}  // namespace
