#include "core/pclog.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/secret.h"
#include "core/sync.h"
#include "core/textfmt.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace pclog {

// ================================================================ text helpers
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to
// the length of its maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) break;
  }
  if (k == need) return need;
  bad = k;
  return 0;
}

// The code point at s[i] of valid UTF-8, and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len = nullptr) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    if (len) *len = 1;
    return 0xFFFD;
  }
  if (len) *len = static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

// The start of the code point that ends just before byte i (i > 0).
std::size_t previous_start(std::string_view s, std::size_t i) {
  std::size_t j = i - 1;
  while (j > 0 && is_continuation(static_cast<unsigned char>(s[j]))) --j;
  return j;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

// The byte length of the first `chars` code points.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (chars == 0) break;
      --chars;
    }
  }
  return i;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  if (c < 0x80) return c >= '0' && c <= '9';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NO;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_white(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    if (!textfmt::is_white_space(decode_at(s, b, &len))) break;
    b += len;
  }
  while (e > b) {
    std::size_t p = previous_start(s, e);
    if (!textfmt::is_white_space(decode_at(s, p))) break;
    e = p;
  }
  return s.substr(b, e - b);
}

using textfmt::ascii_lower;

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::size_t i = 0;
  std::size_t bad = 0;
  // Most texts are valid: check first, copy once.
  while (i < text.size()) {
    std::size_t n = sequence_at(text, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    std::size_t n = sequence_at(text, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string flatten_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    char32_t c = decode_at(text, i, &len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  std::size_t e = out.size();
  while (e > 0) {
    std::size_t p = previous_start(out, e);
    if (!textfmt::is_white_space(decode_at(out, p))) break;
    e = p;
  }
  out.resize(e);
  if (char_count(out) > kMaxTextChars) {
    out.resize(prefix_bytes(out, kMaxTextChars - 1));
    out += kEllipsis;
  }
  return out;
}

std::string time_text(std::int64_t time_ms) {
  if (time_ms < 0) time_ms = 0;
  std::int64_t days = time_ms / 86'400'000;
  std::int64_t rest = time_ms % 86'400'000;
  // Civil date of a day count (H. Hinnant's days_from_civil, inverted).
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3'600'000),
                static_cast<long long>(rest / 60'000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

std::string_view pick_word(std::string_view text, std::span<const std::string_view> words,
                           std::string_view fallback) {
  for (auto w : words) {
    if (textfmt::ascii_iequals(text, w)) return w;
  }
  std::string lower = ascii_lower(text);
  if (lower == "err" || lower == "fatal" || lower == "critical") return "error";
  if (lower == "warning") return "warn";
  if (lower == "trace") return "debug";
  if (lower == "log" || lower == "notice") return "info";
  return fallback;
}

std::string_view source_word(std::string_view text) { return pick_word(text, kSources, "helper"); }
std::string_view level_word(std::string_view text) { return pick_word(text, kLevels, "info"); }

std::string_view level_of_premiere_line(std::string_view text) {
  std::string lower = ascii_lower(text);
  for (std::string_view w : {"error", "exception", "failed", "fatal"}) {
    if (lower.find(w) != std::string::npos) return "error";
  }
  if (lower.find("warn") != std::string::npos) return "warn";
  return "info";
}

// ================================================================ patterns

// A compiled PCRE2 pattern (UTF and Unicode properties on, JIT when the
// platform has it). Immutable after compile; shared by all threads.
class Pattern {
 public:
  static std::shared_ptr<const Pattern> compile(std::string_view source, std::uint32_t options) {
    int err = 0;
    PCRE2_SIZE at = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                      PCRE2_UTF | PCRE2_UCP | options, &err, &at, nullptr);
    if (code == nullptr) return nullptr;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
    return std::shared_ptr<const Pattern>(new Pattern(code));
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  pcre2_code* code() const { return code_; }

 private:
  explicit Pattern(pcre2_code* code) : code_(code) {}
  pcre2_code* code_;
};

namespace {

// Limits of one match call. A text that needs more is hidden as a whole.
#if defined(CORVANE_TEST_HOOKS)
std::atomic<std::uint32_t> g_match_limit{20'000'000};
#else
constexpr std::uint32_t g_match_limit = 20'000'000;
#endif
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// The match context and JIT stack of the calling thread (a JIT stack must
// not be shared between threads that match at the same time).
struct MatchTools {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchTools() {
    context = pcre2_match_context_create(nullptr);
    if (context == nullptr) return;
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchTools() {
    if (stack) pcre2_jit_stack_free(stack);
    if (context) pcre2_match_context_free(context);
  }
};

pcre2_match_context* match_context() {
  thread_local MatchTools tools;
  return tools.context;
}

struct MatchData {
  explicit MatchData(const Pattern& p)
      : data(pcre2_match_data_create_from_pattern(p.code(), nullptr)) {}
  ~MatchData() {
    if (data) pcre2_match_data_free(data);
  }
  pcre2_match_data* data;
};

// A matched text and its groups, given to the replacement.
struct Found {
  std::string_view subject;
  const PCRE2_SIZE* ovector;
  int groups;  // pairs in ovector
  std::string_view whole() const { return subject.substr(ovector[0], ovector[1] - ovector[0]); }
  std::string_view group(int g) const {
    if (g >= groups || ovector[2 * g] == PCRE2_UNSET) return {};
    return subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
  }
};

// Replaces every match of `p` in `text` (valid UTF-8) by what `replace`
// appends. Nothing when a match call fails (its limits, no memory).
template <typename Fn>
std::optional<std::string> replace_all(const Pattern& p, std::string_view text, Fn&& replace) {
  MatchData md(p);
  pcre2_match_context* ctx = match_context();
  if (md.data == nullptr || ctx == nullptr) return std::nullopt;
  pcre2_set_match_limit(ctx, g_match_limit);
  std::string out;
  std::size_t copied = 0, pos = 0;
  bool any = false;
  while (pos <= text.size()) {
    // The text is valid UTF-8 (redact makes it so, and replacements keep
    // it), and checking it again on every call would cost the rest of the
    // text per match.
    int rc = pcre2_match(p.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                         PCRE2_NO_UTF_CHECK, md.data, ctx);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    if (!any) out.reserve(text.size());
    any = true;
    std::size_t a = ov[0], b = ov[1];
    if (a < copied || b < a) return std::nullopt;  // \K tricks; none of ours
    out.append(text.substr(copied, a - copied));
    replace(out, Found{text, ov, rc == 0 ? 1 : rc});
    copied = b;
    if (b == a) {
      if (a >= text.size()) break;
      std::size_t len;
      decode_at(text, a, &len);
      out.append(text.substr(a, len));
      copied = pos = a + len;
    } else {
      pos = b;
    }
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// The fixed patterns, compiled once per process on first use.
struct FixedPatterns {
  std::shared_ptr<const Pattern> file_path;
  std::shared_ptr<const Pattern> private_key;
  std::shared_ptr<const Pattern> query;
  std::shared_ptr<const Pattern> secret;
  std::shared_ptr<const Pattern> windows_user;
  std::shared_ptr<const Pattern> unix_home;
};

// Path-like texts, hidden when a word set overflowed: file links, drive
// paths, network paths and absolute paths of at least two components.
constexpr std::string_view kFilePath =
    R"(\bfile:(?:/|\\|%2F)*[^\s"'<>|]*)"
    R"(|\b[a-z]:(?:/|\\|%5C|%2F)+[^"'<>|\r\n]*)"
    R"(|(?://|\\\\)[^\s"'<>|/\\]+[^"'<>|\r\n]*)"
    R"(|(?:^|\s|["'=(,\[])/[^\s"'<>|/]+/[^"'<>|\r\n]*)";

constexpr std::string_view kPrivateKey =
    R"(-----BEGIN[^-]*PRIVATE KEY-----.*?(?:-----END[^-]*PRIVATE KEY-----|\z))";

constexpr std::string_view kQuery =
    R"(([?&](?:key|api_key|apikey|token|access_token|refresh_token|id_token|sig|signature|secret|password|auth)=)[^&\s"'#]+)";

// Name-value lines, bearer and basic credentials, two vendors' API keys
// (OpenAI "sk-", Google "AIza"), JSON Web Tokens, and passwords in URLs.
// The URL rule is "scheme://user:password@" written so that it cannot
// backtrack quadratically (the JIT's match limit does not count the steps of
// a simple repeat): the run after "://" up to "@" must hold a ":" that is
// neither its first nor its last character.
constexpr std::string_view kSecret =
    R"(\b(?:[\w-]*(?:key|token|secret|password|passwd|passphrase|authorization|credential|cookie)|api key|access key|private key)["']?\s*[:=]\s*[^\r\n]+)"
    R"(|\b(?:Bearer|Basic)\s+[\w.+/=-]+)"
    R"(|\bsk-[\w-]{12,})"
    R"(|\bAIza[\w-]{20,})"
    R"(|\beyJ[\w-]*\.[\w-]+\.[\w-]+)"
    R"(|\b[a-z][a-z0-9+.-]*+://[^\s/@](?=[^\s/@]*?:[^\s/@])[^\s/@]*+@)";

constexpr std::string_view kWindowsUser = R"(\b[a-z]:[/\\]+users[/\\]+[^\\/\s"':*?<>|]+)";

constexpr std::string_view kUnixHome = R"((^|\s|["'=(:,\[])/(?:Users|home)/[^/\s"']+)";

const FixedPatterns& fixed() {
  static const FixedPatterns* p = [] {
    auto* f = new FixedPatterns;
    f->file_path = Pattern::compile(kFilePath, PCRE2_CASELESS);
    f->private_key = Pattern::compile(kPrivateKey, PCRE2_DOTALL);
    f->query = Pattern::compile(kQuery, PCRE2_CASELESS);
    f->secret = Pattern::compile(kSecret, PCRE2_CASELESS | PCRE2_MULTILINE);
    f->windows_user = Pattern::compile(kWindowsUser, PCRE2_CASELESS);
    f->unix_home = Pattern::compile(kUnixHome, 0);
    return f;
  }();
  return *p;
}

std::string escape_for_pattern(std::string_view piece) {
  std::string out;
  for (char c : piece) {
    auto u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_';
    if (!plain) out.push_back('\\');  // a backslash before ASCII punctuation is literal
    out.push_back(c);
  }
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

#if defined(CORVANE_TEST_HOOKS)
void set_match_limit_for_tests(std::uint32_t limit) { g_match_limit = limit; }
#endif

// ================================================================ redaction

void push_home_pattern(RedactionState& state, std::string_view value) {
  std::string text = valid_utf8(value);
  std::string_view v = text;
  while (!v.empty() && is_separator(v.back())) v.remove_suffix(1);
  if (v.size() < 3) return;
  // One or more slashes or backslashes. A leading run is matched only from
  // its first character, which gives the same matches without trying every
  // position inside a long run of slashes.
  constexpr std::string_view kSep = R"([\\/]+)";
  std::string source = "(?i)";
  if (v.front() == '/') {
    source += R"((?<![\\/]))";
    source += kSep;
  }
  bool first = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && !is_separator(v[i])) continue;
    std::string_view piece = v.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    if (!first) source += kSep;
    source += escape_for_pattern(piece);
    first = false;
  }
  if (first) return;  // nothing but separators
  if (auto p = Pattern::compile(source, 0)) state.home_patterns.push_back(std::move(p));
}

RedactionState home_folder_pattern(std::span<const std::string> values) {
  RedactionState state;
  for (const auto& v : values) push_home_pattern(state, v);
  return state;
}

RedactionState home_folder_pattern() {
  std::vector<std::string> values;
  for (const char* name : {"USERPROFILE", "HOME"}) {
    if (const char* v = std::getenv(name)) values.emplace_back(v);
  }
  return home_folder_pattern(values);
}

namespace {

void collect_from_string(std::string_view raw, std::vector<std::string>& out) {
  std::string text = valid_utf8(raw);
  std::string_view t = trim_white(text);
  const bool path_like = t.find_first_of("/\\") != std::string_view::npos;
  const std::size_t chars = char_count(t);
  if (path_like || chars > 5) out.emplace_back(t);
  if (path_like) {
    std::size_t start = 0;
    bool first_piece = true;
    while (start <= t.size()) {
      std::size_t sep = t.find_first_of("/\\", start);
      std::size_t end = sep == std::string_view::npos ? t.size() : sep;
      if (sep == std::string_view::npos && start == t.size()) break;  // trailing separator
      std::string_view piece = trim_white(t.substr(start, end - start));
      while (!piece.empty() && is_separator(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && is_separator(piece.back())) piece.remove_suffix(1);
      bool collected = false;
      if (char_count(piece) >= 2 && piece != ".." && !(piece.size() == 2 && piece[1] == ':')) {
        out.emplace_back(piece);
        collected = true;
      }
      if (collected && !first_piece) {
        std::string_view prefix = t.substr(0, end);
        while (!prefix.empty() && is_separator(prefix.back())) prefix.remove_suffix(1);
        if (prefix != t && char_count(prefix) > 2) out.emplace_back(prefix);
      }
      first_piece = false;
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
  }
  if (chars >= 6) {
    constexpr std::string_view kSplit = " \"',/:;=[\\]";
    std::size_t start = 0;
    while (start <= t.size()) {
      std::size_t sep = t.find_first_of(kSplit, start);
      std::size_t end = sep == std::string_view::npos ? t.size() : sep;
      std::string_view part = trim_white(t.substr(start, end - start));
      if (char_count(part) > 7 && part != t) out.emplace_back(part);
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
  }
}

// The word as it stands inside a JSON string (without the quotes), so that a
// secret is found in logged JSON too.
std::string json_escape_inner(std::string_view w) {
  std::string quoted = core::compact(core::Json(std::string(w)));
  return quoted.substr(1, quoted.size() - 2);
}

std::string replace_char(std::string_view w, char from, char to) {
  std::string out(w);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

std::string percent_encode(std::string_view w) {
  std::string out;
  for (char c : w) {
    auto u = static_cast<unsigned char>(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

// A short job word inside a longer word or number is left alone: "cat" in
// "category", "2024" in "12024" or "2024-05".
bool keep_short_match(std::string_view text, std::size_t start, std::size_t end,
                      std::string_view pattern) {
  char32_t before = 0, after = 0;
  std::size_t before_at = 0;
  if (start > 0) {
    before_at = previous_start(text, start);
    before = decode_at(text, before_at);
  }
  std::size_t after_len = 0;
  if (end < text.size()) after = decode_at(text, end, &after_len);
  if ((start > 0 && is_alphabetic(before)) || (end < text.size() && is_alphabetic(after))) {
    return true;
  }
  bool digits = !pattern.empty() && std::all_of(pattern.begin(), pattern.end(), is_digit);
  if (!digits) return false;
  auto joiner = [](char32_t c) { return c == '-' || c == '.' || c == ':'; };
  if (start > 0) {
    if (before < 0x80 && is_digit(static_cast<char>(before))) return true;
    if (joiner(before) && before_at > 0 && is_digit(text[before_at - 1])) return true;
  }
  if (end < text.size()) {
    if (after < 0x80 && is_digit(static_cast<char>(after))) return true;
    std::size_t beyond = end + after_len;
    if (joiner(after) && beyond < text.size() && is_digit(text[beyond])) return true;
  }
  return false;
}

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Where the home folders are in a text: the home-folder patterns of the
// state and the fixed user-folder patterns (without the character before a
// Unix home folder). Nothing when a pattern runs into its limits.
std::optional<std::vector<Span>> home_spans(const RedactionState& state, std::string_view text) {
  std::vector<Span> spans;
  auto add = [&](const std::shared_ptr<const Pattern>& p, bool after_group_1) {
    if (!p) return true;
    return replace_all(*p, text, [&](std::string&, const Found& f) {
             std::size_t start = f.ovector[0];
             if (after_group_1 && f.groups > 1 && f.ovector[2] != PCRE2_UNSET) start = f.ovector[3];
             spans.push_back({start, f.ovector[1]});
           }).has_value();
  };
  for (const auto& p : state.home_patterns) {
    if (!add(p, false)) return std::nullopt;
  }
  if (!add(fixed().windows_user, false) || !add(fixed().unix_home, true)) return std::nullopt;
  return spans;
}

// Replaces the job words of one set by "[job]". A job word that covers a
// part of a home folder takes all of it: the home-folder passes come after
// this one, and a job word such as "Users" would otherwise cut
// "/Users/ana" in two and let "ana" through. `spans` gives the home folders
// of `text`, found on first need. Answers whether `text` changed; false
// for `failed` too, which is set when the home folders could not be found.
bool replace_words(const PrivateWordSet& set, std::string& text,
                   const std::function<const std::vector<Span>*()>& spans, bool& failed) {
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  failed = false;
  const std::vector<Span>* homes = nullptr;
  set.matcher->for_each_match(text, [&](const wordmatch::Match& m) {
    if (failed) return;
    const std::string& pattern = set.patterns[m.pattern];
    if (char_count(pattern) <= 5 && keep_short_match(text, m.start, m.end, pattern)) return;
    if (homes == nullptr && (homes = spans()) == nullptr) {
      failed = true;
      return;
    }
    std::size_t a = m.start, b = m.end;
    for (bool grew = true; grew;) {
      grew = false;
      for (const Span& h : *homes) {
        if (h.start < b && a < h.end && (h.start < a || h.end > b)) {
          a = std::min(a, h.start);
          b = std::max(b, h.end);
          grew = true;
        }
      }
    }
    if (a < copied) {  // joins the one before, which took a home folder
      copied = std::max(copied, b);
      return;
    }
    out.append(text, copied, a - copied);
    out += "[job]";
    copied = b;
    any = true;
  });
  if (failed || !any) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// Every occurrence of `word`, ASCII letters compared without case, becomes
// `marker`. A secret logged in capitals is still the secret (a hexadecimal
// token, say), so case does not let it through.
std::string replace_word(const std::string& text, std::string_view word, std::string_view marker) {
  const std::string lower_text = ascii_lower(text);
  const std::string lower_word = ascii_lower(word);
  std::size_t at = lower_text.find(lower_word);
  if (at == std::string::npos) return text;
  std::string out;
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied);
    out += marker;
    copied = at + word.size();
    at = lower_text.find(lower_word, copied);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// The leading characters of a path-like match up to its first letter, digit,
// "%" or "/", then "[job]".
void hide_path(std::string& out, const Found& f) {
  std::string_view m = f.whole();
  std::size_t i = 0;
  while (i < m.size()) {
    std::size_t len;
    char32_t c = decode_at(m, i, &len);
    if (is_alphanumeric(c) || c == '%' || c == '/') break;
    i += len;
  }
  out.append(m.substr(0, i));
  out += "[job]";
}

}  // namespace

std::string redact(const RedactionState& state, std::string_view input) {
  const std::string kHiddenAll = "[hidden]";
  std::string text = valid_utf8(input);
  // The Helper's own secrets go first, so that no job word can split one and
  // let a part of it through.
  for (const auto& w : state.extra_words) text = replace_word(text, w, "[hidden]");

  const FixedPatterns& fx = fixed();
  bool overflowed = std::any_of(state.sets.begin(), state.sets.end(),
                                [](const PrivateWordSet& s) { return s.overflow; });
  if (overflowed) {
    if (!fx.file_path) return kHiddenAll;
    auto r = replace_all(*fx.file_path, text, hide_path);
    if (!r) return kHiddenAll;
    text = std::move(*r);
  }
  // The home folders of the text as it is now; found again after a set
  // changed it.
  std::optional<std::vector<Span>> spans;
  bool spans_found = false;
  auto current_spans = [&]() -> const std::vector<Span>* {
    if (!spans_found) {
      spans = home_spans(state, text);
      spans_found = true;
    }
    return spans ? &*spans : nullptr;
  };
  // A set none of whose words is anywhere in the text leaves it as it is,
  // so its pass is skipped. The text a pass changed is looked at again:
  // the "[job]" it wrote, with what stands beside it, may hold a word of an
  // older set that the text did not hold before.
  const AnyJobWord& any = state.any_job_word;
  const bool union_fits = any.matcher && !state.sets.empty() && any.set_count == state.sets.size() &&
                          any.oldest == &state.sets.front() && any.newest == &state.sets.back();
  std::vector<char> has_word;  // by index into state.sets
  auto look = [&] {
    has_word.assign(state.sets.size(), 0);
    any.matcher->for_each_occurring(text, [&](std::uint32_t pattern) {
      auto after = std::upper_bound(any.first.begin(), any.first.end(), pattern);
      has_word[any.set_index[static_cast<std::size_t>(after - any.first.begin()) - 1]] = 1;
    });
  };
  if (union_fits) look();
  for (std::size_t k = state.sets.size(); k-- > 0;) {
    const PrivateWordSet& set = state.sets[k];
    if (!set.matcher || (union_fits && !has_word[k])) continue;
    bool failed = false;
    if (replace_words(set, text, current_spans, failed)) {
      spans_found = false;
      if (union_fits) look();
    }
    if (failed) return kHiddenAll;
  }
  for (const auto& home : state.home_patterns) {
    auto r = replace_all(*home, text, [](std::string& out, const Found&) { out += "~"; });
    if (!r) return kHiddenAll;
    text = std::move(*r);
  }
  auto hidden = [](std::string& out, const Found&) { out += "[hidden]"; };
  auto keep_group_then = [](std::string_view marker) {
    return [marker](std::string& out, const Found& f) {
      out.append(f.group(1));
      out += marker;
    };
  };
  struct Step {
    const std::shared_ptr<const Pattern>* pattern;
    std::function<void(std::string&, const Found&)> replace;
  };
  const Step steps[] = {
      {&fx.private_key, hidden},
      {&fx.query, keep_group_then("[hidden]")},
      {&fx.secret, hidden},
      {&fx.windows_user, [](std::string& out, const Found&) { out += "~"; }},
      {&fx.unix_home, keep_group_then("~")},
  };
  for (const auto& step : steps) {
    if (!*step.pattern) return kHiddenAll;
    auto r = replace_all(**step.pattern, text, step.replace);
    if (!r) return kHiddenAll;
    text = std::move(*r);
  }
  return text;
}

std::vector<std::string> collect_private_words(const core::Json& value) {
  std::vector<std::string> out;
  // Depth first in document order, without recursion: values can nest deep.
  std::vector<const core::Json*> stack{&value};
  while (!stack.empty()) {
    const core::Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      collect_from_string(v->get_ref<const std::string&>(), out);
    } else if (v->is_array() || v->is_object()) {
      std::vector<const core::Json*> children;
      for (const auto& child : *v) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
  return out;
}

std::optional<PrivateWordSet> make_word_set(const core::Json& value) {
  PrivateWordSet set;
  std::unordered_set<std::string> taken;
  for (const auto& word : collect_private_words(value)) {
    std::string slashed = replace_char(word, '\\', '/');
    std::string variants[] = {word, json_escape_inner(word), slashed,
                              replace_char(word, '/', '\\'), percent_encode(slashed)};
    for (auto& v : variants) {
      if (char_count(v) < 2) continue;
      if (!taken.insert(ascii_lower(v)).second) continue;
      if (set.byte_total + v.size() > kMaxSetBytes) {
        set.overflow = true;
        break;
      }
      set.byte_total += v.size();
      set.patterns.push_back(std::move(v));
    }
    if (set.overflow) break;
  }
  if (set.patterns.empty() && !set.overflow) return std::nullopt;
  auto m = wordmatch::Matcher::build(set.patterns);
  if (m) {
    set.matcher = std::make_shared<const wordmatch::Matcher>(std::move(*m));
  } else {
    set.overflow = true;
  }
  return set;
}

void add_word_set(RedactionState& state, PrivateWordSet set) {
  state.sets.push_back(std::move(set));
  auto total = [&] {
    std::size_t t = 0;
    for (const auto& s : state.sets) t += s.byte_total;
    return t;
  };
  while (state.sets.size() > 1 && (state.sets.size() > kMaxWordSets || total() > kMaxAllSetBytes)) {
    state.sets.pop_front();
  }
  std::vector<std::string> all;
  AnyJobWord any;
  for (std::size_t k = 0; k < state.sets.size(); ++k) {
    const PrivateWordSet& s = state.sets[k];
    if (!s.matcher || s.patterns.empty()) continue;
    any.first.push_back(static_cast<std::uint32_t>(all.size()));
    any.set_index.push_back(static_cast<std::uint32_t>(k));
    all.insert(all.end(), s.patterns.begin(), s.patterns.end());
  }
  state.any_job_word = AnyJobWord{};
  auto built = wordmatch::Matcher::build(all);
  if (!built) return;  // the sets' own passes run for every line
  state.any_job_word = std::move(any);
  state.any_job_word.matcher = std::make_shared<const wordmatch::Matcher>(std::move(*built));
  state.any_job_word.set_count = state.sets.size();
  state.any_job_word.oldest = &state.sets.front();
  state.any_job_word.newest = &state.sets.back();
}

// ================================================================ sealing

std::optional<LogKey> decode_log_key(std::string_view text) {
  std::string trimmed(trim_white(valid_utf8(text)));
  auto bytes = crypto::base64url_decode(trimmed);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  // A key of small order gives an all-zero shared secret: refuse it now
  // rather than failing on every line.
  auto probe = crypto::random_secret(32);
  if (!crypto::x25519_shared(probe.bytes(), *bytes)) return std::nullopt;
  LogKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string seal_line(platform::Random& random, const LogKey& service_key,
                      std::string_view plaintext) {
  const auto label = crypto::view(kSealLabel);
  core::Secret ephemeral(32);
  random.fill(ephemeral.bytes());
  auto ephemeral_public = crypto::x25519_public(ephemeral.bytes());
  auto shared = crypto::x25519_shared(ephemeral.bytes(), service_key);
  if (!ephemeral_public || !shared) core::crash("sealing a line cannot fail");
  std::array<std::uint8_t, 64> salt;
  std::copy(ephemeral_public->begin(), ephemeral_public->end(), salt.begin());
  std::copy(service_key.begin(), service_key.end(), salt.begin() + 32);
  auto key = crypto::hkdf_sha256(salt, shared->bytes(), label, 32);
  if (!key) core::crash("sealing a line cannot fail");
  std::array<std::uint8_t, 12> nonce;
  random.fill(nonce);
  auto box = crypto::aead_seal(key->bytes(), nonce, label, crypto::view(plaintext));
  if (!box) core::crash("sealing a line cannot fail");
  std::string out(kSealPrefix);
  out += crypto::base64url_encode(*ephemeral_public);
  out += '.';
  out += crypto::base64url_encode(nonce);
  out += '.';
  out += crypto::base64url_encode(*box);
  return out;
}

// ================================================================ the logger object

class PcLogger {
 public:
  struct SizeCache {
    bool valid = false;
    std::uint64_t bytes = 0;
  };

  PcLogger(platform::Clock& clock, platform::Random& random) : clock(clock), random(random) {}

  // Fixed at creation.
  std::string logs;
  std::function<bool()> send_switch;
  platform::Clock& clock;
  platform::Random& random;
  std::optional<LogKey> key;  // the sealed sink; none: disabled

  core::Mutex mu;
  std::atomic<bool> broken{false};  // a thread failed while holding mu
  SizeCache log_size GUARDED_BY(mu);
  SizeCache outbox_size GUARDED_BY(mu);
  RedactionState redaction GUARDED_BY(mu);
  bool wake GUARDED_BY(mu) = false;
  std::uint64_t generation GUARDED_BY(mu) = 0;  // of outbox.jsonl, see OutboxStamp
  std::condition_variable_any cv;               // waited on with mu

  std::string path(std::string_view name) const { return logs + "/" + std::string(name); }
};

namespace {

// The logger whose lock the calling thread holds, if any (the crash hook
// must not wait for a lock its own thread holds).
thread_local const PcLogger* t_holding = nullptr;

// Holds the logger's lock. A failure that unwinds through it (a crashed
// thread) leaves the lock broken for good, as a poisoned mutex would.
class SCOPED_CAPABILITY EntryLock {
 public:
  explicit EntryLock(PcLogger& l) ACQUIRE(l.mu) : l_(l), unwinding_(std::uncaught_exceptions()) {
    l_.mu.lock();
    t_holding = &l_;
  }
  // Takes over a lock already acquired with try_lock.
  EntryLock(PcLogger& l, std::adopt_lock_t) REQUIRES(l.mu)
      : l_(l), unwinding_(std::uncaught_exceptions()) {
    t_holding = &l_;
  }
  ~EntryLock() RELEASE() {
    if (std::uncaught_exceptions() > unwinding_) l_.broken = true;
    t_holding = nullptr;
    l_.mu.unlock();
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;
  bool broken() const { return l_.broken; }
  std::mutex& native() { return l_.mu.native(); }

 private:
  PcLogger& l_;
  int unwinding_;
};

// ---- files ----

// Opens a log file; never follows a link planted in its place, and creates
// it owner-only: even sealed, nobody else needs to read or replace it.
// O_NONBLOCK and the fstat: a FIFO or a device planted under a log's name is
// refused like a link, never waited on.
core::Fd open_file(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  core::Fd out(fd);
  struct stat st{};
  if (out.valid() && (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    return core::Fd();
  }
  return out;
}

bool read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// Fully, to the storage device: on macOS fsync stops at the drive's cache.
bool sync_fd(int fd) { return platform::full_sync(fd) == 0; }

std::uint64_t size_or_zero(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Files made by an earlier version with looser bits become owner-only.
void tighten_mode(int fd, const struct stat& st) {
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
}

// outbox.jsonl, opened and locked with flock against the other processes
// of the program, and checked to still be the file at its path (another
// process may have replaced or removed it while we waited).
struct LockedOutbox {
  core::Fd fd;
  struct stat st{};
};

std::optional<LockedOutbox> lock_outbox(const std::string& path, bool create) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    LockedOutbox f;
    f.fd = open_file(path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
    if (!f.fd.valid()) return std::nullopt;
    while (::flock(f.fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::nullopt;
    }
    struct stat now{};
    if (::fstat(f.fd.get(), &f.st) != 0) return std::nullopt;
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == f.st.st_dev &&
        now.st_ino == f.st.st_ino) {
      return f;
    }
    if (!create) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

core::Status write_sent_offset(PcLogger& logger, std::uint64_t offset) {
  const std::string part = logger.path("outbox.sent.part");
  core::Fd fd = open_file(part, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.valid()) return core::sys_fail("io_error", part + " could not be opened", errno);
  std::string digits = std::to_string(offset);
  if (int err = fsutil::write_all(fd.get(), digits)) {
    return core::sys_fail("io_error", part + " could not be written", err);
  }
  if (int err = platform::full_sync(fd.get())) {
    return core::sys_fail("io_error", part + " could not be flushed", err);
  }
  fd.reset();
  if (::rename(part.c_str(), logger.path(kOutboxSent).c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return core::sys_fail("io_error", part + " could not be renamed", err);
  }
  return core::Done{};
}

std::uint64_t read_sent_offset(const std::string& logs_folder) {
  core::Fd fd = open_file(logs_folder + "/" + std::string(kOutboxSent), O_RDONLY);
  if (!fd.valid()) return 0;
  std::string text;
  if (!read_at(fd.get(), 0, 256, text)) return 0;
  const std::string valid = valid_utf8(text);
  std::string_view t = trim_white(valid);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : t) {
    if (!is_digit(c)) return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

namespace {

void rotate_helper_log(const PcLogger& l) {
  const std::string base = l.path(kHelperLog);
  ::unlink((base + ".2").c_str());
  ::rename((base + ".1").c_str(), (base + ".2").c_str());
  ::rename(base.c_str(), (base + ".1").c_str());
}

void append_helper_log(PcLogger& l, std::string_view bytes) REQUIRES(l.mu) {
  const std::string path = l.path(kHelperLog);
  const bool refill = !l.log_size.valid;
  if (refill) l.log_size = {true, size_or_zero(path)};
  if (l.log_size.bytes != 0 && l.log_size.bytes + bytes.size() > kHelperLogLimit) {
    rotate_helper_log(l);
    l.log_size = {true, 0};
  }
  core::Fd fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd.valid()) {
    l.log_size.valid = false;
    return;
  }
  if (refill) {
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0) tighten_mode(fd.get(), st);
  }
  if (fsutil::write_all(fd.get(), bytes) != 0) {
    l.log_size.valid = false;
    return;
  }
  l.log_size.bytes += bytes.size();
}

// Keeps at most the newest 15 MiB of the locked outbox, never what was sent,
// in whole lines; the sent offset starts again at 0.
void compact_outbox(PcLogger& l, LockedOutbox& f) REQUIRES(l.mu) {
  const std::string path = l.path(kOutbox);
  struct stat st{};
  std::uint64_t size = ::fstat(f.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size <= kOutboxCompactAbove) return;  // another process compacted it already
  std::uint64_t start = size > kOutboxKeep ? size - kOutboxKeep : 0;
  start = std::max(start, read_sent_offset(l.logs));
  std::string kept;
  if (start < size && !read_at(f.fd.get(), start, static_cast<std::size_t>(size - start), kept)) {
    return;
  }
  if (start > 0) {
    std::string before;
    bool at_line_start = read_at(f.fd.get(), start - 1, 1, before) && before == "\n";
    if (!at_line_start) {
      std::size_t nl = kept.find('\n');
      kept.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
    }
  }
  const std::string part = path + ".part";
  core::Fd out = open_file(part, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out.valid()) return;
  if (fsutil::write_all(out.get(), kept) != 0 || !sync_fd(out.get())) {
    out.reset();
    ::unlink(part.c_str());
    return;
  }
  out.reset();
  if (::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return;
  }
  ++l.generation;
  (void)write_sent_offset(l, 0);
}

void append_outbox(PcLogger& l, std::string_view line) REQUIRES(l.mu) {
  const std::string path = l.path(kOutbox);
  auto f = lock_outbox(path, true);
  if (!f) {
    l.outbox_size.valid = false;
    return;
  }
  tighten_mode(f->fd.get(), f->st);
  // The locked file's own size: other processes append to it too.
  std::uint64_t before = static_cast<std::uint64_t>(f->st.st_size);
  if (fsutil::write_all(f->fd.get(), line) != 0) {
    l.outbox_size.valid = false;
    return;
  }
  l.outbox_size = {true, before + line.size()};
  if (l.outbox_size.bytes > kOutboxCompactAbove) {
    compact_outbox(l, *f);
    l.outbox_size.valid = false;
  }
}

// Removes the log files untouched for 30 days; outbox.sent goes with
// outbox.jsonl.
void remove_old_files(const std::string& logs, std::int64_t now_seconds) {
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.rfind(kHelperLog, 0) != 0 && name != kOutbox) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::int64_t age = now_seconds - static_cast<std::int64_t>(st.st_mtime);
    if (age <= kRetentionSeconds) continue;
    if (::unlink(it->path().c_str()) == 0 && name == kOutbox) {
      ::unlink((logs + "/" + std::string(kOutboxSent)).c_str());
    }
  }
}

// Set while this thread reads the send switch: a failure inside it is not
// logged by the crash hook, which would read the switch again.
thread_local bool t_reading_switch = false;

// The send switch, read before the logger's lock is taken: a slow read of
// the settings file must not hold up every thread that logs.
bool read_switch(PcLogger& l) {
  if (!l.send_switch) return true;
  struct Mark {
    Mark() { t_reading_switch = true; }
    ~Mark() { t_reading_switch = false; }
  } mark;
  return l.send_switch();
}

void write_line(PcLogger& l, std::int64_t time_ms, std::string_view source,
                std::string_view level, std::string_view text, bool to_outbox) REQUIRES(l.mu) {
  const std::string_view src = source_word(source);
  const std::string_view lvl = level_word(level);
  const std::string clean = flatten_control_chars(redact(l.redaction, text));
  const std::string ts = time_text(time_ms);
  if (!l.key) return;
  if (!to_outbox) {
    std::string line = ts;
    line += ' ';
    line += src;
    line += ' ';
    line += lvl;
    line += ' ';
    line += clean;
    std::string sealed = seal_line(l.random, *l.key, line);
    sealed += '\n';
    append_helper_log(l, sealed);
    return;
  }
  core::Json record = core::Json::object();
  record["at"] = static_cast<double>(std::max<std::int64_t>(time_ms, 0)) / 1000.0;
  record["level"] = std::string(lvl);
  record["line"] = clean;
  record["source"] = std::string(src);
  record["ts"] = ts;
  // Built piece by piece: GCC 12 gives a false -Wrestrict warning for
  // "literal" + string&&.
  std::string out = "\"";
  out += seal_line(l.random, *l.key, core::compact(record));
  out += "\"\n";
  append_outbox(l, out);
  if (lvl == "error") {
    l.wake = true;
    l.cv.notify_all();
  }
}

// The process-wide logger: set once, never destroyed (threads may log until
// the very end of the process).
std::once_flag g_once;
std::atomic<std::shared_ptr<PcLogger>*> g_logger{nullptr};

}  // namespace

// ================================================================ creation

std::shared_ptr<PcLogger> new_logger(const LoggerOptions& options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
  platform::Random& random = options.random ? *options.random : platform::system_random();
  auto l = std::make_shared<PcLogger>(clock, random);
  l->logs = (fs::path(options.data_folder) / "logs").string();
  l->send_switch = options.send_switch ? options.send_switch : std::function<bool()>(send_switch);
  l->key = decode_log_key(options.log_key.empty() ? std::string(constants::kPcLogPublicKey)
                                                  : options.log_key);
  std::error_code ec;
  fs::create_directories(fs::path(l->logs).parent_path(), ec);
  ::mkdir(l->logs.c_str(), 0700);  // the logs are nobody else's business; exists: fine
  remove_old_files(l->logs, clock.wall_ms() / 1000);
  RedactionState state = options.home_folders ? home_folder_pattern(*options.home_folders)
                                              : home_folder_pattern();
  {
    core::Lock lock(l->mu);
    l->redaction = std::move(state);
  }
  if (size_or_zero(l->path(kOutbox)) < read_sent_offset(l->logs)) {
    (void)write_sent_offset(*l, 0);
  }
  return l;
}

PcLogger& logger(const LoggerOptions& options) {
  std::call_once(g_once, [&] {
    g_logger.store(new std::shared_ptr<PcLogger>(new_logger(options)));
  });
  return **g_logger.load();
}

PcLogger& logger(const std::string& data_folder) {
  if (auto* held = g_logger.load()) return **held;
  LoggerOptions options;
  options.data_folder = data_folder;
  return logger(options);
}

bool exists() { return g_logger.load() != nullptr; }

std::shared_ptr<PcLogger> current() {
  auto* held = g_logger.load();
  return held ? *held : nullptr;
}

const std::string& logs_folder(const PcLogger& logger) { return logger.logs; }
bool is_sealed(const PcLogger& logger) { return logger.key.has_value(); }
bool is_broken(const PcLogger& logger) { return logger.broken; }

// ================================================================ logging calls

void log(PcLogger& logger, std::int64_t time_ms, std::string_view source, std::string_view level,
         std::string_view text) {
  // Only a crashed thread's unwinding breaks the lock; an ordinary failure
  // (no memory) loses the entry and nothing else.
  bool to_outbox = true;
  try {
    to_outbox = read_switch(logger);
  } catch (const std::exception&) {
  }
  EntryLock lock(logger);
  if (lock.broken()) return;
  try {
    write_line(logger, time_ms, source, level, text, to_outbox);
  } catch (const std::exception&) {
    // Logging never fails its caller.
  }
}

void log(std::int64_t time_ms, std::string_view source, std::string_view level,
         std::string_view text) {
  if (auto* held = g_logger.load()) log(**held, time_ms, source, level, text);
}

namespace {
void log_now(std::string_view level, std::string_view text) {
  auto* held = g_logger.load();
  if (held == nullptr) return;
  PcLogger& l = **held;
  log(l, l.clock.wall_ms(), "helper", level, text);
}
}  // namespace

void debug(std::string_view text) { log_now("debug", text); }
void info(std::string_view text) { log_now("info", text); }
void warn(std::string_view text) { log_now("warn", text); }
void error(std::string_view text) { log_now("error", text); }

void add_private_word(PcLogger& logger, std::string_view word) {
  if (word.size() < kMinExtraWordBytes) return;
  EntryLock lock(logger);
  if (lock.broken()) return;
  try {
    // Texts are made valid UTF-8 before redaction, so the word is too.
    std::string w = valid_utf8(word);
    auto& words = logger.redaction.extra_words;
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  } catch (const std::exception&) {
  }
}

void add_private_word(std::string_view word) {
  if (auto* held = g_logger.load()) add_private_word(**held, word);
}

void set_private_words(PcLogger& logger, const core::Json& value) {
  EntryLock lock(logger);
  if (lock.broken()) return;
  try {
    if (auto set = make_word_set(value)) add_word_set(logger.redaction, std::move(*set));
  } catch (const std::exception&) {
  }
}

void set_private_words(const core::Json& value) {
  if (auto* held = g_logger.load()) set_private_words(**held, value);
}

void set_private_words(std::string_view, const std::vector<std::string>& words) {
  if (auto* held = g_logger.load()) set_private_words(**held, core::Json(words));
}

RedactionState redaction_state(PcLogger& logger) {
  EntryLock lock(logger);
  return logger.redaction;
}

// ================================================================ the outbox for the sender

std::string OutboxBatch::body() const {
  core::Json b = core::Json::object();
  b["lines"] = core::Json::array();
  for (const auto& p : plain) b["lines"].push_back(p);
  if (!sealed.empty()) b["sealed"] = sealed;
  return core::compact(b);
}

std::optional<OutboxBatch> read_outbox_batch(PcLogger& logger) {
  EntryLock lock(logger);
  if (lock.broken()) return std::nullopt;
  try {
    const std::uint64_t from = read_sent_offset(logger.logs);
    auto f = lock_outbox(logger.path(kOutbox), false);
    if (!f) return std::nullopt;
    std::string bytes;
    if (!read_at(f->fd.get(), from, kBatchBytes, bytes)) return std::nullopt;
    OutboxBatch batch;
    batch.stamp = {logger.generation, static_cast<std::uint64_t>(f->st.st_dev),
                   static_cast<std::uint64_t>(f->st.st_ino)};
    std::size_t consumed = 0;
    while (batch.sealed.size() + batch.plain.size() < kBatchRecords) {
      std::size_t nl = bytes.find('\n', consumed);
      if (nl == std::string::npos) break;
      std::string_view line(bytes.data() + consumed, nl - consumed);
      consumed = nl + 1;
      auto value = core::parse_json(line);
      if (!value) continue;
      if (value->is_string()) {
        batch.sealed.push_back(value->get<std::string>());
      } else if (value->is_object()) {
        batch.plain.push_back(std::move(*value));
      }
    }
    if (consumed > 0) {
      batch.new_offset = from + consumed;
    } else if (bytes.size() == kBatchBytes) {
      batch.new_offset = from + bytes.size();  // one line longer than a batch
    } else {
      return std::nullopt;
    }
    return batch;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void mark_sent(PcLogger& logger, const OutboxStamp& stamp, std::uint64_t offset) {
  EntryLock lock(logger);
  if (lock.broken()) return;
  try {
    if (stamp.generation != logger.generation) return;  // compacted or removed since
    const std::string path = logger.path(kOutbox);
    auto f = lock_outbox(path, false);
    if (f) {
      if (static_cast<std::uint64_t>(f->st.st_dev) != stamp.device ||
          static_cast<std::uint64_t>(f->st.st_ino) != stamp.inode) {
        return;  // another process replaced the file
      }
      if (offset < static_cast<std::uint64_t>(f->st.st_size)) {
        (void)write_sent_offset(logger, offset);
        return;
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return;
    } else if (::access(path.c_str(), F_OK) == 0) {
      return;  // there, but not readable: leave it
    }
    logger.outbox_size = {true, 0};
    ++logger.generation;
    (void)write_sent_offset(logger, 0);
  } catch (const std::exception&) {
  }
}

std::optional<bool> wait_for_wake(PcLogger& logger, std::chrono::milliseconds timeout,
                                  std::stop_token stop) {
  EntryLock lock(logger);
  if (lock.broken()) return std::nullopt;
  std::unique_lock<std::mutex> native(lock.native(), std::adopt_lock);
  logger.cv.wait_for(native, stop, timeout, [&]() NO_THREAD_SAFETY_ANALYSIS { return logger.wake; });
  native.release();  // EntryLock unlocks
  bool woke = logger.wake;
  logger.wake = false;
  return woke;
}

// ================================================================ the send switch

std::optional<std::string> config_folder() {
  const char* dir = std::getenv("CORVANE_CONFIG_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return (fs::path(home) / "Library" / "Application Support" / "Corvane").string();
}

bool read_send_switch(const std::optional<std::string>& folder) {
  if (!folder) return true;
  // The user's own file, so a link is followed. One that is there but
  // cannot be read (a FIFO, a folder, too big, no access) counts as "do
  // not send": a switch the user wrote must never be ignored.
  constexpr std::size_t kMaxSettings = 1'048'576;
  auto text = fsutil::read_file(*folder + "/" + std::string(kSettingsFile), kMaxSettings);
  if (!text) return text.error().reason == fsutil::kNotFound;
  auto json = core::parse_json(*text);
  if (!json || !json->is_object()) return true;
  auto it = json->find("send_pc_logs");
  if (it == json->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

struct SendSwitch::State {
  State(platform::Clock& c, std::function<std::optional<std::string>()> f)
      : clock(c), folder(std::move(f)) {}
  platform::Clock& clock;
  std::function<std::optional<std::string>()> folder;
  std::mutex mu;
  bool held = false;                  // guarded by mu
  std::chrono::nanoseconds read_at{};  // guarded by mu
  bool value = true;                  // guarded by mu
};

SendSwitch::SendSwitch(platform::Clock& clock, std::function<std::optional<std::string>()> folder)
    : state_(std::make_unique<State>(clock, std::move(folder))) {}
SendSwitch::~SendSwitch() = default;

bool SendSwitch::operator()() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock()) return read_send_switch(s.folder());
  auto now = s.clock.monotonic();
  if (s.held && now - s.read_at < std::chrono::seconds(30)) return s.value;
  s.value = read_send_switch(s.folder());
  s.read_at = now;
  s.held = true;
  return s.value;
}

bool send_switch() {
  static SendSwitch* the_switch = new SendSwitch(platform::system_clock(), config_folder);
  return (*the_switch)();
}

// ================================================================ crashes

namespace {
std::atomic<bool> g_crashed{false};
std::mutex& stderr_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
}  // namespace

void panic_hook(const core::CrashInfo& info) {
  if (!g_crashed.exchange(true)) {
    std::lock_guard<std::mutex> l(stderr_mutex());
    (void)fsutil::write_all(STDERR_FILENO, "Error CV-1009. Can't reach Corvane right now.\n");
  }
  std::string thread = !info.thread.empty() ? info.thread : info.main_thread ? "main" : "unnamed";
  std::string line = "CV-1009: the Helper stopped unexpectedly in thread '" + thread + "' at " +
                     info.file + ":" + std::to_string(info.line) + ": " +
                     (info.message.empty() ? std::string("no message") : info.message);
  auto* held = g_logger.load();
  if (held == nullptr) return;
  PcLogger& l = **held;
  if (t_holding == &l) return;  // this thread holds the lock: it would wait for itself
  if (t_reading_switch) return;  // it failed inside logging, as above
  bool to_outbox = true;
  try {
    to_outbox = read_switch(l);
  } catch (const std::exception&) {
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!l.mu.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EntryLock lock(l, std::adopt_lock);
  if (lock.broken()) return;
  try {
    write_line(l, l.clock.wall_ms(), "helper", "error", line, to_outbox);
  } catch (const std::exception&) {
  }
}

// ================================================================ the panel

std::optional<PanelLogLine> take_panel_line(std::int64_t request_ms, const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return std::nullopt;
  PanelLogLine line;
  std::string t = valid_utf8(text->get_ref<const std::string&>());
  t.resize(prefix_bytes(t, kMaxTextChars));
  line.text = std::move(t);
  line.time_ms = request_ms;
  auto at = value.find("at");
  if (at != value.end() && at->is_number()) {
    double given = at->get<double>();
    if (given > 0 && std::isfinite(given)) {
      double ms = std::trunc(given);
      if (std::fabs(ms - static_cast<double>(request_ms)) < 86'400'000.0) {
        line.time_ms = static_cast<std::int64_t>(ms);
      }
    }
  }
  auto level = value.find("level");
  line.level = (level != value.end() && level->is_string())
                   ? level_word(level->get_ref<const std::string&>())
                   : std::string_view("info");
  return line;
}

}  // namespace pclog
