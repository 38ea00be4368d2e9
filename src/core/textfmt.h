#pragma once
// textfmt: small text conversions shared across the program: lowercase hex of
// bytes, percent-encoding of a web-address value, rounding to one decimal
// place, reading a dotted version, telling Unicode white space, turning
// byte strings into valid UTF-8, and lower-casing text.
// Stateless, never fails, safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace textfmt {

// Two lowercase hex digits per byte, high half first; "" for no bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Copies the unreserved characters A-Z a-z 0-9 - . _ ~ and turns every other
// byte into "%" and two uppercase hex digits (a blank is %20, never "+").
std::string percent_encode(std::string_view bytes);

// The number rounded to one decimal place by its exact binary value (exact
// ties go to the even digit). Infinities and NaN come back unchanged.
double round_decimals(double value);

// (major, minor, patch, fourth) of a JSON string of 1 to 4 dot-separated
// parts of 1 to 6 ASCII digits each, after trimming Unicode white space at
// both ends; missing parts are 0. Anything else gives none.
using Version = std::array<std::uint64_t, 4>;
std::optional<Version> split_version(const core::Json& value);

// The first `n` Unicode characters of UTF-8 text (a byte that starts no
// valid sequence counts as one).
std::string first_chars(std::string_view text, std::size_t n);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// `s` without the Unicode white space at both ends (valid UTF-8 only is
// looked at; an invalid sequence stops the trim).
std::string_view trim_white_space(std::string_view s);

// The number taken to `places` decimals, halves away from zero (0.125 gives
// 0.13, -0.0125 gives -0.013 at three places). Not finite gives 0.
double round_half_away(double value, int places);

// True when `bytes` is valid UTF-8.
bool is_utf8(std::string_view bytes);
// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);
// The same for a string the caller gives up: valid UTF-8 comes back as that
// very string, not a copy, so a large text is never held twice.
std::string lossy_utf8(std::string&& bytes);

// `text` with the ASCII letters A-Z lower-cased.
std::string ascii_lower(std::string_view text);
// True when `a` and `b` are equal once their ASCII letters are lower-cased
// (every other byte compared as it is): header names, environment names,
// the project's folder names and file extensions compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// `bytes` as valid UTF-8 (each invalid sequence replaced as in lossy_utf8),
// then every character lower-cased by its full Unicode mapping, so the
// result can change length: U+0130 (capital I with dot above) gives "i" and
// U+0307, U+023A gives U+2C65. The final-sigma context rule is not applied
// (a capital sigma always gives U+03C3). For names compared in lower case:
// file extensions, layer names, media paths.
std::string unicode_lower(std::string_view bytes);

}  // namespace textfmt
