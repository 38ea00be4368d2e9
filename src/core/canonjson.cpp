/*
 * Reads and writes JSON in a single permitted spelling, so that equal values have equal bytes.
 * encode runs validate over the whole value and only then calls write, which relies on those
 * checks. decode_strict goes the other way: it parses the bytes, encodes the result again and
 * accepts the input only if both texts are identical. write_unchecked shares the writer but
 * repairs bad text instead of refusing the value. The remaining functions decode fixed-length
 * base64url and public keys and read integer members. Nothing here keeps state between calls.
 */
#include "core/canonjson.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

namespace canonjson {
namespace {

core::Error bad(const char* word) { return core::fail(kNotCanonical, word); }

// Whole text is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    // ASCII bytes are valid on their own, so they skip the library call.
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// True when the string equals its own Normalization Form C. ASCII passes at
// once; a combining mark ordered below the one before it fails at once; the
// rest is normalised and compared.
bool is_nfc(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  bool all_ascii = true;
  // Combining class of the previous character; 0 stands for a base character, which starts a new
  // sequence of marks.
  int last_class = 0;
  while (left > 0) {
    if (*p < 0x80) {
      last_class = 0;
      ++p;
      --left;
      continue;
    }
    all_ascii = false;
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) return false;  // invalid UTF-8 is the NFC of nothing
    int cls = utf8proc_get_property(cp)->combining_class;
    // Normal form sorts marks by rising class. U+0301 (class 230) followed by U+0323 (class 220)
    // is therefore refused without normalising the text.
    if (cls != 0 && cls < last_class) return false;
    last_class = cls;
    p += n;
    left -= n;
  }
  if (all_ascii) return true;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                   static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // The sign of len is tested first, because a negative error code would turn into a huge size in
  // the cast. "e" followed by U+0301 is 3 bytes but composes to the 2 bytes of U+00E9, so it
  // already fails on length.
  bool same = len >= 0 && static_cast<std::size_t>(len) == s.size() &&
              std::memcmp(out, s.data(), s.size()) == 0;
  // utf8proc_map allocates the buffer with malloc and leaves the release to the caller; after an
  // error out is null, which free accepts.
  std::free(out);
  return same;
}

// Counts every byte that does not continue a character, so the two bytes C3 A9 count as one. This
// is right only for valid UTF-8, which validate ensures by calling is_nfc first.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Accepts "a_1" but not "1a", "_a" or "A". Since accepted names are plain ASCII, validate needs no
// normalisation check for keys.
bool schema_name(std::string_view k) {
  if (k.empty() || k.size() > kMaxKeyBytes || k[0] < 'a' || k[0] > 'z') return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Valid UTF-8 with invalid sequences replaced by U+FFFD; for the unchecked
// writer only (validated strings are valid already).
std::string replace_invalid(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {
      // Only one byte is skipped per failure, so decoding resumes at the next possible start. E2
      // 82 followed by "a" gives two replacement characters and then "a", and the letter is not
      // lost.
      out += "\xEF\xBF\xBD";
      ++p;
      --left;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    left -= n;
  }
  return out;
}

void write_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// With checked set, strings go out unrepaired, so the value must have passed validate. Without it,
// floats are written in the library's own format and invalid UTF-8 is replaced in both keys and
// strings.
void write(std::string& out, const core::Json& v, bool checked) {
  using T = core::Json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: out += v.dump(); break;  // only reached unchecked
    case T::string:
      if (checked) {
        write_string(out, v.get_ref<const std::string&>());
      } else {
        write_string(out, replace_invalid(v.get_ref<const std::string&>()));
      }
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e, checked);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // the map holds keys in byte order
        if (!first) out += ',';
        first = false;
        write_string(out, checked ? k : replace_invalid(k));
        out += ':';
        write(out, e, checked);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never occur
  }
}

}  // namespace

// Stops at the first violation and returns its reason. depth is the level of the value itself,
// with the outermost at 1; only arrays and objects are measured against kMaxDepth, so a plain
// value may sit one level below the deepest container.
core::Status validate(const core::Json& value, int depth) {
  using T = core::Json::value_t;
  switch (value.type()) {
    case T::number_float: return bad("numbers must be whole numbers");
    case T::number_unsigned:
      // Values beyond the signed 64-bit range get the same reason as fractions; those that fit but
      // exceed kMaxInteger are reported as out of range.
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return bad("numbers must be whole numbers");
      }
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxInteger)) {
        return bad("integer out of range");
      }
      return core::Done{};
    case T::number_integer: {
      std::int64_t n = value.get<std::int64_t>();
      // The limits are symmetric, so -kMaxInteger is the lowest value allowed.
      if (n < -kMaxInteger || n > kMaxInteger) return bad("integer out of range");
      return core::Done{};
    }
    case T::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!is_nfc(s)) return bad("text is not in NFC form");
      // Counting characters walks the whole string, so it is done only for strings above 31 bytes
      // that are still within the byte limit.
      if (s.size() > 31 && (s.size() > kMaxStringBytes || count_chars(s) > kMaxStringChars)) {
        return bad("text too long");
      }
      return core::Done{};
    }
    case T::array:
      if (depth > kMaxDepth) return bad("nested too deeply");
      for (const auto& e : value) {
        auto r = validate(e, depth + 1);
        if (!r) return r;
      }
      return core::Done{};
    case T::object:
      if (depth > kMaxDepth) return bad("nested too deeply");
      for (const auto& [k, e] : value.items()) {
        if (!schema_name(k)) return bad("field names are lowercase ASCII schema names");
        auto r = validate(e, depth + 1);
        if (!r) return r;
      }
      return core::Done{};
    default: return core::Done{};  // null and booleans
  }
}

core::Result<std::string> encode(const core::Json& value) {
  // Validation covers the whole tree before any output is made, so a refused value never yields
  // partial text.
  auto ok = validate(value, 1);
  if (!ok) return std::move(ok).error();
  std::string out;
  out.reserve(128);
  write(out, value, true);
  return out;
}

std::string write_unchecked(const core::Json& value) {
  std::string out;
  out.reserve(128);
  write(out, value, false);
  return out;
}

core::Result<core::Json> decode_strict(std::string_view bytes) {
  if (bytes.size() > kMaxTextBytes) return bad("too big");
  // A byte order mark is valid UTF-8 and would pass the next check, so it is caught here and gets
  // its own reason.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return bad("byte order mark");
  if (!valid_utf8(bytes)) return bad("not valid JSON");
  auto value = core::parse_json(bytes);
  // The reader's message is dropped.
  if (!value) return bad(value.error().text == core::kTooDeepText ? "nested too deeply" : "not valid JSON");
  // Encoding the parsed value again is what enforces the single spelling. Extra blanks, unsorted
  // keys, needless escapes and duplicate names all parse to a value whose canonical text differs
  // from the input.
  auto canonical = encode(*value);
  if (!canonical) return std::move(canonical).error();
  if (*canonical != bytes) return bad("not in canonical form");
  return value;
}

core::Result<crypto::Bytes> decode_base64url(std::string_view text, std::size_t n) {
  // Keeps padding, blanks and the "+" and "/" of standard base64 out, whatever the decoder itself
  // would accept.
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '_')) {
      return core::fail(kBadBase64url, "bad base64url");
    }
  }
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return core::fail(kBadBase64url, "bad base64url");
  // The comparison with the re-encoded text refuses stray bits in the last character. "AB" and
  // "AA" both stand for a single zero byte, but only "AA" is what the encoder produces. Either
  // mismatch is reported as a length error.
  if (bytes->size() != n || crypto::base64url_encode(*bytes) != text) {
    return core::fail(kBadBase64url, "bad base64url length");
  }
  return std::move(*bytes);
}

core::Result<crypto::PublicKey> decode_public_key(std::string_view text) {
  auto bytes = decode_base64url(text, crypto::kEd25519PublicKeyBytes);
  if (!bytes) return std::move(bytes).error();
  // The right length is not enough: the bytes must also pass the Ed25519 key check before they are
  // handed out as a PublicKey.
  if (!crypto::ed25519_valid_public_key(*bytes)) {
    return core::fail(kBadPublicKey, "bad public key");
  }
  crypto::PublicKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

core::Result<std::int64_t> get_integer(const core::Json& object, std::string_view name) {
  if (object.is_object()) {
    auto it = object.find(std::string(name));
    if (it != object.end()) {
      // Unsigned is tested first because is_number_integer holds for unsigned values too.
      // 9223372036854775808, one above INT64_MAX, falls through to the failure at the end instead
      // of wrapping to a negative number.
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      } else if (it->is_number_integer()) {
        return it->get<std::int64_t>();
      }
    }
  }
  // A value that is not an object, an absent member, a wrong type and an oversized number all give
  // this same error, which names the member.
  return core::fail(kBadMember, "bad " + std::string(name));
}

// The incoming error is ignored on purpose: every cause ends in the same reason and text, so the
// result does not tell which check failed.
core::Error signature_mismatch(const core::Error&) {
  return core::fail(kSignatureMismatch, "trust bundle signature does not match");
}

std::string owned_text(std::string_view text) { return std::string(text); }

}  // namespace canonjson
