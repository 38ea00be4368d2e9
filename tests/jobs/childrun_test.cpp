// Child runs: exit codes, time limits, the gate, output tails, the working
// folder, the stdin feeder and the JobResult text.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "footage/links.h"
#include "jobs/childio.h"
#include "jobs/jobs.h"
#include "pipeline/quiet.h"
#include "platform/platform.h"
#include "support/tempdir.h"
#include "support/toolshim.h"

namespace {

namespace fs = std::filesystem;

core::Result<jobs::ChildRun> run_sh(const std::string& script, unsigned limit_s = 30,
                                    const std::string& cwd = "") {
  jobs::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.limit_s = limit_s;
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.cwd = cwd;
  return jobs::run_child(platform::system_spawner(), platform::system_clock(), spec);
}

TEST(RunChild, EndsAndCodes) {
  auto r = run_sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->exited_normally);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");

  r = run_sh("kill -9 $$");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exited_normally);
}

TEST(RunChild, TimeLimitKillsTheGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe: only a kill of the whole
  // group lets the readers finish.
  auto r = run_sh("sleep 1000 & exec sleep 1000", 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exited_normally);
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::minutes(4));  // far below the sleeps' 1000 s, even on a busy machine
}

// Sleeps take no time and move the clock.
class SleepClock final : public platform::Clock {
 public:
  std::int64_t wall_ms() override { return 0; }
  std::chrono::nanoseconds monotonic() override { return slept; }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    slept += d;
    return true;
  }
  std::chrono::nanoseconds slept{0};
};

// A child that cannot be watched (SIGCHLD ignored: the system reaps it, and
// waitid fails) ends the run with the system's error at once; it never
// passes for one still running, which would wait out the whole time limit.
TEST(RunChild, AChildThatCannotBeWatchedIsAnError) {
  jobs::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exit 0"};
  spec.limit_s = 14400;
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  SleepClock clock;
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto r = jobs::run_child(platform::system_spawner(), clock, spec);
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, platform::kChildIo);
  EXPECT_EQ(r.error().text, "a child could not be watched: " + core::os_error_text(ECHILD));
  EXPECT_LT(clock.slept, std::chrono::minutes(1)) << "it waited for the time limit";
}

TEST(RunChild, GateInterrupts) {
  quiet::set_paused();
  auto r = run_sh("exec sleep 100");
  quiet::reset_for_test();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->interrupted);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunChild, KeepsTheLastEightMillionBytes) {
  auto r = run_sh(
      "head -c 12000001 /dev/zero | tr '\\0' a; head -c 7999999 /dev/zero | tr '\\0' b");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->out.size(), jobs::kTailBytes);
  EXPECT_EQ(r->out.front(), 'a');
  EXPECT_EQ(r->out.find_first_not_of('b', 1), std::string::npos);
}

TEST(RunChild, WorkingFolderAndStartFailure) {
  support::ScopedTempDir dir;
  auto r = run_sh("pwd", 30, dir.str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fs::path(r->out.substr(0, r->out.size() - 1)), fs::canonical(dir.path()));

  jobs::ChildSpec spec;
  spec.program = (dir / "missing").string();
  EXPECT_FALSE(jobs::run_child(platform::system_spawner(), platform::system_clock(), spec).ok());
}

TEST(StdinFeeder, FeedsAndSurvivesAnEarlyExit) {
  for (const char* script : {"cat", "exit 0"}) {
    SCOPED_TRACE(script);
    platform::ChildPlan plan;
    plan.program = "/bin/sh";
    plan.args = {"-c", script};
    plan.stdin_mode = platform::Stream::kPipe;
    auto child = platform::system_spawner().start(plan);
    ASSERT_TRUE(child.ok());
    const std::string input(std::string(3'000'000, 'z'));  // more than a pipe holds
    childio::spawn_stdin_feeder(*child, input);
    std::string out = jobs::pipe_tail_thread(std::move(child->stdout_pipe()));
    ASSERT_TRUE(child->wait().ok());
    EXPECT_EQ(out, std::string(script) == "cat" ? input : "");
  }
}

TEST(JobResult, TextAndScratchFiles) {
  support::ScopedTempDir dir;
  dir.write("t.trf", "1 2");
  dir.write("b.TRF", "x");
  dir.write(".trf", "x");
  dir.write("c.trf", std::string(8'000'001, 'c'));
  dir.write("f.trf", "\xff");
  dir.mkdir("e.trf");
  dir.write("target", "linked");
  fs::create_symlink(dir / "target", dir / "d.trf");
  jobs::ChildRun run;
  run.out = "ok\n";
  run.exited_normally = true;
  auto body = jobs::job_result_record(run, dir.str());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"exit_code":0,"scratch_text":{"t.trf":"1 2"},"stderr":"","stdout":"ok\n","timed_out":false})");

  run.exited_normally = false;
  run.timed_out = true;
  run.err = "bad \xff";
  body = jobs::job_result_record(run, dir.str() + "/none");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            "{\"exit_code\":null,\"scratch_text\":{},\"stderr\":\"bad \xef\xbf\xbd\",\"stdout\":\"ok\\n\","
            "\"timed_out\":true}");

  // A tail that starts inside a character is not text.
  run.out = "\xa9rest";
  body = jobs::job_result_record(run, dir.str());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().reason, jobs::kBinaryOutput);
  EXPECT_EQ(body.error().text, jobs::kNotText);
}

TEST(JobResult, ScratchTextsAreCappedInAll) {
  support::ScopedTempDir dir;
  dir.write("a.trf", std::string(5'000'000, 'a'));
  dir.write("b.trf", std::string(5'000'000, 'b'));
  dir.write("c.trf", "small");
  auto texts = jobs::scratch_texts(dir.str());
  EXPECT_TRUE(texts.contains("a.trf"));
  EXPECT_FALSE(texts.contains("b.trf"));
  EXPECT_EQ(texts["c.trf"], "small");
}

}  // namespace

namespace {

// The tools folder's stand-in ffmpeg reads a graph from standard input the
// way the quiet rules hand it over, and the analysis filter's findings come
// back on standard error.
TEST(RunChild, QuietFfmpegThroughTheShim) {
  support::ScopedTempDir dir;
  auto shim = support::install_ffmpeg_shim((dir / "tools").string());
  ASSERT_TRUE(links::checked_tool_program(shim.tools_folder, "ffmpeg", "ffmpeg").ok());
  ASSERT_TRUE(links::checked_tool_program(shim.tools_folder, "ffmpeg", "ffprobe").ok());
  jobs::ChildSpec spec;
  spec.program = shim.ffmpeg;
  spec.args = {"-f", "lavfi", "-i", "sine=d=0.2", "-af", "volumedetect", "-f", "null", "-"};
  spec.env = childio::build_tool_environment(dir.str());
  spec.cwd = dir.str();
  auto r = jobs::run_child(platform::system_spawner(), platform::system_clock(), spec);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->err.find("mean_volume"), std::string::npos) << r->err;
}

}  // namespace
