// The process-wide logger and the crash hook. Each test runs its body in a
// forked child, so that the process-wide logger and the first-crash flag it
// sets do not outlive the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/crash.h"
#include "core/pclog.h"
#include "core/sync.h"
#include "pclog_testkit.h"
#include "support/tempdir.h"

namespace {

using namespace pclogtest;
namespace fs = std::filesystem;

constexpr const char* kToken = "dt_SECRET_token_0123456789";

pclog::LoggerOptions options_for(const support::ScopedTempDir& dir, const TestKey& key,
                                 std::function<bool()> send_switch) {
  pclog::LoggerOptions o;
  o.data_folder = dir.str();
  o.log_key = key.public_text;
  o.send_switch = std::move(send_switch);
  o.home_folders = std::vector<std::string>{"/home/tester"};
  return o;
}

TEST(PcLogProcess, NothingHappensBeforeTheLoggerExists) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  auto run = run_in_child([&] {
    if (pclog::exists()) return kChildSkipped;
    pclog::info("before");
    pclog::add_private_word(kToken);
    pclog::log(1, "helper", "error", "before");
    if (!fs::is_empty(dir.path())) return 1;
    pclog::PcLogger& l = pclog::logger(options_for(dir, key, [] { return false; }));
    if (&pclog::logger("/elsewhere") != &l || !pclog::exists()) return 2;
    pclog::info(std::string("after ") + kToken);
    return 0;
  });
  if (run.exit_code == kChildSkipped) GTEST_SKIP() << "the process-wide logger exists already";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto lines = opened_helper_log(key, (dir / "logs/helper.log").string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("helper info after "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("before"), std::string::npos);
  EXPECT_FALSE(fs::exists("/elsewhere"));
}

// Two failing threads: one standard error line, two reports in the log,
// with the thread's name and nothing private. A third thread fails inside
// logging (in the send switch): the hook does not log from there, and the
// logger goes on.
TEST(PcLogProcess, CrashHookReportsEveryFailingThreadOnce) {
  support::ScopedTempDir dir;
  TestKey key = make_key();
  auto run = run_in_child([&] {
    if (pclog::exists()) return kChildSkipped;
    std::atomic<bool> fail_in_switch{false};
    pclog::PcLogger& l = pclog::logger(options_for(dir, key, [&] {
      if (fail_in_switch) core::crash("failed while logging");
      return true;  // to the outbox
    }));
    core::set_crash_hook(pclog::panic_hook);
    pclog::add_private_word(kToken);
    core::start_thread("worker-a", [](std::stop_token) {
      core::crash(std::string("bad reply for ") + kToken + " in /home/tester/work");
    }).join();
    std::thread([] {
      try {
        core::crash("");
      } catch (const core::ThreadCrash&) {
      }
    }).join();
    if (pclog::is_broken(l)) return 1;
    // The switch is read before the lock is taken: a failure there loses
    // its entry (the hook does not log from inside logging) and leaves the
    // logger whole.
    fail_in_switch = true;
    core::start_thread("logging", [](std::stop_token) { pclog::info("this entry fails"); }).join();
    fail_in_switch = false;
    if (pclog::is_broken(l)) return 2;
    pclog::error("still written");
    return 0;
  });
  if (run.exit_code == kChildSkipped) GTEST_SKIP() << "the process-wide logger exists already";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "Error CV-1009. Can't reach Corvane right now.\n");

  auto records = opened_outbox(key, (dir / "logs/outbox.jsonl").string());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["line"], "still written");
  const std::string here = std::string(__FILE__) + ":";
  std::string first = records[0]["line"];
  EXPECT_EQ(first.rfind("CV-1009: the Helper stopped unexpectedly in thread 'worker-a' at " + here, 0), 0u)
      << first;
  EXPECT_NE(first.find(": bad reply for [hidden] in ~/work"), std::string::npos) << first;
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["source"], "helper");
  std::string second = records[1]["line"];
  EXPECT_EQ(second.rfind("CV-1009: the Helper stopped unexpectedly in thread 'unnamed' at ", 0), 0u)
      << second;
  EXPECT_EQ(second.substr(second.size() - 12), ": no message");
  for (const auto& r : records) {
    EXPECT_EQ(r.dump().find(kToken), std::string::npos);
    EXPECT_EQ(r.dump().find("/home/tester"), std::string::npos);
  }
}

}  // namespace
