#pragma once
// setup: the path services of the install and setup verbs, config.json (where
// this computer keeps its projects and its workspace), and the work of the
// `setup` verb: `setup choices` (the candidate places with their free space
// and warnings) and `setup apply` (a projects folder at the top of the
// Desktop or a drive, or any absolute folder as the workspace).
//
// Each call reads the environment and the file system afresh; nothing is
// cached and nothing here logs. Safe on any thread (as long as nobody
// changes the environment meanwhile, which the program never does).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace setup {

// The reason word of every failure here; the text is the user-facing one.
inline constexpr std::string_view kSetupFailed = "setup_failed";

inline constexpr std::string_view kProjectsFolderName = "Corvane Studio Projects";
inline constexpr std::string_view kMarkerName = ".corvane-projects";
inline constexpr std::string_view kMarkerText = "Corvane projects folder. Keep this file.\n";
inline constexpr std::string_view kInProgramFolder =
    "Your projects cannot be kept inside the Corvane program folder: an uninstall would remove them. "
    "Choose the Desktop or another drive.";

// --- Folders ---------------------------------------------------------------

// HOME when set and not empty, taken byte for byte; else "" (the folders
// below then become relative to the working folder).
std::string home_dir();
// CORVANE_CONFIG_DIR when set and not empty, unchanged; else the home folder
// joined with "Library/Application Support/Corvane"
// (main::default_corvane_folder; the support folder is main::support_dir).
// Never fails.
std::string config_dir();
// CORVANE_DESKTOP when set and not empty; else the home folder + "Desktop".
std::string desktop_dir();

// stat() of the path (links followed) succeeds, and is a regular file or a folder.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_folder(const std::string& path);

// (available bytes, total bytes) of the volume that holds the path
// (statvfs); none when the query fails.
std::optional<std::pair<std::uint64_t, std::uint64_t>> free_bytes(const std::string& path);

// The components of the path equal those of "/".
bool is_root_folder(const std::string& path);
// "~" is the home folder, "~/x" the home folder joined with x; anything
// else is taken as it is.
std::string expand_tilde(std::string_view text);
// The host name (invalid UTF-8 replaced); "" when it cannot be read.
std::string device_name();
// The folder the program was installed into (it holds a regular file
// "app.json"): CORVANE_APP, else the 1st to 3rd folder above the running
// program's resolved path. None when not found.
std::optional<std::string> program_folder();
// The path lies inside (or is) the program folder, both made absolute
// (fsutil::absolute_path).
bool is_in_program_folder(const std::string& path);
// Makes each folder with its parents (0777 before the mask), in order. Fails
// with "{folder} could not be made: {system error}" for the first that fails.
core::Status make_folders(const std::vector<std::string>& folders);
// The variable as a number of GB (white space trimmed), else the default.
double env_gb(const char* name, double fallback);

// --- config.json -------------------------------------------------------------

// config.json of the config folder when it reads as a JSON object.
std::optional<core::Json> read_config();
// Writes config.json (two-space indent, fixed key order, ASCII escapes, no
// final newline) atomically. Refuses with kInProgramFolder when `user_root`
// or `workspace` lies in the program folder; else fails with the writer's text.
core::Status write_config(const core::Json& config);
// The text of config.json for a value, as write_config writes it.
std::string config_text(const core::Json& config);

// --- Places and the setup verb ---------------------------------------------

struct VolumeFacts {
  std::string root;  // "/" or "/Volumes/<name>"
  std::string name;  // "" for "/"
  std::string file_system;  // not detected here: ""
  std::optional<std::uint32_t> serial;  // not detected here
  std::string kind = "fixed";
  double free_gb = 0;
  double total_gb = 0;
};

VolumeFacts volume_facts(const std::string& path);
// "/" itself, or a folder directly inside "/Volumes".
bool is_drive_top(const std::string& path);
// The cloud, low-space, FAT32 and external-drive warnings for a place.
std::vector<std::string> location_warnings(const std::string& path);

// The answer of `setup choices` (one line of text).
std::string choices();
// `setup apply --location <place>`; `data_folder` gets projects_root.
// Answers the line; fails with the user-facing text.
core::Result<std::string> apply_location(std::string_view place, const std::optional<std::string>& data_folder);
// `setup apply --workspace <folder>`.
core::Result<std::string> apply_workspace(std::string_view folder);

}  // namespace setup
