/*
 * Tests the replay ledger, an SQLite database that is kept in ledger.db as a sealed image behind
 * the magic "CVAR1\n". Env builds an envelope, and ledger::admit takes it with its text and the
 * current time and answers execute, running, interrupted, done or refused with a reason.
 * save_outcome then finishes a started command, and resave_outcome cuts the outcome down once the
 * server has it. Reopening the ledger stands for a restart. Two states run through the tests:
 * uncertain, when an earlier file was lost or unreadable, and broken, when a write failed.
 */
#include "pipeline/ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/atrest.h"
#include "core/crypto.h"
#include "core/textfmt.h"
#include "support/tempdir.h"

namespace {

using core::Json;
namespace fs = std::filesystem;

// Every admission is given its time as an argument, so the results do not depend on the machine's
// clock.
constexpr std::int64_t kNow = 1800000000;

// The defaults make an envelope that a new ledger accepts: sequence 1 and a window of 210 s around
// kNow. Tests copy it and change just the members they are about.
struct Env {
  std::string device = "d";
  std::int64_t epoch = 3;
  std::int64_t sequence = 1;
  std::string command_id = "c1";
  std::string nonce;  // "" gives one of its own
  std::int64_t issued = kNow - 10;
  std::int64_t expires = kNow + 200;
  std::string command = "media.job";
  Json arguments = Json::object();

  Json json() const {
    // The counter is shared by all Env objects, so two calls on the same Env give different nonces
    // and therefore different texts. A test that wants to send the same envelope twice has to keep
    // the Json and not call json() again.
    static int counter = 0;
    std::string n = nonce.empty() ? "nonce-" + std::to_string(++counter) : nonce;
    return Json{{"arguments", arguments},   {"command", command},     {"command_id", command_id},
                {"device_epoch", epoch},    {"device_id", device},    {"expires_at", expires},
                {"issued_at", issued},      {"job_id", "j1"},         {"key_id", "k1"},
                {"nonce", n},               {"project_id", nullptr},  {"sequence", sequence},
                {"signature", "sig"},       {"version", "1.0"}};
  }
};

// The envelope text stands for the received bytes: its digest keys the
// envelope rows.
std::string text_of(const Json& env) { return core::compact(env); }

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Lets go of the old ledger before the file is opened again, as a restart would. A failed ASSERT
  // here leaves this function but not the test that called it.
  void reopen() {
    ledger_.reset();
    auto l = ledger::open(path());
    ASSERT_TRUE(l.ok()) << l.error().text;
    ledger_ = std::move(*l);
  }
  std::string path() const { return (dir / "ledger.db").string(); }
  // For admissions that must work without an error; a refusal counts as such. Tests that expect an
  // error call ledger::admit themselves.
  Json admit(const Json& env, std::int64_t now = kNow) {
    auto a = ledger::admit(*ledger_, env, text_of(env), now);
    EXPECT_TRUE(a.ok()) << a.error().text;
    return a.ok() ? *a : Json();
  }
  // Each row comes back as the text of a JSON array, for example [4,1] for two integers.
  std::vector<std::string> rows(const std::string& sql) {
    auto r = ledger::test_query(*ledger_, sql);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : std::vector<std::string>{};
  }
  // Joins the two members so that one string can be compared: "execute/" has no reason,
  // "refused/replay" has one.
  std::string status(const Json& answer) { return answer.value("status", "") + "/" + answer.value("reason", ""); }

  // Declared before ledger_, so the ledger is closed before its folder is removed.
  support::ScopedTempDir dir;
  std::shared_ptr<ledger::ReplayLedger> ledger_;
};

TEST_F(LedgerTest, FirstStartWritesTheSealedFileAtOnce) {
  std::string bytes = support::read_file(path());
  ASSERT_GE(bytes.size(), 34u);
  EXPECT_EQ(bytes.substr(0, 6), "CVAR1\n");
  EXPECT_TRUE(atrest::is_sealed(dir.str(), "replay-ledger"));
  EXPECT_FALSE(ledger::is_uncertain(*ledger_));
  // The plaintext is an SQLite database with the schema.
  auto key = atrest::load_or_make_key(dir.str()).value();
  // The six bytes of the magic stand outside the sealed part and are cut off first. The item name
  // must be the one used for sealing.
  auto plain = atrest::open(key, "replay-ledger", crypto::view(std::string_view(bytes).substr(6)));
  ASSERT_TRUE(plain.has_value());
  // SQLite's header is 16 bytes including its final zero, so the expected string is built with an
  // explicit length.
  EXPECT_EQ(crypto::to_string(*plain).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE name IN ('epochs','commands','envelopes',"
                 "'envelopes_nonce','uncertain','state','bundles')"),
            std::vector<std::string>{"[7]"});
}

// The steps run in order on one ledger, and each answer depends on what the earlier ones left
// behind. Refused steps must not move the watermark, or the later sequences would no longer fit.
TEST_F(LedgerTest, AdmissionCases) {
  struct Step {
    const char* name;
    Env env;
    const char* want;  // "status/reason"
  };
  const Json other_args = {{"x", 1}};
  Env first;  // d, epoch 3, sequence 1, c1
  // Takes sequence 2 with the same command, so the watermark moves on although nothing is executed
  // again.
  Env resent = first;
  resent.sequence = 2;  // same command, new envelope
  Env conflict = first;
  // 3 is the next sequence at that point, so the sequence check passes and the changed arguments
  // are what is refused.
  conflict.sequence = 3;
  conflict.command_id = "c1";
  conflict.arguments = other_args;
  Env gap = first;
  // The watermark is 2 when this comes, so 4 leaves out 3.
  gap.sequence = 4;
  gap.command_id = "c2";
  Env seq_again = first;
  seq_again.command_id = "c2";  // sequence 1 again, new nonce
  Env old_nonce = first;
  old_nonce.sequence = 4;  // the next sequence: only the nonce check can refuse it
  old_nonce.command_id = "c3";
  old_nonce.nonce = "fixed-nonce";
  Env skip = first;
  // Still 3, because the conflict and the gap before it consumed nothing.
  skip.sequence = 3;
  skip.command = "control.skip";
  skip.command_id = "s1";
  skip.nonce = "fixed-nonce";
  Env newer_epoch = first;
  newer_epoch.epoch = 4;
  newer_epoch.command_id = "c4";
  Env newer_epoch_gap = newer_epoch;
  newer_epoch_gap.sequence = 5;
  newer_epoch_gap.command_id = "c5";
  Env older_epoch = first;
  older_epoch.epoch = 2;
  older_epoch.command_id = "c6";
  Env other_device = first;
  other_device.device = "e";

  // The watermark of device d in epoch 3 goes 1, 2, 2, 2, 2, 3, 3 over the first seven steps.
  // Epoch 4 then starts afresh at 1, and device e has a count of its own.
  const Step steps[] = {
      {"new command", first, "execute/"},
      {"same command in a new envelope", resent, "running/"},
      {"same id, other arguments", conflict, "refused/command_conflict"},
      {"sequence gap", gap, "refused/sequence_gap"},
      {"sequence at the watermark", seq_again, "refused/replay"},
      {"skip takes the next sequence", skip, "done/"},
      {"a used nonce", old_nonce, "refused/replay"},
      {"newer epoch starts at 1", newer_epoch, "execute/"},
      {"newer epoch, gap", newer_epoch_gap, "refused/sequence_gap"},
      {"older epoch", older_epoch, "refused/old_epoch"},
      {"another device has its own watermark", other_device, "execute/"},
  };
  Json skip_json;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Json env = s.env.json();
    // Keeps the skip envelope, which is step 5 counted from 0, to send it again below. A row added
    // before it would need this index changed.
    if (&s == &steps[5]) skip_json = env;
    Json a = admit(env);
    EXPECT_EQ(status(a), s.want) << a;
  }
  // The first admission recorded exactly one envelope and a started command.
  EXPECT_EQ(rows("SELECT epoch, watermark FROM epochs WHERE device_id='d'"), std::vector<std::string>{"[4,1]"});
  EXPECT_EQ(rows("SELECT state FROM commands WHERE device_id='d' AND command_id='c1'"),
            std::vector<std::string>{R"(["started"])"});
  EXPECT_EQ(rows("SELECT count(*) FROM envelopes WHERE device_id='d' AND epoch=3"),
            std::vector<std::string>{"[3]"});  // first, resent, skip
  // A skip uses up a sequence and a nonce and leaves an envelope row, but no command row.
  EXPECT_EQ(rows("SELECT count(*) FROM commands WHERE command_id='s1'"), std::vector<std::string>{"[0]"});
  // The skip envelope seen again.
  Json again = admit(skip_json);
  EXPECT_EQ(again, (Json{{"duplicate", true}, {"skipped", true}, {"status", "done"}}));
}

TEST_F(LedgerTest, SameTextIsAnsweredFromTheCommandsState) {
  Json env = Env{}.json();
  EXPECT_EQ(admit(env), (Json{{"command_id", "c1"}, {"status", "execute"}}));
  // The started command remembers the digest of the envelope that started it, 64 hex digits; the 4
  // are the brackets and quotes of the row text.
  auto started_by = rows("SELECT started_by FROM commands");
  ASSERT_EQ(started_by.size(), 1u);
  EXPECT_EQ(started_by[0].size(), 64u + 4);  // ["<64 hex>"]
  // The repeated text must not answer "execute" again, or the command would run twice.
  EXPECT_EQ(admit(env), (Json{{"command_id", "c1"}, {"status", "running"}}));

  reopen();  // a new run: the started command was cut off
  EXPECT_EQ(admit(env), (Json{{"command_id", "c1"}, {"status", "interrupted"}}));
  EXPECT_EQ(rows("SELECT state FROM commands"), std::vector<std::string>{R"(["interrupted"])"});

  // A finished command answers with its outcome.
  Env e2;
  e2.sequence = 2;
  e2.command_id = "c2";
  Json env2 = e2.json();
  // The admission writes the started row that save_outcome then turns into a finished one.
  admit(env2);
  ASSERT_TRUE(ledger::save_outcome(*ledger_, env2, "out", R"({"r":1})").ok());
  Json done = admit(env2);
  EXPECT_EQ(done, (Json{{"command_id", "c2"},
                        {"duplicate", true},
                        {"outcome", {{"body", "out"}, {"result", R"({"r":1})"}}},
                        {"status", "done"}}));
  // The first outcome stays: a second save changes nothing.
  ASSERT_TRUE(ledger::save_outcome(*ledger_, env2, "other", "{}").ok());
  EXPECT_EQ(admit(env2)["outcome"]["body"], "out");
  // After the server took it, only the result is kept.
  ASSERT_TRUE(ledger::resave_outcome(*ledger_, env2, {{"result", R"({"r":1})"}}).ok());
  EXPECT_EQ(admit(env2)["outcome"], (Json{{"result", R"({"r":1})"}}));
  // An outcome that is not JSON reads as null.
  ASSERT_TRUE(ledger::test_query(*ledger_, "UPDATE commands SET outcome='{bad' WHERE command_id='c2'").ok());
  EXPECT_TRUE(admit(env2)["outcome"].is_null());
}

TEST_F(LedgerTest, TimeWindow) {
  struct Case {
    const char* name;
    std::int64_t issued, expires;
    bool ok;
  };
  // The limits seen here: issued at most 60 s ahead, expiry later than now, and a length of at
  // most 300 s. The empty window is neither expired nor too far ahead, so it is refused because it
  // does not end after it starts. In the last row the length does not fit in 64 bits; wrapped
  // round it would be -1 and look short enough.
  const Case cases[] = {
      {"issued 60 s ahead", kNow + 60, kNow + 100, true},
      {"issued 61 s ahead", kNow + 61, kNow + 100, false},
      {"expires now", kNow - 100, kNow, false},
      {"expires in 1 s", kNow - 100, kNow + 1, true},
      {"300 s long", kNow - 100, kNow + 200, true},
      {"301 s long", kNow - 101, kNow + 200, false},
      {"empty window", kNow + 5, kNow + 5, false},
      {"huge values do not wrap", INT64_MIN, INT64_MAX, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    // On a shared device the second accepted row would be refused as a replay, since every row
    // uses sequence 1.
    e.device = "w" + std::to_string(n++);  // a fresh watermark for each
    e.issued = c.issued;
    e.expires = c.expires;
    EXPECT_EQ(status(admit(e.json())), c.ok ? "execute/" : "refused/expired");
  }
}

TEST_F(LedgerTest, OrderOfTheChecks) {
  // Each envelope breaks two rules; the earlier check gives the answer.
  Env first;
  admit(first.json());  // watermark 1 in epoch 3
  struct Case {
    const char* name;
    Env env;
    const char* want;
  };
  Env old_and_expired = first;
  old_and_expired.epoch = 2;
  old_and_expired.expires = kNow - 1;
  Env expired_and_replay = first;
  expired_and_replay.expires = kNow - 1;
  Env replay_and_conflict = first;
  replay_and_conflict.arguments = {{"y", 2}};
  Env gap_and_conflict = first;
  gap_and_conflict.sequence = 5;
  gap_and_conflict.arguments = {{"y", 2}};
  // Together the rows fix the order epoch, window, sequence, intent. The last two carry changed
  // arguments under a known command id, yet the sequence is what gets reported.
  const Case cases[] = {
      {"epoch before window", old_and_expired, "refused/old_epoch"},
      {"window before sequence", expired_and_replay, "refused/expired"},
      {"sequence before intent", replay_and_conflict, "refused/replay"},
      {"gap before intent", gap_and_conflict, "refused/sequence_gap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json() gives each envelope a new nonce, so none of them is taken for the text admitted
    // first.
    EXPECT_EQ(status(admit(c.env.json())), c.want);
  }
  // Refusals consumed nothing.
  EXPECT_EQ(rows("SELECT epoch, watermark FROM epochs"), std::vector<std::string>{"[3,1]"});
}

TEST_F(LedgerTest, FailedStatementRollsBackEverything) {
  // RAISE(ABORT) undoes just the statement that fired the trigger. Rows written by earlier
  // statements disappear only if the whole transaction is rolled back, and that is what the counts
  // below check. A temporary trigger belongs to the connection and is not part of the stored
  // database.
  ASSERT_TRUE(ledger::test_query(*ledger_,
                                 "CREATE TEMP TRIGGER boom BEFORE INSERT ON commands BEGIN "
                                 "SELECT RAISE(ABORT, 'boom'); END")
                  .ok());
  Json env = Env{}.json();
  auto a = ledger::admit(*ledger_, env, text_of(env), kNow);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text, "boom");
  // The epochs and envelopes rows written before the failure are gone.
  EXPECT_EQ(rows("SELECT count(*) FROM epochs"), std::vector<std::string>{"[0]"});
  EXPECT_EQ(rows("SELECT count(*) FROM envelopes"), std::vector<std::string>{"[0]"});
  // A failed statement is an error of this one admission; the ledger goes on working, unlike after
  // a failed write.
  EXPECT_FALSE(ledger::is_broken(*ledger_));
  // The envelope counts as not seen.
  ASSERT_TRUE(ledger::test_query(*ledger_, "DROP TRIGGER boom").ok());
  // The same text is accepted now, which shows that its digest, nonce and sequence were not kept.
  EXPECT_EQ(status(admit(env)), "execute/");
}

TEST_F(LedgerTest, UncertainLedgerKeepsOldEpochsOut) {
  // Closed before the file is removed, so that the next open starts from what is in the folder.
  ledger_.reset();
  fs::remove(path());  // sealed once, now missing: distrusted
  reopen();
  EXPECT_TRUE(ledger::is_uncertain(*ledger_));
  Env e7;
  e7.epoch = 7;
  // An uncertain ledger cannot know what was taken before. The first epoch it sees from a device
  // becomes the floor, and envelopes at or below the floor are refused.
  EXPECT_EQ(status(admit(e7.json())), "refused/CV-1008");
  EXPECT_EQ(rows("SELECT device_id, floor FROM uncertain"), std::vector<std::string>{R"(["d",7])"});
  Env e5 = e7;
  e5.epoch = 5;
  // Epoch 5 is below the floor of 7: it is refused and leaves the floor where it is.
  EXPECT_EQ(status(admit(e5.json())), "refused/CV-1008");
  EXPECT_EQ(rows("SELECT floor FROM uncertain"), std::vector<std::string>{"[7]"});  // never lowered
  EXPECT_EQ(status(admit(e7.json())), "refused/CV-1008");
  Env e8 = e7;
  e8.epoch = 8;
  // Epoch 8 is above the floor, so it is judged like any new epoch, which has to begin with
  // sequence 1.
  e8.sequence = 2;
  EXPECT_EQ(status(admit(e8.json())), "refused/sequence_gap");  // the ordinary checks now
  e8.sequence = 1;
  EXPECT_EQ(status(admit(e8.json())), "execute/");
  // The mark survives the next start (the fresh file is sealed).
  reopen();
  EXPECT_TRUE(ledger::is_uncertain(*ledger_));
}

// In each row a sealed ledger is made, its file damaged and the ledger opened again. Opening must
// succeed, but the new ledger is marked uncertain; a file that was there is kept under another
// name, not deleted.
TEST(LedgerOpen, DistrustedFiles) {
  struct Case {
    const char* name;
    std::function<void(const support::ScopedTempDir&)> damage;  // after a first sealed start
    const char* aside_prefix;                                   // nullptr: nothing kept aside
  };
  const Case cases[] = {
      {"missing", [](auto& d) { fs::remove(d / "ledger.db"); }, nullptr},
      {"magic only", [](auto& d) { d.write("ledger.db", "CVAR1\n"); }, "ledger.db.unreadable-"},
      {"altered byte",
       [](auto& d) {
         std::string b = support::read_file(d / "ledger.db");
         // Flips one bit of the last byte. The magic is still right, so the change is noticed only
         // when the sealed part is opened.
         b[b.size() - 1] ^= 1;
         d.write("ledger.db", b);
       },
       "ledger.db.unreadable-"},
      {"magic off by one byte", [](auto& d) { d.write("ledger.db", "CVAR2\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"); },
       "ledger.db.unreadable-"},
      {"shorter than the magic", [](auto& d) { d.write("ledger.db", "CVA"); }, "ledger.db.unreadable-"},
      {"sealed, but no database inside",
       [](auto& d) {
         // Sealed with the folder's own key and the right item name, so it opens correctly and
         // fails only when 4096 letters are loaded as a database.
         auto key = atrest::load_or_make_key(d.str()).value();
         auto sealed = atrest::seal(key, "replay-ledger", crypto::view(std::string(4096, 'z')));
         d.write("ledger.db", "CVAR1\n" + crypto::to_string(sealed));
       },
       "ledger.db.unreadable-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir d;
    const std::string path = (d / "ledger.db").string();
    {
      // This ledger lives in a block of its own, so it is closed before the damage is done.
      auto l = ledger::open(path);
      ASSERT_TRUE(l.ok()) << l.error().text;
      Json env = Env{}.json();
      ASSERT_TRUE(ledger::admit(**l, env, text_of(env), kNow).ok());
    }
    c.damage(d);
    auto l = ledger::open(path);
    ASSERT_TRUE(l.ok()) << l.error().text;
    EXPECT_TRUE(ledger::is_uncertain(**l));
    // A fresh sealed file is already in place after opening, before the first admission.
    EXPECT_EQ(support::read_file(path).substr(0, 6), "CVAR1\n");
    bool aside = false;
    // The name kept aside has a varying end, so the folder is searched for its fixed beginning.
    for (const auto& e : fs::directory_iterator(d.path()))
      if (e.path().filename().string().rfind("ledger.db.unreadable-", 0) == 0) aside = true;
    EXPECT_EQ(aside, c.aside_prefix != nullptr);
  }
}

// A run that ended in the middle of a write leaves its temporary file;
// the next opening removes it, and only it.
TEST(LedgerOpen, RemovesStaleTemporaryFiles) {
  // The temporary names are ".ledger.db.", a number and ".part". The two that fit are removed
  // whatever their number, and the one for another file stays.
  support::ScopedTempDir d;
  d.write(".ledger.db.99999.part", "half an image");
  d.write(".ledger.db.1.part", "");
  d.write(".helper.json.1.part", "someone else's");
  ASSERT_TRUE(ledger::open((d / "ledger.db").string()).ok());
  EXPECT_FALSE(fs::exists(d / ".ledger.db.99999.part"));
  EXPECT_FALSE(fs::exists(d / ".ledger.db.1.part"));
  EXPECT_TRUE(fs::exists(d / ".helper.json.1.part"));
}

TEST(LedgerOpen, TakesOverAPlainFileOfAnEarlierVersion) {
  support::ScopedTempDir d;
  const std::string path = (d / "ledger.db").string();
  {
    // Builds the plain database with SQLite itself and not through the ledger. WAL mode is
    // recorded in the database file, so the ledger has to read a file marked that way.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE epochs(device_id TEXT PRIMARY KEY, epoch INTEGER NOT NULL, "
                           "watermark INTEGER NOT NULL);"
                           "INSERT INTO epochs VALUES('d', 3, 9);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closing the last connection moves the WAL's content into the main file, so the row is in
    // ledger.db itself.
    sqlite3_close(db);
  }
  // Leaves a side file next to the database; after the takeover none of the three side files may
  // remain.
  d.write("ledger.db-journal", "stale");
  auto l = ledger::open(path);
  ASSERT_TRUE(l.ok()) << l.error().text;
  EXPECT_FALSE(ledger::is_uncertain(**l));
  // Its watermark holds: sequence 9 of epoch 3 was taken already.
  Env e;
  // Equal to the stored watermark. Text and nonce are new, so the refusal can come only from the
  // number read out of the old file.
  e.sequence = 9;
  Json env = e.json();
  EXPECT_EQ((*ledger::admit(**l, env, text_of(env), kNow))["reason"], "replay");
  EXPECT_EQ(support::read_file(path).substr(0, 6), "CVAR1\n");
  for (const char* side : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path + side)) << side;
}

// A ledger.db sealed as the earlier versions sealed it (the database file's
// bytes, the item sealed whole, the magic put in front) opens with its
// rows, and a ledger loaded from a file writes one that opens again.
TEST(LedgerOpen, OpensAFrameSealedTheEarlierWay) {
  support::ScopedTempDir d;
  const std::string path = (d / "ledger.db").string();
  // Built once and kept, because the rows below store its digest, its nonce and its intent hash.
  // Another call of json() would give a different nonce and match none of them.
  Json done = Env{}.json();
  {
    const std::string made = (d / "made.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(made.c_str(), &db), SQLITE_OK);
    // The three rows have to agree with each other: the watermark is 1, the command is done and
    // carries the hash of this envelope's intent, and the envelope row is keyed by the SHA-256 of
    // its text. If the digest were wrong, the admission below would see a new envelope with a used
    // sequence.
    const std::string sql =
        "CREATE TABLE epochs(device_id TEXT PRIMARY KEY, epoch INTEGER NOT NULL, watermark INTEGER "
        "NOT NULL);"
        "CREATE TABLE commands(device_id TEXT NOT NULL, epoch INTEGER NOT NULL, command_id TEXT NOT "
        "NULL, intent TEXT NOT NULL, state TEXT NOT NULL, outcome TEXT, started_by TEXT NOT NULL, "
        "PRIMARY KEY(device_id, epoch, command_id));"
        "CREATE TABLE envelopes(digest TEXT PRIMARY KEY, device_id TEXT NOT NULL, epoch INTEGER NOT "
        "NULL, command_id TEXT NOT NULL, sequence INTEGER NOT NULL, nonce TEXT NOT NULL);"
        "INSERT INTO epochs VALUES('d', 3, 1);"
        "INSERT INTO commands VALUES('d', 3, 'c1', '" + ledger::intent_hash(done) +
        "', 'done', '{\"result\":\"r1\"}', 'x');"
        "INSERT INTO envelopes VALUES('" + textfmt::to_hex(crypto::sha256(crypto::view(text_of(done)))) +
        "', 'd', 3, 'c1', 1, '" + done["nonce"].get<std::string>() + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    auto key = atrest::load_or_make_key(d.str()).value();
    auto sealed = atrest::seal(key, "replay-ledger", crypto::view(support::read_file(made)));
    d.write("ledger.db", "CVAR1\n" + crypto::to_string(sealed));
    ASSERT_TRUE(atrest::mark_sealed(key, "replay-ledger").ok());
  }
  Env next;
  next.sequence = 2;
  next.command_id = "c2";
  Json started = next.json();
  {
    auto l = ledger::open(path);
    ASSERT_TRUE(l.ok()) << l.error().text;
    EXPECT_FALSE(ledger::is_uncertain(**l));
    auto again = ledger::admit(**l, done, text_of(done), kNow);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ((*again)["outcome"], Json({{"result", "r1"}}));
    // Changes the loaded database and so makes the ledger write its file; the second open reads
    // that file and no longer the one made by hand.
    EXPECT_EQ((*ledger::admit(**l, started, text_of(started), kNow))["status"], "execute");
  }
  auto l = ledger::open(path);
  ASSERT_TRUE(l.ok()) << l.error().text;
  EXPECT_FALSE(ledger::is_uncertain(**l));
  // The step was started in the block above and not finished, so after reopening it counts as cut
  // off, while the finished one keeps its state.
  EXPECT_EQ((*ledger::admit(**l, started, text_of(started), kNow))["status"], "interrupted");
  EXPECT_EQ((*ledger::admit(**l, done, text_of(done), kNow))["status"], "done");
}

// Sets a file with useless content apart from a file that cannot be read or written at all. The
// first still gives a usable, uncertain ledger, the other two make opening fail.
TEST(LedgerOpen, Failures) {
  {
    SCOPED_TRACE("an old plain file that is no database");
    support::ScopedTempDir d;
    // 2048 letters are neither the magic nor an SQLite header, so the file is neither sealed nor a
    // plain ledger.
    d.write("ledger.db", std::string(2048, 'q'));
    auto l = ledger::open((d / "ledger.db").string());
    ASSERT_TRUE(l.ok()) << l.error().text;
    EXPECT_TRUE(ledger::is_uncertain(**l));
  }
  {
    SCOPED_TRACE("a folder where the file belongs");
    support::ScopedTempDir d;
    d.mkdir("ledger.db");
    auto l = ledger::open((d / "ledger.db").string());
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text, "CV-1008: the replay ledger could not be read");
  }
  {
    SCOPED_TRACE("the first write fails");
    support::ScopedTempDir d;
    // The temporary name is taken by a folder that is not empty (so the
    // removal of stale temporary files cannot clear it).
    d.write(".ledger.db." + std::to_string(getpid()) + ".part/x", "");
    // The blocked name contains this process's id, so the test depends on how the ledger names its
    // temporary file. The first write happens during opening, which is why open itself fails.
    auto l = ledger::open((d / "ledger.db").string());
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text, "CV-1008: the replay ledger could not be written");
  }
}

TEST_F(LedgerTest, AFailedWriteBreaksTheLedger) {
  Json env = Env{}.json();
  // Replace the file by a folder: the rename of the next write fails.
  fs::remove(path());
  fs::create_directory(path());
  auto a = ledger::admit(*ledger_, env, text_of(env), kNow);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text, "CV-1008: the replay ledger could not be written");
  // Unlike a failed statement, a failed write is remembered: from here on the ledger in memory can
  // no longer count on the file.
  EXPECT_TRUE(ledger::is_broken(*ledger_));
  // The temporary file of the failed write must be cleaned up, although the rename did not take
  // place.
  EXPECT_FALSE(fs::exists(dir / (".ledger.db." + std::to_string(getpid()) + ".part")));
  // Later admissions and the bundle store refuse without touching it.
  Env e2;
  e2.sequence = 2;
  e2.command_id = "c2";
  Json env2 = e2.json();
  // This envelope would be the next in order if the first had counted. It is refused because of
  // the broken state, with the same text as the failed write.
  auto b = ledger::admit(*ledger_, env2, text_of(env2), kNow);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, "CV-1008: the replay ledger could not be written");
  auto store = ledger::bundle_epoch_store(*ledger_, "d", 1, 1);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text, "CV-1008: the replay ledger could not be written");
  // Neither envelope left a row: the first was taken back and the second was never entered.
  EXPECT_EQ(rows("SELECT count(*) FROM envelopes"), std::vector<std::string>{"[0]"});
}

// A failed write takes its change back out of memory too, so that no later
// write (of a step that was already running) carries it to the file: a
// step that never ran must not come back as "interrupted" after a restart.
TEST_F(LedgerTest, AFailedWriteLeavesNoTraceForLaterWrites) {
  // kSerialise fails while the image is being made, before the file is touched; kRename fails at
  // the last step, when the image is put in place.
  enum class Fault { kRename, kSerialise };
  enum class Then { kLaterSave, kBundleStore, kRestart };
  struct Case {
    const char* name;
    Fault fault;
    Then then;
  };
  const Case cases[] = {
      {"rename, a later save", Fault::kRename, Then::kLaterSave},
      {"rename, a bundle store", Fault::kRename, Then::kBundleStore},
      {"rename, a restart", Fault::kRename, Then::kRestart},
      {"serialise, a later save", Fault::kSerialise, Then::kLaterSave},
      {"serialise, a bundle store", Fault::kSerialise, Then::kBundleStore},
      {"serialise, a restart", Fault::kSerialise, Then::kRestart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder along with the key and the traces of earlier sealing, so that reopen() is
    // a first start. With just ledger.db gone, the ledger would come up uncertain and refuse the
    // first step.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    reopen();
    Env running;  // admitted and still running when the write fails
    Json env_a = running.json();
    ASSERT_EQ(status(admit(env_a)), "execute/");
    Env dropped;
    dropped.sequence = 2;
    dropped.command_id = "c2";
    Json env_b = dropped.json();

    // The good file, with step c1 in it. It is put back after the rename fault so that the later
    // write has a usable place and the restart has a file to read.
    const std::string saved = support::read_file(path());
    if (c.fault == Fault::kRename) {
      fs::remove(path());
      fs::create_directory(path());
    } else {
      ledger::test_fail_next_serialise(*ledger_);
    }
    auto failed = ledger::admit(*ledger_, env_b, text_of(env_b), kNow);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "CV-1008: the replay ledger could not be written");
    if (c.fault == Fault::kRename) {
      fs::remove(path());
      dir.write("ledger.db", saved);
    }
    // The dropped step c2 had sequence 2. In memory there must be just c1 and watermark 1 again,
    // or the next successful write would store c2 as started.
    EXPECT_EQ(rows("SELECT command_id FROM commands"), std::vector<std::string>{R"(["c1"])"});
    EXPECT_EQ(rows("SELECT watermark FROM epochs"), std::vector<std::string>{"[1]"});

    // The file is in order again, but the broken state stays until the restart, so new bundles are
    // still refused.
    if (c.then == Then::kBundleStore) {
      auto store = ledger::bundle_epoch_store(*ledger_, "d", 1, 1);
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().text, "CV-1008: the replay ledger could not be written");
      EXPECT_EQ(rows("SELECT count(*) FROM bundles"), std::vector<std::string>{"[0]"});
    } else {
      // The running step finishes: this write succeeds.
      ASSERT_TRUE(ledger::save_outcome(*ledger_, env_a, "", "{}").ok());
      EXPECT_EQ(rows("SELECT command_id, state FROM commands"),
                std::vector<std::string>{R"(["c1","done"])"});
    }
    if (c.then == Then::kRestart) {
      // The new ledger reads a file with watermark 1, so c2 with sequence 2 is the next step and
      // is executed. Had it been carried into the file, the answer would be "interrupted".
      reopen();
      EXPECT_FALSE(ledger::is_broken(*ledger_));
      EXPECT_EQ(status(admit(env_b)), "execute/") << "the dropped step is new to the next run";
    }
  }
}

TEST_F(LedgerTest, AFailedSerialiseBreaksTheLedgerToo) {
  // Arms a single failure for the next write; the file and its folder stay as they are.
  ledger::test_fail_next_serialise(*ledger_);
  Json env = Env{}.json();
  auto a = ledger::admit(*ledger_, env, text_of(env), kNow);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text, "CV-1008: the replay ledger could not be written");
  EXPECT_TRUE(ledger::is_broken(*ledger_));
}

TEST_F(LedgerTest, NothingChangedWritesNothing) {
  Json env = Env{}.json();
  admit(env);
  const std::string before = support::read_file(path());
  EXPECT_EQ(status(admit(env)), "running/");  // a duplicate changes no row
  EXPECT_EQ(support::read_file(path()), before);  // each write has a new nonce, so equal means none
  // resave_outcome applies to finished commands. This one is still started, so the call succeeds
  // but changes no row, and no write follows.
  ASSERT_TRUE(ledger::resave_outcome(*ledger_, env, {{"result", "x"}}).ok());  // not done: no row
  EXPECT_EQ(support::read_file(path()), before);
  ASSERT_TRUE(ledger::save_outcome(*ledger_, env, "b", "r").ok());
  EXPECT_NE(support::read_file(path()), before);
}

TEST_F(LedgerTest, BundleStore) {
  struct Case {
    std::int64_t epoch, generation;
    bool accepted;
  };
  // A pair is accepted if it is not lower than the stored one, comparing the epoch first and the
  // generation second. 5/2 is stored and accepted again, 5/1 and 4/9 are lower, 6/0 is higher
  // despite its generation, and after it 5/9 is too low.
  const Case cases[] = {{5, 2, true}, {5, 2, true}, {5, 1, false}, {4, 9, false}, {6, 0, true}, {5, 9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.epoch) + "/" + std::to_string(c.generation));
    auto r = ledger::bundle_epoch_store(*ledger_, "d", c.epoch, c.generation);
    // A refused pair is a normal result with the value false; an error would mean that the ledger
    // itself failed.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, c.accepted);
  }
  reopen();  // remembered across runs
  EXPECT_FALSE(*ledger::bundle_epoch_store(*ledger_, "d", 5, 9));
  EXPECT_EQ(rows("SELECT epoch, generation FROM bundles"), std::vector<std::string>{"[6,0]"});
}

TEST_F(LedgerTest, TakenStepsAreForgottenADayLater) {
  // Step 1: finished, taken by the server, issued long ago. Step 2: finished
  // but not taken. Step 3: taken but recent.
  std::vector<Json> envs;
  for (int i = 1; i <= 3; ++i) {
    Env e;
    e.sequence = i;
    e.command_id = "c" + std::to_string(i);
    // Step 3 is issued 80000 s after the others, so it is just 10000 s old at the time used below.
    e.issued = i == 3 ? kNow + 80000 : kNow;
    e.expires = e.issued + 200;
    envs.push_back(e.json());
    // Each step is admitted at its own issue time, as step 3 would be too far ahead at kNow.
    EXPECT_EQ(status(admit(envs.back(), e.issued)), "execute/");
    ASSERT_TRUE(ledger::save_outcome(*ledger_, envs.back(), "body", "result").ok());
  }
  // Keeping just the result is what marks a step as taken by the server. Step 2 does not get this
  // call, so its outcome still has a body.
  ASSERT_TRUE(ledger::resave_outcome(*ledger_, envs[0], {{"result", "result"}}).ok());
  ASSERT_TRUE(ledger::resave_outcome(*ledger_, envs[2], {{"result", "result"}}).ok());

  // A day and an hour later the next admission looks for what to forget.
  const std::int64_t later = kNow + 24 * 3600 + 3600;
  Env next;
  next.sequence = 4;
  next.command_id = "c4";
  next.issued = later;
  next.expires = later + 100;
  EXPECT_EQ(status(admit(next.json(), later)), "execute/");
  EXPECT_EQ(rows("SELECT command_id FROM envelopes ORDER BY command_id"),
            (std::vector<std::string>{R"(["c2"])", R"(["c3"])", R"(["c4"])"}));
  // Forgetting removes the envelope row and the outcome of c1 but keeps its command row, so the id
  // stays tied to its intent. c4 shows 1 as well, simply because it has not finished.
  EXPECT_EQ(rows("SELECT command_id, state, outcome IS NULL FROM commands ORDER BY command_id"),
            (std::vector<std::string>{R"(["c1","done",1])", R"(["c2","done",0])", R"(["c3","done",0])",
                                      R"(["c4","started",1])"}));
  // The forgotten step's text again: outside its window, so refused; its id
  // with another intent is still caught.
  EXPECT_EQ(status(admit(envs[0], later)), "refused/expired");
  Env reuse;
  // 5 is the next sequence after c4, so the envelope gets as far as the comparison with the intent
  // kept for c1.
  reuse.sequence = 5;
  reuse.command_id = "c1";
  reuse.arguments = {{"other", true}};
  reuse.issued = later;
  reuse.expires = later + 100;
  EXPECT_EQ(status(admit(reuse.json(), later)), "refused/command_conflict");
  // A forgotten step's envelope with a fresh window is a replay by its sequence.
  Json replay = envs[0];
  replay["issued_at"] = later;
  replay["expires_at"] = later + 100;
  EXPECT_EQ(status(admit(replay, later)), "refused/replay");
}

// The envelope has fourteen members: the six changed first are left out of the hash, and the eight
// in the loop go into it. Because of this a command sent again in a new envelope is recognised as
// the same one, while other arguments under the same id are a conflict.
TEST(LedgerHelpers, IntentHashCoversTheCommandNotTheEnvelope) {
  Json a = Env{}.json();
  Json b = a;
  b["sequence"] = 9;
  b["nonce"] = "other";
  b["issued_at"] = 1;
  b["expires_at"] = 2;
  b["key_id"] = "k9";
  b["signature"] = "x";
  EXPECT_EQ(ledger::intent_hash(a), ledger::intent_hash(b));
  for (const char* m : {"version", "device_id", "device_epoch", "project_id", "job_id", "command_id", "command",
                        "arguments"}) {
    Json c = a;
    // One member is changed at a time, so a member missing from the hash would be named by the
    // failing check.
    c[m] = "changed";
    EXPECT_NE(ledger::intent_hash(a), ledger::intent_hash(c)) << m;
  }
  // The hash is that of the canonical text of the eight members.
  Json eight = {{"arguments", Json::object()}, {"command", "media.job"}, {"command_id", "c1"},
                {"device_epoch", 3},           {"device_id", "d"},        {"job_id", "j1"},
                {"project_id", nullptr},       {"version", "1.0"}};
  // Written out by hand: names in sorted order, no spaces, and the null project_id kept as a
  // member. Hashes already stored in ledgers depend on exactly this text, so a change to it would
  // turn repeated commands into conflicts.
  auto d = crypto::sha256(crypto::view(
      R"({"arguments":{},"command":"media.job","command_id":"c1","device_epoch":3,"device_id":"d","job_id":"j1","project_id":null,"version":"1.0"})"));
  EXPECT_EQ(ledger::intent_hash(eight), textfmt::to_hex(d));
}

}  // namespace
