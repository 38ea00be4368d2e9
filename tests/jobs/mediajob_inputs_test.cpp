// What a media job may read: camera, recorder, delivery, audio, image and
// subtitle files open, and playlists, concat lists and manifests do not. Tiny files
// made here by this machine's ffmpeg are probed by signed media.job steps
// that the running service takes from the stand-in server; the guard list
// itself is checked against the demuxers this ffmpeg knows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "jobs/jobrules.h"
#include "platform/spawn.h"
#include "support/program.h"
#include "support/standin.h"
#include "support/tempdir.h"
#include "support/toolshim.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The names of ffmpeg's demuxers ("matroska,webm" gives both names).
std::set<std::string> system_demuxers() {
  // The exit status is not looked at here. A run that fails leaves the set empty or small, and the
  // caller's check on its size catches that.
  auto r = support::run(support::system_tool("ffmpeg"), {"-hide_banner", "-demuxers"});
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string line;
  bool table = false;
  while (std::getline(lines, line)) {
    // The text before the dashed line explains the flags and would otherwise be read as demuxers.
    if (line.find("--") != std::string::npos) {
      table = true;
      continue;
    }
    std::istringstream words(line);
    std::string flags, name;
    // The table flag is tested first, so the words are read only once the table has begun. A line
    // with fewer than two words, or without a D among its flags, names no demuxer.
    if (!table || !(words >> flags >> name) || flags.find('D') == std::string::npos) continue;
    std::istringstream parts(name);
    // "matroska,webm" goes in as two names, so that either can be looked up alone.
    for (std::string part; std::getline(parts, part, ',');) names.insert(part);
  }
  return names;
}

TEST(InputGuard, AdmitsOnlyMediaDemuxersThisFfmpegKnows) {
  const auto known = system_demuxers();
  // Stops here, since with an empty list every lookup below would fail and hide the real cause.
  ASSERT_GT(known.size(), 100u) << "no demuxer list from ffmpeg";
  std::set<std::string> listed;
  for (std::string_view d : jobrules::input_demuxers()) {
    // A name that ffmpeg does not know would admit nothing, so a misspelt one would go unnoticed
    // without this.
    EXPECT_TRUE(known.count(std::string(d))) << d << " is no demuxer of this ffmpeg";
    listed.insert(std::string(d));
  }
  // Demuxers that open further files, addresses or devices.
  for (const char* kept_out : {"hls", "dash", "concat", "imf", "webm_dash_manifest", "lavfi", "sdp", "rtp", "rtsp",
                               "sap", "mpjpeg", "vobsub", "svg_pipe", "ffmetadata", "alsa", "fbdev", "jack",
                               "kmsgrab", "oss", "pulse", "video4linux2", "v4l2", "x11grab", "avfoundation"})
    EXPECT_FALSE(listed.count(kept_out)) << kept_out;
  // The guard names them all, between the protocols.
  const auto guard = jobrules::input_guard_options();
  // The four entries are read by index below, so a shorter list must end the test. They form two
  // pairs, each an option followed by its value.
  ASSERT_EQ(guard.size(), 4u);
  EXPECT_EQ(guard[0], "-protocol_whitelist");
  EXPECT_EQ(guard[1], "file,pipe");
  EXPECT_EQ(guard[2], "-format_whitelist");
  std::set<std::string> in_guard;
  std::istringstream parts(guard[3]);
  for (std::string part; std::getline(parts, part, ',');) in_guard.insert(part);
  // Sets are compared, so the order in the guard does not matter, but a name missing from it or
  // added to it does.
  EXPECT_EQ(in_guard, listed);
}

// The running service with a registered project and the tools folder's
// ffmpeg stand-in, signed in to the stand-in server.
class SignedJobs : public ::testing::Test {
 protected:
  // The folders and the settings must be in place before start() runs the service. The server is
  // already built at this point, as members are made before the constructor's body runs, so its
  // address and key can be written down.
  SignedJobs() {
    shim_ = support::install_ffmpeg_shim((dir_ / "tools").string());
    dir_.mkdir("shoot/media");
    dir_.mkdir("data");
    // The key is raw bytes and goes into the JSON as base64url text. The project p_1 has shoot as
    // its root, which is why the jobs name their files as {project:media/...}.
    core::Json settings = {{"server", server_.url()},
                           {"directory_key", crypto::base64url_encode(server_.directory_key())},
                           {"tools_root", shim_.tools_folder},
                           {"projects", {{"p_1", {{"root", (dir_ / "shoot").string()}}}}}};
    dir_.write("data/helper.json", core::compact(settings));
  }
  // The full path, for making the files directly; the jobs reach the same files through their
  // placeholders.
  std::string media(const std::string& name) const { return (dir_ / "shoot/media" / name).string(); }

  // Starts `run`, waits until it has announced its sealing key.
  void start() {
    // The service gets a pipe as its standard input because the token is handed over that way.
    auto child = support::start_tied(support::service_plan(dir_.str(), platform::Stream::kPipe));
    ASSERT_TRUE(child.ok()) << child.error().text;
    // Moved into the fixture so that the process outlives this function and is ended with the
    // test.
    child_ = std::move(*child);
    const std::string token = server_.token() + "\n";
    // The newline closes the token's line. A partial write would leave the service with a broken
    // token, so the full count is required.
    ASSERT_EQ(::write(child_.stdin_pipe().get(), token.data(), token.size()), ssize_t(token.size()));
    // Jobs are queued only after this wait. The ASSERT checks need a function that returns void,
    // and a failure leaves start() alone, not the test that called it.
    ASSERT_FALSE(wait_for({{"seal_keys", 1}})["timed_out"].get<bool>()) << "the sealing key was never announced";
  }

  // Waits on the stand-in for the counts for up to four minutes.
  core::Json wait_for(core::Json counts) { return server_.wait(std::move(counts), 240); }

  // Queues one signed media.job per entry and gives the result records by
  // the entry's name, each with its body.
  std::map<std::string, core::Json> run_jobs(const std::map<std::string, std::pair<std::string, Args>>& jobs) {
    std::vector<core::Json> specs;
    std::map<std::string, std::string> name_of;  // command id -> name
    for (const auto& [name, job] : jobs) {
      // The size is read before the new entry goes in, so the ids run c-0, c-1 and so on without
      // repeats. They also keep names such as "decode a.mxf" out of the command.
      const std::string id = "c-" + std::to_string(name_of.size());
      name_of[id] = name;
      specs.push_back({{"command_id", id},
                       {"command", "media.job"},
                       {"project_id", "p_1"},
                       {"arguments", {{"job", "probe.input"}, {"program", job.first}, {"args", job.second},
                                      {"timeout_s", 60}}}});
    }
    // All jobs are queued at once, so the four minutes cover the whole batch, while each job has
    // its own limit of 60 seconds.
    server_.queue_steps(specs);
    auto answer = wait_for({{"results", int(jobs.size())}});
    EXPECT_FALSE(answer["timed_out"].get<bool>()) << "not every job sent its result";
    std::map<std::string, core::Json> out;
    for (const auto& r : answer["results"]) {
      // EXPECT and not ASSERT, because this function returns a value. The later results are still
      // gathered after a failure.
      EXPECT_TRUE(r["verified"].get<bool>()) << r["error"];
      // The result is JSON kept as text, so it is parsed here. The body arrives beside it and is
      // added to give the caller one record.
      auto record = core::Json::parse(r["result"].get<std::string>());
      record["body"] = r["body"];
      // Results are matched by command id, not by position, so they may come back in any order.
      out[name_of[record["command_id"].get<std::string>()]] = record;
    }
    return out;
  }

  // Members are destroyed in reverse order: the process, the shim, the server and last the folder,
  // so the service still has its files and its server while it is being stopped.
  support::ScopedTempDir dir_;
  support::StandIn server_;
  support::ToolShim shim_;
  platform::Child child_;  // dropped first: killed and reaped
};

TEST_F(SignedJobs, CameraRecorderAudioImageAndSubtitleFilesAreRead) {
  // Generated pictures, 0.2 seconds at 25 frames a second: five small frames, enough to probe.
  const Args video = {"-f", "lavfi", "-i", "testsrc=d=0.2:s=32x32:r=25"};
  const Args sound = {"-f", "lavfi", "-i", "sine=d=0.2"};
  // The first list is taken by value, so video and sound stay unchanged for the next row.
  auto with = [](Args a, const Args& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // An empty make list means that ffmpeg does not make the file.
  struct Fixture {
    const char* name;
    Args make;                // ffmpeg's arguments before the output
    const char* format_name;  // as ffprobe names the demuxer
  };
  // The expected name follows the content, not the ending: a.mpg is a program stream and gives
  // "mpeg", while es.mpg holds the same bare video stream as a.m2v and gives "mpegvideo". The dv
  // row has its own source because that format allows only fixed frame sizes.
  const Fixture fixtures[] = {
      {"a.mxf", with(video, {"-c:v", "mpeg2video"}), "mxf"},
      {"a.MTS", with(video, {"-c:v", "mpeg2video", "-f", "mpegts"}), "mpegts"},
      {"a.m2ts", with(video, {"-c:v", "mpeg2video", "-f", "mpegts", "-mpegts_m2ts_mode", "1"}), "mpegts"},
      {"a.avi", with(video, {"-c:v", "mpeg4"}), "avi"},
      {"a.mkv", with(video, {"-c:v", "mpeg4"}), "matroska,webm"},
      {"a.mpg", with(video, {"-c:v", "mpeg2video", "-f", "vob"}), "mpeg"},
      {"a.dv", {"-f", "lavfi", "-i", "testsrc=d=0.1:s=720x576:r=25", "-pix_fmt", "yuv420p", "-c:v", "dvvideo"}, "dv"},
      {"a.wmv", with(video, {"-c:v", "wmv2"}), "asf"},
      {"a.aiff", sound, "aiff"},
      {"a.flac", sound, "flac"},
      {"a.aac", with(sound, {"-c:a", "aac"}), "aac"},
      {"a.ogg", with(sound, {"-c:a", "libvorbis"}), "ogg"},
      {"a.caf", sound, "caf"},
      {"a.jpg", with(video, {"-frames:v", "1"}), "jpeg_pipe"},
      {"a.tif", with(video, {"-frames:v", "1"}), "tiff_pipe"},
      {"a.srt", {}, "srt"},  // written below
      // Single-file formats of cameras, recorders and deliveries.
      {"a.m2v", with(video, {"-c:v", "mpeg2video", "-f", "mpeg2video"}), "mpegvideo"},
      {"es.mpg", with(video, {"-c:v", "mpeg2video", "-f", "mpeg2video"}), "mpegvideo"},
      {"a.flv", with(video, {"-c:v", "flv"}), "flv"},
      {"a.y4m", with(video, {"-pix_fmt", "yuv420p"}), "yuv4mpegpipe"},
      {"a.ivf", with(video, {"-c:v", "libvpx"}), "ivf"},
      {"a.dpx", with(video, {"-frames:v", "1"}), "dpx_pipe"},
      {"a.exr", with(video, {"-frames:v", "1"}), "exr_pipe"},
      {"a.ac3", with(sound, {"-c:a", "ac3"}), "ac3"},
      {"a.eac3", with(sound, {"-c:a", "eac3"}), "eac3"},
      {"a.dts", with(sound, {"-ar", "48000", "-c:a", "dca", "-strict", "-2"}), "dts"},
      {"a.wv", with(sound, {"-c:a", "wavpack"}), "wv"},
  };
  dir_.write("shoot/media/a.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  std::map<std::string, std::pair<std::string, Args>> jobs;
  for (const auto& f : fixtures) {
    // The output path goes last, after the options that apply to it.
    if (!f.make.empty()) support::make_media(with(f.make, {media(f.name)}));
    jobs[f.name] = {"ffprobe", {"-v", "error", "-show_entries", "format=format_name", "-of", "json",
                                std::string("{project:media/") + f.name + "}"}};
  }
  // ffmpeg reads them through the same guard.
  jobs["decode a.mxf"] = {"ffmpeg", {"-i", "{project:media/a.mxf}", "-f", "null", "-"}};

  start();
  auto records = run_jobs(jobs);
  // A missing record must end the test here, as looking it up below would quietly add an empty
  // one.
  ASSERT_EQ(records.size(), jobs.size());
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    const core::Json& r = records[f.name];
    EXPECT_EQ(r["status"], "succeeded") << r["message"] << " " << r["body"];
    // Without success there may be no JSON to parse, and the parse would throw and cut off the
    // remaining files.
    if (r["status"] != "succeeded") continue;
    auto body = core::Json::parse(r["body"].get<std::string>());
    // Two layers: the body is JSON text, and its stdout is a string that again holds the JSON
    // printed by ffprobe.
    auto out = core::Json::parse(body["stdout"].get<std::string>());
    EXPECT_EQ(out["format"]["format_name"], f.format_name);
  }
  EXPECT_EQ(records["decode a.mxf"]["status"], "succeeded") << records["decode a.mxf"]["body"];
}

// The lists that name further files stay refused, whatever their name.
TEST_F(SignedJobs, PlaylistsAndListsStayRefused) {
  // A real sound file beside the project folder, not in it. As it exists and can be played, a
  // refusal cannot come from a missing target.
  support::make_media({"-f", "lavfi", "-i", "sine=d=0.2", (dir_ / "outside.wav").string()});
  const std::string outside = (dir_ / "outside.wav").string();
  dir_.write("shoot/media/list.txt", "ffconcat version 1.0\nfile '" + outside + "'\n");
  dir_.write("shoot/media/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + outside + "\n#EXT-X-ENDLIST\n");
  // The same playlist text under a camera file's ending, to show that the name does not get it
  // admitted.
  dir_.write("shoot/media/live.mts", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + outside + "\n#EXT-X-ENDLIST\n");
  dir_.write("shoot/media/a.mpd",
             "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
             "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" "
             "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><Period><AdaptationSet mimeType=\"audio/wav\">"
             "<Representation id=\"1\" bandwidth=\"1000\"><BaseURL>" + outside +
             "</BaseURL></Representation></AdaptationSet></Period></MPD>\n");
  std::map<std::string, std::pair<std::string, Args>> jobs;
  // Each job has an admissible input and output placeholder, so the command line passes the
  // argument rules and the refusal is left to ffmpeg.
  for (const char* name : {"list.txt", "list.m3u8", "live.mts", "a.mpd"})
    jobs[name] = {"ffmpeg", {"-i", std::string("{project:media/") + name + "}", "-y", "{scratch:out.wav}"}};
  start();
  auto records = run_jobs(jobs);
  ASSERT_EQ(records.size(), jobs.size());
  for (const auto& [name, job] : jobs) {
    SCOPED_TRACE(name);
    const core::Json& r = records[name];
    EXPECT_EQ(r["status"], "failed") << r["body"];
    // This code says that the tool ran and failed, as opposed to a job turned down before it
    // started.
    EXPECT_EQ(r["code"], "tool_failed");
    auto body = core::Json::parse(r["body"].get<std::string>());
    // ffmpeg's own words must name the whitelist. A failure for some other reason, such as a
    // malformed manifest, would also end as tool_failed and prove nothing about the guard.
    EXPECT_NE(body["stderr"].get<std::string>().find("not on whitelist"), std::string::npos) << body["stderr"];
  }
}

}  // namespace
