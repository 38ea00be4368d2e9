// The quiet rules of ffmpeg and ffprobe command lines and the tool
// environment.
#include "jobs/quiet.h"

#include <gtest/gtest.h>

#include "jobs/childio.h"

namespace {

using Args = std::vector<std::string>;

// Banner, level and stats options are taken out wherever the caller put them and written once at
// the front. A level the caller asked for wins. Otherwise a filter that reports through the log,
// such as volumedetect, gives info and anything else gives error.
TEST(QuietRules, Table) {
  struct Case {
    const char* name;
    std::string program;
    Args in;
    Args want;
    // The filter graph to be written to the child's stdin, or nullopt when the arguments still
    // carry every graph.
    std::optional<std::string> input;
  };
  // The form -/af pipe:0 makes ffmpeg read the option's value from stdin. That stream can carry
  // one graph, so of two graphs with 30 characters each only the later one moves. When the input
  // is "-", stdin is already in use: the graph stays in place and -nostdin is left out, as it
  // would cut off the input.
  const Case cases[] = {
      {"requested level, graph to stdin", "ffmpeg",
       {"-v", "quiet", "-i", "{p}", "-af", "ebur128", "-f", "null", "-"},
       {"-hide_banner", "-loglevel", "quiet", "-nostats", "-nostdin", "-i", "{p}", "-/af", "pipe:0",
        "-f", "null", "-"},
       "ebur128"},
      {"analysis filter gives info", "ffmpeg", {"-i", "x", "-af", "volumedetect", "-y", "-hide_banner"},
       {"-hide_banner", "-loglevel", "info", "-nostats", "-nostdin", "-i", "x", "-/af", "pipe:0", "-y"},
       "volumedetect"},
      {"no analysis filter gives error", "ffmpeg", {"-i", "x", "-af", "aformat=s16", "-nostats"},
       {"-hide_banner", "-loglevel", "error", "-nostats", "-nostdin", "-i", "x", "-/af", "pipe:0"},
       "aformat=s16"},
      {"a longer name is not the filter", "ffmpeg", {"-i", "x", "-vf", "showinfo2,xastats"},
       {"-hide_banner", "-loglevel", "error", "-nostats", "-nostdin", "-i", "x", "-/vf", "pipe:0"},
       "showinfo2,xastats"},
      {"stdin read by the input", "ffmpeg", {"-i", "-", "-vf", "showinfo", "-loglevel", "debug"},
       {"-hide_banner", "-loglevel", "debug", "-nostats", "-i", "-", "-vf", "showinfo"},
       std::nullopt},
      {"a tie moves the later graph", "ffmpeg",
       {"-i", "x", "-vf", std::string(30, 'a'), "-filter_complex", std::string(30, 'b')},
       {"-hide_banner", "-loglevel", "error", "-nostats", "-nostdin", "-i", "x", "-vf",
        std::string(30, 'a'), "-/filter_complex", "pipe:0"},
       std::string(30, 'b')},
      {"ffprobe", "ffprobe", {"-v", "error", "-show_format", "-i", "{p}"},
       {"-hide_banner", "-loglevel", "error", "-show_format", "-i", "{p}"}, std::nullopt},
      {"ffprobe keeps -nostdin as it is", "ffprobe", {"-nostdin", "x"},
       {"-hide_banner", "-loglevel", "error", "-nostdin", "x"}, std::nullopt},
      {"other programs untouched", "x264", {"-v", "quiet"}, {"-v", "quiet"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = quiet::quiet_ffmpeg_args(c.program, c.in);
    EXPECT_EQ(run.args, c.want);
    EXPECT_EQ(run.input, c.input);
  }
}

// The stem is lower-cased and loses its folder and .exe. A dot in a folder name or at the start of
// the file name does not begin an extension.
TEST(QuietRules, ProgramStem) {
  EXPECT_EQ(quiet::program_stem("/t/ffmpeg/ffmpeg.exe"), "ffmpeg");
  EXPECT_EQ(quiet::program_stem("FFprobe"), "ffprobe");
  EXPECT_EQ(quiet::program_stem("/a.b/x264"), "x264");
  EXPECT_EQ(quiet::program_stem(".ffmpeg"), ".ffmpeg");
}

TEST(ToolEnvironment, KeepsOnlyTheListAndAddsPrivateFolders) {
  // Names match in any letter case and keep their spelling, as Path and lc_all show. HOME, USER
  // and the loader path are dropped, as is the entry with an empty name. LANG, whose value here is
  // not valid UTF-8, does not come through either.
  const std::vector<std::string> helper = {"Path=/bin:/usr/bin", "HOME=/Users/e",  "USER=e",
                                           "DYLD_LIBRARY_PATH=/x", "LANG=\xff\xfe", "lc_all=C",
                                           "FONTCONFIG_FILE=/f.conf", "=odd", "TMPDIR=/var/t"};
  auto env = childio::build_tool_environment("/d/private temp/ab", helper);
  // The helper's own TMPDIR gives way to the private folder, so a tool that honours these
  // variables puts its temporary and cache files there and not in /var/t.
  const childio::ToolEnvironment want = {
      {"Path", "/bin:/usr/bin"},
      {"lc_all", "C"},
      {"FONTCONFIG_FILE", "/f.conf"},
      {"TEMP", "/d/private temp/ab/tmp"},
      {"TMP", "/d/private temp/ab/tmp"},
      {"TMPDIR", "/d/private temp/ab/tmp"},
      {"XDG_CACHE_HOME", "/d/private temp/ab/tmp"},
      {"TOLVERA_NO_TELEMETRY", "1"},
      {"DO_NOT_TRACK", "1"},
  };
  EXPECT_EQ(env, want);
}

}  // namespace
