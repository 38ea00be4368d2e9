// The service's main loop run inside the test process against the stand-in
// server, on a clock that the test controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "core/crash.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/sync.h"
#include "pipeline/ledger.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Monotonic time moves only by sleeps and by advance(); sleeps return at once.
class TestClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(ns_.load()); }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token st) override {
    ns_ += std::chrono::nanoseconds(d).count();
    if (on_sleep) on_sleep(d);
    return !st.stop_requested();
  }
  void advance(std::chrono::seconds d) { ns_ += std::chrono::nanoseconds(d).count(); }
  std::function<void(std::chrono::milliseconds)> on_sleep;  // set before the service starts

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(100h).count()};
};

// Hands out the given 32-bit values, little-endian, one per 4 bytes asked.
class ListRandom final : public platform::Random {
 public:
  explicit ListRandom(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
      std::uint32_t v = values_[next_++ % values_.size()];
      for (int b = 0; b < 4; ++b) out[i + std::size_t(b)] = std::uint8_t(v >> (8 * b));
    }
  }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t next_ = 0;
};

class Loop : public ::testing::Test {
 protected:
  Loop() {
    quiet::reset_for_test();
    server_.post("config", {{"max_wait", 1}});
    dir_.write("helper.json", core::compact({{"server", server_.url()},
                                              {"directory_key", crypto::base64url_encode(server_.directory_key())}}));
  }
  ~Loop() override {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    quiet::reset_for_test();
  }
  void start(bool stop_with_premiere = false) {
    thread_ = std::thread([this, stop_with_premiere] {
      runner::ServiceEnv env{clock_, random_, platform::system_spawner(), workers_,
                             [this] { return premiere_.load(); }, false, stop_.get_token()};
      runner::ServiceInputs in{dir_.str(), server_.token(),
                               std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 9))),
                               stop_with_premiere, runner::SignInSource{true, server_.token(), "Corvane Helper"}};
      auto r = runner::run_service(std::move(in), env);
      std::lock_guard<std::mutex> l(mu_);
      result_ = r ? std::string() : r.error().text;
      ended_ = true;
    });
  }
  // The run's end: "" for success, else its error text.
  std::string join() {
    thread_.join();
    return result_;
  }
  bool wait_requests(std::string_view path, int count) {
    return !server_.wait({{"path", path}, {"count", count}})["timed_out"].get<bool>();
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    const core::Json log = server_.log();
  for (const auto& r : log["requests"]) {
      std::string path = r["path"];
      out.push_back(path.substr(0, path.find('?')));
    }
    return out;
  }
  int count(std::string_view path) {
    int n = 0;
    for (const auto& p : paths()) n += p == path;
    return n;
  }

  support::StandIn server_;
  support::ScopedTempDir dir_;
  TestClock clock_;
  ListRandom random_{{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}};
  std::atomic<bool> premiere_{false};
  runner::Workers workers_;  // what the next start() runs steps with
  std::stop_source stop_;
  std::thread thread_;
  std::mutex mu_;
  std::string result_;
  bool ended_ = false;
};

TEST_F(Loop, BackOffDoublesUpToThirtySeconds) {
  server_.post("down", {{"down", true}, {"mode", "close"}});
  std::vector<std::int64_t> pauses;
  clock_.on_sleep = [&](std::chrono::milliseconds d) {
    pauses.push_back(d.count());
    if (pauses.size() == 8) stop_.request_stop();
  };
  start();
  EXPECT_EQ(join(), "");
  // The random values equal the ceilings, so each pause is its ceiling.
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kOffline);
}

TEST_F(Loop, APollErrorDoesNotRepeatTheCheckIn) {
  server_.post("fail", {{"path", "/v1/device/steps"}, {"status", 503}, {"count", 2}});
  start();
  ASSERT_TRUE(wait_requests("/v1/device/steps", 4));
  EXPECT_EQ(count("/v1/device/proof-key"), 1);
  EXPECT_EQ(count("/v1/device/seal-key"), 1);
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kOnline);
}

TEST_F(Loop, HourlyBundleRefreshAndANewEpochAnnouncedAgain) {
  start();
  ASSERT_TRUE(wait_requests("/v1/device/steps", 1));
  clock_.advance(3600s);
  ASSERT_TRUE(wait_requests("/v1/device/trustset", 2));
  ASSERT_TRUE(wait_requests("/v1/device/steps", count("/v1/device/steps") + 1));
  // The refresh pass polled nothing, and the same bundle needs no new announcement.
  auto p = paths();
  auto refresh = std::find(p.begin() + 3, p.end(), "/v1/device/trustset");
  ASSERT_NE(refresh, p.end());
  ASSERT_NE(refresh + 1, p.end());
  EXPECT_EQ(refresh[1], "/v1/device/steps");
  EXPECT_EQ(count("/v1/device/seal-key"), 1);

  // A bundle for a new epoch: the sealing key is announced for it.
  server_.post("config", {{"device_epoch", 2}});
  clock_.advance(3600s);
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 2));
  auto last = server_.log()["seal_keys"].back();
  EXPECT_TRUE(last["verified"].get<bool>());
  EXPECT_EQ(core::Json::parse(last["announce"].get<std::string>())["device_epoch"], 2);
}

TEST_F(Loop, RefusedProgramRechecksAfterFiveMinutes) {
  server_.post("fail", {{"path", "/v1/device/proof-key"}, {"status", 403}, {"body", {{"detail", "CV-1002"}}},
                        {"count", 2}});
  std::atomic<int> one_second_sleeps{0};
  clock_.on_sleep = [&](std::chrono::milliseconds d) {
    if (d == 1000ms) ++one_second_sleeps;
  };
  start();
  ASSERT_TRUE(wait_requests("/v1/device/proof-key", 2));  // refused, then refused again at the re-check
  ASSERT_TRUE(wait_requests("/v1/device/steps", 1));      // the third check-in is taken
  EXPECT_GE(one_second_sleeps.load(), 600) << "two waits of 300 one-second passes";
  EXPECT_EQ(count("/v1/device/proof-key"), 3);
  EXPECT_FALSE(fs::exists(dir_ / "switched-off.hold")) << "the successful re-check removes it";
  EXPECT_FALSE(quiet::stopped());
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kOnline);
}

TEST_F(Loop, SwitchedOffComputerEndsWhenTheServerTakesItBack) {
  server_.post("fail", {{"path", "/v1/device/proof-key"}, {"status", 403}, {"body", {{"detail", "CV-1007"}}},
                        {"count", 1}});
  start();
  EXPECT_EQ(join(), "CV-1007: Can't reach Corvane right now");
  EXPECT_TRUE(quiet::paused());
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kStopping);
  EXPECT_TRUE(fs::exists(dir_ / "switched-off.hold"));
  EXPECT_EQ(count("/v1/tokens"), 1) << "one re-check after 300 seconds";
  EXPECT_EQ(count("/v1/device/steps"), 0);
}

TEST_F(Loop, OtherRefusalsEndTheRunAtOnce) {
  server_.post("fail", {{"path", "/v1/device/proof-key"}, {"status", 403}, {"body", "<html>no</html>"}, {"count", 1}});
  start();
  std::string text = join();
  EXPECT_TRUE(text.starts_with("sign in again: proof key: ")) << text;
  EXPECT_EQ(quiet::state(), quiet::ServiceState::kConnecting) << "the state does not change";
  EXPECT_FALSE(fs::exists(dir_ / "switched-off.hold"));
}

TEST_F(Loop, StopWithPremiereEndsWhenPremiereQuits) {
  premiere_ = true;
  start(true);
  ASSERT_TRUE(wait_requests("/v1/device/steps", 1));
  premiere_ = false;
  clock_.advance(25s);
  EXPECT_EQ(join(), "");
}

TEST_F(Loop, StopWithPremiereEndsWhenPremiereNeverCame) {
  start(true);
  ASSERT_TRUE(wait_requests("/v1/device/steps", 1));
  clock_.advance(590s);
  ASSERT_TRUE(wait_requests("/v1/device/steps", count("/v1/device/steps") + 2));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_FALSE(ended_) << "not before 600 seconds";
  }
  clock_.advance(20s);
  EXPECT_EQ(join(), "");
}

}  // namespace

namespace {

// A step still running when its run ends is found "started" by the next run
// on the same folders, which answers its envelope as interrupted.
TEST_F(Loop, AStepCutOffByTheEndOfItsRunIsAnsweredInterruptedNextTime) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, returned = false;
  workers_.media_job = [&](runner::ServiceShared&, const runner::HelperSettings&, const core::Json&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    returned = true;
    cv.notify_all();
    return runner::error_outcome("succeeded", "", "ok");
  };
  start();
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 1));
  const std::string text = server_.queue_steps(core::Json::array({{{"command", "media.job"}}}))[0];
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered; });
  }
  stop_.request_stop();
  EXPECT_EQ(join(), "");

  workers_ = {};
  stop_ = std::stop_source();
  start();
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 2));
  server_.queue_steps(core::Json::array({{{"faults", {"replayed"}}}}));
  auto got = server_.wait({{"results", 1}});
  ASSERT_FALSE(got["timed_out"].get<bool>());
  EXPECT_TRUE(got["results"][0]["verified"].get<bool>());
  auto record = core::Json::parse(got["results"][0]["result"].get<std::string>());
  EXPECT_EQ(record["command_id"], core::Json::parse(text)["command_id"]);
  EXPECT_EQ(record["status"], "interrupted");
  EXPECT_EQ(record["code"], "interrupted");
  EXPECT_EQ(record["message"], "this step was cut off before it finished");
  EXPECT_EQ(got["results"][0]["body"], "");

  // The first run's step may finish now. Its run has ended: the result is
  // saved in that run's ledger, and a send that its sender may begin is cut
  // off as the run's last share goes.
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return returned; });
  }
}

TEST_F(Loop, ASecondCopyWaitsForTheLockOnlyWhileTheHoldFileExists) {
  core::Fd held(::open((dir_ / "helper.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  std::atomic<int> tries{0};
  clock_.on_sleep = [&](std::chrono::milliseconds d) {
    if (d == 100ms) ++tries;
  };
  start();
  EXPECT_EQ(join(), "");
  EXPECT_EQ(tries.load(), 0) << "without the hold file one try only";

  dir_.write("switched-off.hold", "");
  start();
  EXPECT_EQ(join(), "");
  EXPECT_EQ(tries.load(), 150) << "a try every 100 ms for 15 s";
  EXPECT_TRUE(fs::exists(dir_ / "switched-off.hold")) << "only the copy that takes the lock removes it";
  EXPECT_EQ(server_.log()["requests"].size(), 0u);
}

TEST_F(Loop, WithoutSettingsTheRunEndsBeforeItIsReady) {
  fs::remove(dir_ / "helper.json");
  dir_.write("switched-off.hold", "");
  start();
  EXPECT_EQ(join(), "this PC's Helper settings are missing");
  EXPECT_FALSE(fs::exists(dir_ / "switched-off.hold")) << "removed once the lock was taken";
  EXPECT_FALSE(fs::exists(dir_ / "ledger.db"));
  EXPECT_FALSE(fs::exists(dir_ / "door.json"));
}

}  // namespace

namespace {

// The ledger breaks in the middle of the run: whichever call's write fails
// (the trust-bundle store of the announcement or a polled step's
// admission), the run ends with the ledger's text.
TEST_F(Loop, ABrokenLedgerEndsTheRunWithItsText) {
  struct Case {
    const char* name;
    const char* failing_path;  // fails once, so the loop pauses
    bool queue_step;
  };
  const Case cases[] = {
      {"announcement", "/v1/device/proof-key", false},
      {"poll", "/v1/device/steps", true},
  };
  const std::string settings = support::read_file((dir_ / "helper.json").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.post("reset", core::Json::object());
    server_.post("fail", {{"path", c.failing_path}, {"status", 503}, {"count", 1}});
    std::atomic<bool> done{false};
    clock_.on_sleep = [&](std::chrono::milliseconds) {
      if (done.exchange(true)) return;
      // ledger.db becomes a folder: the next write of the ledger fails.
      fs::remove(dir_ / "ledger.db");
      fs::create_directory(dir_ / "ledger.db");
      if (c.queue_step) server_.queue_steps(core::Json::array({{{"command", "version.report"}}}));
    };
    stop_ = std::stop_source();
    start();
    EXPECT_EQ(join(), "CV-1008: the replay ledger could not be written");
    EXPECT_EQ(server_.log()["results"].size(), 0u);
    clock_.on_sleep = nullptr;
    // The next case starts as a first start.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    dir_.write("helper.json", settings);
  }
}

}  // namespace

namespace {

// A server that fails its results road and offers the step again meanwhile:
// the sender holds one record per command, so once the server recovers it
// gets exactly one more post of that record, and a re-offer of a step whose
// record is on its way is no error that pauses the loop.
TEST_F(Loop, AReOfferedStepIsSentOncePerCommand) {
  server_.post("fail", {{"path", "/v1/device/results"}, {"status", 503}, {"count", 1}});
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  std::atomic<int> loop_pauses{0};
  clock_.on_sleep = [&](std::chrono::milliseconds) {
    if (core::thread_name() == "result sender") {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return gate_open; });  // the wait before the second try
    } else {
      ++loop_pauses;
    }
  };
  start();
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 1));
  const std::string text = server_.queue_steps(core::Json::array({{{"command", "version.report"}}}))[0];
  const std::string command_id = core::Json::parse(text)["command_id"];
  ASSERT_TRUE(wait_requests("/v1/device/results", 1));  // the first try failed
  const int polls = count("/v1/device/steps");
  constexpr int kReOffers = 5;
  for (int i = 0; i < kReOffers; ++i) {
    server_.queue_steps(core::Json::array({{{"faults", {"replayed"}}}}));
    ASSERT_TRUE(wait_requests("/v1/device/steps", polls + i + 2));
  }
  const int pauses = loop_pauses.load();
  {
    std::lock_guard<std::mutex> l(mu);
    gate_open = true;
  }
  cv.notify_all();
  // A step of another command goes behind anything still queued.
  const std::string later = server_.queue_steps(core::Json::array({{{"command", "version.report"}}}))[0];
  const std::string later_id = core::Json::parse(later)["command_id"];
  auto got = server_.wait({{"results", 2}});
  ASSERT_FALSE(got["timed_out"].get<bool>());
  int posts = 0;
  const core::Json log = server_.log();
  for (const auto& r : log["requests"]) {
    if (r["path"] != "/v1/device/results") continue;
    auto body = core::Json::parse(r["body"].get<std::string>());
    auto record = core::Json::parse(body["result"].get<std::string>());
    if (record["command_id"] == command_id) ++posts;
  }
  EXPECT_EQ(posts, 2) << "the failed try and the one that was taken";
  EXPECT_EQ(pauses, 0) << "a re-offer of a record on its way paused the loop";
  auto last = core::Json::parse(server_.log()["results"].back()["result"].get<std::string>());
  EXPECT_EQ(last["command_id"], later_id);
}

}  // namespace

namespace {

// The check-in recovers from a server whose answers to it went wrong: an
// answer of 200 that is not JSON fails the check-in, and a server that
// turns the sealing key away (it does not hold this proof key) is given
// the proof key again.
TEST_F(Loop, TheCheckInRecoversWithTheServer) {
  auto other = crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 77));
  struct Case {
    const char* name;
    core::Json first_answer;  // the proof key's first answer, not stored by the server
    bool server_holds_another_key;
  };
  const Case cases[] = {
      {"200 that is not JSON", "<html>busy</html>", false},
      {"the server holds another proof key", {{"ok", true}}, true},
  };
  const std::string settings = support::read_file((dir_ / "helper.json").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.post("reset", core::Json::object());
    if (c.server_holds_another_key)
      server_.post("config", {{"proof_key", crypto::base64url_encode(other->public_key)}});
    server_.post("fail", {{"path", "/v1/device/proof-key"}, {"status", 200}, {"body", c.first_answer}, {"count", 1}});
    stop_ = std::stop_source();
    start();
    ASSERT_TRUE(wait_requests("/v1/device/steps", 1));
    EXPECT_EQ(count("/v1/device/proof-key"), 2);
    const core::Json log = server_.log();
    ASSERT_FALSE(log["seal_keys"].empty());
    EXPECT_TRUE(log["seal_keys"].back()["verified"].get<bool>());
    stop_.request_stop();
    EXPECT_EQ(join(), "");
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    dir_.write("helper.json", settings);
  }
}

}  // namespace

namespace {

// The end of a run does not wait for a result request that the server
// holds: the request is cut off, the lock is free at once, and the result
// stays in the ledger, sent again when the next run is offered the step.
TEST_F(Loop, TheEndOfARunDoesNotWaitForAHeldResult) {
  start();
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 1));
  server_.post("hold", {{"results", true}});
  const std::string text = server_.queue_steps(core::Json::array({{{"command", "version.report"}}}))[0];
  ASSERT_TRUE(wait_requests("/v1/device/results", 1));
  stop_.request_stop();
  EXPECT_EQ(join(), "");
  EXPECT_EQ(server_.log()["held"], 1) << "the run ended while its result request was still held";
  core::Fd lock(::open((dir_ / "helper.lock").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  lock = core::Fd();
  server_.post("hold", {{"results", false}});

  stop_ = std::stop_source();
  start();
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 2));
  server_.queue_steps(core::Json::array({{{"faults", {"replayed"}}}}));
  auto got = server_.wait({{"results", 2}});
  ASSERT_FALSE(got["timed_out"].get<bool>());
  EXPECT_TRUE(got["results"][1]["verified"].get<bool>());
  EXPECT_EQ(got["results"][1]["result"], got["results"][0]["result"]) << "the same record, from the ledger";
}

}  // namespace

namespace {

// How many results the stand-in took for each command id; every record verified.
std::map<std::string, int> posts_by_id(const core::Json& results) {
  std::map<std::string, int> out;
  for (const auto& r : results) {
    EXPECT_TRUE(r["verified"].get<bool>()) << r["error"];
    ++out[core::Json::parse(r["result"].get<std::string>())["command_id"].get<std::string>()];
  }
  return out;
}

std::vector<core::Json> version_reports(int n) {
  return std::vector<core::Json>(std::size_t(n), core::Json{{"command", "version.report"}});
}

constexpr int kMoreThanTheQueue = int(runner::kMaxQueuedResults) + 44;

class LoadLoop : public Loop {
 protected:
  // Starts the service and gives it one answer of more steps than the
  // result queue holds, while the server holds the first result post: the
  // loop handles the whole answer before anything is taken. Then lets
  // results go.
  void offer_more_than_the_queue() {
    start();
    ASSERT_TRUE(wait_requests("/v1/device/seal-key", 1));
    server_.post("hold", {{"results", true}});
    server_.queue_steps(version_reports(kMoreThanTheQueue));
    ASSERT_FALSE(server_.wait({{"held", 1}})["timed_out"].get<bool>());
    server_.post("hold", {{"results", false}});
  }
};

// One steps answer of more steps than the result queue holds, from a server
// that takes results slowly (the first post is held while the loop handles
// the answer) and offers every step again until its result comes: every
// result arrives, once, and the re-offers of steps whose records are still
// queued never pause the loop.
TEST_F(LoadLoop, MoreStepsThanTheResultQueueHoldsAllArriveOnce) {
  std::atomic<int> loop_pauses{0};
  clock_.on_sleep = [&](std::chrono::milliseconds) {
    if (core::thread_name() != "result sender") ++loop_pauses;
  };
  ASSERT_NO_FATAL_FAILURE(offer_more_than_the_queue());
  auto got = server_.wait({{"results", kMoreThanTheQueue}});
  ASSERT_FALSE(got["timed_out"].get<bool>()) << got["results"].size() << " results arrived";
  auto posts = posts_by_id(got["results"]);
  EXPECT_EQ(posts.size(), std::size_t(kMoreThanTheQueue));
  for (const auto& [id, n] : posts) EXPECT_EQ(n, 1) << id << " was sent " << n << " times";
  EXPECT_EQ(loop_pauses.load(), 0);
}

// With a server that offers nothing twice, a step the loop had no place for
// stays with the server: every step the ledger took has its result at the
// server, and none of them is "done" without it.
TEST_F(LoadLoop, AStepTakenWithoutAPlaceForItsResultIsNeverLeftUnsent) {
  server_.post("config", {{"reoffer", false}});
  ASSERT_NO_FATAL_FAILURE(offer_more_than_the_queue());
  ASSERT_FALSE(server_.wait({{"results", int(runner::kMaxQueuedResults)}})["timed_out"].get<bool>());
  // One step more, next in sequence to the last the loop took, comes behind
  // everything the loop queued before it.
  server_.queue_steps({{{"command", "version.report"}, {"sequence", int(runner::kMaxQueuedResults) + 1}}});
  auto got = server_.wait({{"results", int(runner::kMaxQueuedResults) + 1}});
  ASSERT_FALSE(got["timed_out"].get<bool>());
  stop_.request_stop();
  ASSERT_EQ(join(), "");

  auto ledger = ledger::open((dir_ / "ledger.db").string());
  ASSERT_TRUE(ledger.ok()) << ledger.error().text;
  auto done = ledger::test_query(**ledger, "SELECT command_id FROM commands WHERE state='done'");
  ASSERT_TRUE(done.ok()) << done.error().text;
  std::set<std::string> in_ledger;
  for (const auto& row : *done) in_ledger.insert(core::Json::parse(row)[0].get<std::string>());
  std::set<std::string> at_server;
  for (const auto& [id, n] : posts_by_id(server_.log()["results"])) at_server.insert(id);
  EXPECT_EQ(in_ledger.size(), at_server.size());
  EXPECT_EQ(in_ledger, at_server) << "finished steps whose results the server never got";
}

// A steps answer with more media jobs than the workers can start soon, and
// the run ends before they finish (its jobs vanish as with a crash): the
// next run cuts off only the steps the first had taken, and runs the rest,
// which the server offers again; every step has one result.
TEST_F(Loop, ARestartCutsOffOnlyTheStepsTheWorkersHadTaken) {
  std::mutex mu;
  std::condition_variable cv;
  unsigned entered = 0;
  bool gone = false;
  workers_.media_job = [&](runner::ServiceShared&, const runner::HelperSettings&,
                           const core::Json&) -> runner::StepOutcome {
    std::unique_lock<std::mutex> l(mu);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return gone; });
    throw core::ThreadCrash{};  // nothing of the step is finished, as after kill -9
  };
  start();
  ASSERT_TRUE(wait_requests("/v1/device/seal-key", 1));
  constexpr int kJobs = 20;
  std::vector<core::Json> specs;
  for (int i = 0; i < kJobs; ++i)
    specs.push_back({{"command", "media.job"}, {"command_id", "job-" + std::to_string(i)}});
  server_.queue_steps(specs);
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered == runner::kJobSlots; });
  }
  stop_.request_stop();
  EXPECT_EQ(join(), "");
  {
    std::lock_guard<std::mutex> l(mu);
    gone = true;
  }
  cv.notify_all();

  workers_.media_job = [](runner::ServiceShared&, const runner::HelperSettings&, const core::Json&) {
    return runner::error_outcome("succeeded", "", "ok");
  };
  stop_ = std::stop_source();
  start();
  auto got = server_.wait({{"results", kJobs}});
  ASSERT_FALSE(got["timed_out"].get<bool>()) << got["results"].size() << " results arrived";
  auto posts = posts_by_id(got["results"]);
  EXPECT_EQ(posts.size(), std::size_t(kJobs));
  for (const auto& [id, n] : posts) EXPECT_EQ(n, 1) << id;
  unsigned interrupted = 0;
  for (const auto& r : got["results"]) {
    auto record = core::Json::parse(r["result"].get<std::string>());
    if (record["status"] == "interrupted") {
      ++interrupted;
      EXPECT_LT(std::stoi(record["command_id"].get<std::string>().substr(4)), int(runner::kJobSteps))
          << "the first run took the first steps of the answer only";
    } else {
      EXPECT_EQ(record["status"], "succeeded");
    }
  }
  EXPECT_EQ(interrupted, runner::kJobSteps) << "the steps the first run took: its workers and one behind each";
}

}  // namespace
