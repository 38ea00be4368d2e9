/*
 * Feeds parse_json texts nested around a depth of 128, with arrays and objects counted together,
 * and checks which are accepted and that a refusal carries kInvalidJson.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(std::size_t(depth), open) + std::string(std::size_t(depth), close);
}

TEST(ParseJson, NestingLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"128 arrays", nested(128), true},
      {"129 arrays", nested(129), false},
      {"129 mixed", "{\"a\":" + nested(128) + "}", false},
      {"128 objects", [] {
         // Each pass opens an object as the value of the one before, so 128 openings, the
         // innermost 1 and 128 closing braces stand exactly at the limit.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "{\"k\":";
         return s + "1" + std::string(128, '}');
       }(), true},
      {"brackets in a string do not count", "[\"" + std::string(100, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      {"20,000 deep", nested(20000), false},
      {"30 MB of [", std::string(30u << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::parse_json(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().reason, core::kInvalidJson);
    }
  }
}

}  // namespace
