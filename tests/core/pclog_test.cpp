// The logger: sealed lines, routing between helper.log and the outbox, the
// files it keeps and the sender's wake-up.
#include "core/pclog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/constants.h"
#include "pclog_testkit.h"
#include "support/tempdir.h"

namespace {

using namespace pclogtest;
namespace fs = std::filesystem;

bool only_sealed_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Gives only the permission bits. A missing file gives 0, which differs from the 0600 the tests
// expect, so a log file that was never created fails the check too.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Computed independently (Python, the cryptography package) from the same
// ephemeral secret, nonce, service key and text.
TEST(PcLogSeal, KnownAnswer) {
  // The order of these bytes is part of the check: FixedRandom hands them out from the front, so
  // seal_line must draw the 32-byte ephemeral secret first and the 12-byte nonce second to reach
  // the known text.
  std::vector<std::uint8_t> bytes;
  for (int i = 1; i <= 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));      // ephemeral secret
  for (int i = 0xA0; i <= 0xAB; ++i) bytes.push_back(static_cast<std::uint8_t>(i));  // nonce
  FixedRandom random(bytes);
  auto service = pclog::decode_log_key("EyxEK-AQ-9V-cmAzKKp25x_MwVA6riGTJ9FNnJmT9HI");
  ASSERT_TRUE(service);
  const std::string known =
      "cvlog1.B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw.oKGio6Slpqeoqaqr."
      "35rpgE4REl5F-Sv85VZiGt5CFf63JObF8yJlYhjkWdfZiPEBK_KQGajk7E-dxrpsetMynjHY2L5opw";
  EXPECT_EQ(pclog::seal_line(random, *service, "2024-05-23T07:04:09.031Z helper info hello"), known);

  // The service's side: the key pair's secret half (32 bytes of 0x42) opens it.
  TestKey service_key;
  // open_line uses both halves: the secret for the key agreement, and the public key as the second
  // part of the HKDF salt. Both must therefore be filled in before it is called.
  service_key.secret = core::Secret(32);
  std::fill(service_key.secret.bytes().begin(), service_key.secret.bytes().end(), 0x42);
  service_key.public_key = *crypto::x25519_public(service_key.secret.bytes());
  // Ties the two halves of the test together: the key the line was sealed to above is the public
  // half of the secret that opens it here.
  ASSERT_EQ(crypto::base64url_encode(service_key.public_key), "EyxEK-AQ-9V-cmAzKKp25x_MwVA6riGTJ9FNnJmT9HI");
  EXPECT_EQ(open_line(service_key, known), "2024-05-23T07:04:09.031Z helper info hello");
  std::string tampered = known;
  // The character becomes another letter of the base64url alphabet ('n' turns into 'o'), so the
  // box still decodes and it is the authenticated decryption that refuses it.
  tampered[tampered.size() - 10] ^= 1;  // one bit of the box: it no longer opens
  EXPECT_EQ(open_line(service_key, tampered), std::nullopt);
}

TEST(PcLogSeal, FreshKeyAndNonceEveryTime) {
  TestKey key = make_key();
  auto service = pclog::decode_log_key(key.public_text);
  ASSERT_TRUE(service);
  std::string a = pclog::seal_line(platform::system_random(), *service, "same text");
  std::string b = pclog::seal_line(platform::system_random(), *service, "same text");
  EXPECT_NE(a, b);
  EXPECT_EQ(open_line(key, a), "same text");
  EXPECT_EQ(open_line(key, b), "same text");
  EXPECT_TRUE(only_sealed_chars(a));

  // Sealing an empty text shows the fixed cost of a line. Without padding, 32 bytes take 43
  // characters, the 12-byte nonce takes 16 and the 16-byte tag takes 22.
  auto parts = split(pclog::seal_line(platform::system_random(), *service, ""), '.');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "cvlog1");
  EXPECT_EQ(parts[1].size(), 43u);
  EXPECT_EQ(parts[2].size(), 16u);
  EXPECT_EQ(parts[3].size(), 22u);  // the 16-byte tag alone
}

TEST(PcLogSeal, LogKeys) {
  TestKey key = make_key();
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  // White space around a key is forgiven, but the key itself must be exactly 43 characters of
  // unpadded base64url. The last refusals but one have the right length, so they must fail on the
  // alphabet or on the point itself.
  const Case cases[] = {
      {"the program's own key", std::string(constants::kPcLogPublicKey), true},
      {"a test key", key.public_text, true},
      {"white space around it", " \n" + key.public_text + "\t", true},
      {"one character short", key.public_text.substr(1), false},
      {"padded", key.public_text + "=", false},
      {"standard alphabet", "1sa3659kZhQ6rRRDWhby1ZbCbonPf/2E3PBRcRifnD8", false},
      {"a point of small order", std::string(43, 'A'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pclog::decode_log_key(c.text).has_value(), c.usable);
  }
  // The built-in key is a curve point that really agrees on a secret.
  auto builtin = crypto::base64url_decode(constants::kPcLogPublicKey);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->size(), 32u);
  EXPECT_TRUE(crypto::x25519_shared(crypto::random_secret(32).bytes(), *builtin).ok());
}

TEST(PcLogger, SendingOffWritesOneSealedLinePerEntryToHelperLog) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key, /*send=*/false);
  // This word is long enough to be registered, so it must come out as [hidden] in the first line
  // below.
  pclog::add_private_word(*t.logger, "dt_0123456789abcdef");
  pclog::add_private_word(*t.logger, "short77");  // under 8 bytes: not registered
  // The entry logged next names only the file, not its folder, so the last part of a registered
  // path has to be recognised on its own for [job] to appear.
  pclog::set_private_words(*t.logger, core::Json{{"input", "/Users/ana/Movies/clip one.mov"}});
  pclog::log(*t.logger, t.clock.wall, "PANEL", "Warning",
             "sent dt_0123456789abcdef for clip one.mov from /home/tester/x\tshort77\n");
  // Each argument takes a fallback: a time before 1970 becomes the epoch, an unknown source
  // becomes helper and an empty level becomes info.
  pclog::log(*t.logger, -1, "x", "", "second");
  pclog::log(*t.logger, t.clock.wall, "helper", "error", "an error does not wake the sender");

  std::string raw = support::read_file(t.helper_log());
  auto lines = lines_of(raw);
  ASSERT_EQ(lines.size(), 3u);
  // The check covers whole raw lines, so readable text left beside the sealed part, such as a
  // blank or a colon, would fail it.
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("cvlog1.", 0), 0u);
    EXPECT_TRUE(only_sealed_chars(l));
  }
  auto opened = opened_helper_log(key, t.helper_log());
  EXPECT_EQ(opened[0], "2024-05-23T07:04:09.031Z panel warn sent [hidden] for [job] from ~/x short77");
  EXPECT_EQ(opened[1], "1970-01-01T00:00:00.000Z helper info second");
  EXPECT_FALSE(fs::exists(t.outbox()));
  // The last entry was an error, yet with sending off it went to helper.log, where nothing waits
  // to be sent. A zero timeout only looks at the wake-up state and does not block.
  EXPECT_EQ(pclog::wait_for_wake(*t.logger, std::chrono::milliseconds(0)), false);
}

TEST(PcLogger, SendingOnWritesOneOutboxRecordPerEntry) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key, /*send=*/true);
  pclog::log(*t.logger, t.clock.wall, "bridge", "fatal", "boom \"quoted\"");

  std::string raw = support::read_file(t.outbox());
  ASSERT_EQ(raw.front(), '"');
  ASSERT_EQ(raw.substr(raw.size() - 2), "\"\n");
  // Drops the opening quote at the front and the closing quote and newline at the end, three
  // characters in all. Sealed text holds nothing that JSON would escape, so what remains can be
  // opened as it is.
  auto record = open_line(key, raw.substr(1, raw.size() - 3));
  // The whole record is compared as text, so key order and number format count as well. The time
  // 1716447849031 ms appears in "at" as seconds, 1716447849.031, and the level "fatal" is stored
  // as "error".
  EXPECT_EQ(record,
            R"({"at":1716447849.031,"level":"error","line":"boom \"quoted\"","source":"bridge",)"
            R"("ts":"2024-05-23T07:04:09.031Z"})");
  EXPECT_FALSE(fs::exists(t.helper_log()));
  // The error on the outbox path woke the sender, once.
  EXPECT_EQ(pclog::wait_for_wake(*t.logger, std::chrono::milliseconds(0)), true);
  EXPECT_EQ(pclog::wait_for_wake(*t.logger, std::chrono::milliseconds(0)), false);

  // The switch is asked for every entry.
  *t.send_on = false;
  t.info("now to helper.log");
  // The earlier record is still the only one in the outbox, so changing the switch moves new
  // entries without touching old ones.
  EXPECT_EQ(lines_of(support::read_file(t.outbox())).size(), 1u);
  EXPECT_EQ(opened_helper_log(key, t.helper_log()).size(), 1u);
}

TEST(PcLogger, UnusableKeyWritesNothing) {
  support::ScopedTempDir dir;
  // Both routes are tried, because an entry that cannot be sealed must not reach either file in
  // readable form.
  for (bool send : {false, true}) {
    pclog::LoggerOptions o;
    o.data_folder = dir.str();
    o.log_key = std::string(43, 'A');
    o.send_switch = [send] { return send; };
    auto l = pclog::new_logger(o);
    EXPECT_FALSE(pclog::is_sealed(*l));
    pclog::log(*l, 1, "helper", "error", "lost");
  }
  // is_empty throws when the folder is missing, so this also shows that the logs folder is made
  // even with an unusable key.
  EXPECT_TRUE(fs::is_empty(dir / "logs"));
}

TEST(PcLogFiles, HelperLogRotatesBeforeItWouldPassFiveMiB) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key);
  // Five MiB is 5,242,880 bytes, which leaves room for 80. Even an empty sealed line needs more
  // than that, so the first entry must rotate the file before it is written.
  dir.write("logs/helper.log", std::string(5'242'800, 'x'));
  dir.write("logs/helper.log.1", "older");
  dir.write("logs/helper.log.2", "oldest");
  t.info("first after rotation");
  t.info("second");
  EXPECT_EQ(fs::file_size(dir / "logs/helper.log.1"), 5'242'800u);
  // Rotation moves each file up one place: helper.log becomes .1, "older" moves from .1 to .2, and
  // "oldest" is dropped.
  EXPECT_EQ(dir.read("logs/helper.log.2"), "older");
  auto opened = opened_helper_log(key, t.helper_log());
  // Both entries are in the new file, so the second one did not rotate again.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], "2024-05-23T07:04:09.031Z helper info second");

  // An empty helper.log never rotates, whatever comes.
  support::ScopedTempDir other;
  TestLogger u(other, key);
  other.write("logs/helper.log", "");
  u.info("one");
  EXPECT_FALSE(fs::exists(other / "logs/helper.log.1"));
}

TEST(PcLogFiles, LogFilesAreOwnerOnly) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key);
  // The file exists before the first entry, so the logger has to tighten the mode of a file it did
  // not create. The outbox covers the other case, a file it makes itself.
  dir.write("logs/helper.log", "");
  ::chmod((dir / "logs/helper.log").c_str(), 0644);  // made by an earlier version
  t.info("to helper.log");
  *t.send_on = true;
  t.info("to the outbox");
  EXPECT_EQ(mode_of(t.helper_log()), 0600u);
  EXPECT_EQ(mode_of(t.outbox()), 0600u);
}

TEST(PcLogFiles, OldFilesAreRemovedWhenTheLoggerIsMade) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  FakeClock clock;
  const std::int64_t now = clock.wall / 1000;
  // Sets the modification time relative to the FakeClock rather than the real date, because the
  // logger made below measures age by a clock that starts at the same moment.
  auto age = [&](const char* name, std::int64_t seconds_ago) {
    dir.write(std::string("logs/") + name, "x");
    struct timespec times[2] = {{now - seconds_ago, 0}, {now - seconds_ago, 0}};
    ::utimensat(AT_FDCWD, (dir / "logs" / name).c_str(), times, 0);
  };
  const std::int64_t day = 86'400;
  // The ages of 31 and 29 days lie on either side of the limit.
  age("helper.log.1", 31 * day);
  age("helper.log.2", 29 * day);
  // A negative age puts the file one day ahead of the clock. Such a file must be kept, not taken
  // for a very old one.
  age("helper.log", -day);  // in the future
  age("outbox.jsonl", 31 * day);
  age("outbox.sent", 31 * day);
  age("notes.txt", 40 * day);
  TestLogger t(dir, key);
  EXPECT_FALSE(fs::exists(dir / "logs/helper.log.1"));
  EXPECT_TRUE(fs::exists(dir / "logs/helper.log.2"));
  EXPECT_TRUE(fs::exists(dir / "logs/helper.log"));
  EXPECT_FALSE(fs::exists(dir / "logs/outbox.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "logs/outbox.sent"));
  // Older than all the others, but not one of the logger's own files, so clean-up must leave it
  // alone.
  EXPECT_TRUE(fs::exists(dir / "logs/notes.txt"));

  // outbox.sent stays while its outbox does.
  support::ScopedTempDir kept;
  kept.write("logs/outbox.jsonl", "\"a\"\n");
  kept.write("logs/outbox.sent", "2");
  struct timespec old[2] = {{now - 31 * day, 0}, {now - 31 * day, 0}};
  ::utimensat(AT_FDCWD, (kept / "logs/outbox.sent").c_str(), old, 0);
  TestLogger k(kept, key);
  // The offset 2 also lies inside the 4-byte outbox, so it is neither removed for age nor reset
  // for being out of range.
  EXPECT_EQ(pclog::read_sent_offset(k.logs()), 2u);
}

TEST(PcLogFiles, AnOffsetBeyondTheOutboxIsResetWhenTheLoggerIsMade) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  dir.write("logs/outbox.jsonl", "\"a\"\n");
  // The outbox is 4 bytes long, so 10 points past its end and sending must start again from 0.
  dir.write("logs/outbox.sent", "10");
  TestLogger t(dir, key);
  EXPECT_EQ(dir.read("logs/outbox.sent"), "0");
}

TEST(PcLogger, WaitForWakeEndsOnStop) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  TestLogger t(dir, key);
  std::stop_source stop;
  stop.request_stop();
  // Stop was requested before the wait began, so the call must notice it at once; otherwise the
  // test would hang for an hour.
  EXPECT_EQ(pclog::wait_for_wake(*t.logger, std::chrono::hours(1), stop.get_token()), false);
}

}  // namespace

namespace {

// The user's switch file, as every kind of file the folder can hold: a
// switch that is there must be obeyed, and nothing may hang the read.
TEST(PcLogSendSwitch, SwitchFiles) {
  struct Case {
    const char* name;
    // Returns nothing, as gtest's ASSERT macros require. A failed ASSERT inside one of these
    // leaves only the lambda, not the test.
    std::function<void(const support::ScopedTempDir&)> make;
    bool sending;
  };
  const std::string file = "pc settings.json";
  const Case cases[] = {
      {"none", [](const support::ScopedTempDir&) {}, true},
      {"false", [&](const support::ScopedTempDir& d) { d.write(file, R"({"send_pc_logs": false})"); }, false},
      {"true", [&](const support::ScopedTempDir& d) { d.write(file, R"({"send_pc_logs": true})"); }, true},
      {"linked false",
       [&](const support::ScopedTempDir& d) {
         d.write("real.json", R"({"send_pc_logs": false})");
         fs::create_symlink(d / "real.json", d / file);
       },
       false},
      {"a FIFO", [&](const support::ScopedTempDir& d) { ASSERT_EQ(::mkfifo((d / file).c_str(), 0600), 0); },
       false},
      {"a folder", [&](const support::ScopedTempDir& d) { fs::create_directory(d / file); }, false},
      {"oversized",
       [&](const support::ScopedTempDir& d) {
         // This is valid JSON that says true, so the false answer can only come from its size,
         // which passes 1 MiB.
         d.write(file, R"({"send_pc_logs": true, "pad": ")" + std::string(1 << 20, 'x') + "\"}");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir dir;
    c.make(dir);
    // Only a missing file or a readable true allows sending. Whatever is there but cannot be read
    // as a switch counts as off.
    EXPECT_EQ(pclog::read_send_switch(dir.str()), c.sending);
  }
}

TEST(PcLogSendSwitch, KeptForThirtySeconds) {
  support::ScopedTempDir dir;
  FakeClock clock;
  pclog::SendSwitch send(clock, [&] { return std::optional<std::string>(dir.str()); });
  dir.write("pc settings.json", R"({"send_pc_logs": false})");
  EXPECT_FALSE(send());
  dir.write("pc settings.json", R"({"send_pc_logs": true})");
  clock.mono += std::chrono::seconds(29);
  EXPECT_FALSE(send()) << "within 30 seconds the first answer holds";
  // Exactly 30 seconds after the first read, the kept answer has run out and the file is read
  // again.
  clock.mono += std::chrono::seconds(1);
  EXPECT_TRUE(send());
}

// The switch is read before the logger's lock is taken: while one thread's
// read is held up, another thread still logs.
TEST(PcLogSendSwitch, ASlowReadHoldsUpNoOtherThread) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  std::mutex mu;
  std::condition_variable cv;
  bool other_logged = false;
  std::atomic<int> calls{0};
  pclog::LoggerOptions o;
  o.data_folder = dir.str();
  o.log_key = key.public_text;
  FakeClock clock;
  o.clock = &clock;
  o.send_switch = [&] {
    // Only the first caller waits; later ones answer at once. The two-minute limit means that a
    // logger holding its lock during the read ends in a failed check rather than a hang.
    if (calls++ == 0) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait_for(l, std::chrono::minutes(2), [&] { return other_logged; });
    }
    return false;
  };
  auto logger = pclog::new_logger(o);
  std::thread slow([&] { pclog::log(*logger, clock.wall, "helper", "info", "slow"); });
  while (calls.load() == 0) std::this_thread::yield();
  // The loop above has seen the first call, so the slow thread is already inside its read and this
  // entry cannot take its place.
  pclog::log(*logger, clock.wall, "helper", "info", "quick");
  {
    // The flag is set under the mutex that the waiting thread uses, so the change cannot slip in
    // between its check and its sleep.
    std::lock_guard<std::mutex> l(mu);
    other_logged = true;
  }
  cv.notify_all();
  slow.join();
  auto opened = opened_helper_log(key, pclog::logs_folder(*logger) + "/helper.log");
  ASSERT_EQ(opened.size(), 2u);
  // The order in the file is the proof: the slow entry was started first but must be written
  // second.
  EXPECT_NE(opened[0].find("quick"), std::string::npos) << "the quick line was not held up";
}

}  // namespace
