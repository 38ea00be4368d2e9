#pragma once
// hardware: the hardware report that sign-in sends to the server, so that it
// knows what this computer can do: processor, memory, graphics cards and
// screens, the system, the newest Premiere Pro version folder, free space
// where the projects live, the drives that hold footage, a fingerprint of
// the machine and stored network speeds. The slow part (system_profiler's
// display answer) is kept in "hardware report.json" in the data folder and
// used again for an hour.
//
// The outside programs run through the platform layer by fixed paths, each
// with a time limit of 15 s. Every text and list of the report is bounded,
// and so is the report as a whole (16,000 bytes of JSON where its lists
// allow). Nothing here fails: a fact that cannot be found is null or an
// empty list. Runs on its caller's thread; each command has one reader
// thread of its own (inside platform::run_and_capture).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace hardware {

inline constexpr std::string_view kReportFileName = "hardware report.json";
inline constexpr std::size_t kListLimit = 16;
inline constexpr std::size_t kTextChars = 160;
inline constexpr std::size_t kReportBytes = 16'000;
inline constexpr std::size_t kProjectsExamined = 100;
inline constexpr std::chrono::seconds kCommandLimit{15};
inline constexpr double kProbeAgeSeconds = 3600;

// The report for the data folder (its "hardware report.json" is read and
// rewritten). Never fails.
core::Json probe(const std::string& data_folder, platform::Spawner& spawner, platform::Clock& clock);

// Runs `program` with `args`, standard input and error on the null device,
// and answers its standard output (invalid UTF-8 replaced) when it ended by
// itself with status 0 within 15 s; otherwise "" (it is killed at the limit).
std::string run_with_limit(platform::Spawner& spawner, const std::string& program,
                           const std::vector<std::string>& args);

// The processor, graphics and screen part of a system_profiler
// SPDisplaysDataType answer: {"gpus": [...], "screens": [...]}.
core::Json displays_of(const core::Json& answer);
// Bytes of a memory text such as "1.5 GB" or "1536 MB" (the first number
// and unit, any case); none without one or when the number does not read.
std::optional<std::uint64_t> memory_bytes(std::string_view text);
// Width and height of a resolution text such as "2560 x 1440 Retina"; none
// without one. A number beyond 64 bits is null in the object.
std::optional<core::Json> screen_of(std::string_view text);
// "SSD", "HDD" or "Unknown" from diskutil's property list.
std::string drive_type(std::string_view diskutil_plist);
// The newest "<digits>.<digits>" folder in Documents/Adobe/Premiere Pro of
// the home folder.
std::optional<std::string> premiere_version(const std::string& home);
// Removes the last element of the longest of gpus, footage_drives and
// screens (screens, then footage_drives, on equal lengths) while the compact
// JSON is longer than 16,000 bytes.
void trim_to_size(core::Json& report);

// Null without a text; else the text with CR and LF as blanks, trimmed,
// cut to 160 characters; null when that is empty.
core::Json clean_text(const core::Json& text);
// The first 16 object elements of an array as new objects: `name_key` (when
// not empty) through clean_text, each number key a non-negative integer of
// at most 2^63-1 or null. Anything but an array gives [].
core::Json sanitize_list(const core::Json& value, std::string_view name_key,
                         std::span<const std::string_view> number_keys, std::size_t limit = kListLimit);
core::Json sanitize_entry(const core::Json& element, std::string_view name_key,
                          std::span<const std::string_view> number_keys);
// A folder named by config.json's `key`: "~" at the start is the home
// folder; none without a text or for white space alone.
std::optional<std::string> config_path(const core::Json* config, std::string_view key);
// The entries of `folder` that are folders (links followed), in listing order.
std::vector<std::string> list_folders(const std::string& folder);
// The folders of each client folder kept by keep_visible_names, client after client.
std::vector<std::string> project_folders(const std::vector<std::string>& clients);
// The paths whose last part is a plain name not beginning with "_" or ".".
std::vector<std::string> keep_visible_names(const std::vector<std::string>& paths);
// The bytes before the first NUL, at most 256, as text (invalid UTF-8 replaced).
std::string c_string(std::span<const char> buffer);

}  // namespace hardware
