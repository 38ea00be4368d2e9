#pragma once
// handoff: what a Premiere project hands on to the next editor. For now only
// the extension test that the folder-listing filters share. Stateless, safe
// from any thread.
#include <initializer_list>
#include <string_view>

namespace handoff {

// True when the path's last component is a plain name holding a "." that is
// not its first character, and the text after its last "." (invalid UTF-8
// replaced by U+FFFD), lower-cased with the full Unicode mapping, equals one
// of `extensions` (lowercase, without the dot). Never fails.
bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions);

}  // namespace handoff
