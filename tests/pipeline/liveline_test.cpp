#include "pipeline/liveline.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "core/constants.h"
#include "core/pclog.h"
#include "pipeline/brain.h"
#include "pipeline/jobseal.h"
#include "pipeline/ledger.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

using core::Json;
using namespace std::chrono_literals;

// Windows and issue times below are offsets from this value, so edge cases are exact to the second
// whatever the machine's clock says.
constexpr std::int64_t kNow = 1800000000;  // the stand-in's fixed clock

// A monotonic clock that gives scripted readings, then stays at the last.
class ScriptClock : public platform::Clock {
 public:
  // A server time taken from here by mistake would lie near zero and miss the checks against kNow.
  std::int64_t wall_ms() override { return 0; }
  // Each call uses up one reading, so a script has to match the readings the client makes: {100s,
  // 106s} gives 100 s before a request and 106 s after it, and later calls stay at 106 s.
  std::chrono::nanoseconds monotonic() override {
    std::lock_guard l(mu_);
    if (!script_.empty()) {
      now_ = script_.front();
      script_.pop_front();
    }
    return now_;
  }
  // Returns at once and leaves now_ alone, so a wait in the client costs no test time and does not
  // age the anchor.
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return false; }
  void script(std::initializer_list<std::chrono::nanoseconds> readings) {
    std::lock_guard l(mu_);
    script_.assign(readings);
  }
  // Drops readings left in the script; otherwise the next call to monotonic() would take one of
  // them and overwrite the value set here.
  void set(std::chrono::nanoseconds now) {
    std::lock_guard l(mu_);
    script_.clear();
    now_ = now;
  }

 private:
  std::mutex mu_;
  std::deque<std::chrono::nanoseconds> script_;
  // With no script two readings are equal, so a request seems to take 0 s and its Date is fit to
  // become the anchor.
  std::chrono::nanoseconds now_{1000s};
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the link exists, so the Date of its first answer already gives kNow.
    server.set_clock(kNow);
    // An empty poll answers at once, and each step is handed out once: these
    // tests send no results.
    server.post("config", {{"max_wait", 0}, {"reoffer", false}});
    link = new_link();
  }
  // Server, token and clock are the same each time, so a replaced link differs only in what it has
  // learned: it starts without an anchor and without a bundle.
  liveline::Liveline new_link() {
    auto l = brain::new_client(server.url(), "test-token", server.directory_key(), clock);
    EXPECT_TRUE(l.ok()) << l.error().text;
    return std::move(*l);
  }
  // Sets the stand-in's bundle overrides (starting from none).
  void bundle(Json overrides) {
    // Keeps an override of the case before, such as tamper_signature, out of the next one. An
    // empty object therefore means the bundle as the server normally gives it.
    server.post("bundle", {{"clear", true}});
    if (!overrides.empty()) server.post("bundle", overrides);
  }
  // Folds success and failure into one string so that a table can list both. On success the bundle
  // is also left in link.bundle.
  std::string fetch_error() {
    auto r = liveline::fetch_trust_bundle(link);
    return r.ok() ? "ok" : r.error().text;
  }
  // Matches by prefix: a bare path counts requests with any query, and adding the query narrows
  // the count. The log is not emptied between calls, so tests compare running totals such as 1, 2,
  // 3.
  int requests_to(std::string_view path) {
    int n = 0;
    // Held in a variable so that the log outlives the loop, which refers into it.
    const Json log = server.log();
    for (const auto& r : log["requests"])
      if (r["path"].get<std::string>().rfind(std::string(path), 0) == 0) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the link goes first, while the clock and server it
  // was built with still exist.
  support::StandIn server;
  ScriptClock clock;
  liveline::Liveline link;
};

// The first three rows write one instant in the three date forms HTTP knows, so they must give the
// same count of seconds. 6 November 1994 was a Sunday, and a weekday that contradicts the date
// makes the header unusable. The request itself still succeeds, with no anchor.
TEST_F(LinkTest, DateAnchorsTheServerClock) {
  struct Case {
    const char* date_mode;
    std::optional<std::int64_t> anchor;
  };
  const Case cases[] = {
      {"raw:Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"raw:Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"raw:Sun Nov  6 08:49:37 1994", 784111777},
      {"raw:Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date_mode);
    // Starts each row without an anchor, so one found below can only come from this row's Date.
    link.anchor.reset();
    server.post("config", {{"date_mode", c.date_mode}});
    ASSERT_TRUE(liveline::get_json(link, constants::kPathTrustSet).ok());
    ASSERT_EQ(link.anchor.has_value(), c.anchor.has_value());
    if (c.anchor) {
      EXPECT_EQ(link.anchor->server_seconds, *c.anchor);
    }
  }
}

// The two scripted readings bracket one request: 106 - 100 = 6 s is too slow, 105.9 - 100 = 5.9 s
// is still accepted.
TEST_F(LinkTest, SlowAnswersAndElapsedTime) {
  // An answer that took 6 s leaves the anchor as it was; 5.9 s is fine.
  clock.script({100s, 106s});
  ASSERT_TRUE(liveline::get_json(link, constants::kPathTrustSet).ok());
  EXPECT_FALSE(link.anchor.has_value());
  clock.script({100s, 105900ms});
  ASSERT_TRUE(liveline::get_json(link, constants::kPathTrustSet).ok());
  ASSERT_TRUE(link.anchor.has_value());
  EXPECT_EQ(link.anchor->server_seconds, kNow);
  // The Date was written after this reading, so the estimated server time can run ahead by as much
  // as the request took, which the limit keeps under 6 s.
  EXPECT_EQ(link.anchor->monotonic, 100s);  // the reading before the request
  // 90.5 s after the anchor's reading the server time is T + 90.
  clock.set(190500ms);
  // 190.5 - 100 = 90.5 s have passed; the half second is dropped.
  EXPECT_EQ(liveline::server_now(link), kNow + 90);
  clock.set(50s);  // a clock read earlier than the anchor counts as 0 elapsed
  EXPECT_EQ(liveline::server_now(link), kNow);
}

// A 403 whose JSON body holds a code, under either detail or error, is reported by that code; with
// any other body the text falls back to address and status. A 200 that does not parse is a failure
// of the answer, not a refusal.
TEST_F(LinkTest, GetFailures) {
  const std::string path(constants::kPathTrustSet);
  struct Case {
    const char* name;
    Json fail;
    std::string want;
  };
  const Case cases[] = {
      {"switched off", {{"path", path}, {"status", 403}, {"body", {{"detail", "CV-1007"}}}},
       "CV-1007: Can't reach Corvane right now"},
      {"refused program", {{"path", path}, {"status", 403}, {"body", {{"error", "CV-1002"}}}},
       "CV-1002: Can't reach Corvane right now"},
      {"403 with a page", {{"path", path}, {"status", 403}, {"body", "<html>no</html>"}},
       "the server refused: " + server.url() + path + ": status code 403"},
      {"not JSON", {{"path", path}, {"status", 200}, {"body", "<html>"}}, "the server's answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.post("fail", c.fail);
    auto r = liveline::get_json(link, path);
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the parser's own message follows "the server's answer:
    // ".
    EXPECT_EQ(r.error().text.substr(0, c.want.size()), c.want);
  }
  // The body that failed to read still came with a usable Date.
  ASSERT_TRUE(link.anchor.has_value());
  EXPECT_EQ(link.anchor->server_seconds, kNow);
  server.post("down", {{"down", true}});
  auto down = liveline::get_json(link, path);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text.rfind("the server refused: ", 0), 0u) << down.error().text;
}

TEST_F(LinkTest, TrustBundleChecks) {
  // The server's real key, so an overridden key list still holds a public key that decodes.
  const std::string k1 = server.info()["keys"][0]["public_key"];
  struct Case {
    const char* name;
    Json overrides;
    std::string want;  // "ok" or the failure text
  };
  // Gives an entry valid from kNow - 10 to kNow + 100; a case passes just the members it changes.
  auto key = [&](Json fields) {
    Json k = {{"key_id", "k1"}, {"public_key", k1}, {"not_before", kNow - 10}, {"not_after", kNow + 100}};
    // key({}) arrives as a null Json, not an empty object, and update throws on null.
    if (fields.is_object()) k.update(fields);
    return k;
  };
  // A start time may lie up to 60 s ahead, edge included, while an end time equal to now is
  // already over. A key outside its window is dropped before its public_key is decoded, so "!"
  // does no harm there. Inside the window a bad key fails the whole bundle: "AAAA" is proper
  // base64url but gives just 3 bytes.
  const Case cases[] = {
      {"as served", Json::object(), "ok"},
      {"not canonical", {{"noncanonical", true}}, "trust bundle: not in canonical form"},
      {"issued 60 s ahead", {{"issued_at", kNow + 60}}, "ok"},
      {"issued 61 s ahead", {{"issued_at", kNow + 61}}, "trust bundle: trust bundle out of date"},
      {"expires now", {{"expires_at", kNow}}, "trust bundle: trust bundle out of date"},
      {"signature changed", {{"tamper_signature", true}}, "trust bundle: trust bundle signature does not match"},
      {"no signature", {{"raw", R"({"device_epoch":1,"generation":1})"}}, "trust bundle: bad trust bundle"},
      {"an array", {{"raw", "[]"}}, "trust bundle: bad trust bundle"},
      {"signature not base64url", {{"raw", R"({"device_epoch":1,"signature":"x"})"}}, "trust bundle: bad base64url"},
      {"key that expires now is left out", {{"extra", {{"keys", {key({{"not_after", kNow}})}}}}}, "ok"},
      {"key valid in 60 s goes in", {{"extra", {{"keys", {key({{"not_before", kNow + 60}})}}}}}, "ok"},
      {"bad key outside its window is not read",
       {{"extra", {{"keys", {key({{"not_before", kNow + 61}, {"public_key", "!"}})}}}}}, "ok"},
      {"bad key inside its window", {{"extra", {{"keys", {key({{"public_key", "AAAA"}})}}}}},
       "trust bundle: bad base64url length"},
      {"key window members missing: never valid", {{"extra", {{"keys", {Json{{"key_id", "k9"}}, 5}}}}}, "ok"},
      {"bad issued_at", {{"extra", {{"issued_at", "soon"}}}}, "trust bundle: bad issued_at"},
      {"no keys", {{"no_keys", true}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle(c.overrides);
    // A bundle accepted in an earlier row would still be held and spoil the check that a refused
    // one is not kept.
    link = new_link();
    // The clock stands still, so the server time is exactly kNow and the 60 s and 61 s rows fall
    // on either side of the limit.
    link.anchor = liveline::ClockAnchor{kNow, clock.monotonic()};
    EXPECT_EQ(fetch_error(), c.want);
    EXPECT_EQ(link.bundle.has_value(), c.want == "ok");
  }
  // What is kept: the keys valid now, the device and the counters.
  bundle({{"extra", {{"keys", {key({}), key({{"key_id", "k2"}, {"not_after", kNow}})}}}}});
  ASSERT_EQ(fetch_error(), "ok");
  EXPECT_EQ(link.bundle->device_id, "dev-1");
  EXPECT_EQ(link.bundle->device_epoch, 1);
  EXPECT_EQ(link.bundle->generation, 1);
  // k2 ends at kNow, so it was dropped and k1 alone remains.
  ASSERT_EQ(link.bundle->keys.size(), 1u);
  EXPECT_EQ(crypto::base64url_encode(link.bundle->keys.at("k1")), k1);
}

// On a fresh link no Date means no anchor, and without server time the bundle's issue and expiry
// cannot be judged. Once the Date is back, the failure is about the body: a number in place of the
// bundle counts as none.
TEST_F(LinkTest, TrustBundleAnswerAndClock) {
  server.post("config", {{"date_mode", "none"}});
  EXPECT_EQ(fetch_error(), "clock_untrusted");
  server.post("config", {{"date_mode", "imf"}});
  server.post("fail", {{"path", constants::kPathTrustSet}, {"status", 200}, {"body", {{"bundle", 5}}}});
  EXPECT_EQ(fetch_error(), "no trust bundle");
  EXPECT_FALSE(link.bundle.has_value());
}

TEST_F(LinkTest, OlderBundlesAreRefused) {
  struct Case {
    std::int64_t epoch, generation;
    const char* want;
  };
  // Pairs compare by epoch first, then generation. 5/1 is older than 5/2, and an equal 5/2 is
  // taken again; 4/9 loses in spite of its higher generation, and 6/0 wins in spite of its lower
  // one.
  const Case cases[] = {{5, 2, "ok"},
                        {5, 1, "trust bundle: an older trust bundle than one already accepted"},
                        {5, 2, "ok"},
                        {4, 9, "trust bundle: an older trust bundle than one already accepted"},
                        {6, 0, "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.epoch) + "/" + std::to_string(c.generation));
    server.post("config", {{"device_epoch", c.epoch}, {"generation", c.generation}});
    EXPECT_EQ(fetch_error(), c.want);
    // Both refusals come while 5/2 is held, and a refused bundle must leave it in place.
    EXPECT_EQ(link.bundle->device_epoch, c.want == std::string("ok") ? c.epoch : 5);
  }
  // The ledger remembers the newest pair across runs, so a fresh link that
  // holds nothing still refuses an older bundle.
  support::ScopedTempDir dir;
  auto ledger = ledger::open((dir / "ledger.db").string()).value();
  ASSERT_TRUE(*ledger::bundle_epoch_store(*ledger, "dev-1", 5, 2));
  link = new_link();
  // Captures the shared pointer by value, so the ledger stays open as long as the link keeps this
  // store.
  brain::set_bundle_store(link, [ledger](const std::string& d, std::int64_t e, std::int64_t g) {
    return ledger::bundle_epoch_store(*ledger, d, e, g);
  });
  server.post("config", {{"device_epoch", 5}, {"generation", 1}});
  EXPECT_EQ(fetch_error(), "trust bundle: an older trust bundle than one already accepted");
  EXPECT_FALSE(link.bundle.has_value());
  // A store that cannot answer counts against the bundle: without the remembered pair, nothing
  // shows that this one is not older.
  brain::set_bundle_store(link, [](const std::string&, std::int64_t, std::int64_t) -> core::Result<bool> {
    return core::fail("ledger_failed", "the replay ledger is not available");
  });
  EXPECT_EQ(fetch_error(), "trust bundle: the replay ledger is not available");
}

// The intake and the poll, with a ledger and the sealing key installed.
class IntakeTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    auto l = ledger::open((dir / "ledger.db").string());
    ASSERT_TRUE(l.ok()) << l.error().text;
    ledger = std::move(*l);
    // The server gets the public half and seals steps to it; the link keeps the private half. The
    // public key has to be computed before seal is moved into the link.
    core::Secret seal = jobseal::derive_seal_key(crypto::Bytes(32, 7));
    server.post("config", {{"seal_key", crypto::base64url_encode(crypto::x25519_public(seal.bytes()).value())}});
    brain::set_seal_key(link, std::move(seal));
    brain::set_bundle_store(link, [this](const std::string& d, std::int64_t e, std::int64_t g) {
      return ledger::bundle_epoch_store(*ledger, d, e, g);
    });
  }
  // Passes no room check, so no step is left behind for lack of room. A failure is recorded and
  // comes back as an empty list, which is why callers assert the size before they index.
  std::vector<liveline::AdmittedStep> poll() {
    auto r = liveline::poll_steps(link, *ledger);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? std::move(*r) : std::vector<liveline::AdmittedStep>{};
  }
  // An admitted step carries no reason and reads "execute/". The answer must be an object: value()
  // throws on the null answer of a step marked left.
  std::string status(const liveline::AdmittedStep& s) {
    return s.answer.value("status", "") + "/" + s.answer.value("reason", "");
  }
  // test_query gives a row as JSON array text: "[1]" loses its first character, and stoi reads
  // "1]" up to the bracket.
  int ledger_rows() {
    return std::stoi(ledger::test_query(*ledger, "SELECT count(*) FROM envelopes").value()[0].substr(1));
  }

  // Declared before the ledger, so the database is let go before its directory is removed.
  support::ScopedTempDir dir;
  std::shared_ptr<ledger::ReplayLedger> ledger;
};

TEST_F(IntakeTest, ASealedStepIsOpenedAndAdmittedOnce) {
  auto texts = server.queue_steps({Json{{"command", "version.report"}, {"arguments", {{"detail", "full"}}}}});
  auto steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "execute/");
  EXPECT_EQ(steps[0].envelope_text, texts[0]);
  ASSERT_TRUE(steps[0].envelope.has_value());
  EXPECT_EQ((*steps[0].envelope)["command"], "version.report");  // the effective envelope
  EXPECT_EQ((*steps[0].envelope)["arguments"], (Json{{"detail", "full"}}));
  // The first poll fetched the bundle; the request carried the token and the query.
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 1);
  EXPECT_EQ(requests_to(std::string(constants::kPathSteps) + "?wait=25"), 1);

  // The ledger already holds this command and has no result for it, so the repeat is answered with
  // running, not with a second execute.
  server.queue_steps({Json{{"faults", {"replayed"}}}});
  steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "running/");
}

// A step the service has no room for ends the poll: it is marked left, and
// neither it nor the steps after it reach the ledger; offered again, they
// are admitted then.
TEST_F(IntakeTest, AStepWithoutRoomIsLeftWithTheRestOfTheAnswer) {
  server.post("config", {{"reoffer", true}});
  server.queue_steps({Json{{"command_id", "cmd-a"}}, Json{{"command_id", "cmd-b"}, {"command", "media.job"}},
                      Json{{"command_id", "cmd-c"}}});
  std::vector<std::string> asked;
  // Receives the opened command, so room can be judged by what a sealed step really asks for.
  // cmd-c is not asked about, since the poll ends at cmd-b.
  auto no_jobs = [&](const Json& effective) {
    asked.push_back(effective["command"]);
    return effective["command"] != "media.job";
  };
  auto r = liveline::poll_steps(link, *ledger, no_jobs);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(status((*r)[0]), "execute/");
  EXPECT_TRUE((*r)[1].left);
  EXPECT_TRUE((*r)[1].answer.is_null());
  EXPECT_EQ((*(*r)[1].envelope)["command_id"], "cmd-b");
  EXPECT_EQ(asked, (std::vector<std::string>{"version.report", "media.job"})) << "asked with the opened command";
  EXPECT_EQ(ledger_rows(), 1);

  // cmd-a is in the ledger from the first poll and so is running. cmd-b was opened and asked about
  // but not recorded, which is why it can still execute now.
  auto again = poll();  // no results were sent: all three are offered again
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(status(again[0]), "running/");
  EXPECT_EQ(status(again[1]), "execute/");
  EXPECT_EQ(status(again[2]), "execute/");
}

TEST_F(IntakeTest, Refusals) {
  // Fetched up front, so the refusals below are judged against a held bundle and the fetch count
  // at the end can stay at 1.
  ASSERT_EQ(fetch_error(), "ok");
  struct Case {
    const char* name;
    Json spec;
    std::string want;
    // True where the envelope was well formed and its signature matched, so that the refusal came
    // from a later check. A bad signature or an epoch of 0 hands no envelope on.
    bool envelope_kept;
  };
  const Case cases[] = {
      {"another device", {{"faults", {"wrong_device"}}}, "refused/not_this_pc", true},
      {"plain command", {{"faults", {"plain"}}, {"command", "media.job"}}, "refused/plain_command_refused", true},
      {"sealed to another key", {{"faults", {"wrong_seal"}}}, "refused/sealed command does not open", true},
      {"signed by a stranger under k1", {{"faults", {"wrong_key"}}}, "refused/signature does not match", false},
      {"changed after signing", {{"faults", {"tampered"}}}, "refused/signature does not match", false},
      {"epoch 0", {{"device_epoch", 0}}, "refused/bad device_epoch", false},
      {"outside its window", {{"faults", {"outside_window"}}}, "refused/expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.queue_steps({c.spec});
    auto steps = poll();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(status(steps[0]), c.want);
    EXPECT_EQ(steps[0].envelope.has_value(), c.envelope_kept);
  }
  // No refusal left an envelope row (the expired one reached the ledger and
  // consumed nothing); the bundle was fetched once.
  EXPECT_EQ(ledger_rows(), 0);
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 1);

  // Without a sealing key nothing sealed opens.
  link.seal_key.reset();
  server.queue_steps({Json::object()});
  auto steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "refused/sealed command but no sealing key");
}

// A key id missing from the held bundle leads to one new fetch and a second look. The totals go
// from 1 to 2 for k2, then to 3 for a key found nowhere; the single refresh keeps an unknown id
// from causing repeated fetches.
TEST_F(IntakeTest, UnknownKeyRefreshesTheBundleOnce) {
  ASSERT_EQ(fetch_error(), "ok");
  server.post("keys", {{"add", {{"key_id", "k2"}}}});  // in the server's bundle from now on
  server.queue_steps({Json{{"key_id", "k2"}}});
  auto steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "execute/");
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 2);

  // A key the refreshed bundle still lacks: refused, one more fetch only.
  server.queue_steps({Json{{"faults", {"unknown_key"}}}});
  steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "refused/unknown signing key");
  EXPECT_FALSE(steps[0].envelope.has_value());
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 3);

  // A refresh that fails fails the intake, and so the poll.
  server.post("fail", {{"path", constants::kPathTrustSet}, {"status", 503}});
  server.queue_steps({Json{{"faults", {"unknown_key"}}}});
  // With the fetch failing, nobody can tell a new key from a false one, so the step gets no
  // verdict. A refusal here would turn down a valid step because of a passing outage.
  auto failed = liveline::poll_steps(link, *ledger);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.rfind("the server refused: ", 0), 0u) << failed.error().text;
}

TEST_F(IntakeTest, EnvelopeEpochMustBeTheBundles) {
  ASSERT_EQ(fetch_error(), "ok");  // epoch 1
  // A higher epoch than held: one refresh; the server's bundle moved too.
  server.post("config", {{"device_epoch", 2}});
  server.queue_steps({Json::object()});
  auto steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "execute/");
  EXPECT_EQ(link.bundle->device_epoch, 2);
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 2);
  // A higher epoch the bundle does not back: refused after one refresh,
  // and the ledger's epoch stays where it was.
  server.queue_steps({Json{{"device_epoch", 9}}});
  steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "refused/not_this_epoch");
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 3);
  // A 9 here would mean that an envelope had moved the epoch without a bundle to back it.
  EXPECT_EQ(ledger::test_query(*ledger, "SELECT epoch FROM epochs").value(), std::vector<std::string>{"[2]"});
  // A lower one is refused without a fetch.
  server.queue_steps({Json{{"faults", {"stale_epoch"}}}});
  steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "refused/not_this_epoch");
  EXPECT_EQ(requests_to(constants::kPathTrustSet), 3);
}

TEST_F(IntakeTest, OnlyAnExecutedCommandsTextsBecomePrivate) {
  static support::ScopedTempDir logs;  // the process-wide logger outlives the test
  pclog::PcLogger& logger = pclog::logger(logs.str());
  ASSERT_EQ(fetch_error(), "ok");
  const std::string word = "Nightfall-Client-Brief";
  auto sets = [&] { return pclog::redaction_state(logger).sets.size(); };
  // The logger serves the whole process and may already hold sets from other tests, so the checks
  // use the difference.
  const size_t before = sets();
  // Refused by the intake and by the ledger: nothing of theirs is registered.
  server.queue_steps({Json{{"arguments", {{"title", word}}}, {"faults", {"wrong_device"}}},
                      Json{{"arguments", {{"title", word}}}, {"faults", {"outside_window"}}}});
  auto steps = poll();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(status(steps[1]), "refused/expired");
  // Registering these would let commands that never run decide what is blanked out of the log.
  EXPECT_EQ(sets(), before);
  server.queue_steps({Json{{"arguments", {{"title", word}}}, {"sequence", 1}}});
  steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "execute/");
  // One executed command adds one set, and its title is then replaced as a whole phrase.
  EXPECT_EQ(sets(), before + 1);
  EXPECT_EQ(pclog::redact(pclog::redaction_state(logger), "open " + word), "open [job]");
}

TEST_F(IntakeTest, StepsAnswerShapes) {
  ASSERT_EQ(fetch_error(), "ok");
  struct Case {
    const char* name;
    Json answer;
  };
  const Case cases[] = {
      {"not an object", Json::array()},
      {"no steps", {{"other", 1}}},
      {"steps not an array", {{"steps", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of these answers stands for one request only. A well-formed answer without a usable
    // step list is an empty poll, not an error.
    server.post("fail", {{"path", constants::kPathSteps}, {"status", 200}, {"body", c.answer}});
    EXPECT_TRUE(poll().empty());
  }
  // Only strings are envelopes.
  std::string text = server.build_step(Json::object());
  // The number and the null are passed over without an entry of their own, so the result has one
  // step, not three.
  server.post("raw_steps", {{"steps", {1, text, nullptr}}});
  auto steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(status(steps[0]), "execute/");
}

TEST_F(IntakeTest, PollFailures) {
  // Without any Date the server time is unknown.
  server.post("config", {{"date_mode", "none"}});
  // A bundle put in by hand spares the poll a fetch, so the failure comes from the poll's own need
  // for server time.
  link.bundle = liveline::HeldBundle{"dev-1", {}, 1, 1};
  auto r = liveline::poll_steps(link, *ledger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "clock_untrusted");
  server.post("config", {{"date_mode", "imf"}});
  // The hand-made bundle has no keys and could not verify a step, so a real one takes its place.
  link.bundle.reset();
  ASSERT_EQ(fetch_error(), "ok");

  // A ledger failure on the second envelope ends the poll with the first;
  // the same failure on the first fails the poll.
  ASSERT_TRUE(ledger::test_query(*ledger,
                                 "CREATE TEMP TRIGGER boom BEFORE INSERT ON commands WHEN "
                                 "NEW.command_id='cmd-b' BEGIN SELECT RAISE(ABORT, 'boom'); END")
                  .ok());
  server.queue_steps({Json{{"command_id", "cmd-a"}}, Json{{"command_id", "cmd-b"}}, Json{{"command_id", "cmd-c"}}});
  // cmd-a is already recorded, so it has to be returned: if it were dropped with the error, a
  // later offer would be answered with running and it would not execute. cmd-c is not reached.
  auto steps = poll();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ((*steps[0].envelope)["command_id"], "cmd-a");
  // Here the failing step comes first, so nothing has been admitted that an error could lose.
  server.queue_steps({Json{{"command_id", "cmd-b"}, {"sequence", 2}}});
  auto failed = liveline::poll_steps(link, *ledger);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "the ledger: boom");
  // The reason lets a caller recognise a ledger failure without reading the text, which holds the
  // database's own message.
  EXPECT_EQ(failed.error().reason, ledger::kLedgerFailed);
}

}  // namespace
