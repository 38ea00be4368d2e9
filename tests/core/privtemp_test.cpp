/*
 * Exercises the private temp folders on a real temporary directory: how the root is checked, how
 * job folders are made, and how they are wiped. Each test gets its own data folder from the
 * fixture and first has the root checked, because folder making and wiping take the path which
 * that check returns. Randomness, the entry limit and the start of the background wipe can be
 * steered from here, which makes name clashes, limits and thread order repeatable. The last two
 * are process-wide switches, so the tests that set them put them back. Planted links and files
 * outside the root show that a wipe stays inside.
 */
#include "core/privtemp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using support::mode_of;

namespace {

// Hands out the queued 16-byte blocks in order, then zeros.
class SeqRandom final : public platform::Random {
 public:
  void push(std::uint8_t fill) { queue_.push_back(fill); }
  // One queued byte is used up per call, whatever the length of the span, so a queued byte stands
  // for one drawn name only while make_folder fills its whole name in a single call.
  void fill(std::span<std::uint8_t> out) override {
    std::uint8_t v = queue_.empty() ? 0 : queue_.front();
    if (!queue_.empty()) queue_.erase(queue_.begin());
    for (auto& b : out) b = v;
  }

 private:
  std::vector<std::uint8_t> queue_;
};

// Spells the name make_folder gives a block of 16 equal bytes, high half of the byte first: 0x42
// gives "42" sixteen times over, 32 characters in all.
std::string hex_name(std::uint8_t byte) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += d[byte >> 4];
    s += d[byte & 15];
  }
  return s;
}

class PrivTempTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_.str(); }
  fs::path root_path() const { return dir_ / "private temp"; }
  // Goes through check_root instead of returning root_path() because the check also makes the
  // missing folder and hands back its canonical path. A failure is recorded here but does not stop
  // the calling test, which then goes on with an empty string.
  std::string root() {
    auto r = privtemp::check_root(data(), root_path().string());
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : "";
  }
  support::ScopedTempDir dir_;
};

}  // namespace

TEST_F(PrivTempTest, MakeFolderGivesPrivateRandomFoldersWipedOnDrop) {
  std::string r = root();
  EXPECT_EQ(mode_of(root_path()), 0700u);
  std::string first_path;
  {
    // The inner block sets the lifetimes: both folders must still exist for the checks inside it,
    // and the checks after its closing brace rely on the destructors having run.
    auto a = privtemp::make_folder(r);
    auto b = privtemp::make_folder(r);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->path(), b->path());
    for (const auto* t : {&*a, &*b}) {
      auto name = fs::path(t->path()).filename().string();
      EXPECT_EQ(name.size(), 32u);
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(mode_of(t->path()), 0700u);
      EXPECT_TRUE(fs::is_directory(t->scratch()));
      EXPECT_TRUE(fs::is_directory(t->tmp()));
      EXPECT_EQ(t->root(), r);
    }
    first_path = a->path();
    std::ofstream(a->scratch() + "/out.mov") << "x";
    // Moving must hand over the duty to wipe without wiping. The folder still exists after the
    // move, and once the new owner and the emptied one are both destroyed the root is empty.
    privtemp::PrivateTemp moved = std::move(*a);
    EXPECT_TRUE(fs::exists(first_path));
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::is_empty(root_path()));

  // Taken names are skipped; eight taken names in a row give up.
  SeqRandom seq;
  // Occupies the name made of 0x11 bytes, so the first draw below collides and the second, 0x22,
  // is taken. The folder stays there to block the eight equal draws that follow.
  fs::create_directory(fs::path(r) / hex_name(0x11));
  seq.push(0x11);
  seq.push(0x22);
  auto c = privtemp::make_folder(r, seq);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(fs::path(c->path()).filename(), hex_name(0x22));
  SeqRandom stuck;
  for (int i = 0; i < 8; ++i) stuck.push(0x11);
  auto d = privtemp::make_folder(r, stuck);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text, "no free private temp name");
}

TEST_F(PrivTempTest, RootCheck) {
  dir_.mkdir("elsewhere");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string root;
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {"link", [&] { fs::create_directory_symlink(dir_ / "elsewhere", root_path()); },
       root_path().string(), "the private temp root is a link"},
      {"file", [&] { dir_.write("private temp", "x"); }, root_path().string(),
       "the private temp root is not a folder"},
      {"outside", [] {}, (dir_ / "elsewhere/../../x").string(),
       "the private temp root is outside the Helper's data folder"},
      {"the data folder itself", [] {}, (dir_ / ".").string(),
       "the private temp root is outside the Helper's data folder"},
      {"existing folder keeps its mode",
       [&] {
         // The mode is set with chmod because the one create_directory gives depends on the umask.
         // A root that check_root makes itself gets 0700, but one it finds keeps its 0755.
         fs::create_directory(root_path());
         ::chmod(root_path().c_str(), 0755);
       },
       root_path().string(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case arranged. On a link, remove_all takes away the link alone, so
    // "elsewhere" outlives the first case.
    fs::remove_all(root_path());
    c.arrange();
    auto r = privtemp::check_root(data(), c.root);
    if (c.text) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.text);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, fs::canonical(root_path()).string());
      EXPECT_EQ(mode_of(root_path()), 0755u);
    }
  }
  // The root still exists from the last case, so the missing data folder is what makes this fail.
  EXPECT_FALSE(privtemp::check_root((dir_ / "missing").string(), root_path().string()).ok());
}

TEST_F(PrivTempTest, WipeStaysInsideAndNeverFollowsLinks) {
  std::string r = root();
  dir_.write("outside/keep.txt", "keep");
  auto job = privtemp::make_folder(r);
  ASSERT_TRUE(job.ok());
  // One link to a folder and one to a file, both pointing out of the root. The wipe has to remove
  // the links themselves, and keep.txt is read back at the end to show that their targets were
  // left alone.
  fs::create_directory_symlink(dir_ / "outside", job->scratch() + "/link-to-folder");
  fs::create_symlink(dir_ / "outside/keep.txt", job->tmp() + "/link-to-file");
  fs::create_directories(job->scratch() + "/a/b/c");
  std::ofstream(job->scratch() + "/a/b/c/f") << "x";

  struct Case {
    std::string target;
    const char* text;
  };
  // Only a direct child of the root may be wiped: the root itself is too high and a job's scratch
  // folder is one level too low. Paths that end in no usable name, "/" and "..", are refused with
  // a different message.
  const Case refusals[] = {
      {r, "refusing to wipe outside the private temp root"},
      {job->scratch(), "refusing to wipe outside the private temp root"},
      {"/", "nothing to wipe"},
      {r + "/..", "nothing to wipe"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    auto w = privtemp::wipe(r, c.target);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text, c.text);
  }
  // wipe_tree is given no root to compare with, so it judges the path by its form: the ".." is
  // refused even though the path leads back into the same root.
  EXPECT_EQ(privtemp::wipe_tree(r + "/../private temp/x").error().text,
            "the folder path is not a plain real path");
  // A link on the way makes the open fail instead of being followed.
  fs::create_directory_symlink(r, dir_ / "alias");
  EXPECT_FALSE(privtemp::wipe_tree((dir_ / "alias").string() + "/" +
                                   fs::path(job->path()).filename().string())
                   .ok());
  EXPECT_TRUE(fs::exists(job->path()));

  ASSERT_TRUE(privtemp::wipe(r, job->path()).ok());
  EXPECT_FALSE(fs::exists(job->path()));
  EXPECT_EQ(dir_.read("outside/keep.txt"), "keep");
  EXPECT_TRUE(privtemp::wipe(r, job->path()).ok());  // gone already: nothing to do
}

TEST_F(PrivTempTest, WipeLimits) {
  // Done before the chains are built, since they go more than a thousand folders deep.
  platform::raise_open_file_limit();
  std::string r = root();
  // A chain of `levels` folders below the target, built through handles.
  auto chain = [&](const std::string& name, int levels) {
    std::string top = r + "/" + name;
    EXPECT_EQ(::mkdir(top.c_str(), 0700), 0);
    // Each level is made relative to an open handle because the full path would get too long: 1023
    // times "/d" adds 2046 characters, more than the 1024 bytes macOS allows in a path.
    core::Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < levels; ++i) {
      EXPECT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      at = core::Fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY));
    }
    ::close(::openat(at.get(), "bottom", O_CREAT | O_WRONLY, 0600));
    return top;
  };
  // The target counts as a level too: 1023 folders below it make 1024, the deepest tree that is
  // still wiped. One more, as in the next chain, is refused.
  std::string ok = chain("deep-ok", 1023);
  ASSERT_TRUE(privtemp::wipe(r, ok).ok());
  EXPECT_FALSE(fs::exists(ok));

  std::string too_deep = chain("too-deep", 1024);
  auto w = privtemp::wipe(r, too_deep);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "CV-1005: the folder tree is too deep to wipe");
  EXPECT_TRUE(privtemp::is_limit_error(w.error()));
  // The error carries another code, CV-1004, and must not pass for a limit error.
  EXPECT_FALSE(privtemp::is_limit_error(core::fail("io_error", "CV-1004: x")));

  privtemp::testing::set_entry_limit(3);
  auto many = privtemp::make_folder(r);  // scratch, tmp and two files: 4 entries
  ASSERT_TRUE(many.ok());
  std::ofstream(many->scratch() + "/1") << "x";
  std::ofstream(many->tmp() + "/2") << "x";
  w = privtemp::wipe(r, many->path());
  // Put back before the assertions, since a failing ASSERT leaves the test at once and the small
  // limit would carry over to later tests. It also lets the destructor of `many` wipe its four
  // entries.
  privtemp::testing::set_entry_limit(0);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "CV-1005: too many entries to wipe");
}

TEST_F(PrivTempTest, StartUpWipeRemovesLeftoversAndOldScratch) {
  std::string r = root();
  const std::string left1 = hex_name(0xaa), left2 = hex_name(0xbb), left_link = hex_name(0xcc);
  dir_.write("private temp/" + left1 + "/scratch/a.mov", "x");
  dir_.mkdir("private temp/" + left2);
  dir_.write("outside/keep.txt", "keep");
  // A link under a valid leftover name: the link has to go, while the folder it points to keeps
  // its file.
  fs::create_directory_symlink(dir_ / "outside", root_path() / left_link);
  dir_.write("private temp/notes.txt", "n");
  dir_.mkdir("private temp/" + hex_name(0xdd).substr(1));  // 31 characters
  // In the old scratch folder the names do not matter as they do in the temp root: subfolders go
  // whatever they are called, and loose files stay.
  dir_.write("scratch/job1/out.wav", "x");
  dir_.mkdir("scratch/job2");
  dir_.write("scratch/loose.txt", "stays");

  auto t = privtemp::start_wipe_thread(data());
  ASSERT_TRUE(t.has_value());
  // The wipe runs in the background, so nothing can be checked before it has ended.
  t->join();
  for (const auto& gone : {left1, left2, left_link}) EXPECT_FALSE(fs::exists(root_path() / gone));
  EXPECT_TRUE(fs::exists(root_path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(root_path() / hex_name(0xdd).substr(1)));
  EXPECT_EQ(dir_.read("outside/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "scratch/job1"));
  EXPECT_FALSE(fs::exists(dir_ / "scratch/job2"));
  EXPECT_EQ(dir_.read("scratch/loose.txt"), "stays");

  // A scratch folder that is a link is not touched.
  fs::remove_all(dir_ / "scratch");
  dir_.mkdir("outside/job3");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "scratch");
  t = privtemp::start_wipe_thread(data());
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_TRUE(fs::exists(dir_ / "outside/job3"));
}

TEST_F(PrivTempTest, NewFoldersAreSafeFromTheStartUpWipe) {
  std::string r = root();
  const std::string leftover = hex_name(0x42);
  dir_.mkdir("private temp/" + leftover);

  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // Holds the wipe thread until `go` is set. The gate refers to locals of this test, so the thread
  // has to be joined and the gate cleared before they go out of scope.
  privtemp::testing::set_wipe_gate([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return go; });
  });
  auto t = privtemp::start_wipe_thread(data());
  ASSERT_TRUE(t.has_value());

  // While the thread waits, a job draws the leftover's name first: it is
  // reserved, so the job takes the next one.
  SeqRandom seq;
  seq.push(0x42);
  seq.push(0x43);
  auto job = privtemp::make_folder(r, seq);
  ASSERT_TRUE(job.ok()) << job.error().text;
  EXPECT_EQ(fs::path(job->path()).filename(), hex_name(0x43));
  {
    std::lock_guard l(mu);
    // Set under the mutex so that the waiting thread cannot test the flag, miss the notification
    // and then sleep for good.
    go = true;
  }
  cv.notify_all();
  t->join();
  privtemp::testing::set_wipe_gate(nullptr);
  EXPECT_FALSE(fs::exists(root_path() / leftover));
  // The job's folder also has a 32-digit name in the same root, yet it survives, because it was
  // made after the wipe had been started.
  EXPECT_TRUE(fs::is_directory(job->scratch()));

  // Once handled, the name is free again.
  SeqRandom again;
  again.push(0x42);
  auto reuse = privtemp::make_folder(r, again);
  ASSERT_TRUE(reuse.ok());
  EXPECT_EQ(fs::path(reuse->path()).filename(), leftover);
}
