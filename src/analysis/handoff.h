#pragma once
// handoff: what a Premiere project hands on to the next editor. The handoff
// check reads a project file and lists its media (inside or outside the
// project folder), its templates and its title fonts (installed here or
// not), copying outside media into "handoff/media" on request; the handoff
// list writes that list as JSON and as an HTML page into the project's
// "handoff" folder. The `handoff` verb calls write_handoff_list.
//
// Project files come from elsewhere: the copy never follows a link at its
// destination, copies only regular files, never gathers files from hidden
// folders (such as ~/.ssh) and writes nothing outside "handoff".
//
// Stateless, runs on the caller's thread.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace handoff {

inline constexpr std::string_view kHandoffFailed = "handoff_failed";

// True when both files' status can be read (links followed) and their sizes
// and modification times (to the nanosecond) are equal.
bool same_file_stamp(const std::string& a, const std::string& b);

// Lower-cased with the full Unicode mapping, keeping only a-z and 0-9.
std::string normalize_font_name(std::string_view text);

// The title font names found in one text (itself and, for ASCII text, its
// lenient Base64 decoding read as UTF-16LE and as UTF-8): family, hyphen and
// a known style, leftmost and non-overlapping. Texts under 16 characters
// are not searched.
std::vector<std::string> font_names_in(std::string_view text);

// The HandoffList of a project file. Fails with "handoff_failed"; the text
// is the user's message ("the Premiere project could not be read: ...",
// "the project is too large to read", "the Premiere project is not readable
// XML: ...", "<folder> could not be made: ...", "<file> could not be
// copied: ...").
core::Result<core::Json> check_project(const std::string& project_folder, const std::string& project_file,
                                       bool copy, const std::string& checked);

std::string escape_html(std::string_view text);
std::string html_cell(const core::Json& entry, std::string_view column);
std::string html_row(const core::Json& entries, std::initializer_list<std::string_view> columns);
// The whole page of a list under its version label.
std::string html_page(const core::Json& list, std::string_view label);

// Finds the project file (the given one, else premiere/<folder name>.prproj,
// else the newest project file in "premiere"), checks it and writes
// "handoff/Handoff list v1.N.json" and ".html" with the next N. Answers the
// one-line HandoffSummary. Fails with "handoff_failed", the text being the
// user's message.
core::Result<std::string> write_handoff_list(const std::string& project_folder,
                                             const std::optional<std::string>& project_file, bool copy);

}  // namespace handoff
