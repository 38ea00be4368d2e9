#pragma once
// addfootage: `footage add`, footage from a memory card, folders or single
// files into one project (shoot) folder. Every source is checked against the
// project and the projects folder, the files are listed in a fixed order,
// the project's nine fixed folders are made, the drive's free space is
// checked (keeping a reserve), and every file goes through the verified
// import, in order, into the folder of its kind (a small file's check and
// placing overlap the copy of the next few). A JSON line is printed before
// and after every file, in the files' order, the one after only once the
// file is in place; the report is the result.
// Also the footage kind of a file, which the Google Drive folder download
// uses to place its files.
//
// One run at a time; `print` is called on the calling thread only (the
// copier's threads never print). Stateless between calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace addfootage {

enum class FootageKind { kNone, kVideo, kPhoto, kAudio };

// The kind of the file by the extension of its last name (after its last
// "."), lower-cased with full Unicode rules. A name whose only "." is its
// first character, a name without ".", and ".." have none.
FootageKind media_kind(std::string_view path);
// "01_raw_video", "02_photos", "03_audio" or "00_brief".
std::string_view folder_for_kind(FootageKind kind);

// The project's fixed folders, in the order they are made.
inline constexpr std::string_view kTreeFolders[] = {
    "00_brief", "01_raw_video", "02_photos", "03_audio", "04_brand",
    "05_stock", "06_index",     "07_exports", "08_logs"};

inline constexpr std::string_view kFailed = "footage_add_failed";  // every failure; text = message
inline constexpr std::uint64_t kMostEntries = 200000;

struct FootageAddRequest {
  std::string into;
  std::vector<std::string> sources;
  std::optional<std::string> projects_root;
  bool move = false;
  bool card = false;
  bool drop = false;
};

// The words after "footage add" (without --originals-to and --client).
core::Result<FootageAddRequest> parse_add_arguments(const std::vector<std::string>& words);

// Runs the add; `print` receives the plan line and the start and end line
// of every file as they happen. Fails (before the plan line) with the
// user's message as the text.
core::Result<core::Json> add_footage(const FootageAddRequest& request,
                                     const std::function<void(core::Json&&)>& print);

// Bytes that must stay free on the project's drive: CORVANE_STOP_FREE_GB
// GiB, else 15 GiB.
std::uint64_t free_space_reserve();
std::uint64_t free_space_reserve_of(const char* env_value);

core::Result<std::vector<std::string>> list_source_files(const std::string& folder);
bool keep_file(const std::string& path);
std::optional<std::string> resolve_path(const std::string& path);
std::string card_summary_text(const std::string& project, std::uint64_t added, std::uint64_t known,
                              std::uint64_t failed, bool card, bool card_removable);

// Removes the empty folders below and including `folder` (depth first, at
// most 16 levels, links never followed), except the project's fixed folders.
void prune_empty_folders(const std::string& folder, const std::string& project);

}  // namespace addfootage
