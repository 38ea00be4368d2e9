#pragma once
// Shared by the fuzz targets: the walk that every JSON target runs over
// what a parser gave, the way the program uses a parsed value afterwards
// (copied, printed in every form, its members read).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/canonjson.h"
#include "core/json.h"
#include "core/pyjson.h"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Visits every value; answers a count so that the walk is not optimised out.
inline std::size_t walk(const core::Json& v) {
  std::size_t n = 1;
  if (v.is_object() || v.is_array()) {
    for (auto it = v.begin(); it != v.end(); ++it) n += walk(*it);
  } else if (v.is_string()) {
    n += v.get_ref<const std::string&>().size();
  }
  return n;
}

// Copies, prints (compact, canonical, the pretty helper.json form) and
// walks a parsed value; the printed compact text must read back.
inline void use(const core::Json& value) {
  core::Json copy = value;
  std::string compact = core::compact(copy);
  (void)canonjson::encode(copy);
  (void)canonjson::write_unchecked(copy);
  (void)pyjson::dumps_line(copy);
  (void)walk(copy);
  auto again = core::parse_json(compact);
  if (!again) __builtin_trap();  // what we print we must read
}

}  // namespace fuzz
