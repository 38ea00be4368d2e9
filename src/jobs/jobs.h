#pragma once
// jobs: file places of server steps. The server never names a file on this
// computer by its real path: it writes {project:<place>} for a place inside a
// registered project (or one of its linked places) and {scratch:<name>} for
// a file of the step's private scratch folder. This module turns those
// placeholders into real paths and guards them: a place never leaves its
// project once links are followed, original footage is never written (only
// 01_raw_video/_previews is), and callers can tell when a written place
// would land on a Premiere project file. The walkers at the end apply the
// same rules to the JSON arguments and answers of Premiere commands.
//
// No state: every check reads the file system as it is at that moment.
// Safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "pipeline/runner.h"

namespace jobs {

// Reason words of refusals.
inline constexpr std::string_view kPathDenied = "path_denied";
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";

// Refusal texts (reason kPathDenied unless noted).
inline constexpr std::string_view kPlaceNotAllowed = "a file place is not allowed";
inline constexpr std::string_view kScratchOneName = "a temporary file has one plain name";
inline constexpr std::string_view kNotRegistered = "this project is not registered on this PC";
inline constexpr std::string_view kShortName = "a written file never has a short name";
inline constexpr std::string_view kFootageReadOnly = "original footage is read-only";
inline constexpr std::string_view kOutsideProject = "a file place is outside this project";
inline constexpr std::string_view kNotChecked = "a file place could not be checked";
inline constexpr std::string_view kPremiereByPlaceholder =
    "a Premiere command may only name files by placeholder";
inline constexpr std::string_view kBadDecimal = "bad decimal number";  // kInvalidArguments

using runner::RegisteredProject;

// The resolved absolute path of a placeholder: for a project place the
// project (or linked) folder joined with the place's segments, links not
// resolved (the canonical form is only used for the checks).
struct FilePlace {
  std::string path;
};

// Resolves the place `place` of kind `kind` ("project" or "scratch").
// `project` may be null (not registered here); `output` tells that the place
// is to be written. Every refusal has the reason "path_denied" and one of the
// texts above.
core::Result<FilePlace> resolve_file_place(std::string_view kind, std::string_view place,
                                           const RegisteredProject* project,
                                           const std::string& scratch, bool output);

// The canonical form of a path that may not exist yet: the longest existing
// leading part resolved (links, "." and ".."), the missing plain names
// appended. Fails with kNotChecked.
core::Result<std::string> check_place(const std::string& path);
// `base` with each "/"-separated segment of `place` appended.
std::string join_place_text(const std::string& base, std::string_view place);
// The checked form of the project folder joined with `name`, or none.
std::optional<std::string> checked_footage_folder(const RegisteredProject& project,
                                                  std::string_view name);
// True when the canonical path lies in 01_raw_video or 02_photos of the project.
bool is_in_original_folder(const RegisteredProject& project, const std::string& canonical);
// True when the canonical path lies strictly below a real `_previews` folder
// (or a missing one) directly inside the project's 01_raw_video or the
// project folder itself; a `_previews` that is a link never counts.
bool is_inside_previews(const std::string& project_folder, const std::string& canonical);
// True when the path's last name, or that of its checked form (a link named
// like a video may point at a project file), ends in ".prproj" in any case.
bool is_project_file_path(const std::string& path);

// True when `child` is `base` or lies below it, component by component.
bool path_within(std::string_view base, std::string_view child);

// --- Walkers over the JSON of Premiere commands -----------------------------

// Resolves every string that is one whole placeholder; refuses any other
// string that holds "{project:" or "{scratch:" or looks like an absolute
// path (kPremiereByPlaceholder). {"decimal": "<text>"} becomes that number
// (kBadDecimal when the text is not a finite decimal number).
core::Result<core::Json> resolve_premiere_placeholders(const core::Json& value,
                                                       const RegisteredProject* project,
                                                       const std::string& scratch, bool output);
// The reverse direction for text coming back from Premiere: paths inside the
// project (or a linked place) become {project:...}; without a project the
// value is kept.
core::Json placeholders_from_paths(const core::Json& value, const RegisteredProject* project);
// Every string (recursively through arrays) is one whole placeholder; null
// and empty arrays pass; booleans, numbers and objects fail.
bool all_strings_placeholders(const core::Json& value);
// Some string (recursively through arrays) names a Premiere project file.
bool any_names_project_file(const core::Json& value);
// Some string (recursively through arrays) is a project file path.
bool any_project_file_path(const core::Json& value);

}  // namespace jobs
