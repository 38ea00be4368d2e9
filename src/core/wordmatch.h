#pragma once
// wordmatch: a multi-pattern string matcher (Aho-Corasick) that finds the
// leftmost-longest, non-overlapping occurrences of many words in one pass,
// comparing ASCII letters without case (other bytes compare exactly). The
// PC log uses it to cut the texts of jobs out of log lines.
//
// A search costs time linear in the text's length, whatever the number of
// words: it runs the automaton of the reversed words once from right to left,
// which gives the longest word starting at every position, and then takes the
// matches greedily from the left.
//
// A built Matcher is immutable and safe to share between threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace wordmatch {

inline constexpr std::string_view kMatcherFailed = "matcher_failed";

struct Match {
  std::size_t start = 0;      // byte offset of the first byte
  std::size_t end = 0;        // byte offset just past the last byte
  std::uint32_t pattern = 0;  // index into the pattern list given to build
};

class Matcher {
 public:
  // Builds the automaton over `patterns`. Empty patterns never match; of two
  // patterns equal without ASCII case, matches name the first. Fails with
  // "matcher_failed" when the automaton does not fit in memory or in 32-bit
  // state numbers.
  static core::Result<Matcher> build(std::span<const std::string> patterns);

  // Calls `on_match` for each match, left to right: at every position the
  // longest pattern that starts there wins, and the search goes on after its
  // end.
  void for_each_match(std::string_view text,
                      const std::function<void(const Match&)>& on_match) const;
  std::vector<Match> find_all(std::string_view text) const;

  // Calls `on_pattern` once for each pattern that occurs anywhere in the
  // text, overlapped by longer matches or not, in no particular order; of
  // patterns equal without ASCII case, each one. Costs time linear in the
  // text's length plus the number of patterns found.
  void for_each_occurring(std::string_view text,
                          const std::function<void(std::uint32_t pattern)>& on_pattern) const;

  std::size_t pattern_count() const { return lengths_.size(); }

 private:
  Matcher() = default;
  std::uint32_t next_state(std::uint32_t state, std::uint8_t byte) const;
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const;

  // The automaton of the reversed, ASCII-lowercased patterns. State 0 is the
  // root; the edges of state s are edge_bytes_/edge_targets_ in the range
  // [edge_begin_[s], edge_begin_[s + 1]), sorted by byte.
  std::vector<std::uint32_t> root_;  // 256 entries: target or kNone
  std::vector<std::uint32_t> edge_begin_;
  std::vector<std::uint8_t> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
  std::vector<std::uint32_t> fail_;
  // 1 + index of the longest pattern whose reversed form is a suffix of the
  // state's text, 0 when there is none.
  std::vector<std::uint32_t> out_;
  std::vector<std::uint32_t> lengths_;  // byte length of each pattern
  // Per pattern: the state its reversed form ends in (kNone for an empty
  // pattern), and the next pattern equal to it without ASCII case (kNone
  // after the last). The patterns that start at a position are those of the
  // state reached there, then of its failure state's output, and so on.
  std::vector<std::uint32_t> terminal_;
  std::vector<std::uint32_t> same_next_;
};

}  // namespace wordmatch
