// The Premiere lane against the stand-in bridge (a real MCP server under
// node): argument checks, placeholders, the journal, retries, cut-off steps.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/pclog.h"
#include "core/pclog_testkit.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "premiere/bridge.h"
#include "support/bridgekit.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sleeps take no time; the test sees them and may act at each.
class StepClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return 1'700'000'000'000; }
  std::chrono::nanoseconds monotonic() override { return slept; }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    slept += d;
    if (on_sleep) on_sleep();
    return true;
  }
  std::chrono::nanoseconds slept{0};
  std::function<void()> on_sleep;
};

struct Finished {
  std::string command_id;
  runner::StepOutcome outcome;
};

class Lane : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    quiet::reset_for_test();
    fs::create_directories(project_root());
    dir_.mkdir("state");
    settings_.projects["p1"] = runner::RegisteredProject{project_root(), {}};
    settings_.bridge = support::standin_bridge_launch(state(), script_path(), 30);
  }
  void TearDown() override { quiet::reset_for_test(); }

  std::string data() const { return (dir_ / "data").string(); }
  std::string state() const { return (dir_ / "state").string(); }
  std::string project_root() const { return (dir_ / "shoot").string(); }
  std::string script_path() const { return (dir_ / "script.json").string(); }
  void script(const core::Json& s) const { dir_.write("script.json", core::compact(s)); }

  static core::Json envelope(const std::string& id, const core::Json& arguments, const std::string& project = "p1") {
    return {{"command", "premiere.call"}, {"command_id", id}, {"project_id", project}, {"arguments", arguments}};
  }
  static core::Json call(const std::string& tool, const core::Json& args) { return {{"tool", tool}, {"args", args}}; }

  // Runs the lane over `envelopes` on this thread and answers the outcomes.
  std::vector<Finished> run(const std::vector<core::Json>& envelopes) {
    runner::LaneChannel channel;
    for (const auto& e : envelopes) channel.send(runner::LaneStep{core::compact(e), settings_, e});
    channel.close_sender();
    std::vector<Finished> done;
    bridge::LaneWorld world{data(), spawner_, clock_,
                            [&](const runner::LaneStep& step, runner::StepOutcome o) {
                              done.push_back({step.envelope.value("command_id", ""), std::move(o)});
                            },
                            {}};
    bridge::run_lane(channel, world);
    return done;
  }
  runner::StepOutcome run_one(const core::Json& e) {
    auto done = run({e});
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? runner::StepOutcome{} : done[0].outcome;
  }
  std::vector<core::Json> calls() const { return support::bridge_calls(state()); }

  support::ScopedTempDir dir_;
  support::TiedSpawner spawner_;
  StepClock clock_;
  runner::HelperSettings settings_;
};

TEST_F(Lane, RefusesBadCommandsBeforeTheBridgeStarts) {
  struct Case {
    const char* name;
    core::Json arguments;
    const char* status;
    const char* code;
    std::string message;
    std::string project = "p1";
  };
  const Case cases[] = {
      {"extra field", {{"tool", "open_project"}, {"args", core::Json::object()}, {"note", 1}}, "refused",
       "invalid_arguments", "a command field is not allowed"},
      {"arguments not an object", "open_project", "refused", "unsupported_command",
       "this Premiere command is not allowed"},
      {"unknown tool", call("format_disk", core::Json::object()), "refused", "unsupported_command",
       "this Premiere command is not allowed"},
      {"args missing", {{"tool", "ping"}}, "refused", "invalid_arguments", "bad command arguments"},
      {"args not an object", {{"tool", "ping"}, {"args", core::Json::array()}}, "refused", "invalid_arguments",
       "bad command arguments"},
      {"unknown argument", call("open_project", {{"path", "{project:a.prproj}"}, {"zz", 1}}), "refused",
       "invalid_arguments", "open_project: no parameter zz"},
      {"plain path in a path argument", call("import_media", {{"file_paths", {"/Users/ed/a.mov"}}}), "refused",
       "path_denied", "a Premiere file must be named by a placeholder"},
      {"plain path elsewhere", call("add_marker", {{"comments", "/Users/ed/a.mov"}}), "refused", "path_denied",
       "a Premiere command may only name files by placeholder"},
      {"export over the project file", call("export_sequence", {{"output_path", "{project:edit.prproj}"}}),
       "refused", "path_denied", "a Premiere command may never write the project file"},
      {"project not registered", call("open_project", {{"path", "{project:edit.prproj}"}}), "refused",
       "path_denied", "this project is not registered on this PC", "elsewhere"},
      // The checks see a dangling link as a file still to be made inside
      // the project; Premiere would write wherever it points.
      {"export through a dangling link", call("export_sequence", {{"output_path", "{project:07_exports/out.mp4}"}}),
       "refused", "path_denied", "a Premiere command may never write through a link"},
      {"project made below a dangling link", call("create_project", {{"path", "{project:gone/new.prproj}"}}),
       "refused", "path_denied", "a Premiere command may never write through a link"},
  };
  fs::create_directories(dir_ / "shoot/07_exports");
  fs::create_symlink(dir_ / "outside/out.mp4", dir_ / "shoot/07_exports/out.mp4");
  fs::create_directory_symlink(dir_ / "outside/folder", dir_ / "shoot/gone");
  for (const auto& c : cases) {
    auto o = run_one(envelope("c1", c.arguments, c.project));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
  }
  EXPECT_EQ(support::bridge_starts(state()), 0u);
}

TEST_F(Lane, RunsACallAndAnswersARepeatFromTheJournal) {
  auto step = envelope("c1", call("open_project", {{"path", "{project:edits/edit.prproj}"}}));
  auto done = run({step, step});
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) {
    EXPECT_EQ(d.outcome.status, "succeeded") << d.outcome.message;
    EXPECT_EQ(d.outcome.code, "ok");
    // The bridge saw the real path; the answer names it by its place again.
    EXPECT_EQ(d.outcome.body, R"({"args":{"path":"{project:edits/edit.prproj}"},"tool":"open_project"})");
  }
  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);  // the repeat was answered from the journal
  EXPECT_EQ(seen[0]["args"]["path"], project_root() + "/edits/edit.prproj");
  EXPECT_FALSE(fs::exists(fs::path(data()) / "bridge.pid"));  // removed when the lane ended
  EXPECT_TRUE(fs::exists(fs::path(data()) / bridge::kJournalName));

  // A later run of the lane still knows the answer.
  EXPECT_EQ(run_one(step).body, done[0].outcome.body);
  EXPECT_EQ(calls().size(), 1u);
  // Each lane starts its bridge before it looks in the journal.
  EXPECT_EQ(support::bridge_starts(state()), 2u);
}

TEST_F(Lane, RetriesWhilePremiereIsBusy) {
  script({{"list_sequences", {{"mode", "transient"}, {"times", 2}, {"text", "EBUSY: resource busy"}}},
          {"save_project", {{"mode", "transient"}, {"times", 9}, {"text", "connect ETIMEDOUT"}}},
          {"get_project_info", {{"mode", "error"}, {"text", "no project is open"}}}});
  auto done = run({envelope("c1", call("list_sequences", core::Json::object())),
                   envelope("c2", call("save_project", core::Json::object())),
                   envelope("c3", call("get_project_info", core::Json::object()))});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].outcome.status, "succeeded");
  EXPECT_EQ(done[1].outcome.status, "failed");
  EXPECT_EQ(done[1].outcome.code, "tool_failed");
  EXPECT_EQ(done[1].outcome.message, "save_project: bridge stayed busy");
  EXPECT_EQ(done[2].outcome.status, "failed");
  EXPECT_EQ(done[2].outcome.message, "no project is open");
  // 3 + 8 for the first, 3 + 8 + 15 for the second, nothing for the third.
  EXPECT_EQ(clock_.slept, 37s);
  EXPECT_EQ(calls().size(), 3u + 4u + 1u);

  // A failed operation runs again when it is sent again.
  script(core::Json::object());
  EXPECT_EQ(run_one(envelope("c2", call("save_project", core::Json::object()))).status, "succeeded");
}

TEST_F(Lane, APauseDuringTheRetriesEndsTheStep) {
  script({{"list_sequences", {{"mode", "transient"}, {"times", 9}, {"text", "EBUSY"}}}});
  clock_.on_sleep = [] { quiet::set_paused(); };
  auto step = envelope("c1", call("list_sequences", core::Json::object()));
  auto o = run_one(step);
  EXPECT_EQ(o.status, "interrupted");
  EXPECT_EQ(o.message, quiet::kPausedText);
  EXPECT_EQ(calls().size(), 1u);
  // Premiere refused the one attempt, so the step may run again later.
  quiet::reset_for_test();
  clock_.on_sleep = nullptr;
  script(core::Json::object());
  EXPECT_EQ(run_one(step).status, "succeeded");
}

TEST_F(Lane, ACutOffCallIsNeverRunTwiceBlindly) {
  script({{"export_sequence", {{"mode", "hang"}}}, {"save_project", {{"mode", "exit"}, {"code", 3}}}});
  // A silent bridge is given up after ten seconds: the limit covers the
  // bridge's handshake too, and node may start slowly on a busy machine.
  settings_.bridge->limit_s = 10;
  auto hang = envelope("c1", call("export_sequence", {{"output_path", "{project:out.mp4}"}}));
  auto done = run({hang, hang});
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].outcome.status, "failed");
  EXPECT_EQ(done[0].outcome.code, "interrupted");
  EXPECT_EQ(done[0].outcome.message, "Premiere did not answer in time");
  EXPECT_EQ(done[1].outcome.status, "interrupted");
  EXPECT_EQ(done[1].outcome.code, "interrupted");
  EXPECT_NE(done[1].outcome.message.find("was cut off before it finished: check Premiere, then run it again"),
            std::string::npos);
  EXPECT_EQ(calls().size(), 1u);  // export_sequence ran once

  // A bridge that ends in the middle of a call; the next step gets a new one.
  settings_.bridge->limit_s = 30;
  done = run({envelope("c2", call("save_project", core::Json::object())),
              envelope("c3", call("ping", core::Json::object()))});
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].outcome.message, "the bridge stopped");
  EXPECT_EQ(done[1].outcome.status, "succeeded");
  EXPECT_EQ(calls().size(), 3u);
  // Every cut-off step ended its bridge.
  EXPECT_EQ(support::bridge_starts(state()), 4u);

  // After a restart the journal still knows the cut-off operation (its
  // arguments name a project file; a scratch file would be another one,
  // since each lane has a private folder of its own).
  auto again = run_one(hang);
  EXPECT_EQ(again.status, "interrupted");
  EXPECT_NE(again.message.find("was cut off before it finished"), std::string::npos);
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Lane, PausedStepsNeverStartTheBridge) {
  quiet::set_paused();
  auto done = run({envelope("c1", call("ping", core::Json::object())), envelope("c2", call("ping", core::Json::object())),
                   envelope("c3", call("ping", core::Json::object()))});
  ASSERT_EQ(done.size(), 3u);
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].command_id, "c" + std::to_string(i + 1));
    EXPECT_EQ(done[i].outcome.status, "interrupted");
    EXPECT_EQ(done[i].outcome.message, quiet::kPausedText);
  }
  EXPECT_EQ(support::bridge_starts(state()), 0u);
}

TEST_F(Lane, FailuresOfItsOwnParts) {
  settings_.bridge.reset();
  auto o = run_one(envelope("c1", call("ping", core::Json::object())));
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.code, "tool_failed");
  EXPECT_EQ(o.message, "Corvane Bridge is not set up on this PC");

  // A journal that cannot be read refuses every step of the run.
  fs::create_directories(fs::path(data()) / bridge::kJournalName);
  auto done = run({envelope("c1", call("ping", core::Json::object())), envelope("c2", call("ping", core::Json::object()))});
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) {
    EXPECT_EQ(d.outcome.status, "failed");
    EXPECT_EQ(d.outcome.message.rfind("the Premiere journal could not be opened: ", 0), 0u) << d.outcome.message;
  }
}

// What the lane and the bridge's readers write into the PC log.
TEST_F(Lane, WritesTheBridgeAndItsOutputIntoThePcLog) {
  auto key = pclogtest::make_key();
  pclog::LoggerOptions o;
  o.data_folder = data();
  o.log_key = key.public_text;
  o.send_switch = [] { return false; };
  pclog::logger(o);
  script({{"get_timeline_summary", {{"mode", "log"}, {"count", 1}}},
          {"save_project", {{"mode", "stderr"}, {"text", "Error: the disk failed"}}}});
  run({envelope("c1", call("get_timeline_summary", {{"sequence_id", "s1"}})),
       envelope("c2", call("save_project", core::Json::object()))});
  settings_.bridge.reset();
  run({envelope("c3", call("ping", core::Json::object()))});

  const std::string log = data() + "/logs/helper.log";
  auto has = [&](const std::string& part) {
    for (const auto& line : pclogtest::opened_helper_log(key, log))
      if (line.find(part) != std::string::npos) return true;
    return false;
  };
  // The stderr reader may still be writing when its bridge has gone.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!has("bridge error Error: the disk failed") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(has("bridge error Error: the disk failed"));
  EXPECT_TRUE(has("bridge info standin: working 1"));
  EXPECT_TRUE(has("premiere info get_timeline_summary: done (operation "));
  EXPECT_TRUE(has("premiere info journal "));
  EXPECT_TRUE(has("bridge error Corvane Bridge could not be used: Corvane Bridge is not set up on this PC"));
}

}  // namespace
