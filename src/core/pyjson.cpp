/*
 * Turns a JSON tree into text by appending to one output string. write_value walks the tree
 * recursively, hands floating-point numbers to write_double, and sends both string values and
 * object keys through escape_string, so both are escaped alike. Line breaks come from line_break,
 * which does nothing without an indent; that lets one code path serve both layouts. Nothing is
 * kept between calls: the depth argument carries the nesting level.
 */
#include "core/pyjson.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace pyjson {
namespace {

const char* kHex = "0123456789abcdef";

void hex4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

// Shortest text that reads back to the same double: plain notation when the
// decimal exponent of the first digit is from -5 to 15, else d.ddde-7 form.
void write_double(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  if (!std::isfinite(v)) {  // a JSON tree holds none; keep the output JSON
    out += "null";
    return;
  }
  char buf[64];
  // The sign is left out here and written separately. Scientific form gives the shortest
  // round-trip digits: 1234.5 becomes 1.2345e+03, which splits into digits 12345 and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // d.ddde+XX
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view e = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over; otherwise exp
  // would stay 0.
  std::from_chars(e.data() + (e[0] == '+' ? 1 : 0), e.data() + e.size(), exp);
  if (v < 0) out += '-';
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // whole is the number of digits before the point. 1234.5 has whole 4 and splits into 1234
      // and 5; 1e15 has one digit and whole 16, so 15 zeros and .0 follow.
      auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
  }
}

void line_break(std::string& out, const Options& o, int level) {
  // An indent of 0 still breaks the line, just without blanks; only an absent indent keeps
  // everything on one line.
  if (!o.indent) return;
  out += '\n';
  out.append(static_cast<std::size_t>(std::max(0, *o.indent)) * static_cast<std::size_t>(level),
             ' ');
}

}  // namespace

void escape_string(std::string& out, std::string_view text, bool ascii_only) {
  out += '"';
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = *p;
    utf8proc_ssize_t n = 1;
    if (*p >= 0x80) {
      n = utf8proc_iterate(p, left, &cp);
      if (n <= 0 || cp < 0) {  // an invalid byte stands for U+FFFD
        cp = 0xFFFD;
        // Only one byte is skipped, so a sequence cut off after two of its three bytes gives two
        // replacement characters.
        n = 1;
      }
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20) {
          hex4(out, static_cast<unsigned>(cp));
        } else if (cp <= 0x7E) {
          out += static_cast<char>(cp);
        } else if (ascii_only) {
          if (cp > 0xFFFF) {
            unsigned u = static_cast<unsigned>(cp) - 0x10000;
            hex4(out, 0xD800 + (u >> 10));
            hex4(out, 0xDC00 + (u & 0x3FF));
          } else {
            hex4(out, static_cast<unsigned>(cp));
          }
        } else if (cp == 0xFFFD && n == 1) {
          // A real U+FFFD is three bytes long, so n == 1 marks a replaced byte; copying the input
          // as below would put the invalid byte into the output.
          out += "\xEF\xBF\xBD";
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
    }
    p += n;
    left -= n;
  }
  out += '"';
}

void write_value(std::string& out, const core::Json& v, const Options& o, int depth) {
  using T = core::Json::value_t;
  const char* item_sep = o.indent ? "," : ", ";
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: write_double(out, v.get<double>()); break;
    case T::string: escape_string(out, v.get_ref<const std::string&>(), o.ascii_only); break;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        line_break(out, o, depth + 1);
        write_value(out, e, o, depth + 1);
      }
      line_break(out, o, depth);
      out += ']';
      break;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      // Listed keys first in list order (first occurrence counts), the rest in
      // the byte order the object already holds them in.
      struct Entry {
        std::size_t rank;
        const std::string* key;
        const core::Json* value;
      };
      std::vector<Entry> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        // An unlisted key gets the list's size as its rank and so sorts after all listed ones.
        // With the list b, a, the keys a, b, c get ranks 1, 0, 2 and come out as b, a, c. The sort
        // must be stable to keep unlisted keys in order.
        auto pos = std::find(o.key_order.begin(), o.key_order.end(), it.key());
        entries.push_back({static_cast<std::size_t>(pos - o.key_order.begin()), &it.key(),
                           &it.value()});
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
      out += '{';
      bool first = true;
      for (const auto& e : entries) {
        if (!first) out += item_sep;
        first = false;
        line_break(out, o, depth + 1);
        escape_string(out, *e.key, o.ascii_only);
        out += ": ";
        write_value(out, *e.value, o, depth + 1);
      }
      line_break(out, o, depth);
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never occur
  }
}

std::string to_string(const core::Json& value, const Options& options) {
  std::string out;
  write_value(out, value, options, 0);
  return out;
}

std::string dumps_line(const core::Json& value) {
  return to_string(value, Options{std::nullopt, true, {}});
}

}  // namespace pyjson
