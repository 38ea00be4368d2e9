#pragma once
// tools: the tools folder, where the outside programs (ffmpeg, ffprobe,
// yt-dlp) live, one folder per tool id with the record `version.json` that
// the tools download wrote: the pinned version, the SHA-256 of every program
// it installed and the files it came from. The tools folder is the
// `tools_root` setting of helper.json when that is a non-empty text, else
// Library/Application Support/Corvane/tools in the home folder.
// Stateless; safe from any thread.
#include <cstdint>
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

// --- The tools manifest, the status and the download -----------------------

// The two hosts that tool files may be downloaded from: the code-hosting
// site of the downloader's releases and the publisher of macOS FFmpeg builds.
inline constexpr std::string_view kCodeHost = "github.com";
inline constexpr std::string_view kFfmpegHost = "evermeet.cx";
inline constexpr std::uint64_t kMaxToolDownload = 400'000'000;

// The manifest built into the program, parsed afresh at each call. Test
// builds read the file named by CORVANE_TEST_TOOLS_MANIFEST instead when
// that variable is set (an unreadable file gives an empty object).
core::Json builtin_manifest();

// One status object per manifest tool, in tool-id order: tool, label,
// version (of the installed record, or null), pinned, ok, dir.
core::Json tools_status(const std::string& tools_folder, const core::Json& manifest);
core::Json tools_status(const std::string& tools_folder);

// Installs one tool of the manifest into the tools folder: the files pinned
// for "macos-arm64", downloaded (or taken from `source_folder`), each checked
// against its SHA-256 before use, unpacked into "{id}.new", recorded in its
// version.json and swapped in for the installed folder. Gives {tool,
// version, action "installed", dir} or {tool, version, action "already
// installed"}; fails with a user text (see the tools download's table).
core::Result<core::Json> download_tools(const std::string& tools_folder, std::string_view tool_id,
                                        const std::optional<std::string>& source_folder, bool force,
                                        const core::Json& manifest);
core::Result<core::Json> download_tools(const std::string& tools_folder, std::string_view tool_id,
                                        const std::optional<std::string>& source_folder, bool force);

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: the largest accepted tool download (kMaxToolDownload
// otherwise); 0 restores it.
void set_max_download(std::uint64_t bytes);
}  // namespace testing
#endif

// The checked ffmpeg program of the data folder's tools folder, or none (no
// tools folder, no home folder, any check failure).
std::optional<std::string> ffmpeg_location(const std::string& data_folder);

}  // namespace tools
