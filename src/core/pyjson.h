#pragma once
// pyjson: the human-friendly JSON text style of config.json, the handoff
// list and the setup answers: ", " and ": " on one line, or one member per
// indented line, optional escaping of everything beyond printable ASCII, and
// caller-chosen keys first in every object. The output is byte-for-byte
// stable for a value and its options. Never fails; invalid UTF-8 in a string
// is written as U+FFFD. Pure functions, safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace pyjson {

struct Options {
  std::optional<int> indent;  // none: one line; else blanks per nesting level
  bool ascii_only = false;    // true: every character above U+007E as \u escapes
  std::vector<std::string> key_order;  // these keys first, in this order, everywhere
};

// The text of a value (no trailing line break).
std::string to_string(const core::Json& value, const Options& options);
// Appends the text of `value`, which stands at nesting level `depth` (0 for a
// whole document).
void write_value(std::string& out, const core::Json& value, const Options& options,
                 int depth);
// Appends `text` as a quoted JSON string.
void escape_string(std::string& out, std::string_view text, bool ascii_only);
// One line, ASCII only, keys in byte order.
std::string dumps_line(const core::Json& value);

}  // namespace pyjson
