#pragma once
// filerules: the argument rules of the six file commands the server sends
// (file.list, file.hash, file.send, file.receive, file.backup, file.upload).
// Every problem of a step's arguments is collected in a fixed order; the
// dispatcher refuses with the first one. The text rule for original footage
// lives here too: a path that names original footage by its text is refused
// before anything is read (the location rule of the files module checks it
// again once links are followed). Stateless; safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace filerules {

// The areas a received file may go into (its first path component, exactly).
inline constexpr std::string_view kReceiveAreas[] = {"03_audio", "04_brand", "06_review", "07_exports",
                                                     "09_graded"};

inline constexpr std::int64_t kMaxSize = 2'000'000'000;
inline constexpr std::int64_t kMaxSendBytes = 16'000'000;
inline constexpr std::int64_t kMaxDepth = 8;
// A head of an original photo at most this long is sent (as its orientation only).
inline constexpr std::int64_t kMaxPhotoHead = 262'144;

bool is_file_command(std::string_view command);
// 1 to 200 code points, none below U+0020 and no U+007F.
bool check_job_text(std::string_view text);
// The ASCII-lower-cased path is shorter than 7 characters or does not end
// in ".prproj".
bool lacks_prproj_suffix(std::string_view path);
// The key is neither a required field of the command nor its optional one.
bool is_unknown_field(std::string_view command, std::string_view key);
// A JSON number held as an integer from `min` to `max` (5.0 is not one).
bool is_whole_number(const core::Json& value, std::int64_t min, std::int64_t max);
// 64 characters, each 0-9 or a-f.
bool is_lower_hex64(const core::Json& value);
// The path is below 01_raw_video/_previews/ or _previews/ (ASCII case ignored).
bool is_preview_path(std::string_view path);

// Every problem text of the command's arguments, in the order the server is
// told about them; empty when they pass. `command` must be a file command.
std::vector<std::string> argument_problems(std::string_view command, const core::Json& arguments);

}  // namespace filerules
