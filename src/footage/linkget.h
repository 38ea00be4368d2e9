#pragma once
// linkget: downloads from pasted links into a shoot folder. The `link
// download` verb asks the Corvane server whether a link may be downloaded
// for a project, then hands it to one of two downloaders: site pages go to
// the outside downloader program (checked against its tools record before
// every run), Google Drive files and folders and Dropbox links are rewritten
// to direct addresses and fetched with the resumable HTTP download, which
// the updater uses too. Also the shared name, address and record helpers.
//
// Everything from outside is treated as hostile: server answers, pages,
// folder listings, file names offered by a server and the downloader's
// report lines are read with size caps and checked before use; a saved file
// never lands outside its target folder and never replaces an existing one.
//
// Thread-safety: every function works on its arguments alone and may run on
// any thread. Two downloads of one address into one folder, in one process
// or in two, share the hidden part file and resume record: the part file's
// lock (flock) lets one of them at a time touch either, and the other waits
// for it, saying so in a progress line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipeline/http.h"

namespace linkget {

// Reason words.
inline constexpr std::string_view kDownloadFailed = "download_failed";
inline constexpr std::string_view kIoError = "io_error";

// --- Fixed texts ------------------------------------------------------------

inline constexpr std::string_view kUnknownChoice = "unknown download choice";
inline constexpr std::string_view kCannotDownload = "This link can't be downloaded from the website";
inline constexpr std::string_view kCouldNotContinue =
    "The download could not continue: add the link again to start it again";
inline constexpr std::string_view kWebPage =
    "That link opens a web page, not a file: paste the direct download link";
inline constexpr std::string_view kEmptyFile = "The link gave an empty file";
inline constexpr std::string_view kDriveNoFile =
    "Google Drive did not give the file: is it shared as 'Anyone with the link'?";
inline constexpr std::string_view kDriveBadTarget = "Google Drive did not give the file";
inline constexpr std::string_view kShareFolder =
    "Share the folder as 'Anyone with the link', or download it and use Pick a folder.";
inline constexpr std::string_view kShootMissing = "the shoot's folder is missing";
inline constexpr std::string_view kNotInside = "the download folder is not inside the project";
// The progress line of a download that waits for another one of the same
// address into the same folder: {"step": "Waiting", "message": kWaitingText}.
inline constexpr std::string_view kWaitingText =
    "Another download of this link into this folder is running: waiting for it to end";

// Pages, confirm pages and folder listings are read up to this size; the
// downloader's output up to the second.
inline constexpr std::size_t kPageCap = std::size_t(8) << 20;
inline constexpr std::size_t kDownloaderOutputCap = std::size_t(64) << 20;
// Longest file name we give a saved file, in bytes: a name of at most 255
// bytes must also fit the temporary names made beside it (".{}.source.json"
// and the atomic writer's ".{}.{pid}.{n}.tmp", a free-name suffix "_N").
inline constexpr std::size_t kMaxNameBytes = 200;

// --- Hosts --------------------------------------------------------------------

// The host names of the file-link downloads. The built-in table holds the
// real hosts; tests may pass others.
struct Hosts {
  std::string drive_web = "drive.google.com";
  std::string docs = "docs.google.com";
  std::string drive_content = "drive.usercontent.google.com";
  std::string usercontent_domain = "googleusercontent.com";
  std::string signin = "accounts.google.com";
  std::string dropbox = "dropbox.com";
};
const Hosts& builtin_hosts();

// --- Shared records (choices, request, saved-file records) -------------------

// The five choices, matched exactly.
bool is_choice(std::string_view choice);
// True for the choices that take the sound only from a site ("audio", "tempo").
bool is_audio_choice(std::string_view choice);

struct LinkDownloadRequest {
  std::string shoot_folder;  // --into, as given
  std::string key;           // --key, "Client/Shoot"
  std::string link;          // the argument after --
  std::string choice;        // --choice
  std::string tools_folder;
  std::optional<std::string> client_references;  // parent of the shoot + "_Brand"
  bool confirmed = false;
};

using Records = std::vector<core::Json>;
// Receives each progress record on the downloading thread.
using Progress = std::function<void(const core::Json&)>;

// The system's description of a file-system error; an error of the
// operating system adds " (os error N)".
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(int err);

// --- Addresses and names -------------------------------------------------------

// The first 8 bytes of SHA-256 of the address as 16 lowercase hex digits.
std::string link_key(std::string_view address);
// The text after the first "://" up to "/", "?" or "#", cut at ":", lower-cased.
std::string url_host(std::string_view address);
// True when the authority (after "://" up to "/", "?" or "#") holds "@": such
// an address is refused everywhere, since its user part would pass a host
// test while the client connects elsewhere.
bool has_user_info(std::string_view address);
// The host is one of the three Google Drive hosts (and no user part).
bool is_drive_host(std::string_view address, const Hosts& hosts = builtin_hosts());
// The host is the Dropbox domain or below it (and no user part).
bool is_dropbox_host(std::string_view address, const Hosts& hosts = builtin_hosts());

bool is_forbidden_name_char(char32_t c);
bool is_reserved_device_name(std::string_view name);
// One safe name from the parts, joined by "__", cut to kMaxNameBytes.
std::string safe_file_name(const std::vector<std::string>& parts);
// `name` cut to kMaxNameBytes at a UTF-8 boundary, keeping its extension.
std::string cut_name(std::string name);
// The name for a saved answer (Content-Disposition, else the last path
// segment of the final address), made safe; never fails.
std::string file_name_from_answer(const http::Response& answer, std::string_view key);

// An unsigned decimal number: an optional "+", then digits only, at most 2^64-1.
std::optional<std::uint64_t> read_unsigned(std::string_view text);
bool content_range_matches(const std::optional<std::string>& header, std::uint64_t offset,
                           std::optional<std::uint64_t> recorded_total);
// The strong ETag, else Last-Modified, else "".
std::string resume_validator(const http::Response& answer);
std::optional<core::Json> parse_json_bytes(std::string_view bytes);

std::string write_error_text(const std::string& path, const std::string& error);
std::string read_error_text(const std::string& error);
std::string save_error_text(const std::string& error);

// The address the Google Drive confirm page leads to: its download form with
// the hidden inputs, else `address` with its confirm token. The address must
// be https on a Drive host or below the user-content domain.
core::Result<std::string> confirm_address(std::string_view page, std::string_view address,
                                          const Hosts& hosts = builtin_hosts());

// --- Resumable HTTP download ---------------------------------------------------

struct DownloadSetup {
  const Hosts* hosts = nullptr;  // null: the built-in hosts
  // The first request may use plain http (a pasted http Dropbox link, the
  // loopback server); redirects are always https only.
  bool plain_http_first = false;
};

// Saves the file behind `address` into `folder` (made when missing),
// resuming the hidden part file of an earlier call. Gives the final path:
// the file is whole (its size the server's total) and synced, and its name
// was free (nothing is ever replaced). A call that waited for another
// download of the address, which saved the file meanwhile, gives that file.
// On the way, the temporary files that cut-off record writes left in the
// folder are removed.
core::Result<std::string> http_download(const std::string& address, const std::string& folder,
                                        const std::optional<std::string>& name, bool drive_confirm,
                                        const Progress& progress, const DownloadSetup& setup = {});

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: the clock that the per-read limit of downloads (120 s)
// is measured on (null: the system's; the clock must outlive the downloads
// that use it), and the free space that downloads see (none: the real
// volume's).
void set_read_clock(platform::Clock* clock);
void set_free_bytes(std::optional<std::optional<std::uint64_t>> bytes);
// The free space a download leaves on the drive (2 GB otherwise; none
// restores it), so that a small test drive can stand for a real one.
void set_free_reserve(std::optional<std::uint64_t> bytes);
// The most folder pages one Drive folder walk reads (1000 otherwise).
void set_max_folder_pages(std::size_t pages);
// Called on the receiving thread after each write to a part file, with the
// bytes it then holds (null: none).
void set_part_hook(std::function<void(std::uint64_t)> hook);
}  // namespace testing
#endif

// --- Google Drive and Dropbox ---------------------------------------------------

bool is_drive_folder_link(std::string_view address, const Hosts& hosts = builtin_hosts());
std::string html_unescape(std::string_view text);
// The direct download address of a Drive file link; fails with the folder
// or no-id texts.
core::Result<std::string> drive_file_address(std::string_view link, const Hosts& hosts = builtin_hosts());
std::string dropbox_address(std::string_view link);

struct ListingEntry {
  enum class Kind { kFile, kFolder, kOther };
  Kind kind = Kind::kOther;
  std::string id;
  std::string title;
};
// The entries of one embedded folder page, in page order.
std::vector<ListingEntry> read_listing_entries(std::string_view page);

struct DriveFile {
  std::string id;
  std::vector<std::string> path;  // sub-folder titles, then the file's title
};
// Walks the linked folder and its sub-folders (at most 5 levels, 2,000 files).
core::Result<std::vector<DriveFile>> read_drive_folder_listing(const std::string& folder_id,
                                                               const std::optional<std::string>& resource_key,
                                                               http::Agent& client,
                                                               std::vector<std::string>& notes,
                                                               const Hosts& hosts = builtin_hosts());
core::Result<Records> download_drive_folder(const std::string& link, const std::string& shoot,
                                            const std::vector<DriveFile>& files, const Progress& progress,
                                            std::vector<std::string>& notes,
                                            const Hosts& hosts = builtin_hosts());
core::Result<Records> download_file_link(const LinkDownloadRequest& request, const std::string& target,
                                         const Progress& progress, const Hosts& hosts = builtin_hosts());
core::Json downloaded_file_record(const std::string& path, std::string_view site);

// --- Site downloads through the downloader ---------------------------------------

// The downloader's argument list (without the program), for a target folder,
// an optional ffmpeg folder, the choice and the link.
std::vector<std::string> downloader_args(const std::string& target, const std::optional<std::string>& ffmpeg_dir,
                                         std::string_view choice, const std::string& link);
core::Result<Records> run_downloader(const LinkDownloadRequest& request, const std::string& target);
// Reads the report lines, writes the source record beside each accepted file.
Records read_downloader_info(std::string_view output, const std::string& target, const std::string& link);
std::string downloader_error_message(std::string_view errors);
// Reads `fd` to its end, keeping at most `cap` bytes; `over` is set when more came.
std::string read_pipe(int fd, std::size_t cap, bool& over);
core::Status extract_audio(const std::string& ffmpeg, const std::string& video, const std::string& wav);

// --- The link download command ------------------------------------------------

std::string link_check_body(const LinkDownloadRequest& request);
core::Result<std::string> target_folder(const LinkDownloadRequest& request);
core::Json download_summary(const LinkDownloadRequest& request, const Records& files,
                            const std::string& folder, const std::optional<std::string>& tempo_file);
std::optional<std::string> first_file_name(const Records& files);
core::Result<core::Json> run_link_download(const LinkDownloadRequest& request, const std::string& server,
                                           const std::string& device_token, const Progress& progress);

}  // namespace linkget
