// The resumable HTTP download against the download peer over TLS, with the
// real host names sent to the peer by the HTTP client's test hooks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>

#include "core/fsutil.h"
#include "core/result.h"
#include "core/usererr.h"
#include "footage/linkget.h"
#include "footage/small_drive.h"
#include "support/dlpeer.h"
#include "support/dlsuite.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using support::DownloadPeer;
using support::ScopedTempDir;

constexpr std::uint64_t kMiB = 1 << 20;

class HttpDownload : public support::DownloadPeerTest {
 protected:
  void TearDown() override {
    linkget::testing::set_part_hook(nullptr);
    linkget::testing::set_read_clock(nullptr);
    linkget::testing::set_free_bytes(std::nullopt);
    linkget::testing::set_free_reserve(std::nullopt);
  }

  // Downloads `address` into the folder, keeping the progress records.
  core::Result<std::string> get(const std::string& address, std::optional<std::string> name = std::nullopt,
                                bool drive = false, linkget::DownloadSetup setup = {}) {
    progress.clear();
    return linkget::http_download(address, folder(), name, drive,
                                  [&](const core::Json& p) { progress.push_back(p); }, setup);
  }
  std::string folder() const { return (dir / "in").string(); }
  std::string part(const std::string& address) const { return folder() + "/." + linkget::link_key(address) + ".part"; }
  std::string record(const std::string& address) const {
    return folder() + "/." + linkget::link_key(address) + ".json";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScopedTempDir dir;
  std::vector<core::Json> progress;
};

TEST_F(HttpDownload, FreshFileGetsItsOfferedNameAndNoHiddenFilesRemain) {
  peer_->route("/s/clip", {{"size", 3 * kMiB}, {"etag", "\"v1\""},
                           {"disposition", "attachment; filename*=UTF-8''Clip%201.mov"}});
  const std::string a = "https://www.dropbox.com/s/clip?dl=1";
  auto r = get(a);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, folder() + "/Clip 1.mov");
  EXPECT_EQ(support::read_file(*r), DownloadPeer::pattern(0, 3 * kMiB));
  EXPECT_EQ(names(), std::vector<std::string>{"Clip 1.mov"});
  ASSERT_EQ(progress.size(), 1u);  // under 50 MiB: the first record only
  EXPECT_EQ(core::compact(progress[0]),
            R"({"bytes_done":0,"bytes_total":3145728,"file":"Clip 1.mov","step":"Downloading"})");
  auto reqs = peer_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["scheme"], "https");
  EXPECT_EQ(reqs[0]["host"], "www.dropbox.com");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  EXPECT_FALSE(reqs[0]["headers"].contains("range"));

  // The same name again: a numbered name, never over the first file.
  auto again = get(a);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(*again, folder() + "/Clip 1_2.mov");
}

TEST_F(HttpDownload, ACutTransferResumesWithOnlyTheMissingBytes) {
  struct Case {
    const char* name;
    core::Json validators;        // the route's etag / last_modified
    const char* if_range;         // what the resumed request must send ("" none)
    bool changed;                 // the file changed between the calls
  };
  const Case cases[] = {
      {"strong etag", {{"etag", "\"v1\""}, {"last_modified", "Tue, 01 Dec 2026 10:00:00 GMT"}}, "\"v1\"", false},
      {"weak etag falls back", {{"etag", "W/\"v1\""}, {"last_modified", "Tue, 01 Dec 2026 10:00:00 GMT"}},
       "Tue, 01 Dec 2026 10:00:00 GMT", false},
      {"no validator", {{"etag", "W/\"v1\""}}, "", false},
      {"changed file starts over", {{"etag", "\"v1\""}}, "\"v1\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    const std::string target = std::string("/f/") + linkget::link_key(c.name);
    const std::string a = "https://www.dropbox.com" + target;
    core::Json spec = c.validators;
    spec["size"] = 5 * kMiB;
    spec["cut_after"] = 2 * kMiB;
    spec["cut_times"] = 1;
    peer_->route(target, spec);
    auto first = get(a, "clip.mov");
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().text.starts_with("The download stopped (")) << first.error().text;
    EXPECT_TRUE(first.error().text.ends_with("): add the link again to resume"));
    const std::uint64_t have = fs::file_size(part(a));
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, 5 * kMiB);

    if (c.changed) {
      spec["etag"] = "\"v2\"";
      spec.erase("cut_after");
      peer_->route(target, spec);
    }
    auto second = get(a, "ignored.mov");
    ASSERT_TRUE(second.ok()) << second.error().text;
    // A resumed file keeps its recorded name; one that starts over takes the new one.
    EXPECT_EQ(*second, folder() + (c.changed ? "/ignored.mov" : "/clip.mov"));
    EXPECT_EQ(support::read_file(*second), DownloadPeer::pattern(0, 5 * kMiB));
    auto reqs = peer_->requests_for(target);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["headers"].value("range", ""), "bytes=" + std::to_string(have) + "-");
    EXPECT_EQ(reqs[1]["headers"].value("if-range", ""), c.if_range);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0]["bytes_done"], c.changed ? 0 : have);
    fs::remove(*second);
    EXPECT_TRUE(names().empty());
  }
}

// Bytes past the record's last finished sync may be what a power cut left
// (zeros here): the resume starts after the synced ones only.
TEST_F(HttpDownload, AResumeTrustsOnlySyncedBytes) {
  peer_->route("/s/synced", {{"size", 3 * kMiB}, {"etag", "\"v1\""}});
  const std::string a = "https://www.dropbox.com/s/synced";
  fs::create_directories(folder());
  ASSERT_TRUE(fsutil::write_atomic(part(a), DownloadPeer::pattern(0, kMiB) + std::string(kMiB, '\0')).ok());
  core::Json rec = {{"name", "synced.bin"}, {"synced", kMiB}, {"total", 3 * kMiB}, {"url", a}, {"version", "\"v1\""}};
  ASSERT_TRUE(fsutil::write_atomic(record(a), core::compact(rec)).ok());
  auto r = get(a);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(support::read_file(*r), DownloadPeer::pattern(0, 3 * kMiB));
  EXPECT_EQ(peer_->requests()[0]["headers"].value("range", ""), "bytes=" + std::to_string(kMiB) + "-");
  EXPECT_EQ(names(), std::vector<std::string>{"synced.bin"});
}

// Two downloads of one link into one folder (a link pasted twice, a retry
// while the first still runs). The second starts while the first holds its
// part file half made: it waits, saying so, and never writes into the
// first one's file. Whatever each then meets, a final name only ever holds
// the whole file.
TEST_F(HttpDownload, TwoDownloadsOfOneLinkTakeTurns) {
  struct Case {
    const char* name;
    core::Json spec;
    bool first_ok;        // the first download ends with the file
    std::size_t asked;    // requests the two made
  };
  const Case cases[] = {
      // Both cut off: the third call finishes, with one whole copy.
      {"both cut", {{"size", 8 * kMiB}, {"etag", "\"c\""}, {"cut_after", 3 * kMiB}, {"cut_times", 2}}, false, 2},
      // The first finishes: the second answers its file, asking nothing.
      {"first finishes", {{"size", 4 * kMiB}, {"etag", "\"f\""}}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    const std::string target = std::string("/two/") + linkget::link_key(c.name);
    const std::string a = "https://www.dropbox.com" + target;
    const std::uint64_t size = c.spec["size"];
    peer_->route(target, c.spec);

    // The first download stops after its first write until it is let go.
    std::promise<void> half, go;
    std::shared_future<void> gone = go.get_future().share();
    std::atomic<bool> first_write{true};
    linkget::testing::set_part_hook([&](std::uint64_t) {
      if (!first_write.exchange(false)) return;
      half.set_value();
      gone.wait();
    });
    auto quiet = [](const core::Json&) {};
    auto first = std::async(std::launch::async, [&] { return linkget::http_download(a, folder(), "two.bin", false, quiet); });
    half.get_future().wait();

    // The second says whether it waited or ended first.
    std::promise<std::string> second_state;
    std::atomic<bool> told{false};
    auto tell = [&](const char* what) {
      if (!told.exchange(true)) second_state.set_value(what);
    };
    std::vector<core::Json> second_lines;
    auto second = std::async(std::launch::async, [&] {
      auto r = linkget::http_download(a, folder(), "two.bin", false, [&](const core::Json& p) {
        second_lines.push_back(p);
        if (p.value("step", "") == "Waiting") tell("waiting");
      });
      tell("ended");
      return r;
    });
    const std::string state = second_state.get_future().get();
    go.set_value();
    auto r1 = first.get();
    auto r2 = second.get();
    linkget::testing::set_part_hook(nullptr);
    EXPECT_EQ(state, "waiting");
    ASSERT_FALSE(second_lines.empty());
    EXPECT_EQ(core::compact(second_lines[0]),
              core::compact(core::Json{{"step", "Waiting"}, {"message", std::string(linkget::kWaitingText)}}));
    EXPECT_EQ(peer_->requests_for(target).size(), c.asked);
    ASSERT_EQ(r1.ok(), c.first_ok) << (r1.ok() ? *r1 : r1.error().text);
    if (c.first_ok) {
      ASSERT_TRUE(r2.ok()) << r2.error().text;
      EXPECT_EQ(*r1, folder() + "/two.bin");
      EXPECT_EQ(*r2, *r1);
    } else {
      EXPECT_FALSE(r2.ok());
      EXPECT_FALSE(fs::exists(folder() + "/two.bin"));
      // The second resumed after the first one's bytes.
      auto reqs = peer_->requests_for(target);
      EXPECT_EQ(reqs[1]["headers"].value("range", ""), "bytes=" + std::to_string(3 * kMiB) + "-");
      auto third = get(a);
      ASSERT_TRUE(third.ok()) << third.error().text;
      EXPECT_EQ(*third, folder() + "/two.bin");
    }
    EXPECT_EQ(support::read_file(folder() + "/two.bin"), DownloadPeer::pattern(0, size));
    EXPECT_EQ(names(), std::vector<std::string>{"two.bin"});
    fs::remove(folder() + "/two.bin");
  }
}

// A resume record's write cut off leaves a hidden temporary file; the next
// download into the folder removes every such file that no live download
// is writing (a live one holds its key's part file locked).
TEST_F(HttpDownload, LeftoverRecordTemporariesAreRemoved) {
  fs::create_directories(folder());
  const std::string dead = "..0123456789abcdef.json.99999.0.tmp";           // no part file
  const std::string unheld = "..1111111111111111.json.99999.1.tmp";         // a part file nobody holds
  const std::string live = "..2222222222222222.json.4242.2.tmp";            // its part file is held
  const std::string other = "..clip.mov.source.json.99999.3.tmp";           // not a resume record's
  for (const auto& n : {dead, unheld, live, other}) ASSERT_TRUE(fsutil::write_atomic(folder() + "/" + n, "{").ok());
  ASSERT_TRUE(fsutil::write_atomic(folder() + "/.1111111111111111.part", "x").ok());
  ASSERT_TRUE(fsutil::write_atomic(folder() + "/.2222222222222222.part", "x").ok());
  int held = ::open((folder() + "/.2222222222222222.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  peer_->route("/s/next", {{"size", 1000}});
  auto r = get("https://www.dropbox.com/s/next", "next.bin");
  ::close(held);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(names(), (std::vector<std::string>{live, other, ".1111111111111111.part", ".2222222222222222.part",
                                               "next.bin"}));
}

TEST_F(HttpDownload, AServerThatIgnoresTheRangeStartsOver) {
  peer_->route("/f", {{"size", 2 * kMiB}, {"ignore_range", true}, {"etag", "\"e\""}});
  const std::string a = "https://www.dropbox.com/f";
  fs::create_directories(folder());
  std::string half = DownloadPeer::pattern(0, kMiB);
  support::ScopedTempDir unused;
  {
    std::FILE* f = std::fopen(part(a).c_str(), "wb");
    std::fwrite(half.data(), 1, half.size(), f);
    std::fclose(f);
  }
  auto r = get(a, "f.bin");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(fs::file_size(*r), 2 * kMiB);
  EXPECT_EQ(support::read_file(*r), DownloadPeer::pattern(0, 2 * kMiB));
}

TEST_F(HttpDownload, RangeAnswersThatDoNotFitDropBothHiddenFiles) {
  struct Case {
    const char* name;
    core::Json spec;
    std::uint64_t have;                    // bytes already in the part file
    std::optional<std::uint64_t> recorded;  // the record's total
    bool finishes;
  };
  const Case cases[] = {
      {"wrong start", {{"size", 1000}, {"content_range", "bytes 10-999/1000"}}, 500, 1000, false},
      {"other total", {{"size", 1000}, {"total", 2000}}, 500, 1000, false},
      {"unknown total", {{"size", 1000}, {"content_range", "bytes 500-999/*"}}, 500, std::nullopt, false},
      {"416 without a matching total", {{"size", 1000}}, 1000, 999, false},
      {"416 of a complete part file", {{"size", 1000}}, 1000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    const std::string target = std::string("/r/") + linkget::link_key(c.name);
    const std::string a = "https://www.dropbox.com" + target;
    peer_->route(target, c.spec);
    fs::create_directories(folder());
    std::string bytes = DownloadPeer::pattern(0, c.have);
    ASSERT_TRUE(fsutil::write_atomic(part(a), bytes).ok());
    core::Json rec = {{"name", "kept.bin"}, {"url", a}, {"version", ""}};
    rec["total"] = c.recorded ? core::Json(*c.recorded) : core::Json(nullptr);
    ASSERT_TRUE(fsutil::write_atomic(record(a), core::compact(rec)).ok());
    auto r = get(a);
    if (c.finishes) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, folder() + "/kept.bin");
      EXPECT_EQ(support::read_file(*r), bytes);
      fs::remove(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, linkget::kCouldNotContinue);
    }
    EXPECT_FALSE(fs::exists(part(a)));
    EXPECT_FALSE(fs::exists(record(a)));
  }
}

TEST_F(HttpDownload, AnswersThatAreNotAFile) {
  struct Case {
    const char* name;
    core::Json spec;
    std::string error;
    bool record_stays;  // the resume record is left for the next call
  };
  const Case cases[] = {
      {"status", {{"status", 404}, {"body", "gone"}}, "Download failed (HTTP 404)", false},
      {"web page", {{"body", "<html></html>"}, {"content_type", "Text/HTML; charset=utf-8"}},
       std::string(linkget::kWebPage), false},
      {"empty", {{"body", ""}}, std::string(linkget::kEmptyFile), true},
      {"lying length", {{"size", 1000}, {"length", 2000}}, "The download stopped (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    const std::string target = std::string("/n/") + linkget::link_key(c.name);
    const std::string a = "https://www.dropbox.com" + target;
    peer_->route(target, c.spec);
    auto r = get(a);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_EQ(fs::exists(record(a)), c.record_stays);
  }
  // The empty answer left no part file, only its record.
  EXPECT_FALSE(fs::exists(part("https://www.dropbox.com/n/" + linkget::link_key("empty"))));
}

TEST_F(HttpDownload, UnknownLengthHasNoTotal) {
  peer_->route("/u", {{"size", 300000}, {"no_length", true}});
  auto r = get("https://www.dropbox.com/u");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(fs::file_size(*r), 300000u);
  EXPECT_EQ(*r, folder() + "/u");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0]["bytes_total"].is_null());
}

TEST_F(HttpDownload, AStalledBodyEndsAtTheReadLimitAndResumes) {
  // The read limit runs on a clock that stands still while the connection,
  // the handshake and the first MiB take what they take, and moves only once
  // the peer holds the stalled answer. The client may still be taking in
  // bytes sent before the stall, and each of them starts the limit afresh,
  // so from then on every reading of the clock is past the limit from the
  // one before: the first reading that saw no new byte ends the download.
  // A limit that never trips fails when the peer lets go after three
  // minutes, with another text.
  support::FakeClock clock;
  linkget::testing::set_read_clock(&clock);
  peer_->route("/stall", {{"size", 2 * kMiB}, {"stall_after", kMiB}, {"stall_times", 1}, {"stall_seconds", 180},
                          {"etag", "\"s\""}});
  const std::string a = "https://www.dropbox.com/stall";
  auto pending = std::async(std::launch::async, [&] { return get(a, "s.bin"); });
  ASSERT_EQ(peer_->wait_for_stalls(1), 1) << "the peer never stalled";
  const auto stalled_at = clock.now();
  clock.step_each_reading(std::chrono::seconds(121));
  auto r = pending.get();
  linkget::testing::set_read_clock(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, linkget::read_error_text(std::string(http::kIdle)));
  EXPECT_GT(clock.now(), stalled_at) << "the limit was not judged on the download's clock";
  EXPECT_TRUE(fs::exists(part(a))) << "the bytes before the stall are kept";
  auto again = get(a);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(support::read_file(*again), DownloadPeer::pattern(0, 2 * kMiB));
}

TEST_F(HttpDownload, RedirectsAreFollowedOverTlsOnlyAndAtMostFive) {
  peer_->route("/file", {{"size", 1000}, {"disposition", "attachment; filename=\"r.bin\""}});
  for (int i = 1; i <= 6; ++i)
    peer_->route("/hop" + std::to_string(i),
                 {{"location", i == 1 ? std::string("https://dl.dropboxusercontent.com/file")
                                      : "https://www.dropbox.com/hop" + std::to_string(i - 1)}});
  auto five = get("https://www.dropbox.com/hop5");
  ASSERT_TRUE(five.ok()) << five.error().text;
  EXPECT_EQ(*five, folder() + "/r.bin");
  auto six = get("https://www.dropbox.com/hop6");
  ASSERT_FALSE(six.ok());
  EXPECT_TRUE(six.error().text.starts_with("The download could not start: ")) << six.error().text;

  // Plain http: refused unless the caller allows it for the first request;
  // a redirect to plain http is refused always.
  peer_->route("/plain", {{"size", 10}});
  peer_->route("/down", {{"location", "http://www.dropbox.com/plain"}});
  EXPECT_FALSE(get("http://www.dropbox.com/plain").ok());
  linkget::DownloadSetup plain;
  plain.plain_http_first = true;
  EXPECT_TRUE(get("http://www.dropbox.com/plain", "p1", false, plain).ok());
  EXPECT_FALSE(get("https://www.dropbox.com/down", "p2", false, plain).ok());
  EXPECT_FALSE(get("https://www.dropbox.com:x@evil.test/plain").ok());
  // Only the allowed plain request reached the peer.
  EXPECT_EQ(peer_->requests_for("/plain").size(), 1u);
}

TEST_F(HttpDownload, DriveConfirmPageLeadsToTheFile) {
  const std::string id = "FILEID123456";
  const std::string a = "https://drive.google.com/uc?export=download&id=" + id;
  peer_->route("/uc?export=download&id=" + id,
               {{"content_type", "text/html"},
                {"body", "<html><form id=\"download-form\" action=\"https://drive.usercontent.google.com/download\" "
                         "method=\"get\"><input type=\"hidden\" name=\"id\" value=\"" + id +
                             "\"><input type=\"hidden\" name=\"confirm\" value=\"t\"></form></html>"}});
  peer_->route("/download?id=" + id + "&confirm=t", {{"size", 4000}});
  auto r = get(a, std::nullopt, true);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // No name offered: "download" is no name, the key names it.
  EXPECT_EQ(*r, folder() + "/download_" + linkget::link_key(a));
  auto reqs = peer_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["host"], "drive.usercontent.google.com");

  // A page that leads nowhere ends the download.
  peer_->route("/uc?export=download&id=" + id, {{"content_type", "text/html"}, {"body", "<html>nothing</html>"}});
  auto none = get(a, std::nullopt, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, linkget::kDriveNoFile);
}

TEST_F(HttpDownload, FreeSpaceIsCheckedBeforeTheFirstByte) {
  linkget::testing::set_free_bytes(std::optional<std::uint64_t>(2'000'000'000 + 999));
  peer_->route("/big", {{"size", 3 * kMiB}});
  const std::string a = "https://www.dropbox.com/big";
  auto r = get(a, "big.mov");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Not enough free space for big.mov (3 MB)");
  EXPECT_FALSE(fs::exists(record(a)));  // a refusal leaves no hidden file behind
  EXPECT_FALSE(fs::exists(part(a)));

  // The text names what is needed: a resume needs the rest of the file,
  // and a file of unknown size the reserve.
  linkget::testing::set_free_bytes(std::nullopt);
  peer_->route("/half", {{"size", 10 * kMiB}, {"etag", "\"h\""}, {"cut_after", 4 * kMiB}, {"cut_times", 1}});
  ASSERT_FALSE(get("https://www.dropbox.com/half", "half.mov").ok());
  peer_->route("/nolen", {{"size", kMiB}, {"no_length", true}});
  linkget::testing::set_free_bytes(std::optional<std::uint64_t>(2'000'000'000 + kMiB));
  auto rest = get("https://www.dropbox.com/half");
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().text, "Not enough free space for half.mov (6 MB)");
  linkget::testing::set_free_bytes(std::optional<std::uint64_t>(2'000'000'000 - 1));
  auto unknown = get("https://www.dropbox.com/nolen", "nolen.mov");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "Not enough free space for nolen.mov (1907 MB)");

  // A peer that claims a petabyte meets the real volume's free space.
  linkget::testing::set_free_bytes(std::nullopt);
  peer_->route("/lie", {{"size", 10}, {"length", 1000000000000000}});
  auto lie = get("https://www.dropbox.com/lie", "lie.mov");
  ASSERT_FALSE(lie.ok());
  EXPECT_EQ(lie.error().text, "Not enough free space for lie.mov (953674316 MB)");
}

TEST_F(HttpDownload, LargeFilesReportEveryFiftyMiB) {
  peer_->route("/large", {{"size", 101 * kMiB}});
  auto r = get("https://www.dropbox.com/large", "large.bin");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(fs::file_size(*r), 101 * kMiB);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1]["bytes_done"].get<std::uint64_t>() / kMiB, 50u);
  EXPECT_EQ(progress[2]["bytes_done"].get<std::uint64_t>() / kMiB, 100u);
}

// --- A peer that lies ---------------------------------------------------------

// A body that runs past the total its own headers name is not written on:
// the peer could otherwise fill the disk that the free-space check measured.
TEST_F(HttpDownload, ABodyLongerThanItsTotalStopsAtTheTotal) {
  peer_->route("/s/long", {{"size", 4 * kMiB}, {"no_length", true},
                           {"headers", {{"Content-Range", "bytes 0-9/10"}}}});
  const std::string a = "https://www.dropbox.com/s/long?dl=1";
  auto r = get(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, linkget::kCouldNotContinue);
  EXPECT_FALSE(fs::exists(part(a)));
  EXPECT_FALSE(fs::exists(record(a)));
}

// A total near 2^64 does not wrap the free-space sum and slip past it.
TEST_F(HttpDownload, AHugeTotalFailsTheFreeSpaceCheck) {
  peer_->route("/s/huge", {{"size", 1000}, {"headers", {{"Content-Range", "bytes 0-999/18446744073709551615"}}}});
  linkget::testing::set_free_bytes(std::optional<std::uint64_t>(std::uint64_t(50) << 30));
  auto r = get("https://www.dropbox.com/s/huge?dl=1");
  linkget::testing::set_free_bytes(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("Not enough free space for huge (", 0), 0u) << r.error().text;
}

// --- A full drive ---------------------------------------------------------------

// On a 20 MiB tmpfs, with a 4 MiB reserve standing in for the 2 GB one: a
// download never fills the drive, one refused for room leaves no hidden file
// that holds it, a resume counts what the part file holds, and every
// finished file is byte for byte what the peer sent.
TEST_F(HttpDownload, AFullDrive) {
  footagetest::SmallDrive drive(20);
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  linkget::testing::set_free_reserve(std::uint64_t(4) * kMiB);
  const std::string in = drive / "in";
  auto fetch = [&](const std::string& a, const std::string& name) {
    return linkget::http_download(a, in, name, false, [](const core::Json&) {});
  };
  auto hidden = [&](const std::string& a) {
    const std::string key = linkget::link_key(a);
    return std::vector<bool>{fs::exists(in + "/." + key + ".part"), fs::exists(in + "/." + key + ".json")};
  };
  const std::vector<bool> none = {false, false}, both = {true, true};
  const std::string full_drive = "CV-1012: Not enough free space on the project's drive.";
  const std::uint64_t empty_drive = drive.free_bytes();

  // Without a size: one that fits arrives whole; one that does not stops
  // before the reserve instead of filling the drive, and leaves nothing.
  peer_->route("/u/fits", {{"size", 14 * kMiB}, {"no_length", true}});
  auto fits = fetch("https://www.dropbox.com/u/fits", "fits.bin");
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  EXPECT_EQ(support::read_file(*fits), DownloadPeer::pattern(0, 14 * kMiB));
  fs::remove(*fits);
  peer_->route("/u/big", {{"size", 30 * kMiB}, {"no_length", true}});
  auto big = fetch("https://www.dropbox.com/u/big", "big.bin");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().text.starts_with("Not enough free space for big.bin (")) << big.error().text;
  EXPECT_EQ(usererr::coded_text(usererr::UserErrorKind::Download, big.error().text, false), full_drive);
  EXPECT_EQ(hidden("https://www.dropbox.com/u/big"), none);
  EXPECT_EQ(drive.free_bytes(), empty_drive);

  // A server that ignores the range empties the part file: its bytes count
  // as room for the fresh start.
  peer_->route("/r", {{"size", 14 * kMiB}, {"cut_after", 8 * kMiB}, {"cut_times", 1}, {"ignore_range", true},
                      {"etag", "\"r\""}});
  const std::string r = "https://www.dropbox.com/r";
  ASSERT_FALSE(fetch(r, "r.bin").ok());
  std::error_code size_ec;
  ASSERT_EQ(fs::file_size(in + "/." + linkget::link_key(r) + ".part", size_ec), 8 * kMiB);
  auto over = fetch(r, "r.bin");
  ASSERT_TRUE(over.ok()) << over.error().text;
  EXPECT_EQ(support::read_file(*over), DownloadPeer::pattern(0, 14 * kMiB));
  fs::remove(*over);

  // A file that cannot leave the reserve is refused before its first byte,
  // and its resume record goes too.
  peer_->route("/k/big", {{"size", 18 * kMiB}});
  auto refused = fetch("https://www.dropbox.com/k/big", "k.bin");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "Not enough free space for k.bin (18 MB)");
  EXPECT_EQ(hidden("https://www.dropbox.com/k/big"), none);

  // Where the free space cannot be known the drive really fills: the
  // system's no-space error is the full drive's user text, and the part file
  // stays for a resume. The resume that finds no room removes both hidden
  // files, so the drive is free again.
  linkget::testing::set_free_bytes(std::optional<std::optional<std::uint64_t>>(std::in_place, std::nullopt));
  peer_->route("/k/huge", {{"size", 30 * kMiB}, {"etag", "\"h\""}});
  const std::string huge = "https://www.dropbox.com/k/huge";
  auto filled = fetch(huge, "huge.bin");
  ASSERT_FALSE(filled.ok());
  EXPECT_EQ(filled.error().text, linkget::save_error_text(core::os_error_text(ENOSPC)));
  EXPECT_EQ(usererr::coded_text(usererr::UserErrorKind::Download, filled.error().text, false), full_drive);
  EXPECT_EQ(hidden(huge), both);
  linkget::testing::set_free_bytes(std::nullopt);
  auto resumed = fetch(huge, "huge.bin");
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().text, "Not enough free space for huge.bin (30 MB)");
  EXPECT_EQ(hidden(huge), none);
  EXPECT_EQ(drive.free_bytes(), empty_drive);
}

// A part file or resume record that is a FIFO, not a file, ends the download
// with an error instead of blocking on it.
TEST_F(HttpDownload, HiddenFilesThatAreFifosDoNotBlock) {
  peer_->route("/s/f", {{"size", 1000}});
  for (const char* ext : {".part", ".json"}) {
    SCOPED_TRACE(ext);
    const std::string a = std::string("https://www.dropbox.com/s/f?dl=1&") + ext;
    fs::create_directories(folder());
    ASSERT_EQ(::mkfifo((std::string(ext) == ".part" ? part(a) : record(a)).c_str(), 0600), 0);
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
  std::vector<std::tuple<std::string, std::string, std::string>> entries;
  for (int i = 0; i < folders; ++i)
    entries.emplace_back("folder", prefix + std::to_string(100000 + i), "F" + std::to_string(i));
  for (int i = 0; i < docs; ++i) entries.emplace_back("other", "DOC" + std::to_string(i), "D");
  return support::drive_folder_page(entries);
}

// A folder that names more sub-folders than anyone keeps (each page here
// could name fresh ones without end) is read up to a bound, and its notes
// are bounded too (a page can name thousands of documents).
TEST_F(HttpDownload, AFolderWalkWithoutEndIsBounded) {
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
TEST_F(HttpDownload, ARedirectedLinkCheckDoesNotCarryTheToken) {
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
