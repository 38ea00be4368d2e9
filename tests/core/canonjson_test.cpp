/*
 * Checks how the JSON codec reads and writes one canonical spelling, and the key, integer and
 * signature helpers beside it. Tables pair an input with either nullptr for accepted or the exact
 * error text expected, and loops run them through decode_strict and decode_base64url. The encode
 * test closes the circle by feeding its output back into decode_strict. Error texts are compared
 * whole, so rewording a message in the codec breaks these tests.
 */
#include "core/canonjson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A count of zero or less gives an empty string. The nesting and length rows rely on this to build
// inputs too long to write out.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Adds the quotes but escapes nothing, so the content must already be legal inside a JSON string.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

TEST(CanonJsonDecode, AcceptsOnlyCanonicalText) {
  struct Case {
    const char* name;
    std::string text;
    const char* word;  // nullptr: accepted
  };
  // Limits come as neighbouring rows: 8 nested arrays pass and 9 fail, a 64-byte key passes and 65
  // bytes fail. Text length counts characters, not bytes, so 2000 four-byte characters (8000
  // bytes) pass. Where an input breaks two rules the row fixes which one is named: 1500 pairs of
  // "e" and U+0301 are 3000 characters, yet the NFC word is expected, not "text too long".
  const Case cases[] = {
      {"plain object", R"({"a":1})", nullptr},
      {"blank after colon", R"({"a": 1})", "not in canonical form"},
      {"blank after brace", R"({ "a":1})", "not in canonical form"},
      {"trailing line break", "{\"a\":1}\n", "not in canonical form"},
      {"members out of order", R"({"b":1,"a":2})", "not in canonical form"},
      {"duplicate key", R"({"a":1,"a":1})", "not in canonical form"},
      {"needless escape", R"("\u0041")", "not in canonical form"},
      {"escaped slash", R"("\/")", "not in canonical form"},
      {"upper-case hex escape", R"("\u001F")", "not in canonical form"},
      {"control escape", R"("\u001f")", nullptr},
      {"newline escape", R"("\n")", nullptr},
      {"raw non-ASCII and DEL", "\"\xC3\xA9\x7F/\"", nullptr},
      {"leading zero", "01", "not valid JSON"},
      {"plus sign", R"({"a":+1})", "not valid JSON"},
      {"exponent", "1e2", "numbers must be whole numbers"},
      {"fraction", "1.0", "numbers must be whole numbers"},
      {"minus zero", "-0", "not in canonical form"},
      {"largest", "9007199254740991", nullptr},
      {"smallest", "-9007199254740991", nullptr},
      {"one above", "9007199254740992", "integer out of range"},
      {"one below", "-9007199254740992", "integer out of range"},
      {"above int64", "9223372036854775808", "numbers must be whole numbers"},
      {"empty", "", "not valid JSON"},
      {"trailing garbage", "1x", "not valid JSON"},
      {"invalid UTF-8", "\"\xC3\"", "not valid JSON"},
      {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", "byte order mark"},
      {"eight arrays", "[[[[[[[[1]]]]]]]]", nullptr},
      {"nine arrays", "[[[[[[[[[1]]]]]]]]]", "nested too deeply"},
      {"nine objects", repeat("{\"a\":", 9) + "1" + repeat("}", 9), "nested too deeply"},
      {"upper-case key", R"({"A":1})", "field names are lowercase ASCII schema names"},
      {"digit first", R"({"1a":1})", "field names are lowercase ASCII schema names"},
      {"dash", R"({"a-b":1})", "field names are lowercase ASCII schema names"},
      {"empty key", R"({"":1})", "field names are lowercase ASCII schema names"},
      {"65-byte key", "{\"" + std::string(65, 'a') + "\":1}",
       "field names are lowercase ASCII schema names"},
      {"64-byte key", "{\"" + std::string(64, 'a') + "\":1}", nullptr},
      {"underscore and digit", R"({"a_1":true,"b":null,"c":false,"d":[]})", nullptr},
      {"decomposed e acute", "\"e\xCC\x81\"", "text is not in NFC form"},
      {"composed e acute", "\"\xC3\xA9\"", nullptr},
      {"composed with a further mark", "\"\xE1\xBA\xA1\xCC\x81\"", nullptr},
      {"marks wrongly ordered", "\"a\xCC\x81\xCC\xA3\"", "text is not in NFC form"},
      {"2000 characters", quoted(repeat("\xC3\xA9", 2000)), nullptr},
      {"2001 characters", quoted(std::string(2001, 'x')), "text too long"},
      {"2000 four-byte characters", quoted(repeat("\xF0\x9F\x98\x80", 2000)), nullptr},
      {"2001 four-byte characters", quoted(repeat("\xF0\x9F\x98\x80", 2001)), "text too long"},
      {"too long and not NFC", quoted(repeat("e\xCC\x81", 1500)), "text is not in NFC form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonjson::decode_strict(c.text);
    if (c.word == nullptr) {
      // The streamed error text is evaluated only when the check fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r.ok()) << r.error().text;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.word);
      // The refusals in this table share one reason; the text alone tells them apart.
      EXPECT_EQ(r.error().reason, "not_canonical");
    }
  }
}

TEST(CanonJsonDecode, SizeLimitComesFirst) {
  // A canonical string padded to exactly 1 MiB is accepted by size (it then
  // fails on length), one byte more is "too big" even though it is no JSON.
  std::string at_limit = quoted(std::string(canonjson::kMaxTextBytes - 2, 'x'));
  auto r = canonjson::decode_strict(at_limit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "text too long");
  // Without the size check up front, this run of braces would be reported as invalid JSON or as
  // nested too deeply.
  std::string over(canonjson::kMaxTextBytes + 1, '{');
  r = canonjson::decode_strict(over);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "too big");

  // A deep document within the size limit is refused without blowing the stack.
  std::string deep = repeat("[", 200000) + repeat("]", 200000);
  // The text is 400000 bytes, below the limit of 1048576, so the size check passes it and the
  // depth check has to stop it.
  r = canonjson::decode_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "nested too deeply");
}

TEST(CanonJsonEncode, WritesTheCanonicalBytes) {
  // Members are listed as z, b, a, and y before x, while the expected text has them sorted at both
  // levels.
  core::Json v = {{"z", {1, -2, "a\"b\\c/\x7f"}},
                  {"b", {{"y", nullptr}, {"x", true}}},
                  {"a", std::string("\x01\b\t\n\f\r\x1f", 7)}};
  auto r = canonjson::encode(v);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, R"({"a":"\u0001\b\t\n\f\r\u001f","b":{"x":true,"y":null},"z":[1,-2,"a\"b\\c/)"
                "\x7f"
                R"("]})");
  // Whatever encode writes decodes back to the same value.
  auto back = canonjson::decode_strict(*r);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, v);

  EXPECT_EQ(canonjson::encode(core::Json(2.5)).error().text, "numbers must be whole numbers");
  EXPECT_EQ(canonjson::encode(core::Json{{"Bad", 1}}).error().text,
            "field names are lowercase ASCII schema names");
  // The byte 0xFF is not UTF-8 at all; encode reports it with the NFC word, where decode_strict
  // says "not valid JSON" for broken UTF-8.
  EXPECT_EQ(canonjson::encode(core::Json(std::string("\xFF"))).error().text,
            "text is not in NFC form");
  // The unchecked writer keeps the layout and writes what encode refuses.
  EXPECT_EQ(canonjson::write_unchecked(core::Json{{"Server", "x\xFF"}, {"n", 2.5}}),
            "{\"Server\":\"x\xEF\xBF\xBD\",\"n\":2.5}");
}

TEST(CanonJsonBase64url, StrictWithExactLength) {
  const std::string ok43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
  struct Case {
    const char* name;
    std::string text;
    const char* word;
  };
  // 43 characters carry 258 bits for 256 bits of data, so the last two bits must be zero: "8" is
  // 60 (111100), while "9" is 61 (111101) and is refused. The form is judged before the length: 44
  // characters are well-formed and decode to 33 bytes, hence the length word, but 45 leave a
  // single character over, which no base64url text can have.
  const Case cases[] = {
      {"43 characters", ok43, nullptr},
      {"padding appended", ok43 + "=", "bad base64url"},
      {"plus inside", "+" + ok43.substr(1), "bad base64url"},
      {"slash inside", "/" + ok43.substr(1), "bad base64url"},
      {"blank inside", " " + ok43.substr(1), "bad base64url"},
      {"44 characters", ok43 + "A", "bad base64url length"},
      {"45 characters", ok43 + "AA", "bad base64url"},
      {"spare bits set", ok43.substr(0, 42) + "9", "bad base64url"},
      {"empty", "", "bad base64url length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonjson::decode_base64url(c.text, 32);
    if (c.word == nullptr) {
      // ASSERT rather than EXPECT, because the next lines dereference the result.
      ASSERT_TRUE(r.ok()) << r.error().text;
      ASSERT_EQ(r->size(), 32u);
      EXPECT_EQ((*r)[31], 31);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.word);
    }
  }
}

TEST(CanonJsonPublicKey, DecodesOnlyCurvePoints) {
  auto key = crypto::ed25519_from_seed(crypto::Bytes(32, 7));
  ASSERT_TRUE(key.ok());
  auto r = canonjson::decode_public_key(crypto::base64url_encode(key->public_key));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, key->public_key);

  // Well-formed and 32 bytes long, so the check of the key itself has to refuse it. Read as
  // little-endian with the sign bit clear, it is 2^255 - 1, above the field prime 2^255 - 19.
  crypto::Bytes not_point(32, 0xff);
  not_point[31] = 0x7f;
  EXPECT_EQ(canonjson::decode_public_key(crypto::base64url_encode(not_point)).error().text,
            "bad public key");
  // "AAAA" is good base64url for three bytes, so the length is at fault; "A=" already fails on its
  // form.
  EXPECT_EQ(canonjson::decode_public_key("AAAA").error().text, "bad base64url length");
  EXPECT_EQ(canonjson::decode_public_key("A=").error().text, "bad base64url");
}

TEST(CanonJsonHelpers, GetIntegerAndSignatureWord) {
  // Values get_integer must refuse: 2^64 - 1 does not fit a signed 64-bit integer, "5" is a
  // string, and 5.0 is a floating-point number even though it is whole.
  core::Json o = {{"n", -5}, {"big", 18446744073709551615u}, {"s", "5"}, {"f", 5.0}};
  EXPECT_EQ(*canonjson::get_integer(o, "n"), -5);
  for (const char* name : {"big", "s", "f", "missing"}) {
    SCOPED_TRACE(name);
    auto r = canonjson::get_integer(o, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, std::string("bad ") + name);
  }
  // Asking something that is not an object gives an error result like a missing member does.
  EXPECT_FALSE(canonjson::get_integer(core::Json::array(), "n").ok());
  // The fixed text replaces that of the failure passed in, so "y" does not show.
  EXPECT_EQ(canonjson::signature_mismatch(core::fail("x", "y")).text,
            "trust bundle signature does not match");
}
