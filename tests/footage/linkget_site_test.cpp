// The site downloader's pieces that do not need the downloader: its
// argument list, the reading of its report lines, its error messages and the
// sound step through the real ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "footage/linkget.h"
#include "support/program.h"
#include "support/tempdir.h"

namespace {

using support::ScopedTempDir;

// Checks the downloader's helper steps one at a time, in the order a run would meet them: the
// command line, the report lines, the error text, the pipe and the sound step. Report lines are
// turned into records, and a record also leaves a .source.json file beside the media file. Most
// cases feed fixed text to a function and compare its whole answer. The pipe case needs a second
// thread, and the sound case runs /usr/bin/ffmpeg on a clip it makes first.
TEST(DownloaderArgs, BranchesAndFfmpeg) {
  auto video = linkget::downloader_args("/t", std::string("/tools/ffmpeg"), "both", "https://v/1");
  auto audio = linkget::downloader_args("/t", std::nullopt, "tempo", "https://v/1");
  // These 11 arguments open the list whatever the choice is; the comparisons below therefore start
  // at offset 11.
  const std::vector<std::string> head = {"--ignore-config", "--no-cache-dir", "--newline", "--no-overwrites",
                                         "--no-part", "--restrict-filenames", "-o", "/t/%(title).80B [%(id)s].%(ext)s",
                                         "--print", "after_move:%()j", "--no-playlist"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), video.begin()));
  // The "--" just before the link ends the options, so a link that begins with a dash is still
  // read as an address.
  EXPECT_EQ(std::vector<std::string>(video.begin() + 11, video.end()),
            (std::vector<std::string>{"--ffmpeg-location", "/tools/ffmpeg", "-f", "bv*+ba/b", "--merge-output-format",
                                      "mp4", "--max-filesize", "4G", "--", "https://v/1"}));
  // With no ffmpeg path the --ffmpeg-location pair is left out altogether, and "tempo" asks for a
  // 48 kHz wav instead of a merged mp4.
  EXPECT_EQ(std::vector<std::string>(audio.begin() + 11, audio.end()),
            (std::vector<std::string>{"-x", "--audio-format", "wav", "--postprocessor-args", "ExtractAudio:-ar 48000",
                                      "--max-filesize", "4G", "--", "https://v/1"}));
}

TEST(DownloaderInfo, OnlyReportedFilesInsideTheTargetCount) {
  ScopedTempDir dir;
  auto target = dir.mkdir("t");
  dir.write("t/Clip [abc].mp4", "v");
  dir.write("outside.mp4", "v");
  dir.mkdir("t/sub");
  // The reported paths use the canonical spelling while the reader gets the plain target, so the
  // two must match even where the temp folder is reached through a symlink.
  const std::string t = std::filesystem::canonical(target).string();
  // Only the second line yields a record: its filepath is a number, so _filename is used, and its
  // \r\n ending does no harm. The others are a progress line, broken JSON, a path that leaves the
  // target through "..", a folder, a missing file and an object with no path.
  std::string out =
      "[download]  10.0% of 1MiB\n"
      "{\"filepath\": 7, \"_filename\": \"" + t + "/Clip [abc].mp4\", \"title\": \"Clip\", \"extractor_key\": "
      "\"Generic\", \"extractor\": \"generic\", \"channel\": \"C\", \"duration\": 3.5, \"webpage_url\": \"https://v/1\"}\r\n"
      "   {not json\n"
      "{\"filepath\": \"" + t + "/../outside.mp4\"}\n"
      "{\"filepath\": \"" + t + "/sub\"}\n"
      "{\"filepath\": \"" + t + "/missing.mp4\"}\n"
      "{\"title\": \"no path\"}\n";
  auto records = linkget::read_downloader_info(out, target.string(), "https://pasted/1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(core::compact(records[0]), "{\"duration\":3.5,\"file\":\"Clip [abc].mp4\",\"folder\":\"t\",\"path\":\"" + t +
                                           "/Clip [abc].mp4\",\"site\":\"Generic\",\"title\":\"Clip\"}");
  std::string source = dir.read("t/Clip [abc].mp4.source.json");
  // Indented by two, one member per line, no line break at the end; the
  // uploader falls back to the channel, the site keeps extractor_key.
  EXPECT_TRUE(source.starts_with("{\n  \"downloaded\": \"")) << source;
  // "page" is the address the downloader reported, "url" the link that was pasted.
  EXPECT_NE(source.find("\"duration\": 3.5,\n  \"page\": \"https://v/1\",\n  \"site\": \"Generic\",\n  \"title\": "
                        "\"Clip\",\n  \"uploader\": \"C\",\n  \"url\": \"https://pasted/1\"\n}"),
            std::string::npos)
      << source;
  EXPECT_FALSE(source.ends_with("\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "outside.mp4.source.json"));
}

TEST(DownloaderErrors, MessagesByGroup) {
  struct Case {
    const char* errors;
    const char* message;
  };
  // Only error lines are matched against the groups: the last case has "private video" in a
  // warning, yet gets the general message of its odd error. The "error:" mark may be indented and
  // in lower case.
  const Case cases[] = {
      {"  \n", "Nothing was downloaded from this link."},
      {"WARNING: slow\n", "The download failed."},
      {"ERROR: [youtube] x: Private video. Sign in", "This link needs a logged-in account; download it yourself and use "
                                                     "Pick a folder."},
      {"ERROR: Unsupported URL: https://x", "This site is not supported by the downloader. Download the file yourself "
                                            "and use Pick a folder."},
      // Group 1 is looked for in every line before group 3.
      {"ERROR: Video unavailable\nERROR: this needs cookies", "This link needs a logged-in account; download it "
                                                               "yourself and use Pick a folder."},
      {"  error: not available in your region", "This video is not available in your country."},
      {"ERROR: HTTP Error 404: Not Found", "This video was removed or is not available any more."},
      {"WARNING: private video\nERROR: odd", "The downloader could not read this link; it may need an update "
                                             "(Settings > Status > Repair tools)."},
  };
  for (const auto& c : cases) EXPECT_EQ(linkget::downloader_error_message(c.errors), c.message) << c.errors;
}

TEST(DownloaderOutput, ThePipeIsDrainedPastTheCap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text(100000, 'x');  // more than a pipe holds: the writer needs a reader
  // The writer closes its end when done; without that the reader would never see the end of the
  // pipe.
  std::thread writer([&] {
    (void)!::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
  });
  bool over = false;
  std::string got = linkget::read_pipe(fds[0], 10, over);
  // Had read_pipe stopped at its cap of 10, the writer would still be blocked in write and this
  // join would hang.
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, std::string(10, 'x'));
  EXPECT_TRUE(over);
}

TEST(ExtractAudio, WavOnlyWhenFfmpegSucceeds) {
  ScopedTempDir dir;
  const std::string video = (dir / "v.mp4").string();
  // Makes a 0.3 second clip with a tone and a black 32x32 picture, so there is a sound track to
  // take out.
  auto made = support::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "sine=frequency=440:duration=0.3", "-f", "lavfi", "-i",
                                               "color=c=black:s=32x32:d=0.3", "-shortest", video});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string wav = (dir / "v.wav").string();
  ASSERT_TRUE(linkget::extract_audio("/usr/bin/ffmpeg", video, wav).ok());
  // A plain WAV header takes 44 bytes, so a bigger file holds sound as well.
  EXPECT_GT(std::filesystem::file_size(wav), 44u);
  EXPECT_FALSE(std::filesystem::exists(dir / "v.part.wav"));

  dir.write("bad.mp4", "not a video");
  auto bad = linkget::extract_audio("/usr/bin/ffmpeg", (dir / "bad.mp4").string(), (dir / "bad.wav").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "The sound could not be taken from the video.");
  // A failed run may leave neither the part file nor a wav under the final name.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.part.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.wav"));
}

}  // namespace
