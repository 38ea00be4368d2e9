// Many verified copies through one set of copy threads and buffers: a whole
// `footage add` run of large and small files with failed checks between
// them, and writes that fail, each ending only its own copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "footage/addfootage.h"
#include "footage/import.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kB = import::kCopyBlockBytes;

struct ReserveOff {
  ReserveOff() { ::setenv("CORVANE_STOP_FREE_GB", "0", 1); }
  ~ReserveOff() { ::unsetenv("CORVANE_STOP_FREE_GB"); }
};

struct NoHook {
  ~NoHook() { import::set_copy_hook(nullptr); }
};

// Bytes that differ from file to file and from block to block.
std::string content(std::size_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  return s;
}

bool part_files_below(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".part") return true;
  return false;
}

core::Result<core::Json> add_card(const std::string& shoot, const std::string& card, std::vector<core::Json>& lines) {
  addfootage::FootageAddRequest req;
  req.into = shoot;
  req.sources = {card};
  req.card = true;
  return addfootage::add_footage(req, [&](core::Json&& l) { lines.push_back(std::move(l)); });
}

TEST(CopyRun, ManyFilesThroughOneSetOfThreads) {
  ReserveOff reserve;
  NoHook no_hook;
  support::ScopedTempDir dir;
  const std::string mismatch = "the copy did not match the original";
  const std::string changed = "the original changed while it was copied: copy it again";
  struct File {
    std::string name;
    std::size_t size;
    std::string spoil;  // what happens to it during the copy, "" for nothing
  };
  std::vector<File> files = {
      {"A00.MP4", 0, ""},
      {"A01.MP4", 1, ""},
      {"A02.MP4", 4095, ""},
      {"A03.MP4", 4096, ""},
      {"A04.MP4", kB - 1, ""},  // the largest copied on the calling thread
      {"A05.MP4", kB, ""},      // the smallest copied through the threads
      {"A06.MP4", kB + 1, ""},
      {"A07.MP4", 3 * kB + 7, ""},
      {"A08.MP4", (64u << 20) + kB + 5, ""},  // a whole stretch read back while the copy goes on
      {"B01.MP4", 5000, "differs"},
      {"B02.MP4", 3 * kB + 7, "differs"},
      {"B03.MP4", 5000, "short"},
      {"B04.MP4", 2 * kB + 1, "short"},
      {"B05.MP4", 5000, "longer"},
      {"B06.MP4", 2 * kB + 1, "longer"},
      {"B07.MP4", 100, "grows"},
      {"B08.MP4", 3 * kB, "grows"},
  };
  for (int i = 0; i < 30; ++i) files.push_back({"IMG_" + std::to_string(1000 + i) + ".JPG", i * 997u % 70000, ""});
  std::map<std::string, const File*> by_name;
  std::map<std::string, std::string> bytes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    by_name[f.name] = &f;
    bytes[f.name] = content(f.size, i);
    dir.write("card/DCIM/100/" + f.name, bytes[f.name]);
  }
  const std::string card = (dir / "card").string(), shoot = (dir / "Shoot").string();

  import::set_copy_hook([&](std::string_view stage, const std::string& part) {
    std::string name = fs::path(part).stem().string();
  const std::string& spoil = by_name.at(name)->spoil;
  if (stage == "read" && spoil == "grows") {
    std::ofstream(dir / "card/DCIM/100" / name, std::ios::app) << "more";
    bytes[name] += "more";
  }
  if (stage != "written") return;
  if (spoil == "differs") {
    std::fstream p(part, std::ios::in | std::ios::out | std::ios::binary);
    p.seekp(static_cast<std::streamoff>(by_name.at(name)->size / 2));
    p.put('!');
  } else if (spoil == "short") {
    ASSERT_EQ(::truncate(part.c_str(), static_cast<off_t>(by_name.at(name)->size - 1)), 0);
  } else if (spoil == "longer") {
    std::ofstream(part, std::ios::app | std::ios::binary) << 'x';
  }
});
std::vector<core::Json> lines;
auto first = add_card(shoot, card, lines);
import::set_copy_hook(nullptr);
ASSERT_TRUE(first.ok()) << first.error().text;

std::size_t spoilt = 0;
for (const auto& f : files) spoilt += !f.spoil.empty();
EXPECT_EQ((*first)["added"], files.size() - spoilt);
EXPECT_EQ((*first)["failed"], spoilt);
EXPECT_EQ((*first)["card_removable"], false);
EXPECT_EQ((*first)["notes"].back(),
          std::to_string(spoilt) + " file(s) failed the check: try again. The card keeps all its files.");
ASSERT_EQ((*first)["files"].size(), files.size());
std::map<std::string, std::string> notes;
for (const auto& l : lines)
  if (l.contains("note")) notes[fs::path(l["file"].get<std::string>()).filename().string()] = l["note"];
for (const auto& rec : (*first)["files"]) {
  std::string name = rec["file"];
  SCOPED_TRACE(name);
  const File& f = *by_name.at(name);
  std::string folder = name.ends_with(".JPG") ? "02_photos" : "01_raw_video";
  std::string target = shoot + "/" + folder + "/" + name;
  EXPECT_EQ(rec["bytes"], f.size);
  EXPECT_EQ(rec["folder"], folder);
  if (f.spoil.empty()) {
    EXPECT_EQ(rec["action"], std::string("copied"));
    EXPECT_EQ(rec.value("path", ""), target);
    EXPECT_EQ(notes[name], "copied and verified");
    EXPECT_TRUE(support::read_file(target) == bytes[name]);
  } else {
    const std::string& why = f.spoil == "grows" ? changed : mismatch;
    EXPECT_EQ(rec["action"], std::string("failed"));
    EXPECT_EQ(rec.value("error", ""), why);
    EXPECT_EQ(notes[name], "FAILED: " + why);
    EXPECT_FALSE(fs::exists(target));
  }
}
EXPECT_FALSE(part_files_below(shoot));

// Again without spoiling: what arrived is known, what failed arrives whole.
lines.clear();
auto again = add_card(shoot, card, lines);
ASSERT_TRUE(again.ok()) << again.error().text;
EXPECT_EQ((*again)["added"], spoilt);
EXPECT_EQ((*again)["failed"], 0);
EXPECT_EQ((*again)["card_removable"], true);
for (const auto& rec : (*again)["files"]) {
  std::string name = rec["file"];
  SCOPED_TRACE(name);
  EXPECT_EQ(rec["action"], std::string(by_name.at(name)->spoil.empty() ? "known" : "copied"));
  EXPECT_TRUE(support::read_file(rec.value("path", "")) == bytes[name]);
}
EXPECT_FALSE(part_files_below(shoot));
}  // namespace

// Writes past RLIMIT_FSIZE fail with EFBIG (SIGXFSZ ignored) for the
// length of one scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(CopyRun, AFailedWriteEndsOnlyItsOwnCopy) {
  support::ScopedTempDir dir;
  std::string shoot = dir.mkdir("shoot").string(), raw = shoot + "/01_raw_video";
  struct Case {
    const char* name;
    std::size_t size;
    bool limited;  // written under a limit of half a block
    bool fails;
  };
  const Case cases[] = {
      {"one block past the limit", kB / 2 + 10, true, true},
      {"many blocks past the limit", 5 * kB + 3, true, true},
      {"one block within the limit", 1000, true, false},
      {"many blocks after a failed one", 5 * kB + 3, false, false},
      {"many blocks past the limit again", 4 * kB, true, true},
      {"many blocks once more", 4 * kB, false, false},
  };
  import::Copier copier;  // one for every case, as in a run
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = content(c.size, ++n);
    auto src = dir.write("card/C" + std::to_string(n) + ".MXF", data);
    import::ImportOutcome r;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limited) limit.emplace(kB / 2);
      r = import::import_footage_file(src, shoot, raw, import::ImportMode::kCopy, &copier);
    }
    if (c.fails) {
      EXPECT_EQ(r.action, "failed");
      EXPECT_EQ(r.message.value_or(""), "the copy failed: " + core::os_error_text(EFBIG));
      EXPECT_FALSE(fs::exists(raw + "/" + src.filename().string()));
    } else {
      ASSERT_EQ(r.action, "copied") << r.message.value_or("");
      EXPECT_TRUE(support::read_file(r.path) == data);
    }
    EXPECT_FALSE(part_files_below(raw));
  }
}

}  // namespace

namespace {

// A stage of the copy that fails by an exception, or whose thread ends:
// that copy fails with its reason, the other threads let go of its files
// first, and the copies after it go through (a fresh thread in place of
// one that ended).
TEST(CopyRun, AStageThatFailsEndsOnlyItsOwnCopy) {
  NoHook no_hook;
  support::ScopedTempDir dir;
  std::string shoot = dir.mkdir("shoot").string(), raw = shoot + "/01_raw_video";
  struct Case {
    const char* name;
    const char* stage;  // "" for a copy that nothing spoils
    bool ends_thread;   // throws what no stage catches
    const char* message;
  };
  const Case cases[] = {
      {"an exception in the source hasher", "hashing", false, "the copy failed: spoilt on purpose"},
      {"good after it", "", false, nullptr},
      {"an exception in the read-back hasher", "hashing back", false, "the copy failed: spoilt on purpose"},
      {"good after that", "", false, nullptr},
      {"the read-back hasher's thread ends", "hashing back", true, "the copy failed: a thread of the copy ended"},
      {"good with a fresh thread", "", false, nullptr},
      {"and again", "", false, nullptr},
  };
  import::Copier copier;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = content(3 * kB + 11, ++n);
    auto src = dir.write("card/D" + std::to_string(n) + ".MXF", data);
    import::set_copy_hook([&](std::string_view stage, const std::string&) {
      if (stage != c.stage) return;
      if (c.ends_thread) throw 7;
      throw std::runtime_error("spoilt on purpose");
    });
    auto r = import::import_footage_file(src, shoot, raw, import::ImportMode::kCopy, &copier);
    import::set_copy_hook(nullptr);
    if (c.message) {
      EXPECT_EQ(r.action, "failed");
      EXPECT_EQ(r.message.value_or(""), c.message);
    } else {
      ASSERT_EQ(r.action, "copied") << r.message.value_or("");
      EXPECT_TRUE(support::read_file(r.path) == data);
    }
    EXPECT_FALSE(part_files_below(raw));
  }
}

// A small file is checked and placed on the copier's thread while the next
// one is read and written; its lines and its record still come in the
// files' order, and "copied" only once it is in place. The first file's
// check is held until the second is written: without the overlap it would
// wait out its margin and the test fails.
TEST(CopyRun, SmallFilesAreCheckedWhileTheNextIsWritten) {
  ReserveOff reserve;
  NoHook no_hook;
  support::ScopedTempDir dir;
  struct File {
    std::string source, bytes, action, path;  // path below 02_photos, or the failure
  };
  const std::vector<File> files = {
      {"DCIM/100/A.JPG", "first", "copied", "A.JPG"},
      {"DCIM/100/B.JPG", "second", "copied", "B.JPG"},
      {"DCIM/100/C.JPG", "third", "failed", "the copy failed: spoilt on purpose"},
      {"DCIM/100/D.JPG", content(70000, 4), "copied", "D.JPG"},
      {"DCIM/101/A.JPG", "first", "known", "A.JPG"},  // the same as one still in hand
      {"DCIM/102/A.JPG", "other", "copied", "A_2.JPG"},
  };
  for (const auto& f : files) dir.write("card/" + f.source, f.bytes);
  const std::string shoot = (dir / "Shoot").string(), photos = shoot + "/02_photos/";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::Json> lines;
  bool b_written = false, a_placed_before_b = false, a_done_before_b = false, overlapped = false;
  import::set_copy_hook([&](std::string_view stage, const std::string& part) {
    std::unique_lock l(mu);
    if (stage == "written" && part == photos + "B.JPG.part") {
      b_written = true;
      a_placed_before_b = fs::exists(photos + "A.JPG");
      for (const auto& line : lines) a_done_before_b |= line.value("state", "") == "done";
      cv.notify_all();
    } else if (stage == "checked" && part == photos + "A.JPG.part" && !overlapped) {
      overlapped = cv.wait_for(l, std::chrono::minutes(2), [&] { return b_written; });
    } else if (stage == "checked" && part == photos + "C.JPG.part") {
      throw std::runtime_error("spoilt on purpose");
    }
  });
  addfootage::FootageAddRequest req;
  req.into = shoot;
  req.sources = {(dir / "card").string()};
  req.card = true;
  auto r = addfootage::add_footage(req, [&](core::Json&& l) {
    std::lock_guard g(mu);
    lines.push_back(std::move(l));
  });
  import::set_copy_hook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(overlapped);
  EXPECT_FALSE(a_placed_before_b);
  EXPECT_FALSE(a_done_before_b);

  ASSERT_EQ(lines.size(), 1 + 2 * files.size());
  ASSERT_EQ((*r)["files"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.source);
    const auto &start = lines[1 + 2 * i], &end = lines[2 + 2 * i], &rec = (*r)["files"][i];
    EXPECT_EQ(start["state"], "copying");
    EXPECT_EQ(start["file"], f.source);
    EXPECT_EQ(start["done"], i);
    EXPECT_EQ(end["file"], f.source);
    EXPECT_EQ(end["done"], i + 1);
    EXPECT_EQ(end["state"], f.action == "failed" ? "failed" : "done");
    EXPECT_EQ(rec["source"], (dir / "card" / f.source).string());
    EXPECT_EQ(rec["action"], f.action);
    if (f.action == "failed") {
      EXPECT_EQ(rec["error"], f.path);
    } else {
      EXPECT_EQ(rec["path"], photos + f.path);
      EXPECT_EQ(support::read_file(photos + f.path), f.bytes);
    }
  }
  EXPECT_FALSE(fs::exists(photos + "C.JPG"));
  EXPECT_FALSE(part_files_below(shoot));
}

}  // namespace
