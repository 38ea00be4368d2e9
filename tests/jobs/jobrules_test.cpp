// The argument rules of media jobs: option classes, whole command lines and
// filter graphs read the way ffmpeg reads them.
#include "jobs/jobrules.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;
using jobrules::ArgClass;

// Turns the list into a JSON array of strings before the call. Tests that need a null program, or
// a list that is empty, too long or of mixed types, call check_ffmpeg_args directly.
std::vector<std::string> check(const char* program, const Args& args) {
  return jobrules::check_ffmpeg_args(program, core::Json(args));
}

TEST(ArgClasses, Table) {
  // A leading dash does not settle the class; what comes before does. -ss reads the first "-1.5"
  // as its value, and the second, with no option left to claim it, is positional. -n claims
  // nothing, so "x" is positional too, while "-" is the value of -i. The last -crf stays an option
  // although no value follows it.
  const Args args = {"-ss", "-1.5", "-1.5", "-y", "-n", "x", "-i", "-", "-crf"};
  const std::vector<ArgClass> want = {ArgClass::kOption,     ArgClass::kValue,  ArgClass::kPositional,
                                      ArgClass::kOption,     ArgClass::kOption, ArgClass::kPositional,
                                      ArgClass::kOption,     ArgClass::kValue,  ArgClass::kOption};
  EXPECT_EQ(jobrules::classify_ffmpeg_args("ffmpeg", args), want);
  // -show_format takes no value in ffprobe's table; -ss is not in it.
  const std::vector<ArgClass> probe = {ArgClass::kOption, ArgClass::kPositional, ArgClass::kOption,
                                       ArgClass::kPositional};
  // An option that the program's table lacks is read as one without a value. So "1", which -ss
  // would take under ffmpeg, falls to positional here.
  EXPECT_EQ(jobrules::classify_ffmpeg_args("ffprobe", {"-show_format", "x", "-ss", "1"}), probe);

  // "x" stands before the input and is no output; "a" is the value of -i; "b" is the first output;
  // "null" belongs to -f; "c" is a second output after its own options.
  const Args out = {"x", "-i", "a", "b", "-f", "null", "c"};
  auto classes = jobrules::classify_ffmpeg_args("ffmpeg", out);
  // One flag serves the whole walk, so the calls must run in order from the first argument,
  // starting with no input seen.
  bool seen = false;
  std::vector<bool> positions;
  for (std::size_t i = 0; i < out.size(); ++i)
    positions.push_back(jobrules::is_output_position(classes, out, seen, i));
  EXPECT_EQ(positions, (std::vector<bool>{false, false, false, true, false, false, true}));
}

TEST(CheckArgs, CommandLines) {
  // An empty problem list means the command line is admitted. The name serves only to tell a
  // failing row.
  struct Case {
    const char* name;
    const char* program;
    Args args;
    std::vector<std::string> problems;
  };
  // A row can give several problems from one cause. In "ffprobe has no filters", -vf is not in
  // ffprobe's table, so it claims no value and "scale=1:1" becomes an input: that gives the option
  // problem, the input problem, and, with {project:a.mov} as the second input, "ffprobe reads one
  // input". Names are matched without regard to case, but a codec problem repeats the spelling
  // given, as for HEVC_VAAPI. The project file row also shows that a trailing dot and blank do not
  // hide the ending.
  const Case cases[] = {
      {"admitted", "ffmpeg",
       {"-y", "-i", "{project:01_raw_video/a.mov}", "-vf", "scale=1280:-2", "-c:v", "libx264",
        "{scratch:out.mp4}"},
       {}},
      {"a lone negative number is an output", "ffmpeg", {"-i", "{scratch:a.wav}", "-1.5"},
       {"an output must be a project or scratch placeholder, or standard output"}},
      {"unknown option", "ffmpeg", {"-n", "-i", "-", "-"}, {"option not allowed: -n"}},
      {"value reading options of newer ffmpeg", "ffmpeg",
       {"-i", "-", "-/vf", "{scratch:g.txt}", "-"},
       {"option not allowed: -/vf"}},
      {"no value", "ffmpeg", {"-i", "-", "-crf"}, {"-crf has no value"}},
      {"no value then only the last rules", "ffmpeg", {"-crf"}, {"-crf has no value", "no input"}},
      {"formats", "ffmpeg", {"-f", "gray", "-i", "-", "-f", "matroska", "-"},
       {"format not allowed: matroska"}},
      {"output first", "ffmpeg", {"{scratch:a.wav}"}, {"an output came before any input", "no input"}},
      {"scratch output is one name", "ffmpeg", {"-i", "-", "{scratch:sub/a.mp4}"},
       {"an output must be a project or scratch placeholder, or standard output"}},
      {"original footage output", "ffmpeg", {"-i", "-", "{project:01_raw_video/x.mov}"},
       {"an output may never be original footage"}},
      {"previews output", "ffmpeg", {"-i", "-", "{project:01_raw_video/_previews/x.mov}"}, {}},
      {"project file output", "ffmpeg", {"-i", "-", "{project:edits/Cut.PRPROJ. }"},
       {"an output may never be a Premiere project file"}},
      {"stdin inputs", "ffmpeg", {"-i", "pipe:0", "-i", "-", "pipe:1"}, {}},
      {"pipe: alone", "ffmpeg", {"-i", "pipe:", "-"},
       {"an input must be a project or scratch placeholder, or pipe:0"}},
      {"lavfi source", "ffmpeg", {"-f", "lavfi", "-i", "color=c=black:s=16x16", "-f", "null", "-"}, {}},
      {"lavfi movie", "ffmpeg", {"-f", "lavfi", "-i", "movie=x.mov", "-"}, {"filter not allowed: movie"}},
      {"address in a value", "ffmpeg", {"-i", "-", "-map", "http://x", "-"},
       {"-map: a value may not name a file or an address"}},
      {"placeholder in a value", "ffmpeg", {"-i", "-", "-ss", "{scratch:t}", "-"},
       {"-ss: a value may not name a file or an address"}},
      {"concat input", "ffmpeg", {"-i", "concat:a|b", "-"},
       {"an input must be a project or scratch placeholder, or pipe:0", "no internet or special addresses"}},
      {"protocol with blanks", "ffmpeg", {"-i", "-", "-c:v", "FILE :x", "-"},
       {"-c:v: a value may not name a file or an address"}},
      {"hardware decoding by a device", "ffmpeg",
       {"-hwaccel", "vaapi", "-i", "-", "-hwaccel", "auto", "-i", "-", "-hwaccel", "qsv", "-i", "-", "-"},
       {"hwaccel not allowed: vaapi", "hwaccel not allowed: auto", "hwaccel not allowed: qsv"}},
      {"the Mac's own decoding", "ffmpeg", {"-hwaccel", "videotoolbox", "-hwaccel", "none", "-i", "-", "-"}, {}},
      {"device codecs", "ffmpeg",
       {"-c:v", "h264_v4l2m2m", "-i", "-", "-c:v", "HEVC_VAAPI", "-c", "nvenc", "-c:a", "aac_mf", "-c:v",
        "h264_videotoolbox", "-"},
       {"codec not allowed: h264_v4l2m2m", "codec not allowed: HEVC_VAAPI", "codec not allowed: nvenc",
        "codec not allowed: aac_mf"}},
      {"device options", "ffmpeg", {"-init_hw_device", "-filter_hw_device", "-hwaccel_device", "-i", "-", "-"},
       {"option not allowed: -init_hw_device", "option not allowed: -filter_hw_device",
        "option not allowed: -hwaccel_device"}},
      {"ffprobe", "ffprobe", {"-v", "error", "-show_format", "-i", "{project:a.mov}"}, {}},
      {"ffprobe two inputs", "ffprobe", {"{project:a.mov}", "{project:b.mov}"}, {"ffprobe reads one input"}},
      {"ffprobe has no filters", "ffprobe", {"-vf", "scale=1:1", "{project:a.mov}"},
       {"option not allowed: -vf", "an input must be a project or scratch placeholder, or pipe:0",
        "ffprobe reads one input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so the order, the number and the wording of the problems all
    // count.
    EXPECT_EQ(check(c.program, c.args), c.problems);
  }
}

TEST(CheckArgs, OnlyProblems) {
  const std::vector<std::string> only_prog = {"only ffmpeg and ffprobe may run"};
  // A wrong program ends the check: nothing is said about the -c that follows.
  EXPECT_EQ(jobrules::check_ffmpeg_args("sh", core::Json(Args{"-c"})), only_prog);
  // A null program name must give the same answer as an unknown one, not a crash.
  EXPECT_EQ(jobrules::check_ffmpeg_args(nullptr, core::Json(Args{"-c"})), only_prog);
  const std::vector<std::string> bad_list = {std::string(jobrules::kBadArgList)};
  // An empty list is refused as a malformed one, not reported as a missing input.
  EXPECT_EQ(jobrules::check_ffmpeg_args("ffmpeg", core::Json::array()), bad_list);
  // Each "-y" is admissible by itself; it is the count of 401 that spoils the list.
  EXPECT_EQ(jobrules::check_ffmpeg_args("ffmpeg", core::Json(Args(401, "-y"))), bad_list);
  // A single entry that is no string spoils the whole list, and the arguments beside it are not
  // judged.
  EXPECT_EQ(jobrules::check_ffmpeg_args("ffmpeg", core::Json::array({"-i", 3})), bad_list);
  EXPECT_EQ(jobrules::check_ffmpeg_args("ffmpeg", nullptr), bad_list);
  const std::vector<std::string> too_long = {std::string(jobrules::kTooLong)};
  // One character past the longest argument, which the last check of this test puts at 200,000.
  EXPECT_EQ(check("ffmpeg", {"-i", std::string(200'001, 'a')}), too_long);
  // The length 3 keeps the zero byte inside the string; without it the literal would end after
  // "a". An argument holding a zero byte gets the same answer as one that is too long.
  EXPECT_EQ(check("ffmpeg", {"-i", std::string("a\0b", 3)}), too_long);
  // "null" and 199,996 blanks make exactly 200,000 characters, which pass, and the blanks after
  // the filter name do no harm. The command line as a whole is longer than that, so the limit
  // holds for each argument, not for their sum.
  EXPECT_TRUE(check("ffmpeg", {"-i", "-", "-vf", "null" + std::string(199'996, ' '), "-"}).empty());
}

TEST(FilterGraphs, Table) {
  // The problems are listed in the order in which the graph gives them; an empty list means the
  // graph is admitted.
  struct Case {
    std::string graph;
    std::vector<std::string> problems;
  };
  // Quotes and escapes decide where a filter ends. In key='\';movie=/abs/x.mp4 the backslash is
  // plain text inside the quotes, so the quote closes right after it, the semicolon ends the chain
  // and movie is a filter of its own. In [a';movie=/x']null the quotes lie inside a link label, so
  // the whole of it is one name and null is the only filter. Escapes are taken off before names
  // are compared: mo\vie is movie and fi\le is file.
  const Case cases[] = {
      // Admitted graphs.
      {"drawbox=color=red:t=2,scale=100:100", {}},
      {"[0:v]scale=100:100[a];[a][1:v]overlay=10:10", {}},
      {"subtitles={project:subs/a.srt}", {}},
      {"subtitles='{project:subs/a.srt}'", {}},
      {"subtitles=filename={project:subs/a.srt}:force_style='Fontsize=24,Bold=1'", {}},
      {"lut3d={project:luts/a.cube}", {}},
      {"vidstabdetect=result={scratch:t.trf}", {}},
      {"metadata=mode=print:file=-", {}},
      {"ametadata=mode=print:file={scratch:m.txt}", {}},
      {"apad=pad_dur=2", {}},
      {"select='eq(pict_type\\,I)',scale@s1=w=10:h=10", {}},
      // The rules of each filter.
      {"drawtext=text=hi", {"filter not allowed: drawtext"}},
      {"apad", {"apad needs a fixed length: a bare one never ends (F7)"}},
      {"subtitles", {"subtitles: needs a placeholder file"}},
      {"scale=w={project:x}", {"scale: no file allowed in w"}},
      {"vidstabdetect=result={project:t.trf}", {"vidstabdetect: result must be a placeholder (scratch)"}},
      {"lut3d=file=/abs/a.cube", {"lut3d: file must be a placeholder (any)", "lut3d: needs a placeholder file"}},
      {"scale='iw:ih", {"unbalanced quote in a filter graph"}},
      // ffmpeg's own reading: what it would really build.
      {"metadata=print:k:v:same_str:1:/abs/path",
       {"metadata: every option needs a key", "metadata: every option needs a key",
        "metadata: every option needs a key", "metadata: every option needs a key",
        "metadata: every option needs a key", "metadata: every option needs a key"}},
      // ffmpeg reads an open quote to the end; it is refused here.
      {"metadata=key='\\';movie=/abs/x.mp4,showinfo'", {"unbalanced quote in a filter graph"}},
      {"metadata=mode=print:key='\\';movie=/abs/x.mp4,showinfo", {"filter not allowed: movie"}},
      {"metadata=fi\\le=/abs/x", {"metadata: file must be a placeholder (scratch)"}},
      {"'metadata'=mode=print:'file'=/abs/x", {"metadata: file must be a placeholder (scratch)"}},
      {"mo\\vie=/abs/x.mp4", {"filter not allowed: movie"}},
      {"null,'mov'ie=/abs/x.mp4", {"filter not allowed: movie"}},
      {"[a';movie=/x']null", {}},
      {"subtitles={project:a.srt}:x:/abs/fonts",
       {"subtitles: every option needs a key", "subtitles: every option needs a key"}},
      {"subtitles={project:a.srt}:/fontsdir=/abs", {"subtitles: option key not allowed: /fontsdir"}},
      {"scale=/w=/abs/w.txt", {"scale: option key not allowed: /w"}},
      {"scale==10", {"scale: option key not allowed: "}},
      {"scale=w\\'x\\'=10", {"scale: option key not allowed: w'x'=10"}},
      {"vidstabdetect={scratch:t.trf}", {"vidstabdetect: every option needs a key"}},
      {"drawbox=color='a{scratch:x}b'", {std::string(jobrules::kQuotedPlaceholder)}},
      {"subtitles=\\{project:a.srt}", {std::string(jobrules::kQuotedPlaceholder)}},
      {"sws_flags=bicubic;scale=1:1", {"filter not allowed: sws_flags"}},
      {"scale=1:1[a]x", {std::string(jobrules::kUnreadableGraph)}},
      {"drawbox=color=ht\\tp\\\\:x", {"no internet or special addresses"}},
  };
  for (const auto& c : cases) {
    // Shows the graph itself, since these rows have no name.
    SCOPED_TRACE(c.graph);
    EXPECT_EQ(jobrules::check_filter_graph(c.graph), c.problems);
  }
}

// A scan that went back over the rest of the text for each brace would cost the square of some
// 199,000 characters. No clock is read here, so such a change would show as a slow run rather than
// as a failed check.
TEST(FilterGraphs, LongGraphsCostLinearTime) {
  // Many unclosed placeholders and protocol-looking words: each scan stops at
  // the next brace or word, so this stays quick.
  std::string graph;
  while (graph.size() < 199'000) graph += "{project:tcp {scratch:";
  // The loop stops within one piece of 199,000 characters, so the graph stays below the 200,000
  // limit on arguments.
  EXPECT_FALSE(jobrules::check_filter_graph(graph).empty());
  const std::string braces(199'000, '{');
  // Thousands of open braces give one problem, not one for each brace.
  EXPECT_EQ(jobrules::check_filter_graph(braces).size(), 1u);
  // The same braces as part of a command line: they are short enough to get past the length rule,
  // so it is the graph check that has to cope with them.
  EXPECT_FALSE(check("ffmpeg", {"-i", "-", "-vf", braces, "-"}).empty());
  std::string words;
  while (words.size() < 199'000) words += "tcp ";
  // A protocol word counts only when a colon follows it, so any number of bare words is no
  // address.
  EXPECT_FALSE(jobrules::names_network(words));
  // A single colon at the end completes the last "tcp", although a blank stands between them. The
  // scan must therefore look past blanks after a word, and still not do so at length for each one.
  EXPECT_TRUE(jobrules::names_network(words + ":"));
}

TEST(FilterGraphs, FilterFiles) {
  using F = jobrules::FilterFile;
  // Eight placeholders, covering keyed and unkeyed values, one in quotes, several in one filter,
  // and one in an option that takes no file.
  const std::string graph =
      "subtitles={project:a.srt}:fontsdir={project:f},ass=f='{scratch:b.ass}',lut3d={project:c.cube},"
      "lut3d=file={project:d.cube},vidstabdetect=result={scratch:t.trf},metadata=mode=print:file={scratch:m.txt},"
      "scale=w={project:x}";
  // The count must match the number of kinds below, since the two lists are read side by side.
  EXPECT_EQ(jobrules::find_placeholders(graph, true).size(), 8u);
  // One kind for each placeholder, in the order of the graph. An unkeyed lut3d value counts as its
  // file, just as file= does. The placeholder in scale's w keeps its place as kNone; leaving it
  // out would shift the kinds of any that came after it.
  EXPECT_EQ(jobrules::filter_files(graph), (std::vector<F>{F::kSubtitle, F::kFontFolder, F::kSubtitle, F::kTable,
                                                           F::kTable, F::kWritten, F::kWritten, F::kNone}));
}

TEST(FrameNames, Patterns) {
  EXPECT_TRUE(jobrules::holds_frame_conversion("f%03d.png"));
  // A doubled percent sign counts as a conversion even when the name holds no number.
  EXPECT_TRUE(jobrules::holds_frame_conversion("a%%b"));
  EXPECT_FALSE(jobrules::holds_frame_conversion("50%.srt"));
  // Neither a percent sign before another letter nor one at the very end makes a conversion.
  EXPECT_FALSE(jobrules::holds_frame_conversion("a%xb%"));

  // The widest name: each number at ten digits or its width; as written when
  // that is longer or when the name is no pattern.
  EXPECT_EQ(jobrules::widest_frame_name("/p/f%d.png"), 18u);
  // The width 12 beats the ten digits: 4 characters before the number, 12 for it and 4 after make
  // 20.
  EXPECT_EQ(jobrules::widest_frame_name("/p/f%012d.png"), 20u);
  // Printed, "%%" would shrink to one character and give 10, so the 11 characters as written are
  // the wider.
  EXPECT_EQ(jobrules::widest_frame_name("/p/a%%b.png"), 11u);
  EXPECT_EQ(jobrules::widest_frame_name("/p/a%xd.png"), 11u);
  // The width is too large for a 64-bit number and must not wrap round to a small one. It is held
  // at 256, which with the 4 characters before it makes 260.
  EXPECT_EQ(jobrules::widest_frame_name("/p/f%99999999999999999999d"), 260u);

  // Two names meet when some choice of numbers can make both stand for one file.
  struct Case {
    const char* a;
    const char* b;
    bool meet;
  };
  // Each number is matched as a run of digits with a least length. x%d9.png and x%02d.png meet at
  // x19.png, with 1 on one side and 19 on the other. %d%d needs two digits at least, so "1" is too
  // short and "12" fits. q%03d.srt meets q0012.srt although no number prints that way: the length
  // is checked, not the leading zeros.
  const Case cases[] = {
      {"q%d.srt", "q2.srt", true},
      {"q%d.srt", "Q12.SRT", true},
      {"q%d.srt", "q.srt", false},
      {"q%d.srt", "q%d.srt", true},
      {"q%03d.srt", "q12.srt", false},
      {"q%03d.srt", "q0012.srt", true},
      {"a%d.png", "a1b.png", false},
      {"x%d9.png", "x%02d.png", true},
      {"x%d.png", "y%d.png", false},
      {"x%d.png", "x%da.png", false},
      {"%d%d.png", "1.png", false},
      {"%d%d.png", "12.png", true},
      // "%%" is a "%" only in a name that also holds a number.
      {"a%%%d.png", "a%5.png", true},
      {"a%%d.png", "a%d.png", false},
      {"50%.srt", "50%.srt", true},
      {"a.srt", "A.srt", true},
      {"a.srt", "b.srt", false},
      // ffmpeg prints at most 19 digits: a wider number is cut to 19.
      {"z0000000000000000000.png", "z%030d.png", true},
      {"z000000000000000000000000000000.png", "z%030d.png", false},
      {"z%030d.png", "z%019d.png", true},
      {"z%0300d.png", "z1234567890123456789.png", true},
      {"z%019d.png", "z12345678901234567890.png", false},
      // Names that are one on the Mac: Unicode case and decomposed forms.
      {"\u00e9.srt", "e\u0301.srt", true},
      {"\u00c9.srt", "e\u0301.SRT", true},
      {"\u03a9%d.png", "\u03c91.png", true},
      {"stra\u00dfe.srt", "STRASSE.srt", true},
      {"\u00e9.srt", "e.srt", false},
  };
  for (const auto& c : cases) {
    // The first name is made a std::string because two character pointers cannot be added.
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(jobrules::names_can_meet(c.a, c.b), c.meet);
    // The answer must not depend on which of the two names is the pattern.
    EXPECT_EQ(jobrules::names_can_meet(c.b, c.a), c.meet);
  }
}

// A subtitle file is read only when its content names what it is; an ID3
// tag (which ffmpeg's probe skips) is no subtitle source.
TEST(Playlists, SubtitleSources) {
  // The length 10 keeps the zero bytes of the tag's header. Its last byte gives the size of the
  // tag's body, which the ten zero bytes after it supply, so the text joined on later begins
  // exactly where the tag ends.
  const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) + std::string(10, '\0');
  const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nhi\n";
  std::string transport;
  // Twelve packets of 188 bytes, each opening with the sync byte. The zero bytes come from a
  // counted string, as a literal would end at the first of them.
  for (int i = 0; i < 12; ++i) transport += "\x47" + std::string(187, '\0');
  struct Case {
    const char* name;
    std::string head;
    bool source;
  };
  // Strings with zero bytes carry their length. In the mp4 row the literal is split after \x18
  // because the "f" of "ftyp" is a hexadecimal digit and would otherwise be read into the escape.
  // A byte order mark is allowed before text but not before a container.
  const Case cases[] = {
      {"srt", cue, true},
      {"srt after a mark and blank lines", "\xEF\xBB\xBF\r\n\r\n" + cue, true},
      {"srt with crlf and dots", "12\r\n0:0:1.5 --> 0:0:2.5\r\n", true},
      {"ass", "[Script Info]\nScriptType: v4.00+\n", true},
      {"webvtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nhi", true},
      {"mp4", std::string("\0\0\0\x18" "ftypisom", 12), true},
      {"matroska", "\x1A\x45\xDF\xA3\xA3\x42\x82\x88matroska", true},
      {"an EBML header of no document type", "\x1A\x45\xDF\xA3\x80", false},
      {"mpegts", transport, true},
      // Two sync bytes and text: ffmpeg's probe would score it low, and an
      // sdp line in the text would win (sdp opens addresses).
      {"two sync bytes", "\x47" + std::string(187, 'x') + "\x47\nc=IN IP4 127.0.0.1\n", false},
      {"a box of no size", std::string("\0\0\0\0" "ftypisom", 8), false},
      {"id3 then hls", id3 + "#EXTM3U\n#EXTINF:1,\n/x/a.vtt\n", false},
      {"id3 then srt", id3 + cue, false},
      {"hls", "#EXTM3U\n#EXTINF:1,\n/x/a.vtt\n", false},
      {"vobsub index", "# VobSub index file, v7 (do not modify this line!)\n", false},
      {"webvtt glued", "WEBVTTX\n", false},
      {"a number alone", "1\nhello\n", false},
      {"a timing without a number", "00:00:01,000 --> 00:00:02,000\n", false},
      {"mark before a container", std::string("\xEF\xBB\xBF\0\0\0\x18" "ftyp", 11), false},
      {"text", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the leading bytes are passed, so a file's name has no say in the answer.
    EXPECT_EQ(jobrules::is_subtitle_source(c.head), c.source);
  }
}

// A byte order mark and blanks before the first word are passed over, and a manifest tag is found
// even behind 3,000 blanks.
TEST(Playlists, Heads) {
  EXPECT_TRUE(jobrules::starts_like_playlist("#EXTM3U\n#EXTINF"));
  EXPECT_TRUE(jobrules::starts_like_playlist("\xEF\xBB\xBF ffconcat version 1.0"));
  // An ordinary subtitle text must not be taken for a playlist, or no srt file could be read.
  EXPECT_FALSE(jobrules::starts_like_playlist("1\n00:00:01,000 --> 00:00:02,000\nhi"));
  // The XML manifests that ffmpeg's probing finds anywhere in what it reads.
  EXPECT_TRUE(jobrules::starts_like_playlist(std::string(3000, ' ') + "<mpd profiles=\"urn:mpeg:dash:profile\">"));
  EXPECT_TRUE(jobrules::starts_like_playlist("<?xml?>\n<CompositionPlaylist><ContentTitle>"));
}

}  // namespace
