#pragma once
// footagelink: footage that stays outside the project folder. `footage
// in-place` turns the project's 01_raw_video into a symbolic link to the
// folder that holds the footage; `footage add --originals-to` turns
// 01_raw_video and 02_photos into links into the project's folder on a
// drive ("Corvane Studio Footage/<client>/<project>"), so that the add that
// follows puts the originals there. Both record the arrangement in
// 00_brief/footage.json. A raw folder is replaced only when it is missing,
// empty or a link to the same place; links are made and removed without
// following them.
//
// Single-threaded use, one command at a time; nothing is kept between calls.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace footagelink {

inline constexpr std::string_view kFailed = "footage_link_failed";  // every failure; text = message

// The footage.json object: drive {label, serial}, external, in_place (only
// in place), path, since.
core::Json footage_record(const std::string& root, const std::string& folder, bool in_place);
core::Status write_footage_record(const std::string& project, const core::Json& record);

core::Result<core::Json> use_in_place(const std::string& project, const std::string& folder);
core::Json in_place_summary(const std::optional<std::string>& key, const std::string& project,
                            const std::string& folder, const core::Json& record);
core::Result<core::Json> move_originals_to_external(const std::string& project,
                                                    const std::string& drive,
                                                    const std::optional<std::string>& client);

core::Status make_link(const std::string& link, const std::string& target);
// Removes a link (never what it points to), or an empty folder.
core::Status remove_link(const std::string& path);
bool has_entries(const std::string& folder);
bool same_target(const std::string& a, const std::string& b);
bool is_link(const std::string& path);
// "/Volumes/<name>" for a path below a mounted volume, else "/".
std::string volume_root(const std::string& path);

}  // namespace footagelink
