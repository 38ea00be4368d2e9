/*
 * Saves, reads and removes sign-in entries in a temporary data folder and checks the file system
 * after the calls: modes, leftovers and links. KeystoreTest sets CORVANE_DATA_DIR before a test
 * body and clears it afterwards, so the keystore finds the folder through the environment while
 * the test looks at the same place through dir_. A read has three outcomes that the tests keep
 * apart: an error, success without an entry, and success with text.
 */
#include "core/keystore.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/tempdir.h"

namespace fs = std::filesystem;
using support::mode_of;

namespace {

// The support folder of this test: CORVANE_DATA_DIR points at a temp folder.
class KeystoreTest : public ::testing::Test {
 protected:
  // The last argument 1 replaces a value already in the environment; with 0 an inherited data
  // folder would stay in use and its entries would be changed.
  void SetUp() override { ::setenv("CORVANE_DATA_DIR", dir_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("CORVANE_DATA_DIR"); }
  // Spells out the folder name instead of asking service_folder, so the tests notice when the path
  // derived from kDefaultService changes.
  fs::path service_dir() const { return dir_ / "Helper/secrets/Corvane_Helper"; }
  support::ScopedTempDir dir_;
};

}  // namespace

TEST(KeystoreNames, ServiceFolderAndEntryPath) {
  struct Case {
    const char* service;
    const char* folder;
  };
  const Case cases[] = {
      {"Corvane Helper", "Corvane_Helper"},
      {"a/b.c", "a_b_c"},
      {"caf\xC3\xA9", "caf_"},        // a two-byte character gives one _
      {"x\xF0\x9F\x98\x80y", "x_y"},  // and a four-byte one too
      {"\xFF" "a", "_a"},
  };
  // Space, slash and dot each turn into one underscore, and so does a whole non-ASCII character:
  // the four bytes in the fourth case give x_y. The lone byte FF is not valid UTF-8 and still
  // gives one underscore.
  for (const auto& c : cases) EXPECT_EQ(keystore::service_folder(c.service), c.folder);

  ::setenv("HOME", "/Users/editor", 1);
  ::unsetenv("CORVANE_DATA_DIR");
  EXPECT_EQ(keystore::entry_path("Corvane Helper", "device-token"),
            "/Users/editor/Library/Application Support/Corvane/Helper/secrets/Corvane_Helper/"
            "device-token");
  ::setenv("CORVANE_DATA_DIR", "/tmp/s", 1);
  EXPECT_EQ(keystore::entry_path("Corvane Helper", "possession-key"),
            "/tmp/s/Helper/secrets/Corvane_Helper/possession-key");
  ::unsetenv("CORVANE_DATA_DIR");
}

TEST_F(KeystoreTest, SaveMakesPrivateFoldersAndFile) {
  ASSERT_TRUE(keystore::save_device_token(keystore::kDefaultService, "tok-1").ok());
  EXPECT_EQ(mode_of(dir_ / "Helper/secrets"), 0700u);
  EXPECT_EQ(mode_of(service_dir()), 0700u);
  EXPECT_EQ(mode_of(service_dir() / "device-token"), 0600u);

  auto r = keystore::read_signin_entry(keystore::kDefaultService, keystore::kDeviceToken);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // An ok result holds an optional entry, so both layers are checked before the text is taken out;
  // a missing entry is ok but empty.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->text(), "tok-1");

  // A loose secrets folder is made owner-only again; a second save replaces
  // the entry and leaves no temporary file.
  ::chmod((dir_ / "Helper/secrets").c_str(), 0755);
  ASSERT_TRUE(keystore::save_device_token(keystore::kDefaultService, "tok-2").ok());
  EXPECT_EQ(mode_of(dir_ / "Helper/secrets"), 0700u);
  EXPECT_EQ(dir_.read("Helper/secrets/Corvane_Helper/device-token"), "tok-2");
  int files = 0;
  for (auto& e : fs::directory_iterator(service_dir())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "device-token");
  }
  EXPECT_EQ(files, 1);

  auto missing = keystore::read_signin_entry(keystore::kDefaultService, keystore::kPossessionKey);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(KeystoreTest, SaveRefusesLinkedFoldersAndKeepsOldEntryOnFailure) {
  dir_.mkdir("elsewhere");
  dir_.mkdir("Helper");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "Helper/secrets");
  auto r = keystore::save_device_token(keystore::kDefaultService, "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "not_a_folder");
  EXPECT_EQ(r.error().text,
            "the private folder " + (dir_ / "Helper/secrets").string() +
                " is a link or not a folder");
  // Nothing may have been written through the link into the folder it points at.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  fs::remove(dir_ / "Helper/secrets");

  // The rename fails when a folder stands at the entry's path: nothing changes
  // and no temporary file stays behind.
  fs::create_directories(service_dir() / "device-token/x");
  r = keystore::save_device_token(keystore::kDefaultService, "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "io_error");
  // rfind with start 0 can match at the beginning alone, which makes this a prefix test; the rest
  // of the message is left open.
  EXPECT_EQ(r.error().text.rfind("the sign-in could not be saved: ", 0), 0u) << r.error().text;
  int entries = 0;
  for (auto& e : fs::directory_iterator(service_dir())) {
    ++entries;
    (void)e;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(KeystoreTest, ReaderRefusesWhatIsNotPrivate) {
  ASSERT_TRUE(keystore::save_device_token(keystore::kDefaultService, "tok").ok());
  const auto path = service_dir() / "device-token";
  const std::string refused =
      "the sign-in file " + path.string() + " is not private to this user: sign in again";

  // 0700 gives group and others nothing yet is refused, so the rule is stricter than keeping
  // others out; 0400, readable by the owner alone, passes.
  for (mode_t mode : {0640, 0700, 0604, 0400}) {
    SCOPED_TRACE(mode);
    ::chmod(path.c_str(), mode);
    auto r = keystore::read_signin_entry(keystore::kDefaultService, keystore::kDeviceToken);
    if (mode == 0400) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ((*r)->text(), "tok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().reason, "not_private");
      EXPECT_EQ(r.error().text, refused);
    }
  }
  ::chmod(path.c_str(), 0600);

  // A link to a private file is refused the same way.
  fs::rename(path, service_dir() / "real");
  // The target has mode 0600 and the same owner, so the refusal comes from the link itself.
  fs::create_symlink(service_dir() / "real", path);
  auto r = keystore::read_signin_entry(keystore::kDefaultService, keystore::kDeviceToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, refused);
  fs::remove(path);

  // A folder in its place is no regular file either, nor is a socket, which
  // cannot even be opened.
  fs::create_directory(path);
  EXPECT_EQ(keystore::read_private_file(path.string()).error().reason, "not_private");
  fs::remove(path);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array and strcpy does not check its size; strictly less leaves room
  // for the closing zero.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the socket file at path, which is why the folder there had to go first; closing
  // the socket leaves the file in place until fs::remove.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  r = keystore::read_signin_entry(keystore::kDefaultService, keystore::kDeviceToken);
  ::close(sock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, refused);
  fs::remove(path);

  if (::geteuid() == 0) {  // only root can hand a file to another user
    fs::rename(service_dir() / "real", path);
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    auto other = keystore::read_signin_entry(keystore::kDefaultService, keystore::kDeviceToken);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().text, refused);
  }

  // A file where a folder belongs is a read error, not a refusal.
  auto bad = keystore::read_private_file((service_dir() / "real/x").string());
  // When run as root the block above has moved real away, so real/x is then merely a missing path
  // and the check is left out.
  if (fs::exists(service_dir() / "real")) {
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().reason, "io_error");
  }
}

TEST_F(KeystoreTest, RemoveEntries) {
  // Nothing has been saved yet: removing absent entries counts as success.
  EXPECT_TRUE(keystore::remove_signin_entries(keystore::kDefaultService).ok());

  ASSERT_TRUE(keystore::save_entry((service_dir() / "possession-key").string(), "seed").ok());
  // A device-token that cannot be removed stops before the possession key.
  fs::create_directories(service_dir() / "device-token/x");
  auto r = keystore::remove_signin_entries(keystore::kDefaultService);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("the sign-in file could not be removed: ", 0), 0u);
  EXPECT_TRUE(fs::exists(service_dir() / "possession-key"));

  fs::remove_all(service_dir() / "device-token");
  ASSERT_TRUE(keystore::save_device_token(keystore::kDefaultService, "t").ok());
  EXPECT_TRUE(keystore::remove_signin_entries(keystore::kDefaultService).ok());
  EXPECT_FALSE(fs::exists(service_dir() / "device-token"));
  EXPECT_FALSE(fs::exists(service_dir() / "possession-key"));
}
