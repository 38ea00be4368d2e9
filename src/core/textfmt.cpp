#include "core/textfmt.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace textfmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `*bad` set to the
// length of its maximal invalid subpart (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    unsigned char n = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      *bad = k;
      return 0;
    }
  }
  return need;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t bad = 0;
  while (!s.empty()) {
    std::size_t len = utf8_seq(s, 0, &bad);
    if (len == 0 || !is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = utf8_seq(s, start, &bad);
    if (len != s.size() - start || !is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0x0F]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return out;
}

double round_decimals(double value) {
  if (!std::isfinite(value)) return value;
  // to_chars with a precision is exact and correctly rounded, as printf in
  // the C locale is. The largest double needs 309 digits before the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  if (ec != std::errc()) return value;
  double back = 0;
  auto [p, ec2] = std::from_chars(buf, end, back);
  if (ec2 != std::errc() || p != end) return value;
  return back;
}

std::optional<Version> split_version(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = trim_white_space(value.get_ref<const std::string&>());
  Version v{0, 0, 0, 0};
  std::size_t part = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view digits = s.substr(0, dot);
    if (part >= 4 || digits.empty() || digits.size() > 6) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + std::uint64_t(c - '0');
    }
    v[part++] = n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

bool is_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, eight bytes at a time: most text is mostly ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    std::size_t len = utf8_seq(bytes, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_seq(bytes, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  return replace_invalid(bytes);
}

std::string lossy_utf8(std::string&& bytes) {
  if (is_utf8(bytes)) return std::move(bytes);
  return replace_invalid(bytes);
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    utf8proc_int32_t c = -1;
    auto step = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                 utf8proc_ssize_t(s.size() - at), &c);
    at += step > 0 ? std::size_t(step) : 1;
  }
  return std::string(s.substr(0, at));
}

double round_half_away(double value, int places) {
  if (!std::isfinite(value)) return 0;
  if (std::fabs(value) >= 1e15) return value;  // no decimals left to round
  // Through text with three guard digits, so that a decimal tie such as
  // 1.005 (stored a hair below) still rounds away from zero.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", places + 3, std::fabs(value));
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return 0;
  std::string digits(buf, static_cast<std::size_t>(n));
  std::size_t dot = digits.find('.');
  std::size_t cut = dot + 1 + static_cast<std::size_t>(places);
  bool up = digits[cut] >= '5';
  digits.resize(cut);
  if (places == 0) digits.pop_back();  // the dot
  if (up) {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '.') continue;
      if (digits[i] == '9') {
        digits[i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
        continue;
      }
      ++digits[i];
      break;
    }
  }
  double r = std::strtod(digits.c_str(), nullptr);
  return value < 0 && r != 0 ? -r : r;  // never -0
}

namespace {
char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  return true;
}

std::string unicode_lower(std::string_view bytes) {
  // Valid text, as nearly every caller's is, is read where it lies.
  std::string repaired;
  std::string_view text = bytes;
  if (!is_utf8(bytes)) text = repaired = lossy_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = utf8proc_ssize_t(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII, as most names and paths are: A-Z to a-z
      out.push_back(lower_byte(char(*p)));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;  // cannot happen: the text was made valid above
    p += n;
    left -= n;
    // utf8proc knows only the simple mappings; U+0130 is the one character
    // whose full lower case differs from its simple one without a context.
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), std::size_t(len));
  }
  return out;
}

}  // namespace textfmt
