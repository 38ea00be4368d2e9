// Downloads against a peer that lies: sizes it does not keep, hidden files
// that are not plain files, folder listings without end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "footage/linkget.h"
#include "support/dlpeer.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using support::DownloadPeer;
using support::ScopedTempDir;

constexpr std::uint64_t kMiB = 1 << 20;

class HostileDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new DownloadPeer();
    hooks_ = new support::TestHooks(peer_->certs().ca_file(), peer_->connect_to());
  }
  static void TearDownTestSuite() {
    delete hooks_;
    delete peer_;
  }
  void SetUp() override { peer_->reset(); }

  core::Result<std::string> get(const std::string& address) {
    return linkget::http_download(address, folder(), std::nullopt, false, [](const core::Json&) {});
  }
  std::string folder() const { return (dir / "in").string(); }
  std::string hidden(const std::string& address, const char* ext) const {
    return folder() + "/." + linkget::link_key(address) + ext;
  }

  static DownloadPeer* peer_;
  static support::TestHooks* hooks_;
  ScopedTempDir dir;
};

DownloadPeer* HostileDownload::peer_ = nullptr;
support::TestHooks* HostileDownload::hooks_ = nullptr;

// A body that runs past the total its own headers name is not written on:
// the peer could otherwise fill the disk that the free-space check measured.
TEST_F(HostileDownload, ABodyLongerThanItsTotalStopsAtTheTotal) {
  peer_->route("/s/long", {{"size", 4 * kMiB}, {"no_length", true},
                           {"headers", {{"Content-Range", "bytes 0-9/10"}}}});
  const std::string a = "https://www.dropbox.com/s/long?dl=1";
  auto r = get(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, linkget::kCouldNotContinue);
  EXPECT_FALSE(fs::exists(hidden(a, ".part")));
  EXPECT_FALSE(fs::exists(hidden(a, ".json")));
}

// A total near 2^64 does not wrap the free-space sum and slip past it.
TEST_F(HostileDownload, AHugeTotalFailsTheFreeSpaceCheck) {
  peer_->route("/s/huge", {{"size", 1000}, {"headers", {{"Content-Range", "bytes 0-999/18446744073709551615"}}}});
  linkget::testing::set_free_bytes(std::optional<std::uint64_t>(std::uint64_t(50) << 30));
  auto r = get("https://www.dropbox.com/s/huge?dl=1");
  linkget::testing::set_free_bytes(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("Not enough free space for huge (", 0), 0u) << r.error().text;
}

// A part file or resume record that is a FIFO, not a file, ends the download
// with an error instead of blocking on it.
TEST_F(HostileDownload, HiddenFilesThatAreFifosDoNotBlock) {
  peer_->route("/s/f", {{"size", 1000}});
  for (const char* ext : {".part", ".json"}) {
    SCOPED_TRACE(ext);
    const std::string a = std::string("https://www.dropbox.com/s/f?dl=1&") + ext;
    fs::create_directories(folder());
    ASSERT_EQ(::mkfifo(hidden(a, ext).c_str(), 0600), 0);
    auto r = get(a);
    if (std::string(ext) == ".part") {
      ASSERT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
    }
  }
}

// One Drive folder page of `folders` sub-folders and `docs` documents.
std::string page(const std::string& prefix, int folders, int docs) {
  std::string out = "<html>";
  auto entry = [&](const std::string& href, const std::string& title) {
    out += "<div class=\"flip-entry\"><a href=\"" + href + "\"><div class=\"flip-entry-title\">" + title +
           "</div></a></div>";
  };
  for (int i = 0; i < folders; ++i)
    entry("https://drive.google.com/drive/folders/" + prefix + std::to_string(100000 + i), "F" + std::to_string(i));
  for (int i = 0; i < docs; ++i) entry("https://docs.google.com/document/d/DOC" + std::to_string(i) + "/edit", "D");
  return out + "</html>";
}

// A folder that names more sub-folders than anyone keeps (each page here
// could name fresh ones without end) is read up to a bound, and its notes
// are bounded too (a page can name thousands of documents).
TEST_F(HostileDownload, AFolderWalkWithoutEndIsBounded) {
  peer_->route("/embeddedfolderview?id=WIDEFOLDER01", {{"body", page("SUBFOLDER", 30, 2500)}, {"content_type", "text/html"}});
  peer_->route("/embeddedfolderview", {{"body", page("", 0, 0)}, {"content_type", "text/html"}});
  http::AgentOptions ao;
  ao.max_body_bytes = linkget::kPageCap;
  http::Agent client(ao);
  std::vector<std::string> notes;
  linkget::testing::set_max_folder_pages(10);
  auto files = linkget::read_drive_folder_listing("WIDEFOLDER01", std::nullopt, client, notes);
  linkget::testing::set_max_folder_pages(1000);
  ASSERT_TRUE(files.ok()) << files.error().text;
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(peer_->requests().size(), 10u);
  ASSERT_EQ(notes.size(), 2001u);
  EXPECT_EQ(notes.front(), "Skipped D: Google Docs, Sheets and Slides are not footage");
  EXPECT_EQ(notes.back(), "The folder has more than 10 sub-folders: only the first 10 are read");
}

// The device token goes to the server's own address only: a link check
// that the answer redirects to another host does not carry it there, and
// a plain-http server (this computer) cannot redirect at all.
TEST_F(HostileDownload, ARedirectedLinkCheckDoesNotCarryTheToken) {
  const std::string port = std::to_string(peer_->port());
  struct Case {
    std::string server, to;
    std::size_t requests;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + port, "https://www.dropbox.com/other", 2},
      {"https://127.0.0.1:" + port, "https://localhost:" + port + "/other", 2},
      {peer_->http_url(), "https://127.0.0.1:" + port + "/other", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " to " + c.to);
    peer_->reset();
    peer_->route("/v1/links/check", {{"status", 307}, {"location", c.to}});
    peer_->route("/other", {{"json", {{"ok", false}}}});
    linkget::LinkDownloadRequest req;
    req.shoot_folder = folder();
    req.key = "C/S";
    req.link = "https://www.dropbox.com/s/x?dl=1";
    req.choice = "video";
    auto r = linkget::run_link_download(req, c.server, "device-token-secret", [](const core::Json&) {});
    ASSERT_FALSE(r.ok());
    auto log = peer_->requests();
    ASSERT_EQ(log.size(), c.requests) << r.error().text;
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer device-token-secret");
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_FALSE(log[i]["headers"].contains("authorization")) << log[i].dump();
  }
}

}  // namespace
