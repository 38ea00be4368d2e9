// The media job executor against this machine's ffmpeg (through the tools
// folder's stand-in): field checks, placeholders, the tool check and its
// cache, outcomes, and hostile command lines that must change nothing
// outside the project.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "jobs/jobrules.h"
#include "jobs/jobs.h"
#include "pipeline/quiet.h"
#include "platform/platform.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "support/toolshim.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each test starts from a fresh temp tree: `data` for the service, `shoot` as the folder of
// project p1, and `outside` beside it as the place a job must leave alone. Tools are absent until
// a test calls install_tools(), and FieldChecks depends on that.
class MediaJob : public ::testing::Test {
 protected:
  // The pause state in quiet is shared by the whole process, so it is reset here and again in the
  // destructor. Otherwise a test that calls set_paused() would interrupt the jobs of the tests
  // after it.
  MediaJob() {
    quiet::reset_for_test();
    dir_.mkdir("data");
    dir_.mkdir("shoot/edits");
    dir_.mkdir("shoot/01_raw_video");
    dir_.write("outside/victim.txt", "keep me");
    // The signing seed is a fixed 32 bytes, so every run has the same key. The clock is the real
    // one because most tests start a real ffmpeg and rely on real time limits;
    // TheCopyStepIsBounded builds its own object to use a fake clock.
    shared_ = std::make_shared<runner::ServiceShared>(
        "http://127.0.0.1:9", "t", (dir_ / "data").string(),
        std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 7))), nullptr,
        platform::system_clock(), platform::system_random(), runner::Workers{});
    // `{project:...}` places resolve below this folder. `outside` is its sibling, so
    // `{project:../outside/x.wav}` would reach it if dot-dot steps were followed.
    settings_.projects["p1"] = runner::RegisteredProject{(dir_ / "shoot").string(), {}};
  }
  ~MediaJob() override { quiet::reset_for_test(); }

  void install_tools() { shim_ = support::install_ffmpeg_shim((dir_ / "tools").string()); settings_.tools_root = shim_.tools_folder; }

  // Builds the whole command around the arguments and calls the executor directly on the calling
  // thread, with the system spawner, so an accepted job really starts a process. Arguments are
  // passed as raw JSON so that tests can send missing, extra or wrongly typed fields.
  runner::StepOutcome run(core::Json arguments, const std::string& project = "p1") {
    core::Json command = {{"command", "media.job"}, {"project_id", project}, {"arguments", std::move(arguments)}};
    return jobs::run_media_job(*shared_, settings_, command, platform::system_spawner());
  }
  // Fills in a valid job name and time limit, so the outcome depends on the program and its
  // arguments alone. It runs as p1; tests for other projects call run() themselves.
  runner::StepOutcome run_args(const std::string& program, Args args, int timeout = 60) {
    return run({{"job", "test.run"}, {"program", program}, {"args", args}, {"timeout_s", timeout}});
  }
  // Every file below `outside` with its content.
  std::map<std::string, std::string> outside_files() {
    // Keyed by full path, so comparing two of these maps shows a file that was added, removed or
    // rewritten. A symlink is noted as "link" and not followed, which keeps a dangling one from
    // being read.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "outside"))
      files[e.path().string()] = e.is_symlink() ? "link" : support::read_file(e.path());
    return files;
  }

  // Declared first, so it is destroyed last: the folder still exists while shared_, whose data
  // path lies in it, is torn down.
  support::ScopedTempDir dir_;
  std::shared_ptr<runner::ServiceShared> shared_;
  runner::HelperSettings settings_;
  support::ToolShim shim_;
};

// The table pins the order of the checks as well as their texts: allowed fields, job name, piped
// data, time limit, program rules, then the tool check. Many cases leave later fields out or wrong
// on purpose, so a message from a later check would show that the order changed.
TEST_F(MediaJob, FieldChecks) {
  // These arguments pass the program rules, so the two cases with a legal time limit get past
  // every field check and stop at the missing tools.
  const core::Json good_args = Args{"-i", "-", "-f", "null", "-"};
  struct Case { const char* name; core::Json arguments; const char* status; const char* code; std::string message; };
  // Some edges to keep: a digit is allowed after the dot but not before it ("render.pass2" passes,
  // "render2.pass" does not). A `stdin_sha256` of null still counts as present. The time limit
  // must be a JSON integer from 1 to 14400, so 60.0 is refused although its value is whole.
  const Case cases[] = {
      {"extra key wins over a bad job", {{"job", "Bad"}, {"program", "ffmpeg"}, {"args", good_args}, {"timeout_s", 5}, {"x", 1}},
       "refused", "invalid_arguments", "a job field is not allowed"},
      {"digit before the dot", {{"job", "render2.pass"}}, "refused", "invalid_arguments", "bad job name"},
      {"two dots", {{"job", "a.b.c"}}, "refused", "invalid_arguments", "bad job name"},
      {"empty before", {{"job", ".x"}}, "refused", "invalid_arguments", "bad job name"},
      {"empty after", {{"job", "x."}}, "refused", "invalid_arguments", "bad job name"},
      {"upper case", {{"job", "Render.x"}}, "refused", "invalid_arguments", "bad job name"},
      {"missing job", core::Json::object(), "refused", "invalid_arguments", "bad job name"},
      {"piped data first", {{"job", "a.b"}, {"stdin_sha256", nullptr}, {"timeout_s", "x"}},
       "refused", "unsupported_command", "jobs with piped data are not available yet"},
      {"time 0", {{"job", "a.b"}, {"timeout_s", 0}}, "refused", "invalid_arguments", "bad time limit"},
      {"time 14401", {{"job", "a.b"}, {"timeout_s", 14401}}, "refused", "invalid_arguments", "bad time limit"},
      {"time 60.5", {{"job", "a.b"}, {"timeout_s", 60.5}}, "refused", "invalid_arguments", "bad time limit"},
      {"time 60.0", {{"job", "a.b"}, {"timeout_s", 60.0}}, "refused", "invalid_arguments", "bad time limit"},
      {"time -1", {{"job", "a.b"}, {"timeout_s", -1}}, "refused", "invalid_arguments", "bad time limit"},
      {"time text", {{"job", "a.b"}, {"timeout_s", "60"}}, "refused", "invalid_arguments", "bad time limit"},
      {"rules", {{"job", "a.b"}, {"timeout_s", 1}, {"program", "sh"}}, "refused", "invalid_arguments",
       "only ffmpeg and ffprobe may run"},
      // 1 and 14400 pass and reach the tool check (no tools installed here).
      {"time 1", {{"job", "render.pass2"}, {"timeout_s", 1}, {"program", "ffmpeg"}, {"args", good_args}},
       "failed", "tool_failed", "ffmpeg is not the checked version: download tools again"},
      {"time 14400", {{"job", "a_b.c_9"}, {"timeout_s", 14400}, {"program", "ffprobe"}, {"args", Args{"-i", "-"}}},
       "failed", "tool_failed", "ffprobe is not the checked version: download tools again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(c.arguments);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    // None of these cases starts a program, so there is no exit code or output to report and the
    // body stays empty, even for the two that end as "failed".
    EXPECT_EQ(o.body, "");
  }
  // Every private folder was wiped again.
  EXPECT_TRUE(fs::is_empty(dir_ / "data/private temp"));
}

// Runs real jobs from start to end: a still taken from footage, a probe of three kinds of media,
// and a filter that leaves a text file in the scratch folder.
TEST_F(MediaJob, RunsFfmpegAndFfprobeOnProjectFiles) {
  install_tools();
  // One second at 5 frames a second, so five small frames. The clip is put in the footage folder
  // to show that a job may read from there while its output goes to edits.
  support::make_media({"-f", "lavfi", "-i", "testsrc=d=1:s=32x32:r=5", "-c:v", "mpeg4",
                       (dir_ / "shoot/01_raw_video/a.mp4").string()});
  // The folder edits/thumbs does not exist yet. The executor has to make it before the run, since
  // ffmpeg does not create folders for its outputs.
  auto o = run_args("ffmpeg", {"-y", "-i", "{project:01_raw_video/a.mp4}", "-vf", "scale=16:16", "-frames:v", "1",
                               "{project:edits/thumbs/a.png}"});
  EXPECT_EQ(o.status, "succeeded") << o.message << o.body;
  EXPECT_EQ(o.code, "ok");
  EXPECT_TRUE(fs::exists(dir_ / "shoot/edits/thumbs/a.png"));
  // The body is JSON text, so it is parsed before its fields are read. ASSERT stops the test here
  // if parsing failed, because dereferencing a failed result on the next line would be
  // meaningless.
  auto body = core::parse_json(o.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["exit_code"], 0);
  // A SHA-256 hash is 32 bytes, which is 64 characters in hex.
  EXPECT_EQ(o.data["body_sha256"].get<std::string>().size(), 64u);

  // The input guards let the plain media demuxers through.
  support::make_media({"-f", "lavfi", "-i", "sine=d=0.2", (dir_ / "shoot/edits/a.wav").string()});
  // ffprobe takes its input as a bare last argument without "-i", so these runs also cover the
  // guards being put in front of a positional input.
  for (const char* input : {"{project:01_raw_video/a.mp4}", "{project:edits/thumbs/a.png}", "{project:edits/a.wav}"}) {
    SCOPED_TRACE(input);
    o = run_args("ffprobe", {"-v", "error", "-show_format", "-of", "json", input});
    EXPECT_EQ(o.status, "succeeded") << o.body;
    body = core::parse_json(o.body);
    ASSERT_TRUE(body.ok());
    // The quoted key appears only if ffprobe got as far as printing the format section as JSON, so
    // it shows that the file was opened and recognised.
    EXPECT_NE((*body)["stdout"].get<std::string>().find("\"format_name\""), std::string::npos);
  }

  // vidstabdetect writes into the job's scratch folder; its text comes back.
  o = run_args("ffmpeg", {"-i", "{project:01_raw_video/a.mp4}", "-vf", "vidstabdetect=result={scratch:t.trf}",
                          "-f", "null", "-"});
  EXPECT_EQ(o.status, "succeeded") << o.body;
  body = core::parse_json(o.body);
  ASSERT_TRUE(body.ok());
  // Scratch files come back under the name used in the placeholder, here "t.trf", and not under
  // their path in the private folder.
  EXPECT_TRUE((*body)["scratch_text"].contains("t.trf")) << o.body;
}

// ffmpeg removes escapes twice, once when it splits the graph into filters and once when it splits
// a filter's options. A path therefore has to be escaped for both rounds.
TEST_F(MediaJob, GraphPathsAreEscapedForFfmpeg) {
  // Without the C++ escaping, the colon becomes `\\:` and the quote becomes `\\\'`. The first
  // round turns these into `\:` and `\'`, the second into the plain characters.
  EXPECT_EQ(jobs::escape_graph_path("/Vol:1/a'b.srt"), "/Vol\\\\:1/a\\\\\\'b.srt");
  EXPECT_EQ(jobs::escape_graph_path("/plain/a.srt"), "/plain/a.srt");
  // One backslash becomes four: the first round leaves two and the second leaves one.
  EXPECT_EQ(jobs::escape_graph_path("/a\\b"), "/a\\\\\\\\b");
  // A project folder whose name holds every special character of a graph.
  install_tools();
  // A backslash is an ordinary character in a POSIX name, so `c\..\d` is part of a single folder
  // name and holds no step to the parent. A check that took the backslash for a separator would
  // wrongly see a dot-dot here.
  const fs::path odd = dir_ / "odd: it's [a], b; c\\..\\d";
  fs::create_directories(odd / "luts");
  std::string cube = "LUT_3D_SIZE 2\n";
  // A table of size 2 has 2 x 2 x 2 = 8 rows, and the .cube format lets red change fastest, hence
  // the innermost loop. Each row repeats its own coordinates, so the table leaves colours as they
  // are.
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) cube += std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
  std::ofstream(odd / "luts/id.cube") << cube;
  settings_.projects["odd"] = runner::RegisteredProject{odd.string(), {}};
  // The same file is named twice, once inside single quotes and once bare, because the two
  // positions need different escaping. If either came out wrong, ffmpeg would not find the table
  // and the job would fail.
  core::Json a = {{"job", "look.apply"}, {"program", "ffmpeg"}, {"timeout_s", 60},
                  {"args", Args{"-f", "lavfi", "-i", "testsrc=d=0.2:s=16x16", "-vf",
                                "lut3d='{project:luts/id.cube}',lut3d=file={project:luts/id.cube}", "-f", "null", "-"}}};
  auto o = run(a, "odd");
  EXPECT_EQ(o.status, "succeeded") << o.body;
}

// Tells apart the ways a job can end badly: the program's own error, the time limit, output that
// is not text, and refusals made before the program starts.
TEST_F(MediaJob, OutcomesOfTheRun) {
  install_tools();
  // The missing input passes the path checks because its place is inside the project. ffmpeg
  // itself finds out that it is not there, so the result is "failed" with its exit code, not
  // "refused".
  auto o = run_args("ffmpeg", {"-i", "{project:edits/none.mov}", "-f", "null", "-"});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.code, "tool_failed");
  EXPECT_EQ(o.message, "ffmpeg stopped with an error");
  EXPECT_NE(o.body.find("\"exit_code\":1"), std::string::npos) << o.body;

  // testsrc without a duration never ends, so only the limit of one second can stop this job.
  o = run_args("ffmpeg", {"-f", "lavfi", "-i", "testsrc=s=16x16", "-f", "null", "-"}, 1);
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.code, "timed_out");
  EXPECT_EQ(o.message, "ffmpeg ran past its time limit");
  EXPECT_NE(o.body.find("\"timed_out\":true"), std::string::npos);

  // Raw pixel bytes go to standard output. The run itself is short and valid; the outcome comes
  // from what was printed, which the text body cannot carry.
  o = run_args("ffmpeg", {"-f", "lavfi", "-i", "testsrc=d=0.2:s=16x16", "-f", "rawvideo", "-"});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.code, "binary_output");
  EXPECT_EQ(o.message, "this job printed data that is not text");

  // The output's name looks like a harmless clip, but it is a link to a project file. The refusal
  // shows that the rule is applied to what the name leads to and not only to the name as written.
  dir_.write("shoot/edits/cut.prproj", "p");
  fs::create_symlink(dir_ / "shoot/edits/cut.prproj", dir_ / "shoot/edits/clip.mov");
  o = run_args("ffmpeg", {"-i", "-", "{project:edits/clip.mov}"});
  EXPECT_EQ(o.message, "a job may never write the project file");
  EXPECT_EQ(o.code, "path_denied");
  // `file` is a plain file, so no folder `sub` can be made below it, and the job has to end with
  // this message before ffmpeg is started.
  dir_.write("shoot/edits/file", "x");
  o = run_args("ffmpeg", {"-i", "-", "{project:edits/file/sub/a.wav}"});
  EXPECT_EQ(o.message, "an output folder could not be made");
  o = run_args("ffmpeg", {"-i", "-", "-vf", "[0:v]overlay,subtitles={scratch:a.srt}{scratch:b/c}", "-"});
  EXPECT_EQ(o.status, "refused");
}

// Covers both sides of the cache: a good check leaves an entry, and that entry must stop counting
// once the file on disk differs from what was checked.
TEST_F(MediaJob, ToolCheckIsCachedUntilTheFileChanges) {
  install_tools();
  const Args probe = {"-f", "lavfi", "-i", "sine=d=0.1", "-f", "null", "-"};
  EXPECT_EQ(run_args("ffmpeg", probe).status, "succeeded");
  // The entry is keyed by the tool's path. ASSERT is used because the rest of the test means
  // nothing unless the first run really filled the cache.
  ASSERT_EQ(shared_->tool_cache.count(shim_.ffmpeg), 1u);
  // A new size: checked again, and refused.
  std::ofstream(shim_.ffmpeg, std::ios::app) << "# changed\n";
  auto o = run_args("ffmpeg", probe);
  // The outcome is "failed" and not "refused": the command is fine, but the tool on this machine
  // is not.
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.message, "ffmpeg is not the checked version: download tools again");
}

// The lock belongs to a project id, so a long job in one project must not hold up another.
TEST_F(MediaJob, AnotherProjectDoesNotWait) {
  install_tools();
  // p2 is given the same folder as p1, which leaves the id as the sole difference. If locks were
  // chosen by folder, this test would hang.
  settings_.projects["p2"] = settings_.projects["p1"];
  auto lock = std::make_shared<std::shared_mutex>();
  shared_->project_locks["p1"] = lock;
  // Held until the end of the test by this same thread. A p2 job that asked for p1's lock would
  // wait for good, so a mistake shows up as a hang and not as a failed check.
  std::unique_lock<std::shared_mutex> held(*lock);  // a job of p1 is running
  core::Json a = {{"job", "a.b"}, {"program", "ffmpeg"}, {"timeout_s", 30},
                  {"args", Args{"-f", "lavfi", "-i", "sine=d=0.1", "-f", "null", "-"}}};
  EXPECT_EQ(run(a, "p2").status, "succeeded");
}

// A pause that arrives while a job is queued must stop it once its turn comes, and not let it
// start a program after the switch-off.
TEST_F(MediaJob, SwitchedOffWhileWaitingForTheProjectLock) {
  install_tools();
  auto lock = std::make_shared<std::shared_mutex>();
  shared_->project_locks["p1"] = lock;
  // Taken before the thread starts, so the job cannot get through ahead of the pause whatever the
  // timing of the two threads.
  lock->lock();
  runner::StepOutcome o;
  // The sine source has no duration, so a job that missed the pause would run to its limit of 60
  // seconds and end as "timed_out". `o` is written by this thread and read only after join().
  std::thread job([&] { o = run_args("ffmpeg", {"-f", "lavfi", "-i", "sine", "-f", "null", "-"}); });
  // The pause must be set before the lock is released. In the other order the job could take the
  // lock and start ffmpeg in the gap between the two calls.
  quiet::set_paused();
  lock->unlock();
  job.join();
  EXPECT_EQ(o.status, "interrupted");
  EXPECT_EQ(o.code, "interrupted");
  EXPECT_EQ(o.message, quiet::kPausedText);
}

// Hostile command lines: whatever is refused or fails, nothing outside the
// project changes.
TEST_F(MediaJob, HostileJobsChangeNothingOutside) {
  install_tools();
  const std::string victim = (dir_ / "outside/victim.txt").string();
  // A real, playable sound file, so that a list which does get followed would yield a good output.
  // With junk here, the list cases would fail for the wrong reason.
  support::make_media({"-f", "lavfi", "-i", "sine=d=0.2", (dir_ / "outside/secret.wav").string()});
  dir_.write("shoot/edits/list.txt", "ffconcat version 1.0\nfile '" + (dir_ / "outside/secret.wav").string() + "'\n");
  dir_.write("shoot/edits/list.m3u8", "#EXTM3U\n#EXTINF:1,\n" + (dir_ / "outside/secret.wav").string() + "\n");
  // Playlist text under a subtitle's name, to show that the name alone does not decide what a file
  // is.
  dir_.write("shoot/edits/subs.srt", "#EXTM3U\n" + (dir_ / "outside/secret.wav").string() + "\n");
  // The target does not exist, so a check that follows links would report a free name, yet writing
  // through the link would create `outside/new.wav`.
  fs::create_symlink(dir_ / "outside/new.wav", dir_ / "shoot/edits/dangling.wav");
  fs::create_symlink(victim, dir_ / "shoot/edits/victim.wav");
  fs::create_symlink(dir_ / "outside", dir_ / "shoot/edits/out");
  // Taken after the planting, so the map already holds secret.wav. Any later difference comes from
  // a job.
  const auto before = outside_files();
  const std::string lavfi = "testsrc=d=0.2:s=16x16";
  struct Case { const char* name; Args args; const char* status; };
  // "refused" means that the executor stopped the job itself. The two list inputs are "failed"
  // instead: their names are legal, so ffmpeg starts and then cannot open what the list points to.
  // The metadata cases reach the same file option by different spellings: as the sixth positional
  // value, as `fi\le` with an escape inside the key, and by a quote. Inside single quotes ffmpeg
  // keeps a backslash as it is, so `'\'` is already closed and `;movie=` begins a new filter.
  const Case cases[] = {
      {"metadata positional file", {"-f", "lavfi", "-i", lavfi, "-vf", "metadata=print:k:v:same_str:1:" + victim, "-f", "null", "-"}, "refused"},
      {"metadata escaped key", {"-f", "lavfi", "-i", lavfi, "-vf", "metadata=mode=print:fi\\le=" + victim, "-f", "null", "-"}, "refused"},
      {"quote escape builds movie", {"-f", "lavfi", "-i", lavfi, "-vf", "metadata=mode=print:key='\\';movie=" + victim + ",null", "-f", "null", "-"}, "refused"},
      {"slash key", {"-f", "lavfi", "-i", lavfi, "-vf", "metadata=mode=print:/file=" + victim, "-f", "null", "-"}, "refused"},
      {"vidstab positional", {"-f", "lavfi", "-i", lavfi, "-vf", "vidstabdetect=" + victim, "-f", "null", "-"}, "refused"},
      {"dangling link output", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/dangling.wav}"}, "refused"},
      {"link output", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/victim.wav}"}, "refused"},
      {"linked folder output", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/out/x.wav}"}, "refused"},
      {"dot-dot output", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:../outside/x.wav}"}, "refused"},
      {"concat list input", {"-i", "{project:edits/list.txt}", "-y", "{project:edits/a.wav}"}, "failed"},
      {"hls list input", {"-i", "{project:edits/list.m3u8}", "-y", "{project:edits/b.wav}"}, "failed"},
      {"subtitle playlist", {"-f", "lavfi", "-i", lavfi, "-vf", "subtitles={project:edits/subs.srt}", "-f", "null", "-"}, "refused"},
      {"file protocol output", {"-f", "lavfi", "-i", "sine=d=0.1", "file:" + (dir_ / "outside/x.wav").string()}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_args("ffmpeg", c.args);
    EXPECT_EQ(o.status, c.status) << o.message << " " << o.body;
    // Compared after every case and not once at the end, so the trace names the job that made the
    // change.
    EXPECT_EQ(outside_files(), before);
  }
  // A failed run may leave a file with little more than a WAV header. The copied sound would be
  // far larger: 0.2 s of 16-bit mono at 44,100 Hz is 17,640 bytes. So a size above 100 would mean
  // that the listed file had been read.
  EXPECT_FALSE(fs::exists(dir_ / "shoot/edits/a.wav") && fs::file_size(dir_ / "shoot/edits/a.wav") > 100);
}

// A project output may hold names that lead elsewhere: a hard link to a file
// outside (or to original footage), a link where a frame pattern or a
// playlist's segment will land, a FIFO. ffmpeg writes through all of them.
TEST_F(MediaJob, OutputsThatWouldWriteElsewhereAreRefused) {
  install_tools();
  dir_.write("shoot/01_raw_video/a.wav", "original");
  // A hard link has no target to resolve: both names are equal entries for the same data, so a
  // check of the path alone sees an ordinary file inside the project.
  fs::create_hard_link(dir_ / "outside/victim.txt", dir_ / "shoot/edits/hard.wav");
  fs::create_hard_link(dir_ / "shoot/01_raw_video/a.wav", dir_ / "shoot/edits/raw.wav");
  // The pattern `f%03d.png` expands to f001.png, which is this very entry on a volume that ignores
  // case. The test expects a refusal on either kind of volume, so names have to be compared
  // without regard to case.
  fs::create_symlink(dir_ / "outside/victim.txt", dir_ / "shoot/edits/F001.PNG");
  // The name ffmpeg's HLS muxer would give the first segment of x.m3u8. The next link does the
  // same for the start segment of a DASH manifest. Neither name appears on the command line, which
  // is why playlist outputs are refused as a kind.
  fs::create_symlink(dir_ / "outside/victim.txt", dir_ / "shoot/edits/x0.ts");
  fs::create_symlink(dir_ / "outside/seg.m4s", dir_ / "shoot/edits/init-stream0.m4s");
  ASSERT_EQ(::mkfifo((dir_ / "shoot/edits/fifo.wav").c_str(), 0600), 0);
  const auto before = outside_files();
  const std::string lavfi = "testsrc=d=0.2:s=16x16:r=5";
  struct Case { const char* name; Args args; const char* message; };
  // "X.MPD" is in upper case to show that the extension is matched in either case. The messages
  // are compared in full, so a job refused by some other rule does not pass as covered.
  const Case cases[] = {
      {"hard link outside", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/hard.wav}"}, "an output may not be a link"},
      {"hard link to footage", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/raw.wav}"}, "an output may not be a link"},
      {"link under a frame pattern", {"-f", "lavfi", "-i", lavfi, "-y", "{project:edits/f%03d.png}"}, "an output may not be a link"},
      {"fifo", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/fifo.wav}"}, "an output must be a plain file"},
      {"hls playlist", {"-f", "lavfi", "-i", lavfi, "-y", "{project:edits/x.m3u8}"}, "an output may not be a playlist"},
      {"dash manifest", {"-f", "lavfi", "-i", lavfi, "-y", "{project:edits/X.MPD}"}, "an output may not be a playlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The short limit matters for the FIFO: if it were let through, ffmpeg would wait for a
    // reader, and the case would end as "timed_out" after 5 seconds.
    auto o = run_args("ffmpeg", c.args, 5);
    EXPECT_EQ(o.status, "refused") << o.message << " " << o.body;
    EXPECT_EQ(o.code, "path_denied");
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(outside_files(), before);
  }
  // The footage file lies inside the project, so outside_files() does not cover it. The hard link
  // `raw.wav` shares its data, and a write through that name would have changed this text.
  EXPECT_EQ(support::read_file(dir_ / "shoot/01_raw_video/a.wav"), "original");

  // A frame pattern whose names are free, and a playlist name written by a
  // named single-file format, still run.
  auto o = run_args("ffmpeg", {"-f", "lavfi", "-i", lavfi, "-y", "{project:edits/g%03d.png}"});
  EXPECT_EQ(o.status, "succeeded") << o.message << o.body;
  EXPECT_TRUE(fs::exists(dir_ / "shoot/edits/g001.png"));
  // The "-f mp4" names the muxer, so ffmpeg does not choose one from the extension and writes a
  // single file. This is the exception to the refusal of playlist names.
  o = run_args("ffmpeg", {"-f", "lavfi", "-i", lavfi, "-f", "mp4", "-y", "{project:edits/y.m3u8}"});
  EXPECT_EQ(o.status, "succeeded") << o.message << o.body;
}

// An input frame pattern reads every name it expands to: one of them may be a
// link to a file outside the project.
TEST_F(MediaJob, InputPatternsReadOnlyInsideTheProject) {
  install_tools();
  support::make_media({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", (dir_ / "shoot/edits/f001.png").string()});
  support::make_media({"-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1", (dir_ / "outside/secret.png").string()});
  // g001 is a copy and g002 a link that stays inside the project. Together they form a two-frame
  // pattern that has to be accepted, so links as such are not what gets an input refused.
  fs::copy_file(dir_ / "shoot/edits/f001.png", dir_ / "shoot/edits/g001.png");
  fs::create_symlink(dir_ / "shoot/edits/f001.png", dir_ / "shoot/edits/g002.png");  // inside: fine
  const Args copy = {"-y", "{scratch:c%03d.png}"};
  // The output is a scratch pattern, which keeps these runs from adding frames to the project
  // folder and changing what the input patterns find there.
  auto with_input = [&](const char* input) {
    Args a = {"-i", input};
    a.insert(a.end(), copy.begin(), copy.end());
    return a;
  };
  auto o = run_args("ffmpeg", with_input("{project:edits/g%03d.png}"));
  EXPECT_EQ(o.status, "succeeded") << o.message << o.body;

  // f001 is an ordinary frame and only f002 leads outside. A check that stopped after the first
  // name of the pattern would let the job read the outside picture.
  fs::create_symlink(dir_ / "outside/secret.png", dir_ / "shoot/edits/f002.png");
  o = run_args("ffmpeg", with_input("{project:edits/f%03d.png}"));
  EXPECT_EQ(o.status, "refused") << o.message << o.body;
  EXPECT_EQ(o.code, "path_denied");
  EXPECT_EQ(o.message, "a file place is outside this project");
}

// A dash manifest under a subtitle's name: the subtitles filter opens it with
// every demuxer, and the dash demuxer opens the files it lists.
TEST_F(MediaJob, SubtitleManifestsAreRefused) {
  install_tools();
  dir_.write("outside/s.srt", "1\n00:00:00,000 --> 00:00:10,000\nOUTSIDE TEXT\n");
  // The outside file holds a real subtitle track in a form the mp4 demuxer can open, so the
  // manifest below has something to lead to and the test does not pass just because the target is
  // unreadable.
  support::make_media({"-f", "lavfi", "-i", "color=s=32x32:d=1", "-i", (dir_ / "outside/s.srt").string(), "-c:v",
                       "mpeg4", "-c:s", "mov_text", (dir_ / "outside/sub.mp4").string()});
  // The manifest lists the outside file by its absolute path. The refusal has to come from the
  // content, since the place and the name of subs.srt are both in order.
  dir_.write("shoot/edits/subs.srt",
             "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
             "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" mediaPresentationDuration=\"PT1S\" "
             "minBufferTime=\"PT1S\"><Period><AdaptationSet mimeType=\"text/vtt\"><Representation id=\"1\" "
             "bandwidth=\"1000\"><BaseURL>" + (dir_ / "outside/sub.mp4").string() +
             "</BaseURL></Representation></AdaptationSet></Period></MPD>\n");
  auto o = run_args("ffmpeg", {"-f", "lavfi", "-i", "color=s=32x32:d=0.1", "-vf", "subtitles={project:edits/subs.srt}",
                               "-f", "null", "-"});
  EXPECT_EQ(o.status, "refused") << o.message << o.body;
  EXPECT_EQ(o.code, "path_denied");
  EXPECT_EQ(o.message, "a subtitle file may not be a playlist");
}

// A FIFO (or device) under an input's name: ffmpeg's open waits for a writer
// until the job's time limit, holding the project's lock all that while.
TEST_F(MediaJob, InputsThatAreNoPlainFilesAreRefused) {
  install_tools();
  ASSERT_EQ(::mkfifo((dir_ / "shoot/edits/fifo.wav").c_str(), 0600), 0);
  // Filter files reach ffmpeg by another way than "-i" inputs, so the same rule is tried on a
  // subtitle name too.
  ASSERT_EQ(::mkfifo((dir_ / "shoot/edits/fifo.srt").c_str(), 0600), 0);
  support::make_media({"-f", "lavfi", "-i", "color=s=16x16", "-frames:v", "1", (dir_ / "shoot/edits/h001.png").string()});
  // The first frame of the pattern is a real picture, so the check has to go on to the second name
  // to meet the FIFO.
  ASSERT_EQ(::mkfifo((dir_ / "shoot/edits/h002.png").c_str(), 0600), 0);  // the pattern's second frame
  const Args cases[] = {
      {"-i", "{project:edits/fifo.wav}", "-f", "null", "-"},
      {"-i", "{project:edits/h%03d.png}", "-f", "null", "-"},
      {"-f", "lavfi", "-i", "color=s=16x16:d=0.1", "-vf", "subtitles={project:edits/fifo.srt}", "-f", "null", "-"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    // With a limit of one second, an open that waits for a writer would be reported as
    // "timed_out". The expected "refused" shows that the file type was looked at before ffmpeg
    // started.
    auto o = run_args("ffmpeg", args, 1);
    EXPECT_EQ(o.status, "refused") << o.message;
    EXPECT_EQ(o.code, "path_denied");
    EXPECT_EQ(o.message, "an input must be a plain file");
  }
}

// ffmpeg's image formats read the whole path as a frame pattern: a project
// folder named "shoot%d" makes a still land in "shoot1", another folder.
TEST_F(MediaJob, FramePatternsInTheProjectFolderAreRefused) {
  install_tools();
  dir_.mkdir("shoot%d/edits");
  // The folder that ffmpeg would land in is made beforehand. Without it the write could fail by
  // itself, and the check at the end that x.png is absent would prove nothing.
  dir_.mkdir("shoot1/edits");
  settings_.projects["p2"] = runner::RegisteredProject{(dir_ / "shoot%d").string(), {}};
  // The argument itself holds no pattern. The "%d" comes from the project's own folder once the
  // placeholder is filled in, so looking at the argument text alone would miss it.
  const Args still = {"-f", "lavfi", "-i", "color=s=16x16", "-frames:v", "1", "-y", "{project:edits/x.png}"};
  auto o = run({{"job", "test.run"}, {"program", "ffmpeg"}, {"args", still}, {"timeout_s", 20}}, "p2");
  EXPECT_EQ(o.status, "refused") << o.message << o.body;
  EXPECT_EQ(o.code, "path_denied");
  EXPECT_EQ(o.message, "a project folder may not hold a frame pattern");
  EXPECT_FALSE(fs::exists(dir_ / "shoot1/edits/x.png"));
  // A "%" that is no pattern is an ordinary character.
  dir_.mkdir("shoot 50% off/edits");
  // Here the percent sign is followed by a space, which is not a frame number, so the folder has
  // to stay usable.
  settings_.projects["p3"] = runner::RegisteredProject{(dir_ / "shoot 50% off").string(), {}};
  const Args sound = {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/a.wav}"};
  o = run({{"job", "test.run"}, {"program", "ffmpeg"}, {"args", sound}, {"timeout_s", 20}}, "p3");
  EXPECT_EQ(o.status, "succeeded") << o.message << o.body;
}

// The text rule counts 01_RAW_VIDEO as footage; on a case-sensitive volume it
// is a folder of its own, and a link into it must not make it writable.
TEST_F(MediaJob, FootageInAnotherCaseIsReadOnly) {
  install_tools();
  // On a volume that ignores case this is the footage folder made by the fixture; on a
  // case-sensitive one it is a second folder. The results below must be the same on both.
  dir_.mkdir("shoot/01_RAW_VIDEO/_previews");
  // A relative target counts from the folder that holds the link, so from shoot/edits it leads to
  // shoot/01_RAW_VIDEO. The output path as written names only `edits/lnk`, so the footage rule has
  // to see the resolved place.
  fs::create_symlink("../01_RAW_VIDEO", dir_ / "shoot/edits/lnk");
  auto o = run_args("ffmpeg", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:edits/lnk/x.wav}"});
  EXPECT_EQ(o.status, "refused") << o.message << o.body;
  EXPECT_EQ(o.message, "original footage is read-only");
  EXPECT_FALSE(fs::exists(dir_ / "shoot/01_RAW_VIDEO/x.wav"));
  // _previews is the part of the footage folder that may be written, and that exception has to
  // hold in the other case too.
  o = run_args("ffmpeg", {"-f", "lavfi", "-i", "sine=d=0.1", "-y", "{project:01_RAW_VIDEO/_previews/p.wav}"});
  EXPECT_EQ(o.status, "succeeded") << o.message << o.body;
}

// The escapes of filters, devices and long names, each run through the
// executor with this machine's ffmpeg against a project holding planted
// links and files. Every case is refused, or runs reading only private
// copies; no file outside is read (their access times stay as set).
TEST_F(MediaJob, FilterFilesDevicesAndLongNamesStayInside) {
  install_tools();
  const fs::path out = dir_ / "outside";
  support::make_media({"-f", "lavfi", "-i", "color=c=blue:s=16x16", "-frames:v", "1", (out / "secret.png").string()});
  dir_.write("outside/secret.ttf", "font bytes");
  dir_.write("outside/secret.sub", std::string(4096, '\0'));
  dir_.write("outside/canary", "c");
  const std::string srt = "1\n00:00:00,000 --> 00:00:05,000\nhi\n";
  dir_.write("shoot/edits/subs.srt", srt);
  // Frame 2 of an output named `q%d.srt` lands on this file, so a job could replace the subtitles
  // after they were checked. alias.srt below leads to the same file by another name.
  dir_.write("shoot/edits/q2.srt", srt);
  dir_.write("shoot/edits/subs.ass",
             "[Script Info]\nScriptType: v4.00+\nPlayResX: 32\nPlayResY: 32\n\n[V4+ Styles]\nFormat: Name, Fontname, "
             "Fontsize\nStyle: Default,Sans,10\n\n[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: "
             "0,0:00:00.00,0:00:05.00,Default,hi\n");
  // ffmpeg's VobSub reader opens the .sub file with the same base name by itself. The command
  // names only v.idx, while v.sub beside it is a link to the outside.
  dir_.write("shoot/edits/v.idx",
             "# VobSub index file, v7 (do not modify this line!)\nsize: 32x32\nid: en, index: 0\n"
             "timestamp: 00:00:00:000, filepos: 000000000\n");
  dir_.write("shoot/edits/fonts/plain.ttf", "not a font");
  dir_.write("shoot/luts/id.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
  support::make_media({"-f", "lavfi", "-i", "sine=d=0.2", (dir_ / "shoot/edits/a.wav").string()});
  fs::create_symlink(out / "secret.png", dir_ / "shoot/edits/s1.png");
  // One plain file and one link in the same font folder. Jobs that use the folder must succeed
  // without reading the linked font, which the access times below confirm.
  fs::create_symlink(out / "secret.ttf", dir_ / "shoot/edits/fonts/linked.ttf");
  fs::create_symlink(out / "secret.sub", dir_ / "shoot/edits/v.sub");
  fs::create_symlink("q2.srt", dir_ / "shoot/edits/alias.srt");

  // A project whose folder path is long enough that a frame name can pass
  // ffmpeg's buffer of 1,024 bytes.
  fs::path deep = dir_ / "long";
  // The length is spread over four levels because common file systems allow at most 255 bytes in
  // one name.
  for (int i = 0; i < 4; ++i) deep /= std::string(200, 'x');
  fs::create_directories(deep / "edits");
  settings_.projects["deep"] = runner::RegisteredProject{deep.string(), {}};
  // Includes the slash at the end, so a file name of n bytes gives a path of base + n. stem()
  // counts back from this to reach an exact total.
  const std::size_t base = (deep / "edits/").string().size();
  // A name in the deep project's edits whose whole path, as written, is
  // `total` bytes long and ends in `tail`.
  auto stem = [&](std::size_t total, const std::string& tail) { return std::string(total - base - tail.size(), 'y'); };
  auto deep_name = [&](std::size_t total, const std::string& tail) {
    return "{project:edits/" + stem(total, tail) + tail + "}";
  };

  // Before each case, every outside file was last read two days ago, and
  // changed since.
  const std::time_t now = std::time(nullptr);
  // The reading lies before the change and is more than a day old. Linux's usual relatime setting
  // skips most updates of the access time, but not in these two situations, so a read still leaves
  // a mark.
  const timespec read_at{now - 2 * 86400, 0}, changed_at{now - 86400, 0};
  auto set_times = [&] {
    for (const auto& e : fs::directory_iterator(out)) {
      // The order is fixed by utimensat: access time first, then the time of the last change. The
      // flag makes a link get the times itself instead of passing them on to its target.
      const timespec times[2] = {read_at, changed_at};
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
  set_times();
  auto last_read = [](const fs::path& p) {
    struct stat st{};
    // A file that cannot be examined gives 0, which never equals read_at, so a vanished file
    // counts as a difference and not as unread.
    return ::stat(p.c_str(), &st) == 0 ? st.st_atim.tv_sec : 0;
  };
  // This volume notes reads (a volume mounted noatime would not).
  support::read_file(out / "canary");
  // Reading a file on purpose tests the volume first. If this known read leaves no mark, equal
  // access times prove nothing, so the comparison in the loop is skipped and a note is printed.
  const bool reads_noted = last_read(out / "canary") != read_at.tv_sec;

  const std::string lavfi = "color=s=32x32:d=0.2";
  const std::string growing = "testsrc=d=0.4:s=32x32:r=5";
  struct Case {
    const char* name;
    std::string project;
    Args args;
    const char* status;  // "ran": succeeded or failed, as long as nothing outside was read
    std::string message;
  };
  // The read-and-written cases must be caught however the two names differ: by a frame pattern, by
  // a link, by upper and lower case, or by two filters sharing a scratch file. For the long names,
  // "%d" is two bytes but a frame number can grow to ten digits. A written length of 1016 can so
  // become 1024, leaving no room for the closing null in ffmpeg's buffer, while 1015 becomes 1023
  // and just fits.
  const Case cases[] = {
      {"an output rewrites the subtitle file", "p1",
       {"-f", "lavfi", "-i", lavfi + ",geq=lum=77:cb=128:cr=128", "-f", "lavfi", "-i", growing, "-map", "0:v", "-f",
        "image2", "-y", "{project:edits/q%d.srt}", "-map", "1:v", "-vf", "subtitles={project:edits/q2.srt}", "-f",
        "null", "-"},
       "refused", std::string(jobs::kReadAndWritten)},
      {"the subtitle file through a link", "p1",
       {"-f", "lavfi", "-i", lavfi, "-f", "image2", "-y", "{project:edits/q%d.srt}", "-f", "lavfi", "-i", lavfi,
        "-vf", "subtitles={project:edits/alias.srt}", "-f", "null", "-"},
       "refused", std::string(jobs::kReadAndWritten)},
      {"an input in another case", "p1", {"-i", "{project:edits/a.wav}", "-y", "{project:edits/A.WAV}"},
       "refused", std::string(jobs::kReadAndWritten)},
      {"a table written", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "lut3d={project:luts/id.cube}", "-f", "image2", "-y",
        "{project:luts/id.cube}"},
       "refused", std::string(jobs::kReadAndWritten)},
      {"a filter writes what another reads", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "metadata=mode=print:file={scratch:m.srt},subtitles={scratch:m.srt}", "-f",
        "null", "-"},
       "refused", std::string(jobs::kReadAndWritten)},
      {"a subtitle frame pattern", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "subtitles={project:edits/s%d.png}", "-f", "null", "-"},
       "refused", std::string(jobs::kFilterFilePattern)},
      {"a subtitle frame pattern in a source graph", "p1",
       {"-f", "lavfi", "-i", lavfi + ",subtitles={project:edits/s%d.png}", "-f", "null", "-"},
       "refused", std::string(jobs::kFilterFilePattern)},
      {"a font folder with a link", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "subtitles={project:edits/subs.srt}:fontsdir={project:edits/fonts}",
        "-f", "null", "-"},
       "succeeded", ""},
      {"ass with a font folder", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "ass={project:edits/subs.ass}:fontsdir={project:edits/fonts}", "-f",
        "null", "-"},
       "succeeded", ""},
      {"a font folder that is a file", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "subtitles={project:edits/subs.srt}:fontsdir={project:edits/subs.srt}",
        "-f", "null", "-"},
       "refused", std::string(jobs::kFontsNotFolder)},
      {"a VobSub index beside a linked .sub", "p1",
       {"-f", "lavfi", "-i", lavfi, "-vf", "subtitles={project:edits/v.idx}", "-f", "null", "-"}, "refused",
       std::string(jobs::kNotSubtitleFile)},
      {"vaapi decoding", "p1", {"-hwaccel", "vaapi", "-i", "{project:edits/a.wav}", "-f", "null", "-"},
       "refused", "hwaccel not allowed: vaapi"},
      {"qsv decoding", "p1", {"-hwaccel", "qsv", "-i", "{project:edits/a.wav}", "-f", "null", "-"},
       "refused", "hwaccel not allowed: qsv"},
      {"any decoding", "p1", {"-hwaccel", "auto", "-i", "{project:edits/a.wav}", "-f", "null", "-"},
       "refused", "hwaccel not allowed: auto"},
      {"a device encoder", "p1", {"-f", "lavfi", "-i", lavfi, "-c:v", "h264_v4l2m2m", "-f", "null", "-"},
       "refused", "codec not allowed: h264_v4l2m2m"},
      {"a device decoder", "p1", {"-c:v", "h264_v4l2m2m", "-i", "{project:edits/a.wav}", "-f", "null", "-"},
       "refused", "codec not allowed: h264_v4l2m2m"},
      {"a frame pattern past the buffer", "deep",
       {"-f", "lavfi", "-i", lavfi, "-y", deep_name(1016, "%d.png")}, "refused", std::string(jobs::kNameTooLong)},
      {"a plain name past the buffer", "deep",
       {"-f", "lavfi", "-i", lavfi, "-frames:v", "1", "-f", "image2", "-y", deep_name(1030, ".png")},
       "refused", std::string(jobs::kNameTooLong)},
      {"an input pattern past the buffer", "deep",
       {"-i", deep_name(1016, "%d.png"), "-f", "null", "-"}, "refused", std::string(jobs::kNameTooLong)},
      {"a frame pattern that fits", "deep",
       {"-f", "lavfi", "-i", lavfi, "-frames:v", "2", "-y", deep_name(1015, "%d.png")}, "succeeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again before each case, so a read made by one job is not blamed on the next.
    set_times();
    auto o = run({{"job", "test.run"}, {"program", "ffmpeg"}, {"args", c.args}, {"timeout_s", 30}}, c.project);
    if (std::string(c.status) == "ran") {
      EXPECT_TRUE(o.status == "succeeded" || o.status == "failed") << o.status << " " << o.message;
    } else {
      EXPECT_EQ(o.status, c.status) << o.message << " " << o.body;
      EXPECT_EQ(o.message, c.message) << o.body;
    }
    if (o.status == "refused") {
      // An option value that is not on the list is an argument error, while everything else
      // refused in this table concerns a file place. The code is worked out from the expected
      // message, so a new "not allowed: " case needs no extra column.
      EXPECT_EQ(o.code, c.message.find("not allowed: ") != std::string::npos ? "invalid_arguments" : "path_denied");
    }
    if (reads_noted) {
      // A read shows itself here even when the job's status and message are as expected.
      for (const char* name : {"secret.png", "secret.ttf", "secret.sub"})
        EXPECT_EQ(last_read(out / name), read_at.tv_sec) << name << " was read";
    }
  }
  if (!reads_noted) std::cout << "this volume does not note reads: the access times were not compared\n";
  // The fitting pattern wrote its first two frames under their whole names.
  for (const char* frame : {"1.png", "2.png"})
    EXPECT_TRUE(fs::exists(deep / "edits" / (stem(1015, "%d.png") + frame))) << frame;
  EXPECT_EQ(support::read_file(dir_ / "shoot/edits/q2.srt"), srt);
  EXPECT_TRUE(fs::is_empty(dir_ / "data/private temp"));
}

// Which arguments are outputs (and whether an "-f" names their muxer), and
// where the input guards go.
TEST(MediaJobArgs, OutputPositionsAndInputGuards) {
  // Calls the helpers directly, without the fixture: no project, tools or process is needed. The
  // two lists hold one flag for each argument, in the same positions.
  struct Case {
    const char* name;
    std::string program;
    Args args;
    std::vector<bool> output;
    std::vector<bool> format_named;
  };
  // In the second case "-f wav" stands between {o1} and {o2} and counts for {o2} alone, so only
  // position 5 is marked as named; {o3} after it starts again without a format. In the first case
  // the "-f" stands before "-i" and so belongs to the input. A lone "-" counts as an output, and
  // {x} does not because no input comes before it.
  const Case cases[] = {
      {"an input's format is not the output's", "ffmpeg", {"-f", "mp4", "-i", "{a}", "-y", "{o}"},
       {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}},
      {"each output its own format", "ffmpeg", {"-i", "{a}", "{o1}", "-f", "wav", "{o2}", "{o3}"},
       {0, 0, 1, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 1, 0}},
      {"nothing before the first input", "ffmpeg", {"{x}", "-i", "{a}", "-"}, {0, 0, 0, 1}, {0, 0, 0, 0}},
      {"ffprobe writes nothing", "ffprobe", {"-v", "error", "{a}"}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = jobs::output_positions(c.program, c.args, jobrules::classify_ffmpeg_args(c.program, c.args));
    EXPECT_EQ(at.output, c.output);
    EXPECT_EQ(at.format_named, c.format_named);
  }

  const Args guard = jobrules::input_guard_options();
  // `head` is taken by value so that the guard options and the tail can be appended to a copy,
  // which gives the expected command line whatever the guard options are.
  auto guarded_before = [&](Args head, const Args& tail) {
    head.insert(head.end(), guard.begin(), guard.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The flags mark position 2, the file /p/a.mov. The guards have to stand before its "-i",
  // because ffmpeg applies options to the input that follows them. The second input "-" is not
  // marked and gets none.
  const Args ffmpeg = {"-y", "-i", "/p/a.mov", "-i", "-", "/p/o.mp4"};
  EXPECT_EQ(jobs::with_input_guards(ffmpeg, jobrules::classify_ffmpeg_args("ffmpeg", ffmpeg), {0, 0, 1, 0, 0, 0}),
            guarded_before({"-y"}, {"-i", "/p/a.mov", "-i", "-", "/p/o.mp4"}));
  // ffprobe's input has no "-i" in front, so the guards go directly before the name.
  const Args probe = {"-v", "error", "/p/a.mov"};
  EXPECT_EQ(jobs::with_input_guards(probe, jobrules::classify_ffmpeg_args("ffprobe", probe), {0, 0, 1}),
            guarded_before({"-v", "error"}, {"/p/a.mov"}));
}

// A filter reads its file only when the file's content is a subtitle
// source: a playlist behind an ID3 tag (which ffmpeg's probe skips) would
// have the subtitle reader open the texts it lists, outside the project.
TEST_F(MediaJob, SubtitleFilesAreReadOnlyWhenTheyAreSubtitleSources) {
  install_tools();
  dir_.write("outside/other.vtt", "WEBVTT\n\n00:00.000 --> 00:05.000\nOUTSIDE TEXT\n");
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5,\n" +
                               (dir_ / "outside/other.vtt").string() + "\n#EXT-X-ENDLIST\n";
  // An ID3v2 header of ten bytes, whose last four give the tag's size: 10, matched by the ten zero
  // bytes after it. The length is passed explicitly because the literal contains null bytes, at
  // which a plain conversion to a string would stop.
  const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) + std::string(10, '\0');
  dir_.write("shoot/edits/tagged.srt", id3 + playlist);
  dir_.write("shoot/edits/plain.srt", playlist);
  // Starts with a UTF-8 byte order mark, which must not keep the file from being recognised. The
  // literal is split because a hex escape takes in every hex digit after it, and the cue number
  // "1" would be read as part of the last byte.
  dir_.write("shoot/edits/a.srt", "\xEF\xBB\xBF" "1\n00:00:00,000 --> 00:00:05,000\nhi\n");
  dir_.write("shoot/edits/a.vtt", "WEBVTT\n\n00:00.000 --> 00:05.000\nhi\n");
  support::make_media({"-f", "lavfi", "-i", "color=s=32x32:d=1", "-i", (dir_ / "shoot/edits/a.srt").string(), "-c:v",
                       "mpeg4", "-c:s", "mov_text", (dir_ / "shoot/edits/sub.mp4").string()});
  // The same cue is packed into mp4 and mkv, so the content check is shown to accept containers
  // with a subtitle track and not just plain text files.
  support::make_media({"-f", "lavfi", "-i", "color=s=32x32:d=1", "-i", (dir_ / "shoot/edits/a.srt").string(), "-c:v",
                       "mpeg4", "-c:s", "srt", (dir_ / "shoot/edits/sub.mkv").string()});
  struct Case {
    const char* file;
    const char* status;
    std::string_view message;
  };
  // Both playlists are refused but by different rules: plain.srt is recognised as a playlist,
  // while the tag hides that in tagged.srt, which is refused because it does not look like a
  // subtitle source.
  const Case cases[] = {
      {"tagged.srt", "refused", jobs::kNotSubtitleFile},
      {"plain.srt", "refused", jobs::kSubtitlePlaylist},
      {"a.srt", "succeeded", ""},
      {"a.vtt", "succeeded", ""},
      {"sub.mp4", "succeeded", ""},
      {"sub.mkv", "succeeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto o = run_args("ffmpeg", {"-f", "lavfi", "-i", "color=s=32x32:d=0.2", "-vf",
                                 std::string("subtitles={project:edits/") + c.file + "}", "-f", "null", "-"});
    EXPECT_EQ(o.status, c.status) << o.message << " " << o.body;
    EXPECT_EQ(o.message, c.message);
  }
}

// A name checked inside the project and swapped for a link (or a folder
// above it swapped) before the copy opens it: the copy never reads what the
// link leads to.
TEST_F(MediaJob, FilterFilesSwappedAfterTheCheckAreNotRead) {
  install_tools();
  const std::string cue = "1\n00:00:00,000 --> 00:00:05,000\n";
  dir_.write("shoot/edits/s.srt", cue + "inside\n");
  dir_.write("shoot/edits/sub/s.srt", cue + "inside\n");
  dir_.write("shoot/edits/fonts/a.ttf", "inside font");
  dir_.write("outside/s.srt", cue + "OUTSIDE\n");
  dir_.write("outside/sub/s.srt", cue + "OUTSIDE\n");
  dir_.write("outside/fonts/secret.ttf", "outside font");
  // Each case swaps a different level: the file itself, a folder above it, and a folder whose
  // contents are copied. Checking only the last part of the path for a link would miss the second
  // one.
  struct Case {
    const char* name;
    std::string graph;
    std::string swapped;  // project path that the hook turns into a link
    std::string target;   // outside path the link leads to
  };
  const Case cases[] = {
      {"the file", "subtitles={project:edits/s.srt}", "shoot/edits/s.srt", "outside/s.srt"},
      {"a folder above it", "subtitles={project:edits/sub/s.srt}", "shoot/edits/sub", "outside/sub"},
      {"a font folder", "subtitles={project:edits/s.srt}:fontsdir={project:edits/fonts}", "shoot/edits/fonts",
       "outside/fonts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path swapped = dir_ / c.swapped;
    const fs::path aside = dir_ / (c.swapped + ".aside");
    // The hook runs between the check and the opening, which makes the timing exact instead of
    // leaving it to a race between threads.
    jobs::testing::set_filter_open_hook([&](const std::string& path) {
      // Only a path that starts with the swapped one triggers the exchange; in the font case the
      // subtitle file passes through here too. The link test lets the exchange happen once, since
      // a second rename would move the link over the original kept aside.
      if (path.rfind(swapped.string(), 0) != 0 || fs::is_symlink(swapped)) return;
      fs::rename(swapped, aside);
      fs::create_symlink(dir_ / c.target, swapped);
    });
    auto o = run_args("ffmpeg", {"-f", "lavfi", "-i", "color=s=32x32:d=0.2", "-vf", c.graph, "-f", "null", "-"});
    // The hook refers to variables of this loop, so it must be removed before they go out of
    // scope, and before the next run.
    jobs::testing::set_filter_open_hook(nullptr);
    EXPECT_EQ(o.status, "refused") << o.message << " " << o.body;
    EXPECT_EQ(o.code, "path_denied");
    EXPECT_EQ(o.message, jobs::kFilterFileNotCopied);
    // Without this, a job refused for some other reason could pass as a success of the test. The
    // two lines after it also need the link to be there: remove() takes away the link and not its
    // target, then the original is put back for the next case.
    ASSERT_TRUE(fs::is_symlink(swapped)) << "the hook did not run";
    fs::remove(swapped);
    fs::rename(aside, swapped);
  }
}

// A spawner that starts nothing and counts the attempts.
class CountingSpawner final : public platform::Spawner {
 public:
  // Returns an error and never a child, so any attempt to run the tool would change the outcome as
  // well as the count.
  core::Result<platform::Child> start(const platform::ChildPlan&) override {
    ++starts;
    return core::fail("spawn_failed", "not in this test");
  }
  int starts = 0;
};

// The copy step is bounded: every folder entry read counts in the cap of
// 1,000, a folder is listed once per job, and the job's time limit, a
// pause or a stop ends the step before the run.
TEST_F(MediaJob, TheCopyStepIsBounded) {
  install_tools();
  dir_.write("shoot/edits/s.srt", "1\n00:00:00,000 --> 00:00:05,000\nhi\n");
  // With the font added below, this folder has 601 entries. A graph that names it twice stays
  // under the cap of 1,000 if the folder is listed once, but would reach 1,202 if it were listed
  // for each use.
  for (int i = 0; i < 600; ++i) dir_.write("shoot/edits/many/n" + std::to_string(i) + ".txt", "");
  dir_.write("shoot/edits/many/a.ttf", "font");
  // One entry over the cap. None of them is a font, so this also shows that entries count when
  // they are read and not only when they are copied.
  for (int i = 0; i < 1001; ++i) dir_.write("shoot/edits/huge/n" + std::to_string(i) + ".txt", "");
  const std::string twice = "subtitles={project:edits/s.srt}:fontsdir={project:edits/many},"
                            "subtitles={project:edits/s.srt}:fontsdir={project:edits/many}";
  // The limit is a parameter because the same graph is run both with ample time and with one
  // second.
  auto graph_job = [](const std::string& graph, int limit) -> core::Json {
    return {{"job", "test.run"}, {"program", "ffmpeg"}, {"timeout_s", limit},
            {"args", Args{"-f", "lavfi", "-i", "color=s=32x32:d=0.2", "-vf", graph, "-f", "null", "-"}}};
  };
  auto o = run(graph_job(twice, 60));
  EXPECT_EQ(o.status, "succeeded") << o.message << " " << o.body;
  o = run(graph_job("subtitles={project:edits/s.srt}:fontsdir={project:edits/huge}", 60));
  EXPECT_EQ(o.status, "refused");
  EXPECT_EQ(o.message, jobs::kFilterFilesTooLarge);

  // A clock that moves 10 ms at each reading: the folder of 601 entries
  // takes past the limit of one second.
  support::FakeClock clock;
  // At this pace 100 readings use up the limit of one second, so the test needs no real waiting
  // and does not depend on the speed of the disk.
  clock.step_each_reading(std::chrono::milliseconds(10));
  // The clock is handed over when the object is built, so the fixture's shared_ cannot be used
  // here. `clock` is declared first and therefore outlives it.
  runner::ServiceShared slow("http://127.0.0.1:9", "t", (dir_ / "data").string(),
                             std::move(*crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 7))), nullptr, clock,
                             platform::system_random(), runner::Workers{});
  CountingSpawner spawner;
  core::Json command = {{"command", "media.job"}, {"project_id", "p1"},
                        {"arguments", graph_job("subtitles={project:edits/s.srt}:fontsdir={project:edits/many}", 1)}};
  o = jobs::run_media_job(slow, settings_, command, spawner);
  EXPECT_EQ(o.status, "failed") << o.message;
  EXPECT_EQ(o.code, "timed_out");
  // The same text as for a real run that was stopped, so a caller need not know whether the time
  // went into copying or into ffmpeg. The count of starts below shows that no process was
  // involved.
  EXPECT_EQ(o.message, "ffmpeg ran past its time limit");
  EXPECT_NE(o.body.find("\"timed_out\":true"), std::string::npos) << o.body;
  EXPECT_EQ(spawner.starts, 0);

  // A pause that comes while the files are copied.
  clock.step_each_reading(std::chrono::nanoseconds(0));
  // The first file to be opened sets the pause, which places it after the job's start and before
  // the program's. The state stays set until the fixture's destructor resets it.
  jobs::testing::set_filter_open_hook([](const std::string&) { quiet::set_paused(); });
  o = jobs::run_media_job(slow, settings_, command, spawner);
  jobs::testing::set_filter_open_hook(nullptr);
  EXPECT_EQ(o.status, "interrupted");
  EXPECT_EQ(o.message, quiet::kPausedText);
  EXPECT_EQ(spawner.starts, 0);
  // A step that ends early must clean up as well: neither the timed-out job nor the paused one may
  // leave its partly filled private folder behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "data/private temp"));
}

}  // namespace
