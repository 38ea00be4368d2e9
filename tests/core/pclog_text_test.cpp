// Word normalisation, line flattening, time text, UTF-8 repair, panel lines.
#include <gtest/gtest.h>

#include <string>

#include "core/pclog.h"

namespace {

// Feeds tables of inputs to the logger's text helpers and compares the results, with no logger,
// files or clock involved. The helpers turn untrusted words, times and panel messages into a small
// fixed vocabulary and bounded text, and they fall back to a default rather than fail. Only
// take_panel_line can refuse its input, and it does so when there is no usable text.
TEST(PcLogWords, SourcesAndLevelsAreNormalised) {
  struct Case {
    const char* given;
    const char* source;
    const char* level;
  };
  // Case is ignored but blanks are not trimmed, so "warn " is unknown. Aliases are replaced for
  // sources too: "fatal" gives the source "error", while "ERROR" is no alias and no known source,
  // so it becomes "helper".
  const Case cases[] = {
      {"PANEL", "panel", "info"},      {"fatal", "error", "error"},
      {"x", "helper", "info"},         {"Warning", "warn", "warn"},
      {"", "helper", "info"},          {"ERROR", "helper", "error"},
      {"Critical", "error", "error"},  {"TRACE", "debug", "debug"},
      {"notice", "info", "info"},      {"premiere", "premiere", "info"},
      {"warn ", "helper", "info"},     {"Debug", "helper", "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(pclog::source_word(c.given), c.source);
    EXPECT_EQ(pclog::level_word(c.given), c.level);
  }
}

TEST(PcLogWords, LevelOfPremiereLine) {
  struct Case {
    const char* line;
    const char* level;
  };
  // Words are found anywhere in the line and in any case. When a line holds both kinds, as in
  // "warn and error", error wins over warn.
  const Case cases[] = {
      {"Export FAILED at frame 3", "error"}, {"Unhandled Exception", "error"},
      {"a Warning about fonts", "warn"},     {"fatal: no project", "error"},
      {"warn and error", "error"},           {"all fine", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(pclog::level_of_premiere_line(c.line), c.level) << c.line;
}

TEST(PcLogText, FlattenControlChars) {
  const std::string a2000(2000, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The limit is 2000 characters with the ellipsis included, so 2001 characters keep 1999. Some
  // literals are split, as in "\x85" "b", because a hex escape would otherwise take the following
  // letter as another digit.
  const Case cases[] = {
      {"tab and trailing newline", "a\tb\n", "a b"},
      {"C1 control and DEL become blanks", "a\xC2\x85" "b\x7F" "c", "a b c"},
      {"trailing Unicode white space goes", "x \xE3\x80\x80\xC2\xA0", "x"},
      {"leading white space stays", "  x", "  x"},
      {"2000 characters stay whole", a2000, a2000},
      {"2001 characters keep 1999 and an ellipsis", a2000 + "b", std::string(1999, 'a') + "\xE2\x80\xA6"},
      {"characters, not bytes, are counted", std::string(1000, 'a') + std::string(500, '\0') + "\xC3\xA9\xC3\xA9",
       std::string(1000, 'a') + std::string(500, ' ') + "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pclog::flatten_control_chars(c.in), c.want);
  }
  // The cut never splits a character.
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "\xE2\x82\xAC";  // €
  std::string cut = pclog::flatten_control_chars(wide);
  // The 2100 characters take 3 bytes each. The cut keeps 1999 of them, 5997 bytes, and the
  // ellipsis adds 3 more, which makes 6000.
  EXPECT_EQ(cut.size(), 1999 * 3 + 3);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
}

TEST(PcLogText, ValidUtf8ReplacesEachBadSequence) {
  struct Case {
    std::string in;
    std::string want;
  };
  // U+FFFD, the replacement character. A cut-off but so far valid start counts as one bad
  // sequence, whereas bytes that can never begin or continue a character there are replaced one by
  // one.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"cut \xE2\x82", "cut " + r},                        // one replacement for the truncated sequence
      {"\xED\xA0\x80", r + r + r},                         // a surrogate is not UTF-8
      {"\xC0\xAF", r + r},                                 // overlong
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(pclog::valid_utf8(c.in), c.want);
}

TEST(PcLogText, TimeText) {
  EXPECT_EQ(pclog::time_text(1'716'447'849'031), "2024-05-23T07:04:09.031Z");
  EXPECT_EQ(pclog::time_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(pclog::time_text(-5), "1970-01-01T00:00:00.000Z");
  // 951782400000 is the start of 29 February 2000. One millisecond earlier is still the 28th, and
  // one day later is 1 March, so the leap day is counted.
  EXPECT_EQ(pclog::time_text(951'782'400'000 - 1), "2000-02-28T23:59:59.999Z");
  EXPECT_EQ(pclog::time_text(951'782'400'000 + 86'400'000), "2000-03-01T00:00:00.000Z");
}

TEST(PcLogPanel, TakePanelLine) {
  const std::int64_t now = 1'716'447'849'031;
  struct Case {
    const char* name;
    std::string json;
    bool taken;
    std::int64_t time;
    const char* level;
  };
  // The sender's time is used only if it is a positive number close enough to now: 30 minutes
  // before passes, two days before does not. Otherwise the line is kept and stamped with now.
  const Case cases[] = {
      {"at 30 minutes before is used", R"({"text":"t","at":)" + std::to_string(now - 1'800'000) + "}", true, now - 1'800'000, "info"},
      {"fraction dropped", R"({"text":"t","at":)" + std::to_string(now - 10) + ".9}", true, now - 10, "info"},
      {"two days before", R"({"text":"t","at":)" + std::to_string(now - 172'800'000) + "}", true, now, "info"},
      {"zero", R"({"text":"t","at":0})", true, now, "info"},
      {"negative", R"({"text":"t","at":-5})", true, now, "info"},
      {"string", R"({"text":"t","at":"1716447849031"})", true, now, "info"},
      {"ERROR level", R"({"text":"t","level":"ERROR"})", true, now, "error"},
      {"alias level", R"({"text":"t","level":"warning"})", true, now, "warn"},
      {"non-string level", R"({"text":"t","level":3})", true, now, "info"},
      {"no text", R"({"level":"error"})", false, 0, ""},
      {"text not a string", R"({"text":5})", false, 0, ""},
      {"not an object", R"(["t"])", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = pclog::take_panel_line(now, *core::parse_json(c.json));
    // ASSERT rather than EXPECT, because the checks below read through the optional, which must
    // not be empty when a line was expected.
    ASSERT_EQ(line.has_value(), c.taken);
    if (!line) continue;
    EXPECT_EQ(line->time_ms, c.time);
    EXPECT_EQ(line->level, c.level);
    EXPECT_EQ(line->text, "t");
  }
  // The panel text is cut to 2000 characters with no ellipsis, unlike flatten_control_chars, which
  // gives up one character for it.
  core::Json long_text = {{"text", std::string(2500, 'x')}};
  EXPECT_EQ(pclog::take_panel_line(now, long_text)->text, std::string(2000, 'x'));
}

}  // namespace
