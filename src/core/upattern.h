#pragma once
// upattern: small Unicode patterns (PCRE2 in UTF mode with Unicode classes
// and a match limit), compiled once and searched left to right. The project
// readers and the Taste names use it for their fixed patterns. A compiled
// Pattern is immutable and safe to share between threads; each search makes
// its own match data.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace upattern {

inline constexpr std::string_view kBadPattern = "bad_pattern";

struct Match {
  std::size_t start = 0;  // byte offsets into the searched text
  std::size_t end = 0;
  // Byte ranges of the capture groups (index 0 is group 1); none when unset.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
};

class Pattern {
 public:
  // Compiles `pattern` as UTF-8 with Unicode meanings of \b, \d, \s and \w;
  // `caseless` adds Unicode case-insensitivity. Fails with "bad_pattern".
  static core::Result<Pattern> compile(std::string_view pattern, bool caseless = false);

  // The first match at or after byte `from` of valid UTF-8 `text`; none when
  // there is none or the match limit is hit.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, left to right (an empty match moves on by
  // one character).
  void for_each(std::string_view text, const std::function<void(const Match&)>& on_match) const;
  bool search(std::string_view text) const { return find(text).has_value(); }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace upattern
