#include "core/wordmatch.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using wordmatch::Match;
using wordmatch::Matcher;

bool same_folded(char a, char b) {
  auto f = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  return f(a) == f(b);
}

// The obvious quadratic matcher: at each position the longest pattern that
// starts there (the first listed among equals), then on after it.
std::vector<Match> naive(const std::vector<std::string>& patterns, const std::string& text) {
  std::vector<Match> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t best_len = 0;
    std::uint32_t best = 0;
    for (std::uint32_t p = 0; p < patterns.size(); ++p) {
      const auto& w = patterns[p];
      if (w.empty() || w.size() <= best_len || i + w.size() > text.size()) continue;
      bool ok = true;
      for (std::size_t k = 0; k < w.size() && ok; ++k) ok = same_folded(w[k], text[i + k]);
      if (ok) {
        best_len = w.size();
        best = p;
      }
    }
    if (best_len == 0) {
      ++i;
    } else {
      out.push_back({i, i + best_len, best});
      i += best_len;
    }
  }
  return out;
}

// Up to `max_len` bytes of a small alphabet: both cases of two letters, a
// byte that begins a UTF-8 sequence, and a hyphen, so that words overlap
// and repeat a lot.
std::string random_word(std::mt19937& rng, std::size_t max_len) {
  static const std::string kAlphabet = "abAB\xc3-";
  std::string s(std::uniform_int_distribution<std::size_t>(0, max_len)(rng), ' ');
  for (auto& ch : s) ch = kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(rng)];
  return s;
}

std::string describe(const std::vector<Match>& ms) {
  std::string s;
  for (const auto& m : ms) {
    s += "[" + std::to_string(m.start) + "," + std::to_string(m.end) + ")#" +
         std::to_string(m.pattern) + " ";
  }
  return s;
}

TEST(WordMatch, KnownCases) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
    std::vector<Match> want;
  };
  const Case cases[] = {
      {"longest at the leftmost start wins", {"ab", "abcd", "bcdef"}, "xabcdefg", {{1, 5, 1}}},
      {"earlier start beats a longer later one", {"bc", "abcx"}, "abcd", {{1, 3, 0}}},
      {"search goes on after a match", {"aa"}, "aaaaa", {{0, 2, 0}, {2, 4, 0}}},
      {"ASCII case is ignored both ways", {"Clip"}, "a cLIP and CLIP", {{2, 6, 0}, {11, 15, 0}}},
      {"equal words without case name the first", {"ab", "AB"}, "Ab", {{0, 2, 0}}},
      {"non-ASCII bytes compare exactly", {"\xc3\xa9t\xc3\xa9"}, "\xc3\x89T\xc3\x89 \xc3\xa9T\xc3\xa9", {{6, 11, 0}}},
      {"empty pattern never matches", {"", "b"}, "abc", {{1, 2, 1}}},
      {"no pattern, no match", {}, "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Matcher::build(c.patterns);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(describe(m->find_all(c.text)), describe(c.want));
  }
}

// Random words and texts over a small alphabet, so that words overlap, nest
// and repeat a lot, checked against the naive matcher.
TEST(WordMatch, AgreesWithNaiveMatcherOnRandomInput) {
  std::mt19937 rng(20240523);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> patterns;
    int count = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < count; ++i) patterns.push_back(random_word(rng, 6));
    std::string text = random_word(rng, 60);
    auto m = Matcher::build(patterns);
    ASSERT_TRUE(m.ok());
    auto got = m->find_all(text);
    auto want = naive(patterns, text);
    ASSERT_EQ(describe(got), describe(want)) << "round " << round << " text '" << text << "'";
  }
}

// Every pattern found anywhere, overlapped or not, equal ones without case
// each: checked against a naive search on random words and texts.
TEST(WordMatch, OccurringPatternsAgreeWithNaiveSearch) {
  std::mt19937 rng(20240524);
  auto occurs = [](const std::string& w, const std::string& text) {
    for (std::size_t i = 0; !w.empty() && i + w.size() <= text.size(); ++i) {
      bool ok = true;
      for (std::size_t k = 0; k < w.size() && ok; ++k) ok = same_folded(w[k], text[i + k]);
      if (ok) return true;
    }
    return false;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> patterns;
    int count = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < count; ++i) patterns.push_back(random_word(rng, 5));
    std::string text = random_word(rng, 60);
    auto m = Matcher::build(patterns);
    ASSERT_TRUE(m.ok());
    std::multiset<std::uint32_t> got, want;
    m->for_each_occurring(text, [&](std::uint32_t p) { got.insert(p); });
    for (std::uint32_t p = 0; p < patterns.size(); ++p)
      if (occurs(patterns[p], text)) want.insert(p);
    ASSERT_EQ(got, want) << "round " << round << " text '" << text << "'";
  }
}

}  // namespace
