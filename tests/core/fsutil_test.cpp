/*
 * Checks path handling, atomic writes, whole-file reads, tree walks and folder listings against a
 * real file system. Path tests are mostly tables of spellings and results; the others build their
 * files in a ScopedTempDir and look at what is left afterwards. Hooks for the rename and the retry
 * wait let the write tests watch or fail steps inside write_atomic, and HookReset removes them
 * again. Listing tests feed the items from list_folder, or items made by hand, to the filters. One
 * test changes the working folder and another the umask for a moment; both are process-wide and
 * are put back at once.
 */
#include "core/fsutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/host.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using support::ScopedTempDir;

namespace {

// The directory iterator gives no fixed order, hence the sort. It does report dot files, so a
// temporary file left behind by write_atomic would show up in the list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Follows links and keeps only the nine permission bits. If stat fails, the check is recorded and
// the mode comes back as 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The hooks outlive a test body while their lambdas refer to its local variables. Clearing them in
// a destructor also covers the early return of a failed ASSERT.
struct HookReset {
  ~HookReset() {
    fsutil::testing::set_rename_hook(nullptr);
    fsutil::testing::set_retry_sleep_hook(nullptr);
  }
};

}  // namespace

TEST(FsutilPaths, FileNameAndParent) {
  struct Case {
    const char* path;
    std::optional<std::string> name, parent;
  };
  // An empty parent and no parent are different answers: "c.json" lies in "", while "/" has none.
  // Trailing slashes and "." are dropped before the last name is taken, so "a/b/." gives "b". A
  // last ".." is no file name, yet it still has a parent.
  const Case cases[] = {
      {"a/b/c.json", "c.json", "a/b"},
      {"c.json", "c.json", ""},
      {"/c.json", "c.json", "/"},
      {"a/b/", "b", "a"},
      {"a//b", "b", "a"},
      {"a/b/.", "b", "a"},
      {"a/..", std::nullopt, "a"},
      {".", std::nullopt, ""},
      {"/", std::nullopt, std::nullopt},
      {"//", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = fsutil::file_name(c.path);
    // Turns the returned view into an owned string, so that both sides have the same optional
    // type.
    EXPECT_EQ(n ? std::optional<std::string>(std::string(*n)) : std::nullopt, c.name);
    EXPECT_EQ(fsutil::parent_path(c.path), c.parent);
  }
}

TEST(HasExtension, LastPlainNameAfterTheLastDot) {
  struct Case {
    const char* path;
    bool prproj;
  };
  // The last component decides. "/p/x.prproj/.." ends in "..", which is no name, so the extension
  // before it does not count; in "/p/.a.prproj" the leading dot is part of the name and the last
  // dot still starts an extension.
  const Case cases[] = {
      {"/p/Cut.prproj", true},
      {"/p/Cut.PRPROJ", true},
      {"Cut.PrProj", true},
      {"/p/Cut.prproj/", true},  // a trailing "/" does not change the last name
      {"/p/.prproj", false},     // all extension: none
      {"/p/cut.prproj.bak", false},
      {"/p/cutprproj", false},
      {"/p/cut.", false},
      {"/p/x.prproj/..", false},
      {"/", false},
      {"", false},
      {"/p/.a.prproj", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fsutil::has_extension(c.path, {"prproj"}), c.prproj) << c.path;
}

TEST(HasExtension, ListsAndUnicodeLowerCase) {
  // One match in the list is enough. The entries are given in lower case and without the dot.
  EXPECT_TRUE(fsutil::has_extension("/f/Font.OTF", {"ttf", "otf", "ttc", "dfont"}));
  EXPECT_FALSE(fsutil::has_extension("/f/Font.woff", {"ttf", "otf", "ttc", "dfont"}));
  // KELVIN SIGN lower-cases to "k".
  EXPECT_TRUE(fsutil::has_extension("/m/map.\xE2\x84\xAAML", {"kml"}));
  // U+0130 lower-cases to "i" and a combining dot, so it is no plain "i".
  EXPECT_FALSE(fsutil::has_extension("/t/x.AEGRAPH\xC4\xB0""C", {"aegraphic"}));
  // Invalid UTF-8 becomes U+FFFD before the comparison.
  EXPECT_TRUE(fsutil::has_extension("/x/a.\xFF", {"\xEF\xBF\xBD"}));
}

TEST(FsutilPaths, ComponentsOfEverySpelling) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* path;
    V parts;
  };
  // The root is a component of its own, which keeps "/x" and "x" apart. Repeated slashes and inner
  // "." vanish, but ".." stays, since removing it could change the meaning of a path that goes
  // through a link.
  const Case cases[] = {
      {"/x", {"/", "x"}},
      {"/x/", {"/", "x"}},
      {"//x//", {"/", "x"}},
      {"/x/./", {"/", "x"}},
      {"/./x", {"/", "x"}},          // a "." after the root is dropped
      {"x/./y", {"x", "y"}},
      {"./x", {".", "x"}},           // a leading "." keeps a relative path apart
      {".//./x/.", {".", "x"}},
      {"a/../b", {"a", "..", "b"}},  // nothing is resolved
      {".", {"."}},
      {"/", {"/"}},
      {"///", {"/"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fsutil::path_components(c.path), c.parts) << c.path;
}

TEST(FsutilPaths, PathOrderIsByComponentBytes) {
  // Plain string order would put "a-c" before "a/b" ('-' < '/').
  EXPECT_TRUE(fsutil::path_less("r/a/b", "r/a-c"));
  // Both directions are checked, because an order that says true both ways would break std::sort.
  EXPECT_FALSE(fsutil::path_less("r/a-c", "r/a/b"));
  EXPECT_TRUE(fsutil::path_less("r/a", "r/a/b"));  // a component prefix first
  EXPECT_TRUE(fsutil::path_less("r/Z", "r/a"));    // bytes, not letters
  // Bytes must be compared as unsigned: 0x61 sorts before 0xC3, but as a signed char 0xC3 would be
  // negative and come first.
  EXPECT_TRUE(fsutil::path_less("r/a", "r/\xC3\xA9"));
  // Neither spelling is less than the other, so the order treats them as equal.
  EXPECT_FALSE(fsutil::path_less("r//a", "r/a"));
  EXPECT_FALSE(fsutil::path_less("r/a", "r//a"));
}

TEST(FsutilPaths, WithinByComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // A folder is within itself. "/a/bc" is the row a plain text prefix test would get wrong: it
  // starts with "/a/b", but its second component is "bc".
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b/c", "/a/b", true}, {"/a/b/", "/a/b", true}, {"/a//b/./c", "/a/b/", true},
      {"/a/bc", "/a/b", false},  {"/a", "/a/b", false},    {"a/b", "/a", false},    {"/x", "/", true},
      {"/a/../b", "/a", true},  // nothing is resolved
  };
  for (const auto& c : cases) EXPECT_EQ(fsutil::is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(FsutilPaths, AbsolutePathResolvesTheLongestPartThatExists) {
  ScopedTempDir dir;
  dir.mkdir("real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  dir.write("real/file", "x");
  // The temporary folder may itself lie behind a link, so the expected paths are resolved as well.
  const std::string real = fs::canonical(dir.path() / "real").string();
  const std::string link = (dir / "link").string();
  struct Case {
    std::string path, want;
  };
  // The existing front part is resolved and the missing rest is added to it: for
  // link/missing/a.mov, link becomes real and "missing/a.mov" is kept as written apart from extra
  // slashes and ".".
  const Case cases[] = {
      {link + "/sub", real + "/sub"},
      {link + "/missing/a.mov", real + "/missing/a.mov"},
      // Missing names after the link: its target still counts, whatever the spelling.
      {link + "/missing/", real + "/missing"},
      {link + "/./missing/./x", real + "/missing/x"},
      {link + "//missing", real + "/missing"},
      {link + "/file/", real + "/file"},
      {link + "/missing/../x", real + "/missing/../x"},  // ".." in a missing part stays a name
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(fsutil::absolute_path(c.path), c.want) << c.path;
  // A relative path is taken from the working folder.
  char here[PATH_MAX];
  // The working folder belongs to the whole process. It is saved before the change and restored
  // before the result is checked, so a wrong result cannot leave later tests in a folder that is
  // about to be deleted.
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(link.c_str()), 0);
  std::string relative = fsutil::absolute_path("sub/new");
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(relative, real + "/sub/new");
}

TEST(WriteAtomic, MakesFoldersAndLeavesNoTemporaryFile) {
  ScopedTempDir dir;
  std::string target = (dir / "a/b/c.json").string();
  ASSERT_TRUE(fsutil::write_atomic(target, "{\"x\": 1}").ok());
  EXPECT_EQ(dir.read("a/b/c.json"), "{\"x\": 1}");
  // The second write finds both the folders and the file in place and has to replace the content.
  ASSERT_TRUE(fsutil::write_atomic(target, "second").ok());
  EXPECT_EQ(dir.read("a/b/c.json"), "second");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"c.json"});
  // The umask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // file must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "a/b/c.json"), 0666 & ~mask);
}

TEST(WriteAtomic, ReplacedFileKeepsItsPermissionBits) {
  ScopedTempDir dir;
  auto target = dir.write("secret.json", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(fsutil::write_atomic(target.string(), "new").ok());
  // The replacement arrives as a new file renamed over the old one. Unless the old mode is carried
  // over, a private file would become readable to others on its next save.
  EXPECT_EQ(mode_of(target), 0600u);
  // A second mode shows that the bits are copied from the old file and not fixed at 0600.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(fsutil::write_atomic(target.string(), "newer").ok());
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(support::read_file(target), "newer");
}

TEST(WriteAtomic, AGivenModeWinsOverTheOldOne) {
  ScopedTempDir dir;
  auto target = dir.write("door.json", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // Here the caller's mode must beat the 0644 of the file being replaced.
  ASSERT_TRUE(fsutil::write_atomic_mode(target.string(), "new", 0600).ok());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(support::read_file(target), "new");
  ASSERT_TRUE(fsutil::write_atomic_mode((dir / "fresh.json").string(), "x", 0600).ok());
  EXPECT_EQ(mode_of(dir / "fresh.json"), 0600u) << "the umask does not widen or cut it";
}

TEST(WriteAtomic, PlantedLinksAtTheTemporaryNamesAreNotFollowed) {
  ScopedTempDir dir;
  HookReset reset;
  auto victim = dir.write("victim", "untouched");
  std::string target = (dir / "helper.json").string();
  // Learn the temporary name of one write, then plant links at the next ones.
  std::string seen;
  // The hook takes the place of the rename, so it has to do the real one and return 0 or the
  // errno. On the way it notes the temporary path.
  fsutil::testing::set_rename_hook([&](const std::string& from, const std::string& to) {
    seen = from;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  ASSERT_TRUE(fsutil::write_atomic(target, "1").ok());
  std::string base = fs::path(seen).filename().string();  // .helper.json.<pid>.<n>.tmp
  // The parsing below depends on this shape of the name, so the test stops here if it changes.
  ASSERT_EQ(base.rfind(".helper.json." + std::to_string(::getpid()) + ".", 0), 0u) << base;
  // Searching from size - 5 steps over the dot of ".tmp". For ".helper.json.42.7.tmp" the search
  // starts at "7" and finds the dot before it, which leaves "7.tmp"; the next line cuts the last
  // four characters and reads 7.
  std::string digits = base.substr(base.rfind('.', base.size() - 5) + 1);
  std::uint64_t n = std::stoull(digits.substr(0, digits.size() - 4));
  // Covers the next five numbers, so the second write meets a link even if the counter moves on by
  // more than one.
  for (std::uint64_t k = n + 1; k <= n + 5; ++k) {
    std::string planted = ".helper.json." + std::to_string(::getpid()) + "." + std::to_string(k) + ".tmp";
    fs::create_symlink(victim, dir / planted);
  }
  ASSERT_TRUE(fsutil::write_atomic(target, "2").ok());
  EXPECT_EQ(dir.read("helper.json"), "2");
  // Opening a planted link for writing would have put the new content into this file.
  EXPECT_EQ(support::read_file(victim), "untouched");
}

TEST(WriteAtomic, Failures) {
  ScopedTempDir dir;
  dir.write("file", "x");
  dir.mkdir("folder");
  struct Case {
    const char* name;
    std::string target;
    const char* reason;
    std::string text_start;
  };
  // Folder problems say "could not be made" and name the folder; file problems say "could not be
  // written" and name the target. "/" and "" fail earlier, with a reason of their own, because
  // they have no folder to write into.
  const Case cases[] = {
      {"parent is a file", (dir / "file/a.json").string(), "io_error",
       (dir / "file").string() + " could not be made: "},
      {"grandparent is a file", (dir / "file/sub/a.json").string(), "io_error",
       (dir / "file/sub").string() + " could not be made: " + core::os_error_text(ENOTDIR)},
      // The system would see only "a": the write must not land there.
      {"zero byte", (dir / "a").string() + std::string("\0b.json", 7), "io_error",
       (dir / "a").string() + std::string("\0b.json", 7) + " could not be written: " +
           core::os_error_text(EINVAL)},
      {"target is a folder", (dir / "folder").string(), "io_error",
       (dir / "folder").string() + " could not be written: "},
      {"root", "/", "no_folder", "no folder for the file"},
      {"empty", "", "no_folder", "no folder for the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fsutil::write_atomic(c.target, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, c.reason);
    // rfind with position 0 tests for a prefix, since some rows leave the system's part of the
    // message open.
    EXPECT_EQ(r.error().text.rfind(c.text_start, 0), 0u) << r.error().text;
    if (r.error().sys_errno) {
      EXPECT_NE(r.error().text.find(" (os error "), std::string::npos);
    }
  }
  // No failed write may leave a trace: no temporary file, and no "a" from a name cut at the zero
  // byte.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "folder"}));
  EXPECT_EQ(support::read_file(dir / "file"), "x");
}

TEST(WriteAtomic, RenameRetriesOnlyPermissionErrors) {
  struct Case {
    int err;
    int expected_calls;
  };
  // Permission errors are tried 20 times, as they may pass; a missing file will not appear by
  // waiting, so ENOENT ends the write after one call.
  for (const Case c : {Case{EACCES, 20}, Case{EPERM, 20}, Case{ENOENT, 1}}) {
    SCOPED_TRACE(c.err);
    ScopedTempDir dir;
    HookReset reset;
    auto target = dir.write("t.json", "old");
    int calls = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    // This hook renames nothing and just reports the error, so the old content must survive and
    // the temporary file must be removed.
    fsutil::testing::set_rename_hook([&](const std::string&, const std::string&) {
      ++calls;
      return c.err;
    });
    fsutil::testing::set_retry_sleep_hook([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    auto r = fsutil::write_atomic(target.string(), "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(calls, c.expected_calls);
    // Waits lie between attempts: 20 calls make 19 waits, with none after the last failure.
    EXPECT_EQ(sleeps.size(), std::size_t(c.expected_calls - 1));
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(100));
    EXPECT_EQ(r.error().text, target.string() + " could not be written: " + core::os_error_text(c.err));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
    EXPECT_EQ(support::read_file(target), "old");
  }
}

TEST(WriteAtomic, ConcurrentWritersLeaveOneWholeContent) {
  ScopedTempDir dir;
  std::string target = (dir / "t.json").string();
  // Each content is long and made of a single letter, so a mixed or cut file would match neither
  // string.
  const std::string a(200000, 'a'), b(200000, 'b');
  for (int round = 0; round < 20; ++round) {
    // Each thread writes its own flag, and the flags are read only after both joins, so they need
    // no lock.
    bool ok_a = false, ok_b = false;
    std::thread ta([&] { ok_a = fsutil::write_atomic(target, a).ok(); });
    std::thread tb([&] { ok_b = fsutil::write_atomic(target, b).ok(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ok_a && ok_b);
    std::string got = dir.read("t.json");
    // Whichever rename comes last wins; the test does not care which, only that the content is
    // whole.
    ASSERT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.json"});
}

TEST(ReadFile, ContentOrReason) {
  ScopedTempDir dir;
  // The length is passed because the content has a zero byte in the middle, which must not end the
  // read.
  dir.write("f", std::string("a\0b", 3));
  dir.mkdir("folder");
  auto ok = fsutil::read_file((dir / "f").string());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("a\0b", 3));
  struct Case {
    std::string path;
    std::size_t limit;
    std::string_view reason;
  };
  // The limit of 2 is below the file's 3 bytes, and the answer is an error rather than a shortened
  // content. A path through a file, "f/x", is an I/O error and not "not found".
  const Case cases[] = {
      {(dir / "missing").string(), 100, fsutil::kNotFound},
      {(dir / "f").string(), 2, fsutil::kTooBig},
      {(dir / "folder").string(), 100, fsutil::kIoError},
      {(dir / "f/x").string(), 100, fsutil::kIoError},
  };
  for (const auto& c : cases) {
    auto r = fsutil::read_file(c.path, c.limit);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().reason, c.reason) << c.path << ": " << r.error().text;
  }
}

// The one reader of whole files: callers map its reason and errno to their
// own words, so both are part of its answer.
TEST(ReadFile, LinksOnlyWhereAskedAndNothingButRegularFiles) {
  ScopedTempDir dir;
  dir.write("f", "content");
  dir.mkdir("folder");
  fs::create_symlink(dir / "f", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fsutil::read_file((dir / "link").string()).value(), "content");
  // The limit is inclusive: the content has exactly 7 bytes. Refusing links does not affect a
  // regular file.
  EXPECT_EQ(fsutil::read_file((dir / "f").string(), 7, fsutil::Links::kRefuse).value(), "content");
  struct Case {
    const char* name;
    std::string path;
    fsutil::Links links;
    std::string_view reason;
    int err;
  };
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test. ELOOP lets a caller tell a refused link from the other failures.
  const Case cases[] = {
      {"a link where links are refused", (dir / "link").string(), fsutil::Links::kRefuse, fsutil::kIoError, ELOOP},
      {"a FIFO is not waited on", (dir / "fifo").string(), fsutil::Links::kFollow, fsutil::kIoError, EINVAL},
      {"a folder", (dir / "folder").string(), fsutil::Links::kRefuse, fsutil::kIoError, EINVAL},
      {"missing", (dir / "none").string(), fsutil::Links::kRefuse, fsutil::kNotFound, ENOENT},
      {"a zero byte names no file", (dir / "f").string() + std::string("\0x", 2), fsutil::Links::kFollow,
       fsutil::kIoError, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fsutil::read_file(c.path, 100, c.links);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().sys_errno, c.err) << r.error().text;
    // The message must repeat the path as given, including the zero byte and what follows it.
    EXPECT_EQ(r.error().text, c.path + " could not be read: " + core::os_error_text(c.err));
  }
}

TEST(WalkTree, DepthLimitLinksAndOrder) {
  ScopedTempDir dir;
  std::string deep;
  // Builds one chain of 20 nested folders, d0/d1/d2 and so on, with an f.txt in each.
  for (int i = 0; i < 20; ++i) {
    deep += (i ? "/" : "") + std::string("d") + std::to_string(i);
    dir.write(deep + "/f.txt", "x");
  }
  dir.write("top.txt", "x");
  dir.write("a/b.txt", "x");
  dir.write("a-c.txt", "x");
  dir.write("skip.bin", "x");
  // Neither link may appear in the result, nor may the pipe, although two of these names end in
  // ".txt" and pass the filter.
  fs::create_directory_symlink(dir / "a", dir / "linkdir");
  fs::create_symlink(dir / "top.txt", dir / "link.txt");
  ::mkfifo((dir / "pipe.txt").c_str(), 0600);

  auto r = fsutil::walk_tree(dir.str(), 100000, [](const std::string& p) {
    return p.ends_with(".txt");
  });
  EXPECT_FALSE(r.truncated);
  // d0 has depth 1 and d15 depth 16, so d16 is the first folder not entered. It counts once; d17
  // to d19 lie below it and are never reached.
  EXPECT_EQ(r.too_deep, 1u);  // the folder of depth 17
  // "a/b.txt" comes before "a-c.txt" because the order goes by components, as in path_less.
  std::vector<std::string> want = {dir.str() + "/a/b.txt", dir.str() + "/a-c.txt"};
  std::string p = dir.str();
  // Files inside the folders of depth 1 to 16 (d0 .. d15) are seen.
  std::vector<std::string> chain;
  for (int i = 0; i < 16; ++i) {
    p += "/d" + std::to_string(i);
    chain.push_back(p + "/f.txt");
  }
  // Within d0, "d1" sorts before "f.txt": the deepest file comes first.
  want.insert(want.end(), chain.rbegin(), chain.rend());
  want.push_back(dir.str() + "/top.txt");
  EXPECT_EQ(r.files, want);
}

TEST(WalkTree, LimitAndUnusableRoots) {
  ScopedTempDir dir;
  for (const char* n : {"1", "2", "3", "4"}) dir.write(n, "x");
  // Truncated means that something was left out: 3 of 4 files sets it, while a limit of exactly 4
  // does not.
  auto r = fsutil::walk_tree(dir.str(), 3, [](const std::string&) { return true; });
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.files.size(), 3u);
  auto full = fsutil::walk_tree(dir.str(), 4, [](const std::string&) { return true; });
  EXPECT_FALSE(full.truncated);
  EXPECT_EQ(full.files.size(), 4u);

  // A missing root and a root that is a plain file both give an empty result with no error to
  // handle.
  for (std::string root : {(dir / "missing").string(), (dir / "1").string()}) {
    auto none = fsutil::walk_tree(root, 10, [](const std::string&) { return true; });
    EXPECT_TRUE(none.files.empty());
    EXPECT_EQ(none.too_deep, 0u);
    EXPECT_FALSE(none.truncated);
  }
}

TEST(FreeBytesNear, WalksUpToAnExistingFolder) {
  ScopedTempDir dir;
  EXPECT_TRUE(fsutil::free_bytes_near(dir.str()).has_value());
  // None of these folders exists yet, so the answer comes from the nearest parent that does; for
  // the next path that is "/".
  EXPECT_TRUE(fsutil::free_bytes_near((dir / "x/y/z/w").string()).has_value());
  EXPECT_TRUE(fsutil::free_bytes_near("/no-such-a/b/c/d").has_value());
  // Cut at the zero byte this would be "/tmp", and the answer would belong to a path nobody asked
  // about.
  EXPECT_FALSE(fsutil::free_bytes_near(std::string("/tmp\0x", 6)).has_value());
}

TEST(ModifiedSecs, WholeSecondsSince1970) {
  ScopedTempDir dir;
  auto f = dir.write("f", "x");
  // Access and modification time are both 1.9 seconds, so the expected 1 shows that the fraction
  // is dropped and not rounded.
  timespec times[2] = {{1, 900000000}, {1, 900000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(fsutil::modified_secs(f.string()), 1u);
  // The system would see only the part before the zero byte.
  EXPECT_EQ(fsutil::modified_secs(f.string() + std::string("\0x", 2)), std::nullopt);
  // A time before 1970 gives no value, because the unsigned result could not hold -5.
  timespec before[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), before, 0), 0);
  EXPECT_EQ(fsutil::modified_secs(f.string()), std::nullopt);
  EXPECT_EQ(fsutil::modified_secs((dir / "missing").string()), std::nullopt);
}

TEST(ListingFilters, KeepWhatEachFilterAsksFor) {
  ScopedTempDir dir;
  dir.mkdir("sub");
  dir.write("f.txt", "x");
  dir.write(".hidden", "x");
  dir.write("Cut.PRPROJ", "x");
  dir.write(".prproj", "x");
  dir.write("cut.prproj.bak", "x");
  fs::create_directory_symlink(dir / "sub", dir / "ldir");
  fs::create_symlink(dir / "f.txt", dir / "lfile");
  fs::create_symlink(dir / "missing", dir / "dangling.prproj");

  auto items = fsutil::list_folder(dir.str());
  // An error item in the middle of a listing must be passed over by the filters without ending the
  // loop.
  items.push_back(core::fail(fsutil::kIoError, "listing broke"));
  // Collects names into a set, so the order of the listing plays no part in the comparison.
  auto kept = [&](auto filter) {
    std::set<std::string> out;
    for (const auto& item : items)
      if (auto p = filter(item)) out.insert(fs::path(*p).filename().string());
    return out;
  };
  using S = std::set<std::string>;
  // keep_folders follows links and so includes "ldir"; keep_real_folders takes only the folder
  // itself.
  EXPECT_EQ(kept(fsutil::keep_folders), (S{"ldir", "sub"}));
  EXPECT_EQ(kept(fsutil::keep_real_folders), (S{"sub"}));
  // A link to a file counts as a file, a dangling one does not, and names starting with a dot are
  // left out.
  EXPECT_EQ(kept(fsutil::keep_visible_files), (S{"Cut.PRPROJ", "cut.prproj.bak", "f.txt", "lfile"}));
  std::set<std::string> projects;
  // Only one project remains: ".prproj" has no extension, "cut.prproj.bak" has a different one,
  // and the dangling link has no file behind it.
  for (const auto& item : items)
    if (auto p = fsutil::keep_project_files(item)) {
      projects.insert(fs::path(p->path).filename().string());
      EXPECT_GT(p->secs, 0);
    }
  EXPECT_EQ(projects, (S{"Cut.PRPROJ"}));

  auto listing = fsutil::list_folder((dir / "missing").string());
  // A folder that cannot be listed gives one failed item, which differs from the empty list of an
  // empty folder.
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_FALSE(listing[0].ok());
}

TEST(ListingFilters, HandoffListNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
  };
  // The digits after "v1." are the number, and the largest accepted value is 2^64 - 1; one more
  // gives no number, not a wrapped one. A "v1." without a digit behind it is skipped, so "v1.x
  // v1.5" gives 5.
  const Case cases[] = {
      {"Handoff list v1.0.json", 0},
      {"Handoff list v1.17.json", 17},
      {"Handoff list v1.18446744073709551615.json", 18446744073709551615ull},
      {"Handoff list v1.18446744073709551616.json", std::nullopt},  // overflows
      {"Handoff list v1.7.html", std::nullopt},
      {"Handoff list v1.json", std::nullopt},  // the pattern finds no number
      {"handoff list v1.7.json", std::nullopt},
      {"Handoff list v1.\xD9\xA3.json", std::nullopt},  // a non-ASCII digit
      // The first "v1." with digits, anywhere in the name.
      {"Handoff list v1.3 copy.json", 3},
      {"Handoff list v1.+3.json", std::nullopt},
      {"Handoff list v1.x v1.5.json", 5},
      {"Handoff list v1.4 v1.9.json", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::ListingItem item = fsutil::ListedEntry{std::string("/p/") + c.name, c.name};
    EXPECT_EQ(fsutil::handoff_list_number(item), c.number);
    // Both functions must follow the same rule: a name is a list exactly when it yields a number.
    EXPECT_EQ(fsutil::is_handoff_list(item), c.number.has_value());
  }
  fsutil::ListingItem error = core::fail(fsutil::kIoError, "x");
  EXPECT_FALSE(fsutil::is_handoff_list(error));

  // A folder's numbers: JSON lists only; a missing folder gives none.
  support::ScopedTempDir dir;
  for (const char* name : {"Handoff list v1.0.json", "Handoff list v1.3 copy.json", "Handoff list v1.7.html",
                           "Handoff list v1.+9.json", "notes.txt"})
    dir.write(std::string("handoff/") + name, "{}");
  auto numbers = fsutil::handoff_list_numbers((dir / "handoff").string());
  // Sorted here because the order of a folder listing is not fixed.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_TRUE(fsutil::handoff_list_numbers((dir / "missing").string()).empty());
}

TEST(HighestVersionName, PicksTheGreatestPairLaterWinsTies) {
  // "25.1" and "25.01" both read as the pair (25, 1). The later one wins the tie and keeps its own
  // spelling in name.
  auto r = fsutil::highest_version_name({"/x/24.0", "/x/25.1", "/x/beta", "/x/25.01"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "25.01");
  EXPECT_EQ(r->major, 25u);
  EXPECT_EQ(r->minor, 1u);
  // A name must be two plain numbers with one dot between them: one part, three parts, a sign or
  // an empty minor number all rule it out.
  EXPECT_FALSE(fsutil::highest_version_name({"/x/25", "/x/25.1.2", "/x/+1.2", "/x/1.", "/"}));
  EXPECT_FALSE(fsutil::highest_version_name({}));
  // Parts compare as numbers, so 10 beats 9 although "1" sorts before "9". The last entry's major
  // number does not fit 64 bits and is ignored instead of winning.
  auto big = fsutil::highest_version_name({"9.9", "10.0/", "99999999999999999999.1"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->name, "10.0");
}
