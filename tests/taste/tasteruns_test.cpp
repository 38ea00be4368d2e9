// The ffmpeg runs of the Taste scan: stills and camera motion, with fake
// ffmpeg scripts for the process-control edges and the real ffmpeg (through
// the test shim) on clips of known motion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "jobs/jobrules.h"
#include "support/motionframes.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "support/toolshim.h"
#include "taste/tastefootage.h"
#include "taste/tastemotion.h"

namespace {

using namespace std::chrono_literals;
using tastefootage::StillRequest;

// A fake ffmpeg: a shell script whose body the test writes. $LOG collects one
// line per call (the arguments) and the standard input it was fed.
struct Fake {
  support::ScopedTempDir dir;
  tastefootage::Tool tool;
  std::string log;
  explicit Fake(const std::string& body) {
    log = (dir / "log").string();
    std::string script = "#!/bin/sh\nLOG='" + log + "'\necho \"CALL $*\" >> \"$LOG\"\n" + body + "\n";
    auto p = dir.write("ffmpeg", script);
    ::chmod(p.c_str(), 0755);
    tool.ffmpeg = p.string();
    tool.private_folder = dir.mkdir("private").string();
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("CALL ")) out.push_back(line.substr(5));
    return out;
  }
};

const char* kJpeg = "printf '\\377\\330\\377\\340fakejpeg'";

TEST(TasteRuns, LimitedRunAcceptsOnlyABoundedJpeg) {
  struct Case {
    const char* name;
    std::string body;
    bool jpeg;
  };
  const Case cases[] = {
      {"jpeg", kJpeg, true},
      {"jpeg then exit 1", std::string(kJpeg) + "; exit 1", false},
      {"three bytes", "printf '\\377\\330\\377'", false},
      {"FF D8 FE", "printf '\\377\\330\\376\\340xxxx'", false},
      {"png", "printf '\\211PNG\\r\\n\\032\\n'", false},
      {"nothing", "exit 0", false},
      {"exactly 400 KiB", "{ printf '\\377\\330\\377'; /usr/bin/head -c 409597 /dev/zero; }", true},
      {"one byte more", "{ printf '\\377\\330\\377'; /usr/bin/head -c 409598 /dev/zero; }", false},
      {"far more, then a hang", "{ printf '\\377\\330\\377'; /usr/bin/head -c 5000000 /dev/zero; }; exec /bin/sleep 60", false},
      {"killed by a signal", std::string(kJpeg) + "; kill -9 $$", false},
      {"hangs past the limit", std::string(kJpeg) + "; exec /bin/sleep 60", false},
      {"a child of it hangs", std::string(kJpeg) + "; /bin/sleep 60", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f(c.body);
    // One second for the children that hang; the others end by themselves,
    // and a slow machine must not turn them into a time-out: they get minutes.
    bool hangs = std::string(c.body).find("sleep") != std::string::npos;
    auto r = tastefootage::run_ffmpeg_limited(f.tool, {"-i", "/x.mov", "pipe:1"}, hangs ? 1s : 120s);
    EXPECT_EQ(r.has_value(), c.jpeg);
    if (r && std::string(c.name) == "exactly 400 KiB") {
      EXPECT_EQ(r->size(), 409600u);
    }
  }
  tastefootage::Tool none;
  EXPECT_FALSE(tastefootage::run_ffmpeg_limited(none, {"pipe:1"}).has_value());
  tastefootage::Tool missing{"/no/such/ffmpeg", "/tmp"};
  EXPECT_FALSE(tastefootage::run_ffmpeg_limited(missing, {"pipe:1"}).has_value());
}

TEST(TasteRuns, ChildGetsQuietArgumentsTheFilterOnStdinAndTheToolEnvironment) {
  Fake f(std::string("/bin/cat > \"$LOG.stdin\"; /usr/bin/env > \"$LOG.env\"; ") + kJpeg);
  StillRequest r{"/clips/a.mov", 1, 12, 3, 2, 10, 4};
  auto args = tastefootage::single_still_args(r);
  ASSERT_TRUE(args.has_value());
  ASSERT_TRUE(tastefootage::run_ffmpeg_limited(f.tool, *args).has_value());
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The media jobs' demuxers, from files only.
  const std::string formats = jobrules::input_guard_options()[3];
  EXPECT_NE(calls[0].find("-protocol_whitelist file -format_whitelist " + formats + " -i /clips/a.mov"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[0].find("-/vf pipe:0"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("-ss 12.000"), std::string::npos) << calls[0];
  EXPECT_EQ(support::read_file(f.log + ".stdin"), "scale='min(512,iw)':-2");
  std::string env = support::read_file(f.log + ".env");
  EXPECT_NE(env.find("TMPDIR=" + f.tool.private_folder + "/tmp"), std::string::npos);
  EXPECT_NE(env.find("DO_NOT_TRACK=1"), std::string::npos);
  // A relative clip path is never handed to ffmpeg.
  EXPECT_FALSE(tastefootage::single_still_args({"clips/a.mov", 1, 12, 3, 2, 10, 4}).has_value());
}

TEST(TasteRuns, StillCommands) {
  StillRequest r{"/v/a b.mov", 1, 12, 3, 10, 10, 4};
  auto strip = tastefootage::strip_still_args(r);
  ASSERT_TRUE(strip.has_value());
  std::vector<std::string> want = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const char* t : {"10.200", "12.000", "13.800"})
  {
    for (const char* a : {"-ss", t, "-t", "1"}) want.push_back(a);
    for (const auto& g : tastefootage::input_guard()) want.push_back(g);
    for (const char* a : {"-i", "/v/a b.mov"}) want.push_back(a);
  }
  for (const char* a :
       {"-filter_complex",
        "[0:v]scale='min(240,iw)':-2,setsar=1[a];[1:v]scale='min(240,iw)':-2,setsar=1[b];"
        "[2:v]scale='min(240,iw)':-2,setsar=1[c];[a][b][c]hstack=inputs=3[s]",
        "-map", "[s]", "-frames:v", "1", "-an", "-q:v", "5", "-f", "mjpeg", "pipe:1"})
    want.push_back(a);
  EXPECT_EQ(*strip, want);
  // Times before the start of the source are raised to 0.
  auto early = tastefootage::strip_still_args({"/v/a.mov", 1, 0, 1, 10, 0, -4});
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ((*early)[5], "0.000");

  tastefootage::FootageFacts a, b;
  a.n = 7;
  a.path = "/v/a.mov";
  a.in = 10;
  a.span = 4;
  a.dur = 2;
  b.n = 9;
  b.in = 0.0005;
  b.span = 0;
  std::vector<const tastefootage::FootageFacts*> pick = {&a, &b};
  auto reqs = tastefootage::still_requests(pick);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].number, 1u);
  EXPECT_EQ(reqs[0].n, 7u);
  EXPECT_EQ(reqs[0].seconds, 12.0);
  EXPECT_EQ(reqs[1].number, 2u);
  EXPECT_EQ(reqs[1].seconds, 0.001);
}

TEST(TasteRuns, StillOrStripByDurationAndMotion) {
  // The fake gives a JPEG whose body says which command it was.
  Fake f(
      "case \"$*\" in *fail*) exit 1;; esac\n"
      "case \"$*\" in *filter_complex*) case \"$*\" in *nostrip*) exit 1;; esac; "
      "printf '\\377\\330\\377strip';; *) printf '\\377\\330\\377single';; esac");
  auto motion_of = [](const char* label, double conf) {
    tastemotion::MotionRun run;
    tastemotion::MotionResult m;
    m.n = 1;
    m.label = label;
    m.conf = conf;
    run.results.push_back(m);
    return run;
  };
  struct Case {
    const char* name;
    double dur;
    tastemotion::MotionRun motion;
    const char* path;
    bool strip;
  };
  const Case cases[] = {
      {"3.0 s, no motion", 3.0, {}, "/v/a.mov", false},
      {"3.5 s, no motion", 3.5, {}, "/v/a.mov", true},
      {"sure pan", 10, motion_of("pan_left", 0.8), "/v/a.mov", false},
      {"unsure pan", 10, motion_of("pan_left", 0.59), "/v/a.mov", true},
      {"smooth move", 10, motion_of("smooth_move", 0.9), "/v/a.mov", true},
      {"unknown", 10, motion_of("unknown", 0.9), "/v/a.mov", true},
      {"strip fails", 10, {}, "/v/nostrip.mov", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StillRequest r{c.path, 4, 12, 1, c.dur, 10, 4};
    auto shots = tastefootage::take_stills(f.tool, std::span(&r, 1), c.motion, {}, 120s);
    ASSERT_EQ(shots.size(), 1u);
    const auto& s = shots[0];
    EXPECT_EQ(s["n"], 4);
    EXPECT_EQ(s["seconds"], 12.0);
    EXPECT_EQ(s.contains("strip"), c.strip);
    auto jpeg = crypto::base64_decode(s["jpeg_b64"].get<std::string>());
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(crypto::to_string(*jpeg).substr(3), c.strip ? "strip" : "single");
  }

  // Requests 1, 2, 3 where 2 fails; a stop after the first request ends them.
  std::vector<StillRequest> reqs = {{"/v/1.mov", 1, 1, 1, 2, 0, 2},
                                    {"/v/fail.mov", 2, 1, 2, 2, 0, 2},
                                    {"/v/3.mov", 3, 1, 3, 2, 0, 2}};
  auto shots = tastefootage::take_stills(f.tool, reqs, {}, {}, 120s);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0]["n"], 1);
  EXPECT_EQ(shots[1]["n"], 3);
  int asked = 0;
  auto stopped = tastefootage::take_stills(f.tool, reqs, {}, [&] { return ++asked > 1; }, 120s);
  EXPECT_EQ(stopped.size(), 1u);
}

tastefootage::FootageFacts footage(std::uint64_t n, std::string path, double span, double in = 0) {
  tastefootage::FootageFacts f;
  f.n = n;
  f.path = std::move(path);
  f.span = span;
  f.dur = span;
  f.in = in;
  return f;
}

TEST(TasteRuns, FrameCommand) {
  auto a = tastemotion::frame_args(footage(1, "/v/a.mov", 10, 2));
  ASSERT_TRUE(a.has_value());
  std::vector<std::string> want = {
      "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-ss", "5.000", "-t",
      "4.000"};
  for (const auto& g : tastefootage::input_guard()) want.push_back(g);
  for (const char* x : {"-i", "/v/a.mov", "-an", "-sn", "-dn", "-filter_threads", "1", "-vf",
      "fps=6,scale=160:160:force_original_aspect_ratio=decrease:flags=area,"
      "pad=160:160:(ow-iw)/2:(oh-ih)/2,format=gray",
      "-frames:v", "25", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"})
    want.push_back(x);
  EXPECT_EQ(*a, want);
  auto short_one = tastemotion::frame_args(footage(1, "/v/a.mov", 0.7, 1));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ((*short_one)[7], "1.000");
  EXPECT_EQ((*short_one)[9], "0.700");
  EXPECT_FALSE(tastemotion::frame_args(footage(1, "/v/a.mov", 0.5)).has_value());
  EXPECT_FALSE(tastemotion::frame_args(footage(1, "v/a.mov", 3)).has_value());
  struct Turn {
    int rotation;
    const char* prefix;
  };
  for (auto t : {Turn{90, "fps=6,transpose=clock,scale="}, Turn{-90, "fps=6,transpose=cclock,scale="},
                 Turn{180, "fps=6,hflip,vflip,scale="}}) {
    auto f = footage(1, "/v/a.mov", 3);
    f.rotation = t.rotation;
    auto args = *tastemotion::frame_args(f);
    auto vf = std::find(args.begin(), args.end(), "-vf");
    ASSERT_NE(vf, args.end());
    EXPECT_TRUE(vf[1].starts_with(t.prefix)) << t.rotation;
  }
}

TEST(TasteRuns, ClipChoice) {
  std::vector<tastefootage::FootageFacts> facts;
  for (std::uint64_t n = 1; n <= 201; ++n) facts.push_back(footage(n, "/v/x.mov", 0.1));
  std::vector<std::uint64_t> first;
  for (std::uint64_t n = 201; n > 201 - 40; --n) first.push_back(n);
  first.push_back(999);  // no such clip
  // Short clips are recorded as unknown without any ffmpeg.
  tastefootage::Tool none;
  auto run = tastemotion::motion_of_clips(none, facts, first, {});
  ASSERT_EQ(run.results.size(), 200u);
  EXPECT_EQ(run.skipped, 1u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(run.results[i].n, 201 - i);
  EXPECT_EQ(run.results[40].n, 1u);
  EXPECT_EQ(run.results[41].n, 2u);  // 160 of the other 161: j x 161 / 160
  EXPECT_EQ(run.results.back().n, 160u);
  for (const auto& r : run.results) EXPECT_EQ(r.label, "unknown");
}

TEST(TasteRuns, MeasurementStopsBudgetsAndChildFailures) {
  // Textured frames written by the fake: ten clips of a steady pan.
  support::ScopedTempDir frames_dir;
  std::string bytes;
  for (const auto& fr : support::motion::steady(25, {-2, 0, 1, 0}))
    bytes.append(reinterpret_cast<const char*>(fr.data()), fr.size());
  auto frames = frames_dir.write("pan.raw", bytes);
  auto few = frames_dir.write("few.raw", bytes.substr(0, 4 * 25600 + 100));
  std::string cat = "/bin/cat '" + frames.string() + "'";
  struct Case {
    const char* name;
    std::string body;
    const char* label;
  };
  const Case cases[] = {
      {"frames then exit", cat, "pan_right"},
      {"frames then a hang: read to the end, child killed", cat + "; exec /bin/sleep 60", "pan_right"},
      // Short of the 25 frames, so that the reader ends only at the end of
      // the output, which a helper holds open until the fake is reaped: the
      // failed exit is always seen first.
      {"frames then exit 1",
       "/usr/bin/head -c " + std::to_string(24 * 25600) + " '" + frames.string() +
           "'; ( i=0; while kill -0 $$ && [ $i -lt 1000 ]; do i=$((i+1)); /bin/sleep 0.01; done ) & exit 1",
       "unknown"},
      {"four frames", "/bin/cat '" + few.string() + "'", "unknown"},
      {"hangs before the end", "/usr/bin/head -c 30000 '" + frames.string() + "'; exec /bin/sleep 60",
       "unknown"},
  };
  // The child runs at the lowest priority: on a busy machine even the quick
  // fakes may need seconds, so only the hang runs into the child limit.
  tastemotion::Budget quick{300s, 120s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f(c.body);
    std::vector<tastefootage::FootageFacts> clip = {footage(3, "/v/a.mov", 4)};
    // The one that hangs before its end gets a second; the others must not
    // meet their limit on a slow machine.
    tastemotion::Budget budget{300s, c.body.find("head") != std::string::npos ? 1s : 120s};
    auto run = tastemotion::measure_motion(f.tool, clip, 1, {}, budget);
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.results[0].n, 3u);
    EXPECT_EQ(run.results[0].label, c.label);
    if (std::string(c.label) == "unknown") {
      EXPECT_EQ(run.results[0].conf, 0);
    }
  }

  Fake f(cat);
  std::vector<tastefootage::FootageFacts> ten;
  for (std::uint64_t n = 1; n <= 10; ++n) ten.push_back(footage(n, "/v/a.mov", 4));
  int asked = 0;
  auto stopped = tastemotion::measure_motion(f.tool, ten, 12, [&] { return ++asked == 3; }, quick);
  EXPECT_EQ(stopped.results.size(), 2u);
  EXPECT_EQ(stopped.skipped, 2u + 8u);
  auto broke = tastemotion::measure_motion(f.tool, ten, 10, {}, {0s, 1s});
  EXPECT_TRUE(broke.results.empty());
  EXPECT_EQ(broke.skipped, 10u);
  EXPECT_EQ(f.calls().size(), 2u);  // only the two clips before the stop ran ffmpeg
}

// The clips of known motion, made once per build tree by the CTest fixture
// (or here, when the test binary runs on its own).
std::string motion_clips() {
  std::string dir = CORVANE_MOTION_CLIPS;
  if (!std::filesystem::exists(dir + "/clips-v3")) {
    auto run = support::run("/bin/sh", {CORVANE_MOTION_SCRIPT, dir});
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  return dir;
}

TEST(TasteRuns, CameraMotionOfClipsOfKnownMotion) {
  if (support::system_tool("ffmpeg").empty()) GTEST_SKIP() << "no ffmpeg on this machine";
  std::string clips = motion_clips();
  support::ScopedTempDir dir;
  auto shim = support::install_ffmpeg_shim((dir / "tools").string());
  tastefootage::Tool tool{shim.ffmpeg, dir.mkdir("private").string()};
  const char* labels[] = {"static",  "pan_left", "pan_right", "tilt_up",  "tilt_down",
                          "push_in", "pull_out", "handheld",  "unknown"};
  std::vector<tastefootage::FootageFacts> facts;
  for (const char* l : labels) facts.push_back(footage(facts.size() + 1, clips + "/" + l + ".mov", 4));
  auto run = tastemotion::measure_motion(tool, facts, facts.size(), {});
  ASSERT_EQ(run.results.size(), facts.size());
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto& r = run.results[i];
    EXPECT_EQ(r.label, labels[i]) << "conf " << r.conf << " pan " << r.pan << " tilt " << r.tilt
                                  << " zoom " << r.zoom << " jitter " << r.jitter;
    if (std::string(labels[i]) != "unknown") {
      EXPECT_GE(r.conf, 0.3) << labels[i];
    }
  }
  // The stills of the same clips are real JPEGs: a strip for the unsure one.
  std::vector<const tastefootage::FootageFacts*> pick = {&facts[1], &facts[8]};
  auto reqs = tastefootage::still_requests(pick);
  auto shots = tastefootage::take_stills(tool, reqs, run);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[0].contains("strip"));
  EXPECT_TRUE(shots[1].contains("strip"));

  // A Matroska clip is read; a "clip" that is really a playlist naming
  // another file is not opened at all.
  support::make_media({"-i", clips + "/static.mov", "-c", "copy", (dir / "static.mkv").string()});
  std::filesystem::copy_file(clips + "/static.mov", dir / "inner.mov");
  auto concat = dir.write("trick.mp4", "ffconcat version 1.0\nfile 'inner.mov'\n");
  auto hls = dir.write("trick.mov",
                       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ninner.mov\n#EXT-X-ENDLIST\n");
  struct Case {
    std::string path;
    bool still;
  };
  for (const auto& c : {Case{(dir / "static.mkv").string(), true}, Case{concat.string(), false},
                        Case{hls.string(), false}}) {
    SCOPED_TRACE(c.path);
    StillRequest r{c.path, 1, 1, 1, 2, 0, 2};
    EXPECT_EQ(tastefootage::take_stills(tool, std::span(&r, 1), {}).size(), c.still ? 1u : 0u);
  }
}

}  // namespace
