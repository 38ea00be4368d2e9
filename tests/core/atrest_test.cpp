/*
 * Exercises the at-rest key record on disk, the items sealed under its key and the sealed text
 * files, including damaged, unreadable and missing ones. A key is first loaded or made from a data
 * folder; marking a name as sealed then uses that key and rewrites the record, while asking
 * whether a name is sealed goes back to the folder. Sealing and opening items need just the key,
 * so those tests touch no files. The exact record text and error messages are compared, so a
 * change in either shows up here.
 */
#include "core/atrest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/hex.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using support::unhex;

namespace {

// Time stands still, which makes the name of a file kept aside predictable. Sleeping returns at
// once.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t wall_ms() override { return ms_; }
  std::chrono::nanoseconds monotonic() override { return {}; }
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return true; }

 private:
  std::int64_t ms_;
};

// The name carries whole seconds: 1700000000999 ms is cut to 1700000000. The 999 would expose
// rounding, which would give 1700000001.
constexpr std::int64_t kNowMs = 1700000000999;
const std::string kAside = "at-rest.sealed.unreadable-1700000000";

// Uses lstat, so a symbolic link would be reported as itself and not as its target. On failure the
// test is marked failed and a zeroed struct comes back.
struct stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own temporary
// folder and no record.
class AtRestTest : public ::testing::Test {
 protected:
  fs::path sealed_dir() const { return data_ / "secrets/sealed"; }
  fs::path record() const { return sealed_dir() / "at-rest.sealed"; }
  // The record's decoded text.
  std::string record_text() const {
    auto r = atrest::read_sealed_file(data_.str(), atrest::SealedFile::kAtRestKey);
    // ASSERT cannot be used in a function that returns a value, so the condition is checked again
    // below and a failed read yields "" instead of reaching into an empty result.
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? std::string((*r)->text()) : "";
  }
  // The text goes through the real writer, so it arrives encoded and what a test damages is the
  // decoded content. A failed ASSERT leaves only this helper, not the calling test.
  void write_record(std::string_view text) const {
    ASSERT_TRUE(atrest::write_sealed_file(data_.str(), atrest::SealedFile::kAtRestKey,
                                          crypto::view(text))
                    .ok());
  }
  support::ScopedTempDir data_;
  FixedClock clock_{kNowMs};
};

}  // namespace

TEST_F(AtRestTest, FirstStartMakesAPrivateRecord) {
  auto key = atrest::load_or_make_key(data_.str(), clock_);
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_FALSE(key->kept_aside);
  EXPECT_EQ(key->key.size(), 32u);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(stat_of(data_ / "secrets").st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(sealed_dir()).st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(record()).st_mode & 0777, 0600u);

  std::string text = record_text();
  // Compared as a whole string, which fixes the order of the members and the absence of spaces.
  EXPECT_EQ(text, "{\"key\":\"" + crypto::base64url_encode(key->key.bytes()) +
                      "\",\"sealed\":[],\"v\":1}");
  // The file itself is standard padded base64 of that text, nothing else.
  EXPECT_EQ(support::read_file(record()), crypto::base64_encode(crypto::view(text)));
  EXPECT_FALSE(fs::exists(sealed_dir() / kAside));

  // A second start must find the same key; a new one could not open what was sealed before.
  auto again = atrest::load_or_make_key(data_.str(), clock_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->kept_aside);
  EXPECT_TRUE(crypto::equal(again->key.bytes(), key->key.bytes()));
  EXPECT_FALSE(atrest::is_sealed(data_.str(), atrest::kReplayLedger));
}

TEST_F(AtRestTest, DamagedRecordIsKeptAsideAndReplaced) {
  const std::string good_key = crypto::base64url_encode(crypto::Bytes(32, 1));
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  };
  // Each row spoils one thing and leaves the rest valid. The first has correct text and only its
  // mode is wrong; the last is well-formed JSON, refused for its depth.
  const Case cases[] = {
      {"group can read", "{\"key\":\"" + good_key + "\",\"sealed\":[],\"v\":1}", 0640},
      {"version 2", "{\"key\":\"" + good_key + "\",\"sealed\":[],\"v\":2}", 0600},
      {"31-byte key",
       "{\"key\":\"" + crypto::base64url_encode(crypto::Bytes(31, 1)) + "\",\"sealed\":[],\"v\":1}",
       0600},
      {"no sealed list", "{\"key\":\"" + good_key + "\",\"v\":1}", 0600},
      {"not JSON", "key", 0600},
      {"nested 20,000 deep", "{\"key\":\"" + good_key + "\",\"sealed\":[],\"v\":1,\"x\":" +
                                 std::string(20000, '[') + std::string(20000, ']') + "}",
       0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file kept aside by the previous case too. Otherwise the existence check below
    // could pass on that old file.
    fs::remove_all(data_ / "secrets");
    write_record(c.text);
    ::chmod(record().c_str(), c.mode);

    auto key = atrest::load_or_make_key(data_.str(), clock_);
    ASSERT_TRUE(key.ok()) << key.error().text;
    EXPECT_TRUE(key->kept_aside);
    EXPECT_TRUE(fs::exists(sealed_dir() / kAside));
    // The new record cannot know which names the damaged one listed, so it holds "*", which makes
    // every name count as sealed.
    EXPECT_EQ(record_text(), "{\"key\":\"" + crypto::base64url_encode(key->key.bytes()) +
                                 "\",\"sealed\":[\"*\"],\"v\":1}");
    EXPECT_TRUE(atrest::is_sealed(data_.str(), "anything"));
  }

  // A file that is not base64 at all is damaged as well.
  fs::remove_all(data_ / "secrets");
  // Creates the folder and the file first, so the stream below only replaces the content and
  // leaves the mode alone. The temporary stream closes at the end of its statement, before the key
  // is loaded.
  write_record("x");
  std::ofstream(record()) << "not base64!";
  auto key = atrest::load_or_make_key(data_.str(), clock_);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->kept_aside);
}

TEST_F(AtRestTest, AsideNamesCountUpThenGiveUp) {
  write_record("damaged");
  fs::path aside = sealed_dir() / kAside;
  // With the plain name and "-1" taken, the next free one is "-2".
  std::ofstream(aside) << "taken";
  std::ofstream(aside.string() + "-1") << "taken";
  auto path = atrest::keep_aside(record().string(), clock_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, aside.string() + "-2");
  EXPECT_FALSE(fs::exists(record()));

  write_record("damaged");
  // Fills the rest, writing over the "-2" made above. The plain name and "-1" to "-100" are then
  // all in use, and loading fails rather than replace a record it could not keep.
  for (int n = 2; n <= 100; ++n) std::ofstream(aside.string() + "-" + std::to_string(n)) << "t";
  auto key = atrest::load_or_make_key(data_.str(), clock_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text,
            "CV-1008: the Helper's at-rest key could not be opened or kept aside");
  EXPECT_EQ(record_text(), "damaged");  // nothing else happened
  // The root folder cannot be moved, and the failure comes back as an empty result.
  EXPECT_FALSE(atrest::keep_aside("/", clock_).has_value());
}

TEST_F(AtRestTest, ReadErrorChangesNothing) {
  // A plain file in the folder's place makes the read fail, which differs from a missing record:
  // no new key may be made, since the old one might still be there.
  data_.write("secrets/sealed", "a file where the folder belongs");
  auto key = atrest::load_or_make_key(data_.str(), clock_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text, "CV-1008: the Helper's at-rest key could not be read");
  // When the record cannot be read the answer is yes, so unsealed data is not accepted by mistake.
  EXPECT_TRUE(atrest::is_sealed(data_.str(), "replay-ledger"));
  auto settings = atrest::read_sealed_file(data_.str(), atrest::SealedFile::kHelperSettings);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().text, "the sealed Helper settings could not be read");
  EXPECT_EQ(data_.read("secrets/sealed"), "a file where the folder belongs");
}

TEST_F(AtRestTest, MarkSealed) {
  auto key = atrest::load_or_make_key(data_.str(), clock_);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(atrest::mark_sealed(*key, "replay-ledger").ok());
  EXPECT_TRUE(atrest::is_sealed(data_.str(), "replay-ledger"));
  EXPECT_FALSE(atrest::is_sealed(data_.str(), "premiere-journal"));
  // A second mark does not write: the file is the same one.
  auto inode = stat_of(record()).st_ino;
  ASSERT_TRUE(atrest::mark_sealed(*key, "replay-ledger").ok());
  // An equal inode number shows that no new file took the record's place.
  EXPECT_EQ(stat_of(record()).st_ino, inode);

  // With "*" the name is still added; other members survive the rewrite.
  write_record("{\"extra\":true,\"key\":\"" + crypto::base64url_encode(key->key.bytes()) +
               "\",\"sealed\":[\"*\",5],\"v\":1}");
  ASSERT_TRUE(atrest::mark_sealed(*key, "premiere-journal").ok());
  // The new name goes to the end of the list, and even the 5, which is no name, is kept.
  EXPECT_EQ(record_text(), "{\"extra\":true,\"key\":\"" +
                               crypto::base64url_encode(key->key.bytes()) +
                               "\",\"sealed\":[\"*\",5,\"premiere-journal\"],\"v\":1}");

  // Another process replaced the record with another key: refused, unwritten.
  std::string other = "{\"key\":\"" + crypto::base64url_encode(crypto::Bytes(32, 9)) +
                      "\",\"sealed\":[],\"v\":1}";
  write_record(other);
  // The record on disk is read again and its key compared with the one in memory. Writing here
  // would mix one key with the sealed list of another.
  auto r = atrest::mark_sealed(*key, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "CV-1008: the Helper's at-rest key record could not be read");
  EXPECT_EQ(record_text(), other);

  fs::remove(record());
  // A missing record is refused as well; marking does not create one.
  EXPECT_EQ(atrest::mark_sealed(*key, "x").error().text,
            "CV-1008: the Helper's at-rest key record could not be read");
  EXPECT_TRUE(atrest::is_sealed(data_.str(), "x"));  // no record: everything counts as sealed
}

TEST(AtRestItems, SealedItemFormat) {
  // Built by hand with no record behind it. The bytes 0 to 31 make the fixed item below
  // reproducible.
  atrest::AtRestKey key{"", core::Secret(32), false};
  for (std::size_t i = 0; i < 32; ++i) key.key.data()[i] = static_cast<std::uint8_t>(i);

  // Nonce 00..0b, then ChaCha20-Poly1305 with "Corvane.at-rest.v1\0replay-ledger".
  auto fixed = unhex(
      "000102030405060708090a0be59e6c674c658522cef75a80d6cb89fac6be93c1ecc84262e99f7296");
  // The 40 bytes are a 12-byte nonce, 12 bytes of ciphertext and a 16-byte tag. A fixed item
  // catches a change of format that sealing and opening in the same build would hide.
  auto opened = atrest::open(key, "replay-ledger", fixed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(crypto::to_string(*opened), "ledger bytes");
  // The name is authenticated with the item, so an item cannot be opened under another name.
  EXPECT_FALSE(atrest::open(key, "premiere-journal", fixed).has_value());
  auto altered = fixed;
  // The last byte belongs to the tag; one flipped bit is enough to refuse the item.
  altered.back() ^= 1;
  EXPECT_FALSE(atrest::open(key, "replay-ledger", altered).has_value());

  auto sealed = atrest::seal(key, "replay-ledger", crypto::view("ledger bytes"));
  ASSERT_EQ(sealed.size(), 12u + 12u + 16u);
  EXPECT_NE(crypto::ByteView(sealed).first(12).data(), nullptr);
  opened = atrest::open(key, "replay-ledger", sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(crypto::to_string(*opened), "ledger bytes");
  // Each call takes a fresh nonce, so the same text sealed twice gives different bytes.
  EXPECT_NE(atrest::seal(key, "replay-ledger", crypto::view("ledger bytes")), sealed);

  // Sealed into a frame of the caller's: an item that opens, behind the
  // caller's bytes, which stay; only into exactly the item's room.
  crypto::Bytes frame(6 + atrest::sealed_size(12), 'F');
  ASSERT_TRUE(atrest::seal_into(key, "replay-ledger", crypto::view("ledger bytes"),
                                std::span<std::uint8_t>(frame).subspan(6)));
  EXPECT_EQ(crypto::to_string(crypto::ByteView(frame).first(6)), "FFFFFF");
  opened = atrest::open(key, "replay-ledger", crypto::ByteView(frame).subspan(6));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(crypto::to_string(*opened), "ledger bytes");
  // From offset 5 the room is 41 bytes for a 40-byte item: one too many is refused, not left
  // unused.
  EXPECT_FALSE(atrest::seal_into(key, "replay-ledger", crypto::view("ledger bytes"),
                                 std::span<std::uint8_t>(frame).subspan(5)));

  auto empty = atrest::seal(key, "x", {});
  // Nonce and tag alone, 12 + 16 = 28, are the smallest item. It opens to an empty value, which is
  // not the same as a refusal, and 27 bytes are refused.
  ASSERT_EQ(empty.size(), 28u);
  auto back = atrest::open(key, "x", empty);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
  EXPECT_FALSE(atrest::open(key, "x", crypto::ByteView(empty).first(27)).has_value());

  atrest::AtRestKey other{"", core::Secret(32), false};
  EXPECT_FALSE(atrest::open(other, "x", empty).has_value());
}

TEST(AtRestFiles, HelperSealedText) {
  support::ScopedTempDir data;
  auto r = atrest::read_sealed_file(data.str(), atrest::SealedFile::kHelperSettings);
  // A file that does not exist is a success without a value, so callers must check both.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // Makes the folder and a private file; the rows below only overwrite its content, so the mode
  // stays valid while the text is tested.
  ASSERT_TRUE(atrest::write_sealed_file(data.str(), atrest::SealedFile::kHelperSettings,
                                        crypto::view("{}"))
                  .ok());
  fs::path file = data / "secrets/sealed/helper.sealed";
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: damaged
  };
  const Case cases[] = {
      {"e30=", "{}"},
      {" \ne30=\n", "{}"},  // whitespace around is ignored
      {"e30", nullptr},     // padding must be canonical
      {"e3 0=", nullptr},
      {"not base64", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = atrest::read_sealed_file(data.str(), atrest::SealedFile::kHelperSettings);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ((*got)->text(), c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, "the sealed Helper settings are damaged");
    }
  }
  ::chmod(file.c_str(), 0644);
  // The file still holds "not base64" from the last row, yet the message is about privacy: the
  // mode is judged before the content.
  auto loose = atrest::read_sealed_file(data.str(), atrest::SealedFile::kHelperSettings);
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().text, "the sealed Helper settings are not private to this user");

  // A writer failure names the file's description only.
  fs::remove(file);
  // A folder that is not empty at the file's path cannot be replaced by a file, which forces the
  // write to fail.
  fs::create_directories(file / "x");
  auto w = atrest::write_sealed_file(data.str(), atrest::SealedFile::kHelperSettings,
                                     crypto::view("{}"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "the sealed Helper settings could not be written");
}
