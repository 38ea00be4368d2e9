#include "jobs/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/crypto.h"
#include "core/textfmt.h"
#include "pipeline/quiet.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using runner::FileAnswer;
using runner::FileError;

// Computes the expected digests from the content a test wrote, in the lowercase hex form the
// answers use.
std::string sha_hex(std::string_view s) { return textfmt::to_hex(crypto::sha256(crypto::view(s))); }

// Wall time stands still until a test changes wall, so backup names can be predicted to the
// second. A sleep returns at once and moves neither clock.
class FakeClock final : public platform::Clock {
 public:
  std::int64_t wall = 1'797'745'561'000;  // 2026-12-20 05:46:01 UTC
  std::int64_t wall_ms() override { return wall; }
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(0); }
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return true; }
};

// A shoot folder with the usual areas and a linked _client folder outside it.
class FilesTest : public ::testing::Test {
 protected:
  // The client folder lies beside shoot, not in it, and is reached only through the _client read
  // root. The context keeps pointers to the fixture's own project and clock, so a change to
  // either, such as clock.wall, is seen by the next command.
  FilesTest() {
    for (const char* d : {"shoot/edit", "shoot/01_raw_video/_previews", "shoot/02_photos", "shoot/03_audio",
                          "shoot/06_review", "client"})
      dir.mkdir(d);
    project.root = (dir / "shoot").string();
    project.read_roots["_client"] = (dir / "client").string();
    ctx.project = &project;
    // This folder is not made here: the first backup has to create it.
    ctx.backups_folder = (dir / "data/backups").string();
    ctx.clock = &clock;
  }

  runner::FileCommandResult run(std::string_view command, const core::Json& args) {
    return files::run_file_command(command, args, ctx);
  }
  // ADD_FAILURE marks the test as failed but does not stop it. The caller then gets an empty
  // answer, so the checks after it may fail as well; the first message shows the cause.
  FileAnswer ok(std::string_view command, const core::Json& args) {
    auto r = run(command, args);
    if (auto* e = std::get_if<FileError>(&r)) ADD_FAILURE() << e->code << ": " << e->message;
    return std::holds_alternative<FileAnswer>(r) ? std::get<FileAnswer>(r) : FileAnswer{};
  }
  // The mirror of ok: an unexpected success is reported with its body, and an empty error is
  // returned.
  FileError error(std::string_view command, const core::Json& args) {
    auto r = run(command, args);
    if (std::holds_alternative<FileAnswer>(r)) ADD_FAILURE() << "succeeded: " << std::get<FileAnswer>(r).body;
    return std::holds_alternative<FileError>(r) ? std::get<FileError>(r) : FileError{};
  }
  fs::path in_shoot(std::string_view rel) { return dir / "shoot" / rel; }

  support::ScopedTempDir dir;
  runner::RegisteredProject project;
  FakeClock clock;
  files::FileContext ctx;
};

// --- file.hash ---

TEST_F(FilesTest, HashGivesTheEdgesAndTheWholeDigest) {
  // The sizes are an empty file, one byte less than the 1 MiB edge block, and a file longer than
  // two blocks.
  for (std::size_t size : {std::size_t(0), std::size_t(1'048'575), std::size_t(2'600'000)}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The pattern repeats every 256 bytes. For 2,600,000 bytes the tail starts at 1,551,424, which
    // is 64 past a multiple of 256, so head and tail differ and swapping them would change the
    // digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = char((i * 7) % 256);
    dir.write("shoot/edit/f.bin", content);
    auto a = ok("file.hash", {{"path", "edit/f.bin"}});
    std::size_t block = 1'048'576;
    std::string head = content.substr(0, std::min(size, block));
    std::string tail = content.substr(size > block ? size - block : 0, block);
    // The edges digest covers the size as decimal text, then the first and the last 1 MiB. In a
    // file shorter than a block both parts are the whole file, so its bytes count twice; for an
    // empty file only the text "0" is hashed.
    EXPECT_EQ(a.object["edges"], sha_hex(std::to_string(size) + head + tail));
    EXPECT_EQ(a.object["sha256"], sha_hex(content));
    EXPECT_EQ(a.object["size"], size);
    EXPECT_GT(a.object["modified"].get<std::int64_t>(), 0);
    EXPECT_TRUE(a.body.empty());
  }
  EXPECT_EQ(ok("file.hash", {{"path", "edit/f.bin"}}).object["edges"].is_string(), true);
}

TEST_F(FilesTest, HashOfAFileAbove512MiBHasNoWholeDigest) {
  // ftruncate sets the length without writing data, so the file reads as zeros. 600,000,000 is
  // above 512 MiB, which is 536,870,912.
  auto p = in_shoot("edit/big.bin");
  { core::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT, 0644)); ASSERT_EQ(::ftruncate(fd.get(), 600'000'000), 0); }
  auto a = ok("file.hash", {{"path", "edit/big.bin"}});
  EXPECT_TRUE(a.object["sha256"].is_null());
  EXPECT_EQ(a.object["size"], 600'000'000);
  std::string zeros(1'048'576, '\0');
  // Head and tail are both 1 MiB of zeros here, so the size in front is what sets this digest
  // apart from that of another large file of zeros.
  EXPECT_EQ(a.object["edges"], sha_hex("600000000" + zeros + zeros));
}

TEST_F(FilesTest, ReadsRefuseWhatIsNotAPlainFileOfTheProject) {
  dir.write("outside.txt", "secret");
  // The link itself lies in the project but its target does not, so the refusal has to come from
  // the resolved place.
  fs::create_symlink(dir / "outside.txt", in_shoot("edit/out.txt"));
  ASSERT_EQ(::mkfifo(in_shoot("edit/pipe.txt").c_str(), 0644), 0);
  fs::create_symlink(dir / "nowhere", in_shoot("edit/dangling.txt"));
  struct Case {
    const char* path;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"edit/out.txt", "path_denied", "a file place is outside this project"},
      {"edit/pipe.txt", "not_found", "this is not a file"},  // a FIFO is never opened, so nothing hangs
      {"edit", "not_found", "this is not a file"},
      {"edit/missing.txt", "not_found", "the file does not exist"},
      {"edit/dangling.txt", "not_found", "the file does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* command : {"file.hash", "file.send"}) {
      core::Json args{{"path", c.path}};
      // file.send requires max_bytes; without it the argument check would answer first and the
      // file would not be reached.
      if (std::string(command) == "file.send") args["max_bytes"] = 100;
      auto e = error(command, args);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
  }
}

// While it lives, every new file descriptor of this process fails (EMFILE):
// a file that is there but cannot be opened, made without chmod (CI runs as
// root, which opens any file whatever its mode).
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // open returns the lowest free number, so every descriptor below it is in use.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit none = old_;
    // The limit is one more than the highest number allowed. If 0 to 4 are open, lowest_free is 5,
    // and a limit of 5 leaves only numbers that are taken. Descriptors already open keep working.
    // The hard limit is not changed, which lets the destructor raise the soft one again.
    none.rlim_cur = rlim_t(lowest_free);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  // Tells whether the limit was really lowered; if not, opens would succeed and the test would
  // prove nothing.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// A file that is there but cannot be opened: file.hash opens it first for
// its whole digest (up to 512 MiB), which says "could not be opened", above
// that for its edges, which says "could not be read", as file.send does.
// file.upload's check reads only the metadata; the upload's own open fails
// with its own words.
TEST_F(FilesTest, AFileThatCannotBeOpened) {
  dir.write("shoot/edit/f.txt", "x");
  // A length of 600,000,000 takes file.hash past its whole-digest step, so the first open that
  // fails is the one for the edges.
  auto big = in_shoot("edit/big.bin");
  { core::Fd fd(::open(big.c_str(), O_WRONLY | O_CREAT, 0644)); ASSERT_EQ(::ftruncate(fd.get(), 600'000'000), 0); }
  struct Case {
    const char* command;
    core::Json args;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"file.hash", {{"path", "edit/f.txt"}}, "not_found", "the file could not be opened"},
      {"file.hash", {{"path", "edit/big.bin"}}, "tool_failed", "the file could not be read"},
      {"file.send", {{"path", "edit/f.txt"}, {"max_bytes", 100}}, "tool_failed", "the file could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    runner::FileCommandResult r;
    {
      // The block covers the command alone: the limit is restored before the result is checked,
      // and also when the ASSERT below leaves the test early.
      NoFreeDescriptors none;
      ASSERT_TRUE(none.ok());
      r = run(c.command, c.args);
    }
    ASSERT_TRUE(std::holds_alternative<FileError>(r));
    EXPECT_EQ(std::get<FileError>(r).code, c.code);
    EXPECT_EQ(std::get<FileError>(r).message, c.message);
  }
  // The optional lets the result be made while no descriptor is free and be checked after the
  // limit is back.
  std::optional<core::Result<safety::Checked>> checked;
  {
    NoFreeDescriptors none;
    checked.emplace(files::check_project_path({{"path", "edit/f.txt"}}, project));
  }
  ASSERT_TRUE(checked->ok()) << checked->error().text;
  EXPECT_EQ((*checked)->size, 1u);
}

// A footage folder in another case (a case-sensitive volume keeps it apart)
// is footage too, also behind a link.
TEST_F(FilesTest, FootageInAnotherCaseIsNeverSent) {
  dir.write("shoot/02_PHOTOS/a.mov", "original");
  // The link is relative to the edit folder. The path sent below names no footage folder in its
  // text, so the text rule lets it pass and the refusal must come from following the link.
  fs::create_symlink("../02_PHOTOS", in_shoot("edit/lnk"));
  auto e = error("file.send", {{"path", "edit/lnk/a.mov"}, {"max_bytes", 100}});
  EXPECT_EQ(e.code, "path_denied");
  EXPECT_EQ(e.message, "original footage is never sent");
}

// --- file.list ---

TEST_F(FilesTest, ListWalksToTheDepthAndSkipsWhatIsNoPlace) {
  dir.write("shoot/edit/a.txt", "12345");
  dir.write("shoot/edit/deep/b.txt", "1");
  // con is a reserved device name on Windows and a colon is not allowed in a file name there. Both
  // files exist on this disk but must be missing from the listing.
  dir.write("shoot/edit/con", "reserved name");
  dir.write("shoot/edit/x:y", "colon");
  fs::create_symlink(dir / "nowhere", in_shoot("edit/dangling"));
  fs::create_symlink(in_shoot("edit/deep"), in_shoot("edit/linked"));
  // Turns a listing into plain names, with a slash after each folder. The names are not sorted
  // here, so the expected lists also fix the order of the entries.
  auto paths = [&](int depth) {
    auto a = ok("file.list", {{"dir", "edit"}, {"depth", depth}});
    auto body = *core::parse_json(a.body);
    EXPECT_FALSE(body["truncated"].get<bool>());
    std::vector<std::string> out;
    for (const auto& e : body["entries"]) out.push_back(e["path"].get<std::string>() + (e["dir"] ? "/" : ""));
    return out;
  };
  // Depth 1 gives the direct entries only, and depth 2 adds what lies one level lower. The linked
  // folder is walked like a real one, so b.txt appears under both names; the dangling link appears
  // at neither depth.
  EXPECT_EQ(paths(1), (std::vector<std::string>{"edit/a.txt", "edit/deep/", "edit/linked/"}));
  EXPECT_EQ(paths(2), (std::vector<std::string>{"edit/a.txt", "edit/deep/", "edit/deep/b.txt", "edit/linked/",
                                                "edit/linked/b.txt"}));
  auto a = ok("file.list", {{"dir", "edit"}, {"depth", 1}});
  auto first = (*core::parse_json(a.body))["entries"][0];
  EXPECT_EQ(first["size"], 5);
  // A listing travels in the body as JSON text and leaves object empty, the other way round from
  // file.hash.
  EXPECT_EQ(a.object, core::Json::object());
  EXPECT_EQ(error("file.list", {{"dir", "edit/a.txt"}, {"depth", 1}}).message, "this folder does not exist");
}

TEST_F(FilesTest, ListStopsAt20000Entries) {
  // Both sides of the limit: exactly 20000 entries are complete and not marked, while one more is
  // dropped and sets truncated.
  for (int n : {20000, 20001}) {
    SCOPED_TRACE(n);
    fs::remove_all(in_shoot("06_review"));
    dir.mkdir("shoot/06_review");
    // The temporary Fd closes each file at the end of its statement, so thousands of files do not
    // use up the descriptors.
    for (int i = 0; i < n; ++i) core::Fd(::open(in_shoot("06_review/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    auto body = *core::parse_json(ok("file.list", {{"dir", "06_review"}, {"depth", 1}}).body);
    EXPECT_EQ(body["entries"].size(), 20000u);
    EXPECT_EQ(body["truncated"], n > 20000);
  }
}

// --- file.send ---

std::string jpeg_with_orientation(int orientation) {
  // FF D8, an APP0 segment, then APP1 Exif with a big-endian TIFF holding
  // two entries, the second the orientation.
  std::string tiff("MM\0*\0\0\0\x08", 8);
  // Lengths are given explicitly throughout, because these strings hold zero bytes that would
  // otherwise end them early.
  tiff += std::string("\0\x02", 2);
  tiff += std::string("\x01\x0f\0\x02\0\0\0\x04" "Cam\0", 12);  // Make
  // Tag 0x0112 of type 3 (a 16-bit number) and count 1. The value fills the first two of the four
  // value bytes, high byte first, and two zeros pad the entry to 12 bytes.
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + char(orientation) + std::string("\0\0", 2);
  tiff += std::string(4, '\0');
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string out("\xFF\xD8\xFF\xE0\0\x04\0\0", 8);
  out += "\xFF\xE1";
  // The segment length is big-endian and counts its own two bytes. Here app1 has 44 bytes, so 46
  // is written.
  out.push_back(char((app1.size() + 2) >> 8));
  out.push_back(char((app1.size() + 2) & 0xff));
  out += app1;
  // The letters stand for picture data, which must not show up in what is sent.
  out += "\xFF\xDA" + std::string(100, 'p');
  return out;
}

TEST_F(FilesTest, SendGivesTheBytesAndOnlyTheOrientationOfAnOriginalPhoto) {
  dir.write("shoot/edit/ten.txt", "0123456789");
  auto body = [](const FileAnswer& a) { return *core::parse_json(a.body); };
  auto whole = body(ok("file.send", {{"path", "edit/ten.txt"}, {"max_bytes", 10}}));
  EXPECT_EQ(whole["base64"], "MDEyMzQ1Njc4OQ==");
  EXPECT_EQ(whole["sha256"], sha_hex("0123456789"));
  EXPECT_EQ(whole["size"], 10);
  // With head set, a file longer than max_bytes is cut and not refused: of 10 bytes, head 6 and
  // max_bytes 4 leave 4. The next call has no head, so the same file is too_big.
  EXPECT_EQ(body(ok("file.send", {{"path", "edit/ten.txt"}, {"max_bytes", 4}, {"head", 6}}))["size"], 4);
  auto big = error("file.send", {{"path", "edit/ten.txt"}, {"max_bytes", 5}});
  EXPECT_EQ(big.code, "too_big");
  EXPECT_EQ(big.message, "the file has 10 bytes, more than the 5 allowed");

  dir.write("shoot/02_photos/a.jpg", jpeg_with_orientation(6));
  dir.write("shoot/02_photos/b.jpg", jpeg_with_orientation(9));  // out of range: no orientation
  dir.write("shoot/02_photos/c.png", "\x89PNG\r\n\x1a\n....");
  auto photo = body(ok("file.send", {{"path", "02_photos/a.jpg"}, {"max_bytes", 100000}, {"head", 65536}}));
  auto bytes = *crypto::base64_decode(photo["base64"].get<std::string>());
  // The photo is not copied but written anew: the source is big-endian with two entries, the
  // answer little-endian with the orientation alone. Length 0x22 is 34: 2 for itself, 6 for the
  // Exif mark and 26 for the TIFF block (8 header, 2 count, 12 entry, 4 end). With the 4 bytes
  // before it and the 2 end bytes that makes 40.
  std::string want("\xFF\xD8\xFF\xE1\0\x22" "Exif\0\0" "II*\0\x08\0\0\0" "\x01\0" "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
                   "\0\0\0\0" "\xFF\xD9", 40);
  EXPECT_EQ(crypto::to_string(bytes), want);
  // Orientation 9 is outside 1 to 8, so the 12-byte entry is left out and 40 becomes 28. A PNG
  // gives no bytes at all, yet the command still succeeds.
  EXPECT_EQ(body(ok("file.send", {{"path", "02_photos/b.jpg"}, {"max_bytes", 100000}, {"head", 65536}}))["size"], 28);
  EXPECT_EQ(body(ok("file.send", {{"path", "02_photos/c.png"}, {"max_bytes", 100000}, {"head", 65536}}))["size"], 0);

  // The location rule, links followed: a link in the edit folder to a photo
  // or a clip is still original footage.
  dir.write("shoot/01_raw_video/clip.mov", "video");
  fs::create_symlink(in_shoot("02_photos/a.jpg"), in_shoot("edit/photo.jpg"));
  fs::create_symlink(in_shoot("01_raw_video/clip.mov"), in_shoot("edit/clip.mov"));
  for (const char* path : {"edit/photo.jpg", "edit/clip.mov"}) {
    SCOPED_TRACE(path);
    auto e = error("file.send", {{"path", path}, {"max_bytes", 100000}});
    EXPECT_EQ(e.code, "path_denied");
    EXPECT_EQ(e.message, "original footage is never sent");
  }
  // A head does not help a clip: the exception for the start of a file holds for photos and not
  // for video.
  EXPECT_EQ(error("file.send", {{"path", "edit/clip.mov"}, {"max_bytes", 100}, {"head", 10}}).message,
            "original footage is never sent");
  // The linked _client folder is sent as it is.
  dir.write("client/brief.txt", "brief");
  EXPECT_EQ(body(ok("file.send", {{"path", "_client/brief.txt"}, {"max_bytes", 100}}))["size"], 5);
}

TEST(Orientation, ReadsTheFirstIfdOfEitherByteOrder) {
  struct Case {
    const char* name;
    std::string tiff;
    std::optional<int> want;
  };
  // Each complete block is 22 bytes: 8 header, 2 count, 12 entry. In the row cut off at 19 bytes
  // the low value byte is still there, at index 18, but an incomplete entry is not read. An offset
  // of 0xffffffff must be refused without reading there.
  const Case cases[] = {
      {"little", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x03\0\0\0", 22), 3},
      {"big", std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x08\0\0", 22), 8},
      {"wrong type", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x04\0\x01\0\0\0\x03\0\0\0", 22), std::nullopt},
      {"zero", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x00\0\0\0", 22), std::nullopt},
      {"entry cut off", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x03", 19), std::nullopt},
      {"offset past the end", std::string("II*\0\xff\xff\xff\xff\x01\0", 10), std::nullopt},
      {"not a TIFF", std::string("IM*\0\x08\0\0\0\x01\0", 10), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::exif_orientation(c.tiff), c.want);
  }
  // A TIFF source gives the bare block; a cut-off JPEG still gives one.
  EXPECT_EQ(files::orientation_only_image(cases[1].tiff).size(), 26u);
  // A JPEG start is enough to get the 28-byte frame without an entry, even when the Exif segment
  // is cut off. A single byte is neither JPEG nor TIFF and gives nothing.
  EXPECT_EQ(files::orientation_only_image(std::string("\xFF\xD8\xFF\xE1\x00", 5)).size(), 28u);
  EXPECT_EQ(files::orientation_only_image("\xFF"), "");
}

// --- file.receive ---

class ReceiveTest : public FilesTest {
 protected:
  ReceiveTest() { ctx.link = {server.url(), server.token()}; }
  // Runs even when an ASSERT ends a test early, so a stopped state never reaches the next test.
  ~ReceiveTest() override { quiet::reset_for_test(); }
  core::Json args(const std::string& path, const std::string& sha, std::int64_t size) {
    return {{"path", path}, {"sha256", sha}, {"size", size}};
  }
  // The names in a folder of the shoot, hidden ones included.
  std::vector<std::string> names(std::string_view rel) {
    // Hidden names are included so that a leftover .part file is seen. The iterator gives no fixed
    // order, hence the sort.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(in_shoot(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  support::StandIn server;
};

TEST_F(ReceiveTest, SizeAndDigestMustMatchTheSignedStep) {
  const std::string content(3'000'000, 'm');
  const std::string digest = server.add_blob(content);
  dir.write("shoot/03_audio/music.wav", "old");
  struct Case {
    const char* name;
    std::int64_t size;
    std::string sha;
    const char* code;
    const char* message;
  };
  // The server hands out this text under a digest that is not its own. Its 13 bytes match the size
  // in the step, so only the digest check can refuse it.
  const std::string other = server.add_blob("other content", {{"as", std::string(64, 'b')}});
  // A longer file is named as such, while a shorter one is reported as not matching. A null
  // message means that only its start is fixed, as the rest comes from the failed download.
  const Case cases[] = {
      {"one byte more than the step says", 2'999'999, digest, "integrity_failed",
       "the file is larger than the signed step says"},
      {"one byte fewer", 3'000'001, digest, "integrity_failed", "the file does not match the signed step"},
      {"another digest", 13, std::string(64, 'b'), "integrity_failed", "the file does not match the signed step"},
      {"not on the server", 1, std::string(64, 'c'), "interrupted", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = error("file.receive", args("03_audio/music.wav", c.sha, c.size));
    EXPECT_EQ(e.code, c.code);
    if (c.message) {
      EXPECT_EQ(e.message, c.message);
    } else {
      EXPECT_EQ(e.message.rfind("the file could not be fetched: ", 0), 0u) << e.message;
    }
    // The target is untouched and no temporary file is left.
    EXPECT_EQ(dir.read("shoot/03_audio/music.wav"), "old");
    EXPECT_EQ(names("03_audio"), std::vector<std::string>{"music.wav"});
  }
  // The folder new does not exist yet, so the command has to make it inside the area.
  auto a = ok("file.receive", args("03_audio/new/music.wav", digest, 3'000'000));
  EXPECT_TRUE(dir.read("shoot/03_audio/new/music.wav") == content);
  EXPECT_EQ(a.object, (core::Json{{"kept_yours", nullptr}, {"sha256", digest}, {"size", 3'000'000}}));
  // An empty file.
  const std::string empty = server.add_blob("");
  ok("file.receive", args("06_review/empty.txt", empty, 0));
  EXPECT_TRUE(fs::exists(in_shoot("06_review/empty.txt")));
  // A stopped service ends the download.
  quiet::set_stopped();
  auto stopped = error("file.receive", args("06_review/x.txt", digest, 3'000'000));
  EXPECT_EQ(stopped.code, "interrupted");
}

TEST_F(ReceiveTest, AChangedFileOfTheEditorIsKeptAside) {
  const std::string v2 = "version 2";
  const std::string digest = server.add_blob(v2);
  const std::string v1 = sha_hex("version 1");
  struct Case {
    const char* name;
    const char* target;
    std::string existing;        // "" : none
    std::vector<std::string> taken;  // names already there
    std::optional<std::string> replaces;
    core::Json kept;
  };
  // The old file is set aside only when replaces is given and the file matches neither that digest
  // nor the new content. Without replaces it is overwritten and no copy is kept. A leading @ in
  // taken asks for a dangling link: it occupies the name although nothing exists behind it.
  const Case cases[] = {
      {"the version it replaces", "mix.wav", "version 1", {}, v1, nullptr},
      {"already the new version", "mix.wav", "version 2", {}, v1, nullptr},
      {"no replaces: overwritten", "mix.wav", "edited", {}, std::nullopt, nullptr},
      {"changed by the editor", "mix.wav", "edited", {}, v1, "mix (yours).wav"},
      {"the first name taken", "mix.wav", "edited", {"mix (yours).wav"}, v1, "mix (yours 2).wav"},
      {"a link takes a name too", "mix.wav", "edited", {"@mix (yours).wav"}, v1, "mix (yours 2).wav"},
      {"no extension", "notes", "edited", {}, v1, "notes (yours)"},
      {"no file yet", "mix.wav", "", {}, v1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in_shoot("06_review"));
    dir.mkdir("shoot/06_review");
    if (!c.existing.empty()) dir.write(std::string("shoot/06_review/") + c.target, c.existing);
    for (const auto& t : c.taken) {
      if (t[0] == '@') fs::create_symlink(dir / "nowhere", in_shoot("06_review/" + t.substr(1)));
      else dir.write("shoot/06_review/" + t, "taken");
    }
    core::Json a = args(std::string("06_review/") + c.target, digest, std::int64_t(v2.size()));
    if (c.replaces) a["replaces"] = *c.replaces;
    auto answer = ok("file.receive", a);
    EXPECT_EQ(answer.object["kept_yours"], c.kept);
    EXPECT_EQ(dir.read(std::string("shoot/06_review/") + c.target), v2);
    if (c.kept.is_string()) {
      // The copy must hold the editor's own bytes, not the new version and not the text of a name
      // already taken.
      EXPECT_EQ(dir.read("shoot/06_review/" + c.kept.get<std::string>()), "edited");
    }
  }
}

TEST_F(ReceiveTest, PlantedLinksAndFoldersAreNeverWrittenThrough) {
  const std::string digest = server.add_blob("payload");
  dir.write("victim.txt", "keep");
  dir.write("shoot/06_review/other.txt", "x");
  // The target is a link (to a file inside or outside), or a folder.
  fs::create_symlink(dir / "victim.txt", in_shoot("03_audio/out.wav"));
  fs::create_symlink(in_shoot("06_review/other.txt"), in_shoot("03_audio/in.wav"));
  dir.mkdir("shoot/03_audio/folder.wav");
  // A link that leads out of the project is refused for its place. One that stays inside is
  // refused for being a link, even though its target is in an area that may receive files.
  const std::pair<const char*, const char*> cases[] = {
      {"03_audio/out.wav", "a file place is outside this project"},
      {"03_audio/in.wav", "the place for this file is a link or a folder"},
      {"03_audio/folder.wav", "the place for this file is a link or a folder"},
  };
  for (const auto& [target, message] : cases) {
    SCOPED_TRACE(target);
    auto e = error("file.receive", args(target, digest, 7));
    EXPECT_EQ(e.code, "path_denied");
    EXPECT_EQ(e.message, message);
  }
  EXPECT_EQ(dir.read("victim.txt"), "keep");
  EXPECT_EQ(dir.read("shoot/06_review/other.txt"), "x");
  // A folder of one area linked into another area.
  fs::create_symlink(in_shoot("06_review"), in_shoot("03_audio/review"));
  // Files may be received in both areas, but the resolved folder must stay in the area the path
  // names.
  auto e = error("file.receive", args("03_audio/review/a.wav", digest, 7));
  EXPECT_EQ(e.message, "the folder for this file leads outside its area");
  // A stale temporary file that is a link to a file outside: removed, not followed.
  fs::create_symlink(dir / "victim.txt", in_shoot("03_audio/.a.wav." + digest.substr(0, 12) + ".part"));
  // The temporary name is built from the file name and the first 12 digest characters, so an
  // earlier run can leave the same one behind. Writing through that link would overwrite
  // victim.txt.
  ok("file.receive", args("03_audio/a.wav", digest, 7));
  EXPECT_EQ(dir.read("victim.txt"), "keep");
  EXPECT_EQ(dir.read("shoot/03_audio/a.wav"), "payload");
  // symlink_status looks at the name itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(in_shoot("03_audio/.a.wav." + digest.substr(0, 12) + ".part"))));
}

// --- file.backup ---

TEST_F(FilesTest, BackupsAreNamedByTheTimeAndTheNewest20Kept) {
  dir.write("shoot/edit/cut.PRPROJ", "project");
  auto first = ok("file.backup", {{"path", "edit/cut.PRPROJ"}});
  auto second = ok("file.backup", {{"path", "edit/cut.PRPROJ"}});
  EXPECT_EQ(first.object["backup"], "cut 2026-12-20 054601.prproj");
  // The clock has not moved, so the second backup has the same time and gets a number instead of
  // replacing the first.
  EXPECT_EQ(second.object["backup"], "cut 2026-12-20 054601 (2).prproj");
  EXPECT_EQ(dir.read("data/backups/cut/cut 2026-12-20 054601.prproj"), "project");
  // 23 more backups, one second apart, from 05:46:02 to 05:46:24, make 25. Keeping 20 drops both
  // of second 01 and those of 02, 03 and 04, so 05 is the oldest left.
  for (int i = 0; i < 23; ++i) {
    clock.wall += 1000;
    ok("file.backup", {{"path", "edit/cut.PRPROJ"}});
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "data/backups/cut")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(left.front(), "cut 2026-12-20 054605.prproj");  // the 5 oldest are gone
  EXPECT_EQ(left.back(), "cut 2026-12-20 054624.prproj");

  auto missing = error("file.backup", {{"path", "edit/none.prproj"}});
  EXPECT_EQ(missing.code, "tool_failed");
  EXPECT_EQ(missing.message, in_shoot("edit/none.prproj").string() + " was not found");
  dir.write("shoot/edit/x.prproj", "p");
  // A plain file holds the name the backup folder for x needs, so making that folder fails. The
  // system's reason follows the fixed start, so only the start is compared.
  dir.write("data/backups/x", "a file where the folder belongs");
  EXPECT_EQ(error("file.backup", {{"path", "edit/x.prproj"}}).message.rfind("the backup folder could not be made: ", 0),
            0u);
}

// A project file named only by dots and the extension has the stem "." or
// "..": as a folder name that is the backups folder or the data folder.
TEST_F(FilesTest, BackupStaysInItsStemFolder) {
  dir.mkdir("data/backups");
  for (const char* name : {"...prproj", "..prproj"}) {
    SCOPED_TRACE(name);
    dir.write(std::string("shoot/edit/") + name, "project");
    auto e = error("file.backup", {{"path", std::string("edit/") + name}});
    EXPECT_EQ(e.code, "tool_failed");
    EXPECT_EQ(e.message, std::string("Not a Premiere project: ") + name);
  }
  std::vector<std::string> data;
  for (const auto& e : fs::recursive_directory_iterator(dir / "data")) data.push_back(e.path().string());
  // The backups folder was made beforehand, so it must be the only entry: no copy and no extra
  // folder may appear in it or beside it.
  EXPECT_EQ(data, std::vector<std::string>{(dir / "data/backups").string()});
}

TEST(KeptAside, NamesKeepTheExtension) {
  EXPECT_EQ(files::kept_aside_name("a.b.wav", 1), "a.b (yours).wav");
  // Number 1 gives plain "(yours)"; from 2 on the number is shown. Only the last extension moves
  // behind the mark, and a leading dot does not start one, so .hidden counts as all stem.
  EXPECT_EQ(files::kept_aside_name("a.wav", 3), "a (yours 3).wav");
  EXPECT_EQ(files::kept_aside_name(".hidden", 1), ".hidden (yours)");
}

}  // namespace
