/*
 * Compiles a UTF-8 pattern with PCRE2 into a shared handle and reports matches as byte offsets.
 * find runs one search from a given offset; for_each repeats it, moving the offset past each match
 * until nothing is found or the text ends.
 */
#include "core/upattern.h"

// Must come before pcre2.h, which uses it to map its generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace upattern {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* ctx = nullptr;
  ~Code() {
    if (ctx) pcre2_match_context_free(ctx);
    if (code) pcre2_code_free(code);
  }
};

core::Result<Pattern> Pattern::compile(std::string_view pattern, bool caseless) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0);
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &errcode, &erroff, nullptr);
  if (!code->code) return core::fail(kBadPattern, "the pattern does not compile");
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  code->ctx = pcre2_match_context_create(nullptr);
  // The patterns are small and fixed; the limits only stop a pathological text.
  pcre2_set_match_limit(code->ctx, 1'000'000);
  pcre2_set_depth_limit(code->ctx, 10'000);
  Pattern p;
  p.code_ = std::move(code);
  return p;
}

std::optional<Match> Pattern::find(std::string_view text, std::size_t from) const {
  // An offset equal to the size is allowed, since an empty match can stand at the very end.
  if (from > text.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!md) return std::nullopt;
  // The callers hand in valid UTF-8, so the check can be skipped after the
  // first search of a text.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                       from == 0 ? 0 : PCRE2_NO_UTF_CHECK, md, code_->ctx);
  std::optional<Match> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::uint32_t pairs = pcre2_get_ovector_count(md);
    Match m{ov[0], ov[1], {}};
    for (std::uint32_t i = 1; i < pairs; ++i) {
      // rc is one more than the highest group that matched. With (a)|(b)|(c) on "b", rc is 3:
      // group 1 is unset, group 2 spans 0 to 1 and group 3 is beyond rc.
      if (ov[2 * i] == PCRE2_UNSET || int(i) >= rc)
        m.groups.emplace_back(std::nullopt);
      else
        m.groups.emplace_back(std::pair(std::size_t(ov[2 * i]), std::size_t(ov[2 * i + 1])));
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

void Pattern::for_each(std::string_view text, const std::function<void(const Match&)>& on_match) const {
  std::size_t from = 0;
  while (from <= text.size()) {
    auto m = find(text, from);
    if (!m) return;
    on_match(*m);
    if (m->end > m->start) {
      from = m->end;
    } else {
      // Without this step the same empty match would be found forever. Before a two-byte character
      // at 0, from becomes 1, then 2; at the end of the text it becomes size + 1, which ends the
      // loop.
      from = m->end + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
}

}  // namespace upattern
