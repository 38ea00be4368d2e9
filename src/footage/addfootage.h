#pragma once
// addfootage: adding footage to a project. For now the footage kind of a
// file by its extension, which also places the files of a downloaded Google
// Drive folder. Stateless, safe from any thread.
#include <string_view>

namespace addfootage {

enum class FootageKind { kNone, kVideo, kPhoto, kAudio };

// The kind of the file by the extension of its last name (after its last
// "."), lower-cased with full Unicode rules. A name whose only "." is its
// first character, a name without ".", and ".." have none.
FootageKind media_kind(std::string_view path);

}  // namespace addfootage
