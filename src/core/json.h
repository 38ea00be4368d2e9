#pragma once
// json: the JSON value every module reads and writes (objects keep their keys
// in byte order), with parsing and printing that never throw.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Json = nlohmann::json;

inline constexpr std::string_view kInvalidJson = "invalid_json";

// The deepest nesting of arrays and objects parse_json takes. Values are
// copied, printed and freed by recursion afterwards, so a deeper text from
// outside could overflow the stack; this is far below what that needs and
// far above anything the program reads.
inline constexpr int kMaxJsonDepth = 128;
inline constexpr std::string_view kTooDeepText = "nested deeper than 128 levels";

// Parses one JSON text. Fails with "invalid_json" (text: the parser's
// message, or kTooDeepText).
Result<Json> parse_json(std::string_view text);

// Compact JSON: no blanks, keys in byte order, UTF-8 kept as is, only the
// escapes JSON requires; invalid UTF-8 in strings becomes U+FFFD. Whole
// numbers print as integers, other numbers in their shortest round-trip form
// with a fraction or an exponent (1.0, 0.25, 1e-7, 1.5e300).
std::string compact(const Json& value);

}  // namespace core
