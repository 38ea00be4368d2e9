// Step workers and the result road against the stand-in server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/crypto.h"
#include "core/textfmt.h"
#include "pipeline/ledger.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "support/standin.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Sleeps pass at once and are written down.
class RecordingClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return 1'700'000'000'000; }
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(ns_.load()); }
  // Returns at once but moves the monotonic clock by d, so a deadline measured with it still comes
  // nearer: after waits of 1 s and 2 s it stands at 3 s.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token st) override {
    ns_ += std::chrono::nanoseconds(d).count();
    std::lock_guard<std::mutex> l(mu);
    sleeps.push_back(d);
    return !st.stop_requested();
  }
  // Held while a wait is noted, as sender threads may sleep at the same time.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  // Read by monotonic() without mu, hence atomic.
  std::atomic<std::int64_t> ns_{0};
};

// The seed is fixed, so the key that signs and the key told to the server match in each call of
// make_shared.
crypto::Ed25519Key test_key() { return std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 5))); }

class Workers : public ::testing::Test {
 protected:
  Workers() { quiet::reset_for_test(); }
  ~Workers() override { quiet::reset_for_test(); }

  // The shared state of a run whose settings exist (or not).
  std::shared_ptr<runner::ServiceShared> make_shared(runner::Workers workers, bool with_settings = true,
                                                     const support::ScopedTempDir* folder = nullptr) {
    // A test that needs a ledger of its own passes its folder; otherwise all calls in a test share
    // dir_.
    const support::ScopedTempDir& dir = folder ? *folder : dir_;
    if (with_settings) {
      dir.write("helper.json", core::compact({{"server", server_.url()},
                                                {"directory_key", crypto::base64url_encode(server_.directory_key())}}));
    }
    auto key = test_key();
    // Told before any step runs, since the server marks a result as verified only with this key.
    server_.post("config", {{"proof_key", crypto::base64url_encode(key.public_key)}});
    auto ledger = ledger::open((dir / "ledger.db").string());
    EXPECT_TRUE(ledger.ok());
    return std::make_shared<runner::ServiceShared>(server_.url(), server_.token(), dir.str(), std::move(key),
                                                   std::move(*ledger), clock_, platform::system_random(),
                                                   std::move(workers));
  }
  // Different n make different commands: the id, sequence, nonce and arguments all follow it. With
  // n = 2 the id is "c-2" and the nonce "n2".
  static core::Json envelope(const std::string& command, int n = 1) {
    return {{"version", "1.0"},        {"device_id", "dev-1"},    {"device_epoch", 1},
            {"job_id", "job-1"},       {"command_id", "c-" + std::to_string(n)},
            {"sequence", n},           {"project_id", "p_1"},     {"command", command},
            {"arguments", {{"n", n}}}, {"issued_at", 1},          {"expires_at", 2},
            {"nonce", "n" + std::to_string(n)}};
  }
  // Dispatches and waits until every result went out; gives the records.
  std::vector<core::Json> results(int n) {
    // Asks for n results in total, so a test that loops passes a growing number. The timeout turns
    // a lost result into a failed check instead of a hang.
    auto got = server_.post("wait", {{"results", n}, {"timeout", 20}});
    EXPECT_FALSE(got["timed_out"].get<bool>());
    std::vector<core::Json> out;
    for (const auto& r : got["results"]) {
      EXPECT_TRUE(r["verified"].get<bool>()) << r["error"];
      auto rec = core::Json::parse(r["result"].get<std::string>());
      // Kept under its own name because the body is sent next to the signed record and is not a
      // member of it.
      rec["_body"] = r["body"];
      out.push_back(rec);
    }
    return out;
  }

  support::StandIn server_;
  support::ScopedTempDir dir_;
  RecordingClock clock_;
};

TEST_F(Workers, VersionReportIsAnsweredAtOnce) {
  auto shared = make_shared({});
  runner::dispatch_step(shared, envelope("version.report"), "text-1");
  EXPECT_EQ(shared->running_steps.load(), 0u) << "finished before dispatch returns";
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["code"], "ok");
  EXPECT_EQ(r["message"], "");
  EXPECT_EQ(r["data"], runner::version_report_data());
  // The literal fixes values and spelling, so it changes together with the Helper's version.
  EXPECT_EQ(core::compact(r["data"]), R"({"arch":"aarch64","helper":"0.5.9","os":"macos"})");
}

TEST_F(Workers, WhatCannotRunIsRefused) {
  struct Case {
    const char* name;
    core::Json env;
    bool settings;
    const char* status;
    const char* code;
    const char* message;
  };
  core::Json not_text = envelope("x");
  // Not a string, so the command can't be looked up; the step must still get a signed refusal.
  not_text["command"] = 7;
  const Case cases[] = {
      {"unknown command", envelope("no.such", 1), true, "refused", "unsupported_command", "this command is not available"},
      {"command not text", not_text, true, "refused", "unsupported_command", "this command is not available"},
      {"no worker in this build", envelope("media.job", 2), true, "refused", "unsupported_command",
       "this command is not available"},
      {"no settings", envelope("version.report", 3), false, "refused", "ledger_unavailable",
       "this PC's Helper settings are missing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedTempDir fresh;  // each case its own data folder
    auto shared = make_shared({}, c.settings, &fresh);
    runner::dispatch_step(shared, c.env, "t");
    // The server keeps the results of the earlier cases, so the newest one is the last.
    auto r = results(++n).back();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(shared->running_steps.load(), 0u);
    // Lets the sender finish before the folder of this case goes out of scope.
    shared->results.wait_idle();
  }
}

TEST_F(Workers, SixFileCommandsFourAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, calls = 0;
  bool open = false;
  runner::Workers w;
  w.file_command = [&](const std::string& command, const core::Json& args, const std::optional<runner::ProjectRef>& project,
                       const std::string& backups, runner::ServiceShared&) -> runner::FileCommandResult {
    // The lock is held throughout except inside the wait, which gives it up so that further calls
    // can come in and raise inside.
    std::unique_lock<std::mutex> l(mu);
    ++calls;
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
    EXPECT_EQ(command, "file.hash");
    EXPECT_FALSE(project.has_value()) << "p_1 is not registered";
    EXPECT_TRUE(backups.ends_with("/backups"));
    return runner::FileAnswer{{{"n", args["n"]}}, "body " + args["n"].dump()};
  };
  auto shared = make_shared(std::move(w));
  // Dispatching does not wait for a place: all six calls return while four workers are held at the
  // closed gate and two steps have not started.
  for (int i = 1; i <= 6; ++i) runner::dispatch_step(shared, envelope("file.hash", i), "t" + std::to_string(i));
  {
    std::unique_lock<std::mutex> l(mu);
    // Waits until four workers are in at the same time, which proves that they do run side by
    // side. Fewer would leave the test hanging here.
    cv.wait(l, [&] { return inside == 4; });
    EXPECT_EQ(shared->running_steps.load(), 6u) << "waiting steps count as running";
    open = true;
  }
  cv.notify_all();
  auto rs = results(6);
  // Read after all six results are in, so a fifth worker let in too early during the handover
  // would show as well.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(calls, 6);
  for (const auto& r : rs) {
    EXPECT_EQ(r["status"], "succeeded");
    // The bodies differ from step to step, so this also proves that each record travels with its
    // own body.
    EXPECT_EQ(r["data"]["body_sha256"],
              textfmt::to_hex(crypto::sha256(crypto::view(r["_body"].get<std::string>()))));
  }
  EXPECT_EQ(shared->running_steps.load(), 0u);
}

TEST_F(Workers, FileCommandsDoNotRunWhilePausedOrStopped) {
  std::atomic<int> calls{0};
  runner::Workers w;
  w.file_command = [&](auto&&...) -> runner::FileCommandResult {
    ++calls;
    return runner::FileAnswer{};
  };
  auto shared = make_shared(std::move(w));
  int n = 0;
  for (auto set_flag : {quiet::set_paused, quiet::set_stopped}) {
    // Leaves a single flag set in each pass; without it the second pass would run with both.
    quiet::reset_for_test();
    set_flag();
    auto env = envelope("file.list", ++n);
    // Creates the row that the outcome is saved in; without it the query below would find nothing.
    ASSERT_TRUE(ledger::admit(*shared->ledger, env, "t" + std::to_string(n), 1).ok());
    auto settings = runner::load_settings(dir_.str());
    ASSERT_TRUE(settings.ok());
    // Done by hand because the worker function is called directly and not through dispatch_step.
    shared->running_steps.fetch_add(1);
    runner::file_command_thread(runner::StepWork{*settings, env, "t" + std::to_string(n), shared});
    shared->results.wait_idle();  // its send gives up: nothing goes out while a flag is set
    auto rows = ledger::test_query(*shared->ledger, "SELECT outcome FROM commands WHERE command_id='" +
                                                        env["command_id"].get<std::string>() + "'");
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    // Unpacks the row's array, then the outcome text in its first column; the next line unpacks
    // the record inside it.
    auto stored = core::Json::parse(core::Json::parse((*rows)[0])[0].get<std::string>());
    auto record = core::Json::parse(stored["result"].get<std::string>());
    EXPECT_EQ(record["status"], "interrupted");
    EXPECT_EQ(record["message"], quiet::kPausedText) << "the same text for both flags";
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(server_.log()["results"].empty());
}

TEST_F(Workers, ALaneThatEndedFailsPremiereCalls) {
  auto shared = make_shared({});
  shared->lane = std::make_shared<runner::LaneChannel>();
  // Closed before the dispatch, so handing the call over fails at once and the step is answered
  // with a failure instead of waiting for a receiver.
  shared->lane->close_receiver();
  runner::dispatch_step(shared, envelope("premiere.call"), "t");
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["code"], "tool_failed");
  EXPECT_EQ(r["message"], "the Premiere lane has stopped: restart the Helper");
}

TEST_F(Workers, OutcomesThatCannotBeSignedBecomeTheFallback) {
  runner::Workers w;
  w.media_job = [](auto&&...) {
    auto o = runner::body_outcome("succeeded", "ok", "", "secret body");
    // A key with capital letters is outside the canonical rules, so this outcome can't be signed
    // as it stands.
    o.data = {{"BadKey", 1}};
    return o;
  };
  auto shared = make_shared(std::move(w));
  runner::dispatch_step(shared, envelope("media.job"), "t");
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["code"], "tool_failed");
  EXPECT_EQ(r["message"], "the answer could not be signed");
  EXPECT_EQ(r["data"], core::Json::object());
  EXPECT_EQ(r["_body"], "") << "the body goes with the unsigned outcome";
}

TEST_F(Workers, AResultThatCouldNotBeSavedIsStillSent) {
  auto shared = make_shared({});
  auto env = envelope("version.report");
  auto admitted = ledger::admit(*shared->ledger, env, "t", 1);
  ASSERT_TRUE(admitted.ok());
  // The trigger aborts each later UPDATE of the table, so the outcome can't be stored while the
  // row from admit stays as it is.
  ASSERT_TRUE(ledger::test_query(*shared->ledger,
                                 "CREATE TRIGGER no_save BEFORE UPDATE ON commands BEGIN SELECT RAISE(ABORT, 'no'); END")
                  .ok());
  // Goes past dispatch_step so that the trigger is in place before the save. The result must reach
  // the server all the same.
  runner::finish_step(*shared, env, "t", runner::error_outcome("succeeded", "", "ok"));
  auto r = results(1)[0];
  EXPECT_EQ(r["status"], "succeeded");
}

TEST_F(Workers, SendingRetriesWithGrowingWaits) {
  auto shared = make_shared({});
  server_.post("result_statuses", {{"statuses", {503, 503, 503, 503, 200}}});
  EXPECT_TRUE(runner::send_result(*shared, "{}", ""));
  // Four failed tries give four waits, each twice the one before; the fifth try succeeds and is
  // followed by none.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));

  clock_.sleeps.clear();
  server_.post("result_statuses", {{"statuses", {404}}});
  EXPECT_FALSE(runner::send_result(*shared, "{}", ""));
  EXPECT_TRUE(clock_.sleeps.empty()) << "a 4xx answer ends the tries";

  // Empties the request log of the tries above, so the last check sees only what is sent under the
  // flags.
  server_.post("reset", core::Json::object());
  quiet::set_paused();
  quiet::set_stopped();
  EXPECT_FALSE(runner::send_result(*shared, "{}", ""));
  EXPECT_TRUE(server_.log()["requests"].empty()) << "nothing is sent while paused";
}

}  // namespace
