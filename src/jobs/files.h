#pragma once
// files: the six file commands the server sends as signed steps, inside one
// registered project (shoot) folder: file.list, file.hash and file.send read;
// file.receive brings a file the server holds into one writable area;
// file.backup copies a Premiere project into the Helper's own backups;
// file.upload sends a project file to Google's file service (see uploads).
// run_file_command is the one entry point: it checks the command and every
// argument (filerules), that the project is registered, and runs the work.
//
// Original footage never leaves the computer and is never written: the text
// rule of filerules refuses it first, and the location rule here refuses it
// again once links are followed. Files are opened so that a link or a FIFO
// swapped in after a check is refused (see safety), and a received file is
// written to a hidden temporary file beside its target, forced to disk,
// checked against the signed size and digest, and only then renamed into
// place; an editor's changed file is kept aside, never overwritten.
//
// Runs on the calling thread, blocking; keeps no state. The service runs one
// file command at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "jobs/safety.h"
#include "jobs/uploads.h"
#include "pipeline/runner.h"
#include "platform/platform.h"

namespace files {

// Codes of FileError (the outcome's code; the service refuses for
// kPathDenied and kInvalidArguments and fails for the others).
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kPathDenied = "path_denied";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTooBig = "too_big";
inline constexpr std::string_view kIntegrityFailed = "integrity_failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kToolFailed = "tool_failed";

inline constexpr std::size_t kBlock = 1'048'576;                // every read
inline constexpr std::uint64_t kWholeHashLimit = 536'870'912;   // 512 MiB
inline constexpr std::size_t kMaxListEntries = 20'000;
inline constexpr std::size_t kMaxBackups = 20;
inline constexpr int kKeepAsideTries = 100;

struct FileContext {
  const runner::RegisteredProject* project = nullptr;  // null: not registered here
  std::string backups_folder;                          // "backups" of the data folder
  uploads::ServerLink link;                            // the server downloader and uploads
  platform::Clock* clock = nullptr;                    // backup time stamps; null: the system's
};

// Checks and runs one file command. Never throws; every failure is a FileError.
runner::FileCommandResult run_file_command(std::string_view command, const core::Json& arguments,
                                           const FileContext& ctx);

// The service's file-command worker (runner::Workers::file_command): runs
// the command for the step's project with the service's server link and clock.
runner::FileCommandResult service_worker(const std::string& command, const core::Json& arguments,
                                         const std::optional<runner::ProjectRef>& project,
                                         const std::string& backups_folder, runner::ServiceShared& shared);

// --- Pieces of the commands (used by the dispatcher, open for tests) --------

// The `path` argument of file.upload, resolved, made canonical (links
// followed, so it lies in the project), not original footage and a regular
// file by its metadata (the upload opens it and checks it is that file).
// Fails with the place's refusal, kPathDenied "original footage is never
// sent", or kNotFound "the file does not exist".
core::Result<safety::Checked> check_project_path(const core::Json& arguments,
                                                 const runner::RegisteredProject& project);

// The location rule: the canonical path lies in the project's footage
// folders or a linked place (all of them, or all but _client and _library),
// and not inside a previews folder.
bool is_original_footage(const runner::RegisteredProject& project, const std::string& canonical);
bool is_original_footage_except_client(const runner::RegisteredProject& project, const std::string& canonical);

// The orientation-only image of a photo's first bytes: a 14- or 26-byte
// little-endian TIFF with nothing but the orientation, wrapped as a minimal
// JPEG for a JPEG source; empty for anything but a JPEG or a TIFF.
std::string orientation_only_image(std::string_view bytes);
// The Orientation (tag 274, SHORT, 1 to 8) of the first IFD of a TIFF.
std::optional<int> exif_orientation(std::string_view tiff);

// "{stem} (yours){.ext}" for try 1, "{stem} (yours {n}){.ext}" from try 2.
std::string kept_aside_name(std::string_view file_name, int attempt);
// "YYYY-MM-DD HHMMSS" of a UTC time in milliseconds since 1970.
std::string backup_stamp(std::int64_t wall_ms);
// The extension is "prproj" ignoring ASCII case.
bool has_prproj_extension(std::string_view extension);

}  // namespace files
