#include "core/json.h"

#include <charconv>
#include <cmath>

namespace core {
namespace {

// The shortest digits that read back as `d`, laid out as 1.0, 12.5, 0.001,
// 1e-7 or 1.5e300: whole values up to 16 digits get ".0", values from 1e-5
// up are written out, the rest take an exponent without "+" or leading zeros.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, std::size_t(end - buf));  // "1.2345e+17"
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  std::string_view exp_text = s.substr(e + 1);
  bool exp_negative = exp_text[0] == '-';
  int exp10 = 0;
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp10);
  if (exp_negative) exp10 = -exp10;

  const int n = int(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= d < 10^kk
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(std::size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, std::size_t(kk));
    out.push_back('.');
    out += digits.substr(std::size_t(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.push_back(':');
        append_compact(out, *it);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      break;
    default:  // strings, whole numbers, booleans, null
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
  }
}

// True when no array or object of `text` lies deeper than kMaxJsonDepth.
// A linear scan before parsing, so that a deep text costs no memory: only
// brackets outside strings count. It can only refuse; what it lets through
// is still checked by the parser.
bool shallow_enough(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (!shallow_enough(text))
    return fail(kInvalidJson, std::string(kTooDeepText));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(kInvalidJson, e.what());
  }
}

std::string compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace core
