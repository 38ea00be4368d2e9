#pragma once
// luts: finds the colour look-up tables (.cube and .3dl files) that the
// editor can use, in the LUT folders of every installed Premiere Pro, Adobe's
// shared LUT folders and the projects folder, and names each for the panel.
// Used by the `luts` verb. Stateless; safe from any thread.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace luts {

inline constexpr int kMaxDepth = 7;               // a root is depth 0
inline constexpr std::size_t kFolderLimit = 2000;  // looked at when a folder is entered

// True for a name whose extension (after the last "." that is not the first
// character), lower-cased, is "cube" or "3dl".
bool is_lut_name(std::string_view name);

// Appends the LUT files below `folder` (sorted by path within each folder,
// links never followed) to `out`. Stops at depth 7, and does not enter a
// folder once `out` holds 2000 paths. Unreadable folders add nothing.
void list_lut_files(const std::string& folder, int depth, std::vector<std::string>& out);

// The folders searched, in order: each "Adobe Premiere Pro*" application's
// Lumetri LUTs, the user's and the computer's Adobe LUTs, then the projects
// folder's "_Library/LUTs" and "luts".
std::vector<std::string> search_roots(const std::optional<std::string>& home,
                                      const std::optional<std::string>& projects_root);

// The answer {"count": n, "luts": {display name: path}} for `roots`.
core::Json find_luts(const std::vector<std::string>& roots);

}  // namespace luts
