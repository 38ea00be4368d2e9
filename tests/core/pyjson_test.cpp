/*
 * Pins the exact text the JSON writer produces, since its layout, key order, escapes and number
 * forms are all compared character by character. The options choose the indent, whether non-ASCII
 * text is escaped, and which keys come first. The one-line shortcut is checked against the general
 * call, and the lower-level functions for strings and nested values are called directly because
 * they append to a buffer the caller owns.
 */
#include "core/pyjson.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Plain order would be a, b, c. Listing "c" as a first key therefore shows in the output, and the
// accented letter shows whether non-ASCII text is escaped.
core::Json example() {
  return core::Json{{"b", {1, 2.5}}, {"a", "\xC3\xA9"}, {"c", nullptr}};
}

}  // namespace

TEST(PyJson, WorkedExampleOneLineAndIndented) {
  pyjson::Options line{std::nullopt, true, {"c"}};
  EXPECT_EQ(pyjson::to_string(example(), line), R"({"c": null, "a": "\u00e9", "b": [1, 2.5]})");

  pyjson::Options indented{2, false, {"c"}};
  EXPECT_EQ(pyjson::to_string(example(), indented),
            "{\n"
            "  \"c\": null,\n"
            "  \"a\": \"\xC3\xA9\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5\n"
            "  ]\n"
            "}");
}

TEST(PyJson, LayoutAndKeyOrder) {
  struct Case {
    const char* name;
    core::Json value;
    pyjson::Options options;
    const char* text;
  };
  // With the list z, y, z, missing, the object x, y, z comes out as z, y, x: the repeated z and
  // the absent key add nothing. The same list applies inside y, where z passes a. Without a list,
  // "B" (0x42) sorts before "a" (0x61).
  const Case cases[] = {
      {"empty containers keep one line", core::Json{{"o", core::Json::object()}, {"a", core::Json::array()}},
       {4, false, {}}, "{\n    \"a\": [],\n    \"o\": {}\n}"},
      {"bare empty object", core::Json::object(), {4, false, {}}, "{}"},
      {"byte order without a list", core::Json{{"b", 1}, {"a", {{"b", 2}, {"B", 3}}}, {"B", 4}},
       {std::nullopt, false, {}}, R"({"B": 4, "a": {"B": 3, "b": 2}, "b": 1})"},
      {"listed keys first at every level, first occurrence counts",
       core::Json{{"x", 1}, {"y", {{"a", 1}, {"z", 2}}}, {"z", 3}},
       {std::nullopt, false, {"z", "y", "z", "missing"}},
       R"({"z": 3, "y": {"z": 2, "a": 1}, "x": 1})"},
      {"indent 0 gives bare line breaks", core::Json{1, 2}, {0, false, {}}, "[\n1,\n2\n]"},
      {"nested indent", core::Json{{"k", {{"j", {true}}}}}, {1, false, {}},
       "{\n \"k\": {\n  \"j\": [\n   true\n  ]\n }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pyjson::to_string(c.value, c.options), c.text);
  }
}

TEST(PyJson, StringEscapes) {
  std::string text = std::string("q\"b\\/\b\t\n\f\r\x01\x1f", 12) + "\x7f\xC3\xA9\xF0\x9F\x98\x80";
  std::string ascii;
  pyjson::escape_string(ascii, text, true);
  // The last character is U+1F600, beyond four hex digits, so it becomes a surrogate pair: 0xF600
  // remains after taking off 0x10000, which splits into d83d and de00. The byte 0x7f is escaped
  // here but stays raw in the other mode.
  EXPECT_EQ(ascii, R"("q\"b\\/\b\t\n\f\r\u0001\u001f\u007f\u00e9\ud83d\ude00")");
  std::string raw;
  pyjson::escape_string(raw, text, false);
  EXPECT_EQ(raw, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\"");

  // Invalid UTF-8 never reaches the output.
  std::string bad;
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  pyjson::escape_string(bad, "a\xFF" "b", false);
  EXPECT_EQ(bad, "\"a\xEF\xBF\xBD" "b\"");
  bad.clear();
  // A lead byte with nothing after it, so text cut off in the middle of a character ends in a
  // single replacement character.
  pyjson::escape_string(bad, "a\xC3", true);
  EXPECT_EQ(bad, R"("a\ufffd")");
  // Keys are escaped with the call's ascii_only too.
  EXPECT_EQ(pyjson::dumps_line(core::Json{{"\xC3\xA9", 1}}), R"({"\u00e9": 1})");
}

TEST(PyJson, Numbers) {
  struct Case {
    core::Json value;
    const char* text;
  };
  // Whole floats keep ".0", which tells 5.0 from the integer 5. The samples show plain notation
  // from 0.00001 up to 1e15 and an exponent at 1e-6 and 1e16, with no plus sign or leading zero in
  // it.
  const Case cases[] = {
      {5, "5"},
      {-7, "-7"},
      {18446744073709551615u, "18446744073709551615"},
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pyjson::dumps_line(c.value), c.text);
  }
}

TEST(PyJson, DumpsLineIsToStringWithAsciiAndNoIndent) {
  const core::Json values[] = {example(), core::Json::array(), "\xF0\x9F\x98\x80",
                               core::Json{{"z", {{"y", {1.5, nullptr, false}}}}, {"a", "x"}}};
  for (const auto& v : values) {
    EXPECT_EQ(pyjson::dumps_line(v), pyjson::to_string(v, {std::nullopt, true, {}}));
  }
  // Appending at a depth continues the caller's indentation.
  std::string out = "[";
  // At depth 1 with indent 2 the element gets (1 + 1) * 2 = 4 spaces and the closing bracket 2.
  // The opening bracket gets none, as the caller has already placed the cursor.
  pyjson::write_value(out, core::Json{1}, {2, false, {}}, 1);
  EXPECT_EQ(out, "[[\n    1\n  ]");
}
