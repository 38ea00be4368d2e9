#pragma once
// autoupdate: the Helper's updates. The updater thread of the `run` service
// asks the server for an update at the interval the server wishes, trusts an
// offer only when its release manifest is signed by a built-in update key
// (and, for a way back to an older version, a signed pull record), refuses
// versions below the signed and the stored floors, downloads the package
// from an allowed host over https and keeps it only when its size and
// SHA-256 match. The service then hands over to a copy of itself (`update
// apply`), which waits until the service has ended, checks the package once
// more, runs the macOS installer and starts the Helper again; the next
// updater thread records the outcome and reports it to the server.
//
// Everything is remembered in the status file "update/status.json" of the
// data folder (one JSON object, written whole and atomically).
//
// Threads: the updater thread and the service's main loop (the hand-over)
// share the status file. Inside one process status_mutex() is held only
// while the file is read or written, never across a request, a child run,
// a repair or a hash; a change decided on an earlier read is written only
// after the file was read again under the lock. A repair of the Premiere
// steps is marked in memory while it runs, and the hand-over hands nothing
// over until it has ended. `update apply` runs in its
// own process, kept apart from the service by helper.lock. Everything else
// works on its arguments.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/textfmt.h"
#include "pipeline/http.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace autoupdate {

inline constexpr std::string_view kPlatform = "mac";
inline constexpr const char* kUpdateFolder = "update";
inline constexpr const char* kStatusName = "status.json";
inline constexpr const char* kUpdaterName = "corvane-update";
inline constexpr const char* kInstallLogName = "install.log";
inline constexpr std::string_view kReleasePrefix = "Corvane release v1\n";
inline constexpr std::string_view kPullPrefix = "Corvane pull v1\n";
inline constexpr std::size_t kMaxManifestBytes = 2000;
inline constexpr std::size_t kMaxUrlBytes = 2000;
inline constexpr std::uint64_t kMaxPackageBytes = 4294967296ull;
inline constexpr std::int64_t kInstallWindowS = 1500;
inline constexpr const char* kLaunchAgentLabel = "com.corvane.helper";

// Texts that users, callers and the server compare.
inline constexpr std::string_view kNotSigned = "the update is not signed by Corvane (refused, nothing downloaded)";
inline constexpr std::string_view kCouldNotInstall = "CV-1016: The update could not be installed";
inline constexpr std::string_view kNoLongerMatches =
    "the waiting update no longer matches what Corvane signed (nothing ran)";
inline constexpr std::string_view kPausedText =
    "paused: this PC was switched off, nothing is sent until it signs in again";

// ---------------------------------------------------------------- status file

std::string update_folder(const std::string& data_folder);
std::string status_path(const std::string& data_folder);
// The status object; {"state":"idle"} for a missing, unreadable or invalid
// file or one that is not a JSON object.
core::Json read_status(const std::string& data_folder);
// Writes the whole object (compact, keys in byte order) atomically; a
// failure is logged at warn and the old file stays.
void write_status(const std::string& data_folder, const core::Json& status);
// Held while this process reads or writes the status file (only then).
std::mutex& status_mutex();
// "installing" with no installer code nor finish, started less than 1500 s
// before `now_s`.
bool install_in_progress(const core::Json& status, std::int64_t now_s);

struct Offer {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;
  bool required = false;
  bool rollback = false;
  std::string notes;  // at most 500 characters
  std::string from;   // the running version
};
void set_offer_state(core::Json& status, std::string_view state, const Offer& offer);
// Counts one failure of `version`: "failed", or "gave_up" at the third.
void failed_status_record(core::Json& status, std::string_view version);

// ---------------------------------------------------------------- checks and manifests

struct UpdateKey {
  std::string id;
  std::array<std::uint8_t, 32> public_key{};
};
using UpdateKeys = std::vector<UpdateKey>;

// The built-in public keys (test builds add those of the file named by
// CORVANE_TEST_UPDATE_KEYS, after them). Parsed on every call.
UpdateKeys builtin_keys();
// Reads a key list text ({"keys": [{"id", "public": 64 hex digits}]});
// none when it does not have that shape.
std::optional<UpdateKeys> parse_keys(std::string_view text);

// The signed manifest object, or kNotSigned.
core::Result<core::Json> verify_signed_manifest(const core::Json& signed_record, const UpdateKeys& keys,
                                                std::string_view prefix);

// Scheme and host of an address, as written; none when it holds white
// space, a backslash or a user part, or has no "://".
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> url_host(std::string_view address);

// 64 lowercase hex digits of a file's SHA-256, read in blocks of 1 MiB.
core::Result<std::string> sha256_file(const std::string& path);
// The file's size and SHA-256 match the offer (its digest taken in lower case).
bool download_matches(const std::string& path, const Offer& offer);
// The signed floor when it is readable and above the stored one.
std::optional<std::string> higher_floor(const std::optional<std::string>& signed_floor,
                                        const std::string& stored_floor);
void remove_old_packages(const std::string& data_folder, const std::optional<std::string>& keep);
std::optional<std::string> program_digest();
std::int64_t now_secs();

// Downloads `url` into `folder` as `name`; answers the file's path.
using Downloader = std::function<core::Result<std::string>(const std::string& url, const std::string& folder,
                                                           const std::string& name)>;
// linkget's resumable HTTP download, without Drive confirm pages.
core::Result<std::string> http_package_download(const std::string& url, const std::string& folder,
                                                const std::string& name);

struct UpdateClient {
  std::string server;  // without trailing "/"
  std::string token;
  std::shared_ptr<http::Agent> agent;  // 60 s a request (30 s to connect), no redirects
};
UpdateClient update_client(std::string_view server, std::string_view token);

struct UpdatePolicy {
  std::vector<std::string> download_hosts;
  UpdateKeys keys;
  Downloader download = http_package_download;
};
// The two built-in download hosts, the server's host, then the trimmed,
// lower-cased text elements of the "update_hosts" setting.
UpdatePolicy update_policy(const std::string& data_folder, const std::string& server);

struct UpdateReport {
  core::Json body;  // {"detail", "failures", "from", "outcome", "platform", "to"}
};
UpdateReport result_report(const core::Json& status, std::string_view running_version,
                           std::string_view outcome, std::string_view detail);

core::Result<core::Json> fetch_manifest(const UpdateClient& client, std::string_view running_version,
                                        std::string_view platform_word, std::string_view pc_id);
void post_result(const UpdateClient& client, const UpdateReport& report);
// True while the server still has jobs running or queued for this PC (and
// whenever the question cannot be answered).
bool server_jobs_busy(const UpdateClient& client);
core::Status verify_waiting_update(const std::string& package, const core::Json& status, const UpdateKeys& keys);

// One update check; answers the status after it.
core::Json check_once(const std::string& data_folder, const UpdateClient& client, const UpdatePolicy& policy,
                      std::string_view pc_id);

// ---------------------------------------------------------------- the updater thread

// Sets the Premiere steps of the installation up again (the system install
// of the app folder two levels above the program); true when every required
// step succeeded. Test builds may put their own repair in its place.
using Repair = std::function<bool()>;
bool repair_premiere_steps();
#if defined(CORVANE_TEST_HOOKS)
void set_repair_for_test(Repair repair);
#endif

// The check interval from the status: "check_every" within 900..86400 s,
// else 21600 s.
std::int64_t check_interval(const core::Json& status);
// Finishes an install that ended (state "installing", not in progress):
// repairs when asked, reports, and writes `status` unless a new install
// began meanwhile.
void finish_install(const std::string& data_folder, const UpdateClient& client, core::Json& status,
                    platform::Clock& clock);
// The start of the thread: waits for an install, repairs or finishes. Every
// time it judges (install in progress, the moment of the install) is the
// clock's wall time.
void updater_start(const std::string& data_folder, const UpdateClient& client, platform::Clock& clock);
// Never returns.
[[noreturn]] void update_loop(std::string data_folder, std::string server, std::string token, std::string pc_id);
void start_update_thread(const std::string& data_folder, const std::string& server, const std::string& token,
                         const std::string& pc_id);

// ---------------------------------------------------------------- hand-over and installation

// Hands a ready update over to `update apply`: true when the copy was
// started and the service must end. False at once while the updater thread
// repairs the Premiere steps (a later round hands over).
bool hand_over_to_updater(const std::string& data_folder, const std::atomic<std::uint64_t>& running_steps,
                          const UpdateClient& client, const std::function<bool()>& premiere_running);
// `update apply`: 0, the installer's exit code, -1, -9, or 248 for a refusal.
int apply_update(const std::string& data_folder, const std::string& installer, const std::string& helper);
void relaunch_helper(const std::string& helper, const std::string& data_folder);
core::Status start_detached(const std::string& program, const std::vector<std::string>& args);

struct ApplyLimits {
  std::chrono::milliseconds lock_wait{std::chrono::seconds(300)};
  std::chrono::milliseconds installer_limit{std::chrono::seconds(900)};
};
#if defined(CORVANE_TEST_HOOKS)
void set_apply_limits_for_test(ApplyLimits limits);
#endif

}  // namespace autoupdate
