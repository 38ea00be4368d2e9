// The verified single-file import: outcomes, free names, long names, the
// copy's checks (through the test seam) and moves within and across volumes.
#include "footage/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/textfmt.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using import::ImportMode;

struct Project {
  support::ScopedTempDir dir;
  std::string project, outside;
  Project() {
    project = dir.mkdir("shoot").string();
    outside = dir.mkdir("card").string();
  }
  std::string raw() const { return project + "/01_raw_video"; }
};

bool leftover_parts(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().string().ends_with(".part")) return true;
  return false;
}

TEST(Import, Outcomes) {
  Project p;
  auto src = p.dir.write("card/A001.MOV", "clip one");
  auto same_size = p.dir.write("card/other/A001.MOV", "clip two");  // same size, other bytes
  auto inside = p.dir.write("shoot/05_stock/B.mov", "inside");
  p.dir.mkdir("card/folder.mov");

  auto first = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
  EXPECT_EQ(first.action, "copied");
  EXPECT_EQ(first.path, p.raw() + "/A001.MOV");
  EXPECT_EQ(support::read_file(first.path), "clip one");
  EXPECT_FALSE(first.message.has_value());

  auto again = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
  EXPECT_EQ(again.action, "known");
  EXPECT_EQ(again.path, first.path);
  auto other = import::import_footage_file(same_size, p.project, p.raw(), ImportMode::kCopy);
  EXPECT_EQ(other.action, "copied");
  EXPECT_EQ(other.path, p.raw() + "/A001_2.MOV");
  EXPECT_EQ(support::read_file(src), "clip one");  // copy never touches the source
  EXPECT_FALSE(leftover_parts(p.raw()));

  struct Case {
    const char* name;
    std::string source, destination;
    ImportMode mode;
    const char* message;
    std::string path;
  };
  const Case cases[] = {
      {"a folder", (p.dir / "card/folder.mov").string(), p.raw(), ImportMode::kCopy, "not a file",
       (p.dir / "card/folder.mov").string()},
      {"missing", (p.dir / "card/none.mov").string(), p.raw(), ImportMode::kCopy, "not a file",
       (p.dir / "card/none.mov").string()},
      {"move from outside", src.string(), p.raw(), ImportMode::kMove,
       "Move is only for footage already inside the project: copy it instead", src.string()},
      {"destination outside", src.string(), p.outside + "/x", ImportMode::kCopy,
       "the destination is not inside the project", p.outside + "/x"},
      {"destination is a file", src.string(), inside.string() + "/sub", ImportMode::kCopy,
       "the destination is not inside the project", inside.string() + "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import::import_footage_file(c.source, p.project, c.destination, c.mode);
    EXPECT_EQ(r.action, "failed");
    EXPECT_EQ(r.message.value_or(""), c.message);
    EXPECT_EQ(r.path, c.path);
  }
  EXPECT_TRUE(fs::exists(src));

  // A move inside one volume is a rename: no part file, the source gone.
  auto moved = import::import_footage_file(inside, p.project, p.raw(), ImportMode::kMove);
  EXPECT_EQ(moved.action, "moved");
  EXPECT_EQ(support::read_file(moved.path), "inside");
  EXPECT_FALSE(fs::exists(inside));
}

TEST(Import, TheCopyIsCheckedBeforeItIsNamed) {
  Project p;
  std::string big(9u << 20, 'x');  // more than one block
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = char(i);
  auto src = p.dir.write("card/C0001.MXF", big);
  struct Case {
    const char* name;
    const char* stage;
    std::function<void(const std::string& part)> act;
    const char* message;
  };
  const Case cases[] = {
      {"the copy on the device differs", "written",
       [](const std::string& part) {
         std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5000);
         f.put('!');
       },
       "the copy did not match the original"},
      {"the copy on the device is short", "written",
       [](const std::string& part) { ASSERT_EQ(::truncate(part.c_str(), 100), 0); },
       "the copy did not match the original"},
      {"the source grows during the copy", "read",
       [&](const std::string&) { std::ofstream(src, std::ios::app) << "more"; },
       "the original changed while it was copied: copy it again"},
      {"the source is replaced during the copy", "read",
       [&](const std::string&) {
         p.dir.write("card/new.MXF", "other");
         fs::rename(p.dir / "card/new.MXF", src);
       },
       "the original changed while it was copied: copy it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    import::set_copy_hook([&](std::string_view stage, const std::string& part) {
      if (stage == c.stage) c.act(part);
    });
    auto r = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
    import::set_copy_hook(nullptr);
    EXPECT_EQ(r.action, "failed");
    EXPECT_EQ(r.message.value_or(""), c.message);
    EXPECT_EQ(r.path, src.string());
    EXPECT_FALSE(fs::exists(p.raw() + "/C0001.MXF"));
    EXPECT_FALSE(leftover_parts(p.raw()));
    p.dir.write("card/C0001.MXF", big);
  }
  // A stale part file of an earlier run is replaced, not appended to.
  p.dir.write("shoot/01_raw_video/C0001.MXF.part", "stale");
  auto r = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
  EXPECT_EQ(r.action, "copied");
  EXPECT_EQ(support::read_file(r.path), big);
  EXPECT_FALSE(leftover_parts(p.raw()));
}

TEST(Import, LargeCopiesAreReadBackInStretches) {
  // Past the 64 MiB stretch that is read back while the copy goes on: a
  // change after the last write is still found, and a good copy is whole.
  Project p;
  std::string big(130u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = char(i * 31);
  auto src = p.dir.write("card/C0002.MXF", big);
  import::set_copy_hook([](std::string_view stage, const std::string& part) {
    if (stage != "written") return;
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((129u << 20) + 5);
    f.put('!');
  });
  auto spoilt = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
  import::set_copy_hook(nullptr);
  EXPECT_EQ(spoilt.message.value_or(""), "the copy did not match the original");
  EXPECT_FALSE(leftover_parts(p.raw()));
  auto good = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
  ASSERT_EQ(good.action, "copied") << good.message.value_or("");
  EXPECT_TRUE(support::read_file(good.path) == big);
}

TEST(Import, LongNamesFitWithTheirPartName) {
  Project p;
  std::string name;
  while (name.size() + 2 <= 251) name += "\xC3\xA9";  // é, two bytes each
  name += ".mov";                                    // 255 bytes in all
  ASSERT_LE(name.size(), 255u);
  ASSERT_GT(name.size(), 250u);
  auto a = p.dir.write("card/" + name, "a");
  auto r = import::import_footage_file(a, p.project, p.raw(), ImportMode::kCopy);
  ASSERT_EQ(r.action, "copied") << r.message.value_or("");
  std::string final_name = fs::path(r.path).filename().string();
  EXPECT_LE(final_name.size(), import::kMostFinalNameBytes);
  EXPECT_TRUE(textfmt::is_utf8(final_name));
  EXPECT_TRUE(final_name.ends_with(".mov"));
  // Another file of that name gets a numbered name that fits as well.
  auto b = p.dir.write("card/other/" + name, "b");
  auto r2 = import::import_footage_file(b, p.project, p.raw(), ImportMode::kCopy);
  ASSERT_EQ(r2.action, "copied") << r2.message.value_or("");
  std::string second = fs::path(r2.path).filename().string();
  EXPECT_LE(second.size(), import::kMostFinalNameBytes);
  EXPECT_TRUE(second.ends_with("_2.mov")) << second;
  EXPECT_TRUE(textfmt::is_utf8(second));

  struct Case {
    std::string in;
    std::size_t most;
    std::string out;
  };
  const Case cases[] = {
      {"short.mov", 250, "short.mov"},
      {"abcdef.mov", 8, "abcd.mov"},
      {"ab\xC3\xA9.mov", 6, "ab.mov"},  // never half a character
      {"name", 2, "na"},
      {"x.verylongextension", 5, "x.ver"},
  };
  for (const auto& c : cases) EXPECT_EQ(import::fit_name(c.in, c.most), c.out) << c.in;
}

TEST(Import, DestinationsThroughLinkedRawFolders) {
  // The raw folders of the project are links to a drive: photos and videos
  // both go there, and a move across volumes is a verified copy.
  Project p;
  auto drive_video = p.dir.mkdir("drive/01_raw_video").string();
  auto drive_photos = p.dir.mkdir("drive/02_photos").string();
  fs::create_symlink(drive_video, p.raw());
  fs::create_symlink(drive_photos, p.project + "/02_photos");
  auto clip = p.dir.write("card/A.mov", "v");
  auto photo = p.dir.write("card/P.jpg", "p");
  EXPECT_EQ(import::import_footage_file(clip, p.project, p.raw(), ImportMode::kCopy).action, "copied");
  EXPECT_EQ(import::import_footage_file(photo, p.project, p.project + "/02_photos", ImportMode::kCopy).action,
            "copied");
  EXPECT_EQ(support::read_file(drive_video + "/A.mov"), "v");
  EXPECT_EQ(support::read_file(drive_photos + "/P.jpg"), "p");
  auto elsewhere = import::import_footage_file(clip, p.project, p.dir.mkdir("drive/other").string(),
                                               ImportMode::kCopy);
  EXPECT_EQ(elsewhere.message.value_or(""), "the destination is not inside the project");

  // Across file systems when this machine has two (the shared-memory one and
  // the temporary folder's).
  struct stat a, b;
  if (::stat("/dev/shm", &a) != 0 || ::stat(p.dir.str().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system here";
  std::string shm = "/dev/shm/corvane-import-" + std::to_string(::getpid());
  fs::remove_all(shm);
  fs::create_directories(shm + "/shoot/05_stock");
  std::ofstream(shm + "/shoot/05_stock/far.mov") << "across";
  fs::create_symlink(drive_video, shm + "/shoot/01_raw_video");
  auto r = import::import_footage_file(shm + "/shoot/05_stock/far.mov", shm + "/shoot",
                                       shm + "/shoot/01_raw_video", ImportMode::kMove);
  EXPECT_EQ(r.action, "moved") << r.message.value_or("");
  EXPECT_EQ(support::read_file(drive_video + "/far.mov"), "across");
  EXPECT_FALSE(fs::exists(shm + "/shoot/05_stock/far.mov"));
  EXPECT_FALSE(leftover_parts(drive_video));
  fs::remove_all(shm);
}

// Two imports of one file into one folder at once (a card added twice, a
// retry while the first add still runs): the second starts while the first
// holds its copy half made. The second never touches the first's part
// file: it waits, then finds the file there ("known") or, when the first
// failed, copies it itself. The final name only ever holds the source's
// bytes, and a third import leaves exactly one copy.
TEST(Import, TwoImportsOfOneFileAtOnce) {
  struct Case {
    const char* name;
    bool first_fails;  // its copy is spoilt on the device
    const char* first, *second;
  };
  const Case cases[] = {
      {"the first finishes", false, "copied", "known"},
      {"the first fails", true, "failed", "copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    std::string big(5 * import::kCopyBlockBytes + 3, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = char(i * 7);
    auto src = p.dir.write("card/C0003.MXF", big);
    const std::string final_path = p.raw() + "/C0003.MXF";

    std::mutex mu;
    std::condition_variable cv;
    bool second_waits = false, second_copies = false, first_holds = false, first_done = false;
    const auto first_thread = std::this_thread::get_id();
    std::optional<std::thread> second;
    import::ImportOutcome second_out;
    import::set_copy_hook([&](std::string_view stage, const std::string& part) {
      std::unique_lock l(mu);
      if (std::this_thread::get_id() == first_thread) {
        if (stage == "written" && c.first_fails) ASSERT_EQ(::truncate(part.c_str(), 100), 0);
        if (stage != "read" || second) return;
        second.emplace([&] { second_out = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy); });
        first_holds = true;
        cv.wait(l, [&] { return second_waits || second_copies; });
        first_holds = false;
        return;
      }
      if (stage == "waiting") second_waits = true;
      if (stage == "read" && first_holds) {
        // The second copies while the first still runs: it took the name's
        // part file. It is held here, its copy half made, until the first
        // is done.
        second_copies = true;
        cv.notify_all();
        cv.wait(l, [&] { return first_done; });
      }
      cv.notify_all();
    });
    auto first = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
    EXPECT_EQ(first.action, c.first) << first.message.value_or("");
    EXPECT_FALSE(second_copies);
    if (fs::exists(final_path)) EXPECT_TRUE(support::read_file(final_path) == big);
    {
      std::lock_guard l(mu);
      first_done = true;
    }
    cv.notify_all();
    if (second) second->join();
    import::set_copy_hook(nullptr);
    EXPECT_EQ(second_out.action, c.second) << second_out.message.value_or("");
    EXPECT_EQ(second_out.path, final_path);
    EXPECT_TRUE(support::read_file(final_path) == big);

    auto third = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
    EXPECT_EQ(third.action, "known");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.raw())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"C0003.MXF"});
  }
}

// A volume that gives short reads (network shares and FUSE volumes do):
// files below and above one block still arrive whole.
TEST(Import, ShortReadsOfTheSource) {
  Project p;
  const std::size_t sizes[] = {1, 5000, import::kCopyBlockBytes - 1, import::kCopyBlockBytes + 5,
                               3 * import::kCopyBlockBytes};
  import::set_read_cap(1000);
  int n = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 997) data[i] = char(i + n);
    auto src = p.dir.write("card/S" + std::to_string(++n) + ".MXF", data);
    auto r = import::import_footage_file(src, p.project, p.raw(), ImportMode::kCopy);
    ASSERT_EQ(r.action, "copied") << r.message.value_or("");
    EXPECT_TRUE(support::read_file(r.path) == data);
  }
  import::set_read_cap(0);
}

TEST(UniquePath, LinksCountAsTakenAndLongNamesFit) {
  support::ScopedTempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "dangling.mov");
  EXPECT_EQ(import::unique_path((dir / "dangling.mov").string()), (dir / "dangling_2.mov").string());
  std::string stem(250, 's');
  dir.write(stem + ".mov", "x");
  std::string got = import::unique_path((dir / (stem + ".mov")).string());
  std::string name = fs::path(got).filename().string();
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("_2.mov"));
}

}  // namespace
