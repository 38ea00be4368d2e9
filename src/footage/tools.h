#pragma once
// tools: the tools folder, where the outside programs (ffmpeg, ffprobe,
// yt-dlp) live, one folder per tool id with the record `version.json` that
// the tools download wrote: the pinned version, the SHA-256 of every program
// it installed and the files it came from. The tools folder is the
// `tools_root` setting of helper.json when that is a non-empty text, else
// Library/Application Support/Corvane/tools in the home folder.
// Stateless; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tools {

inline constexpr std::string_view kVersionFileName = "version.json";
inline constexpr std::string_view kIoError = "io_error";

// The folder from a `tools_root` setting ("" when absent), else the default
// folder under HOME; none without either.
std::optional<std::string> tools_folder(std::string_view tools_root_setting);
// The same with the setting read from helper.json of the data folder.
std::optional<std::string> tools_folder_of(const std::string& data_folder);

// The tool's folder inside the tools folder ("ffmpeg", "yt-dlp").
std::string tool_folder(const std::string& tools_folder, std::string_view tool_id);

// The parsed version.json of a tool folder; none when it is missing,
// unreadable or not JSON.
std::optional<core::Json> read_version_record(const std::string& tool_folder);

// The file's SHA-256 as 64 lower-case hex digits, read in 1 MiB blocks.
// Fails with "io_error" and the text "<path> could not be read".
core::Result<std::string> sha256_file(const std::string& path);

// The checked ffmpeg program of the data folder's tools folder, or none (no
// tools folder, no home folder, any check failure).
std::optional<std::string> ffmpeg_location(const std::string& data_folder);

}  // namespace tools
