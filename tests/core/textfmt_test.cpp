/*
 * Checks the text helpers against expected bytes and numbers written out as literals. Most tests
 * walk a local table of cases and stream the input into the failure message, so a broken row can
 * be told from its neighbours. to_hex and is_utf8 are under test here and also serve the other
 * tests: the first makes broken byte strings printable in messages, the second confirms that
 * lowered text is valid UTF-8. The tests share no state and can run in any order.
 */
#include "core/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

TEST(TextfmtHex, BytesGiveTwoLowercaseDigitsEach) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(textfmt::to_hex(bytes), "00ab7f");
  // An empty view must give an empty string, with no prefix or padding.
  EXPECT_EQ(textfmt::to_hex(std::string_view()), "");
  std::string all(32, '\xff');
  EXPECT_EQ(textfmt::to_hex(all), std::string(64, 'f'));
}

// Encoding works on bytes, not characters, so the two bytes of é give two escapes. The escapes use
// uppercase digits, unlike to_hex. The row with a zero byte passes its length explicitly, because
// a string built from a bare literal would stop at that byte.
TEST(TextfmtPercent, EncodesEveryByteButTheUnreserved) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"+&=?", "%2B%26%3D%3F"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"AZaz09", "AZaz09"},
  };
  for (const auto& c : cases) EXPECT_EQ(textfmt::percent_encode(c.in), c.out) << c.in;
}

// Rounds to one decimal place by the value the double really holds. 2.45 is stored slightly above
// the tie and gives 2.5, while 0.35 is stored slightly below and gives 0.3. Only exact ties go to
// the even digit: 0.25 gives 0.2 and 0.75 gives 0.8.
TEST(TextfmtRound, RoundsByTheExactBinaryValue) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {2.449, 2.4}, {2.45, 2.5},   {0.25, 0.2}, {0.75, 0.8}, {0.35, 0.3},
      {1e300, 1e300}, {-1.25, -1.2}, {7.0, 7.0},  {0.05, 0.1},
  };
  for (const auto& c : cases) EXPECT_EQ(textfmt::round_decimals(c.in), c.out) << c.in;
  // The sign survives rounding to zero. Negative zero compares equal to 0.0, so only signbit can
  // tell the two apart.
  double neg_zero = textfmt::round_decimals(-0.04);
  EXPECT_EQ(neg_zero, 0.0);
  EXPECT_TRUE(std::signbit(neg_zero));
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(textfmt::round_decimals(inf), inf);
  EXPECT_EQ(textfmt::round_decimals(-inf), -inf);
  EXPECT_TRUE(std::isnan(textfmt::round_decimals(std::nan(""))));
  // Multiplying this value by ten would overflow to infinity, so the largest double must come back
  // unchanged.
  double big = std::numeric_limits<double>::max();
  EXPECT_EQ(textfmt::round_decimals(big), big);
}

// Unlike round_decimals, this treats a number as the decimal it was written as. 1.005 is stored
// just below the tie, yet two places give 1.01, and -2.5 at zero places moves away from zero to
// -3.
TEST(TextfmtRound, HalfAwayFromZeroAtDecimalTies) {
  struct Case {
    double in;
    int places;
    double out;
  };
  const Case cases[] = {
      {0.125, 2, 0.13},    {-0.0126, 3, -0.013}, {1.005, 2, 1.01},  {0.1375, 2, 0.14},
      {2.0 / 3.0, 2, 0.67}, {0.12345, 2, 0.12},  {9.9996, 3, 10.0}, {-2.5, 0, -3.0},
      {0.3 * 11 / 24, 2, 0.14}, {0.00004, 4, 0.0}, {123.45678, 4, 123.4568},
  };
  for (const auto& c : cases) EXPECT_EQ(textfmt::round_half_away(c.in, c.places), c.out) << c.in;
  // A small negative gives plain zero here, where round_decimals keeps the sign; NaN and infinity
  // also become 0.
  EXPECT_FALSE(std::signbit(textfmt::round_half_away(-0.001, 2)));
  EXPECT_EQ(textfmt::round_half_away(std::nan(""), 2), 0.0);
  EXPECT_EQ(textfmt::round_half_away(std::numeric_limits<double>::infinity(), 2), 0.0);
}

// U+3000 and the no-break space (bytes C2 A0) count as white space, the blank inside the text
// stays, and a text of nothing but white space becomes empty.
TEST(TextfmtTrim, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(textfmt::trim_white_space("\u3000 a b\t\n"), "a b");
  EXPECT_EQ(textfmt::trim_white_space(" \xC2\xA0"), "");
}

// Missing parts are filled with zeros, so "1.4.2" equals 1.4.2.0. A part may have six digits but
// not seven, and leading zeros are dropped. White space is allowed around the whole text but not
// inside it, and a JSON number such as 1.2 is refused because only strings are split.
TEST(TextfmtVersion, AcceptsOneToFourShortDigitParts) {
  using V = textfmt::Version;
  struct Case {
    core::Json in;
    std::optional<V> out;
  };
  const Case cases[] = {
      {"1.4.2", V{1, 4, 2, 0}},
      {" 2.0 ", V{2, 0, 0, 0}},
      {"\t\u00a02.0\u3000\n", V{2, 0, 0, 0}},
      {"10.0.0.7", V{10, 0, 0, 7}},
      {"01.002", V{1, 2, 0, 0}},
      {"999999", V{999999, 0, 0, 0}},
      {"1234567", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2-beta", std::nullopt},
      {"+1.2", std::nullopt},
      {"1 .2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u0661.2", std::nullopt},  // an Arabic-Indic digit is not ASCII
      {1.2, std::nullopt},
      {core::Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(textfmt::split_version(c.in), c.out) << c.in.dump();
}

// A cut sequence that began correctly, such as E2 82, is replaced as one unit. In ED A0 80 the
// second byte is already not allowed after ED, so no prefix holds and each of the three bytes gets
// its own replacement.
TEST(TextfmtUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + R + "z"},
      {"\xC3", R},                       // cut short at the end
      {"\xE2\x82z", R + "z"},            // one replacement for the cut prefix
      {"\xED\xA0\x80", R + R + R},       // a surrogate: each byte on its own
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xC0\xAF", R + R},               // overlong
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textfmt::lossy_utf8(c.in), c.out) << textfmt::to_hex(c.in);
    // None of the inputs contains U+FFFD itself, so unchanged output means exactly that the input
    // was valid.
    EXPECT_EQ(textfmt::is_utf8(c.in), c.in == c.out) << textfmt::to_hex(c.in);
  }
}

// Lowering can change the byte length in both directions: KELVIN SIGN goes from three bytes to
// one, and U+023A from two to three. Code that lowers in place or reuses offsets from the original
// text would break on these rows.
TEST(TextfmtLower, InvalidBytesAreReplacedBeforeTheFullMapping) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ASCII and empty", "Clip.MOV", "clip.mov"},
      {"nothing", "", ""},
      {"lone continuation byte", "A\x80" "B", "a" + R + "b"},
      {"two continuation bytes", "\x80\xBF", R + R},
      {"truncated at the end", "MP\xE2\x82", "mp" + R},
      {"truncated before a letter", "\xC3Z", R + "z"},
      {"overlong slash", "\xC0\xAFX", R + R + "x"},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80Q", R + R + R + "q"},
      {"byte 0xFF", "A\xFF", "a" + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"accented capital keeps its length", "\xC3\x89" "CRAN", "\xC3\xA9" "cran"},
      {"dotted capital I grows a combining dot", "\xC4\xB0", "i\xCC\x87"},
      {"KELVIN SIGN shrinks to k", "M\xE2\x84\xAAV", "mkv"},
      {"two bytes grow to three", "\xC8\xBA", "\xE2\xB1\xA5"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"Greek and a four-byte letter", "\xCE\xA3\xF0\x90\x90\x80", "\xCF\x83\xF0\x90\x90\xA8"},
      {"valid after invalid", "\xFF\xC3\x89", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = textfmt::unicode_lower(c.in);
    EXPECT_EQ(textfmt::to_hex(got), textfmt::to_hex(c.out));
    EXPECT_TRUE(textfmt::is_utf8(got));
  }
}

// Only A-Z fold: the bytes beside them ("@" "[" "`" "{") and non-ASCII bytes
// stay as they are, which a fold by setting bit 0x20 would not do.
TEST(TextfmtLower, AsciiOnlyFoldsTheLetters) {
  EXPECT_EQ(textfmt::ascii_lower("AZ@[`{az\xC3\x89"), "az@[`{az\xC3\x89");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Setting bit 0x20 turns "[" (0x5B) into "{" (0x7B) and "@" (0x40) into "`" (0x60), so these two
  // pairs catch a fold that skips the letter check.
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"01_RAW_Video", "01_raw_video", true},
      {"prproj", "prproj ", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"\xC3\x89", "\xC3\x89", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textfmt::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(textfmt::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// ASCII runs are checked eight bytes at a time: a sequence is judged the same
// wherever it stands after a run.
TEST(TextfmtUtf8, SequencesAfterRunsOfAnyLength) {
  // Lengths 0 to 19 put the sequence at every offset within an eight-byte block and on both sides
  // of the boundaries at 8 and 16.
  for (std::size_t n = 0; n < 20; ++n) {
    std::string run(n, 'a');
    EXPECT_FALSE(textfmt::is_utf8(run + "\xFF" + "bbbbbbbbb")) << n;
    EXPECT_FALSE(textfmt::is_utf8(run + "\xE2\x82")) << n;
    EXPECT_TRUE(textfmt::is_utf8(run + "caf\xC3\xA9" + run)) << n;
    EXPECT_TRUE(textfmt::is_utf8(run)) << n;
  }
}

// A string given up is decoded in place: valid UTF-8 comes back as that very
// buffer, so a large text is never held twice.
TEST(TextfmtUtf8, AStringGivenUpIsKeptWhenValid) {
  // A megabyte is far beyond what a string keeps inside its own object, so the text has a heap
  // buffer whose address can survive a move.
  std::string valid(1 << 20, 'a');
  valid += "caf\xC3\xA9";
  const char* buffer = valid.data();
  std::string out = textfmt::lossy_utf8(std::move(valid));
  // The old pointer is only compared, never read. The casts make a failure print two addresses
  // instead of the whole text.
  EXPECT_EQ(static_cast<const void*>(out.data()), static_cast<const void*>(buffer));
  EXPECT_EQ(out.size(), (1u << 20) + 5);
  EXPECT_EQ(textfmt::lossy_utf8(std::string("a\xFFz")), "a\xEF\xBF\xBDz");
}
