/*
 * Finds, downloads, hands over and installs new versions of the Helper, with a JSON status file as
 * the memory its parts share. A background thread first settles the previous install, then repeats
 * check_once, which needs a signed manifest before it stores a package as "ready".
 * hand_over_to_updater later writes "installing" and starts a copy of the program for
 * apply_update, which waits for the Helper's lock, verifies the package again, runs the installer
 * and relaunches the Helper. Within the Helper, status changes are written under status_mutex(),
 * which is not held during slow work.
 */
#include "lifecycle/autoupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/settings.h"
#include "core/sync.h"
#include "footage/linkget.h"
#include "lifecycle/signin.h"
#include "lifecycle/sysinstall.h"
#include "pipeline/brain.h"
#include "pipeline/quiet.h"
#include "pipeline/runner.h"
#include "platform/host.h"
#include "platform/procinfo.h"

namespace autoupdate {
namespace {

namespace fs = std::filesystem;

// The built-in update keys (public keys only).
constexpr std::string_view kBuiltInKeys =
    R"({"keys":[{"id":"corvane-helper-release-key-2025-main","public":"e11520e0ff51b3ad59c3168b0f6c7154ff3f05fb60c9a8c00f11481283497e1f"},{"id":"corvane-helper-release-key-2025-alt","public":"6863b81009cb1e4a8a2bc59f26c8ce516fd592678b232ede6756c065ff9f3631"}]})";
// Pins the length of the key text: an edit that adds or drops a character stops the build until
// this number is changed too.
static_assert(kBuiltInKeys.size() == 253);
// The download hosts of the packages besides the server's own host.
constexpr std::string_view kDownloadHosts[] = {"dl.corvane.io", "corvane.io"};

constexpr std::string_view kRunning = constants::kVersion;

// Reads a whole number that fits a signed 64-bit value. A missing member, a fraction, a text or a
// number above INT64_MAX gives nothing, so callers handle all of these as "not given".
std::optional<std::int64_t> whole(const core::Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(u);
  }
  return it->get<std::int64_t>();
}
// The status code clears a member by setting it to null, so null and absent must mean the same
// when it is read back.
bool is_null_or_absent(const core::Json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null();
}
std::optional<std::string> text_of(const core::Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<textfmt::Version> version_of(std::string_view text) { return textfmt::split_version(core::Json(text)); }
// A text that cannot be read as a version becomes a default Version, so comparisons need no
// separate error path.
textfmt::Version version_or_zero(std::string_view text) { return version_of(text).value_or(textfmt::Version{}); }

// Accepts digits in either case. Callers that compare digests must settle the case themselves, as
// download_matches does for the offered one.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
void log(std::string_view level, std::string_view text) {
  pclog::log(platform::system_clock().wall_ms(), "helper", level, text);
}

// The name depends on the version alone, so a later check finds a package that was already fetched
// and can skip the download.
std::string package_path(const std::string& data_folder, std::string_view version) {
  return fsutil::join(update_folder(data_folder), "Corvane-" + std::string(version) + ".pkg");
}

// Compares the texts after tidying them: "/a/./b" equals "/a/b". The disk is not asked and links
// are not resolved, so callers that care about links pass canonical paths.
bool same_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// Rounds down to whole seconds, 1999 ms giving 1, and turns a clock at or before 1970 into 0.
std::int64_t secs_of(platform::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms > 0 ? ms / 1000 : 0;
}

// The status file as it is now.
core::Json locked_read(const std::string& data_folder) {
  // The mutex is not recursive: a caller that already holds it must use read_status directly.
  std::lock_guard<std::mutex> l(status_mutex());
  return read_status(data_folder);
}

// Writes `status` unless an install began meanwhile (then the file as it is
// now wins and is answered). The file is read again here because `status`
// was decided on an earlier read, outside the lock.
core::Json commit(const std::string& data_folder, const core::Json& status, std::int64_t now_s) {
  std::lock_guard<std::mutex> l(status_mutex());
  core::Json now = read_status(data_folder);
  // The answer may differ from what the caller passed in, so check_once carries on with the
  // returned status and not with its own copy.
  if (install_in_progress(now, now_s)) return now;
  write_status(data_folder, status);
  return status;
}
core::Json commit(const std::string& data_folder, const core::Json& status) {
  return commit(data_folder, status, now_secs());
}

struct Checked {
  Offer offer;
  core::Json release;          // as received
  core::Json signed_manifest;  // the verified release manifest
};

// Steps 6-13 of a check: the offer, or the refusal text; `nothing` when the
// offered version is the running one.
core::Result<Checked> check_offer(const core::Json& answer, const UpdatePolicy& policy, bool& nothing,
                                  const std::string& stored_floor) {
  // Set on each path, because the caller reads it before it looks at the result.
  nothing = false;
  Checked c;
  auto version = text_of(answer, "version");
  auto v = version ? version_of(*version) : std::nullopt;
  if (!v) return core::fail("refused", "the update's version could not be read");
  // An offer of the running version ends here, before its other members are read; the caller must
  // look at `nothing` first, as the Checked returned is empty.
  if (*v == version_or_zero(kRunning)) {
    nothing = true;
    return c;
  }
  auto sha = text_of(answer, "sha256");
  if (!sha || !is_hex64(*sha)) return core::fail("refused", "the update's SHA-256 could not be read");
  auto size = whole(answer, "size");
  // The size must be between 1 and kMaxPackageBytes; zero, negative and oversized offers are
  // refused before anything is fetched.
  if (!size || *size < 1 || std::uint64_t(*size) > kMaxPackageBytes)
    return core::fail("refused", "the update's size could not be read");
  auto url = text_of(answer, "url");
  if (!url || url->size() > kMaxUrlBytes) return core::fail("refused", "the update has no address");
  c.offer.version = *version;
  c.offer.sha256 = *sha;
  c.offer.size = std::uint64_t(*size);
  c.offer.url = *url;
  // The comparison is with the JSON value true: a missing member, null, 1 or the text "true"
  // leaves the flag off.
  c.offer.required = answer.value("required", core::Json(false)) == core::Json(true);
  c.offer.rollback = answer.value("rollback", core::Json(false)) == core::Json(true);
  c.offer.notes = textfmt::first_chars(text_of(answer, "notes").value_or(""), 500);
  c.offer.from = std::string(kRunning);

  c.release = answer.value("release", core::Json());
  // The members read so far came unsigned. From here on they are held against the manifest whose
  // signature verifies.
  auto m = verify_signed_manifest(c.release, policy.keys, kReleasePrefix);
  if (!m) return m.error();
  const core::Json& signed_m = *m;
  if (text_of(signed_m, "platform") != std::optional<std::string>(std::string(kPlatform)))
    return core::fail("refused", "the signed update is for another kind of computer (refused)");
  auto s_version = text_of(signed_m, "version");
  auto s_sha = text_of(signed_m, "sha256");
  auto s_size = whole(signed_m, "size");
  // The versions are compared as text and the digests with their letter case, so the answer must
  // repeat the signed values exactly, not just mean the same.
  if (s_version != version || !s_sha || s_sha->size() != 64 || *s_sha != *sha || s_size != size)
    return core::fail("refused", "the update does not match what Corvane signed (refused)");

  // An older version needs a second signed record. With 2.5.0 running and 2.4.0 offered, that
  // record must be of kind "pull", be for this platform, and name 2.5.0 as pulled and 2.4.0 as the
  // version to go to.
  if (!(*v > version_or_zero(kRunning))) {
    if (!c.offer.rollback) return core::fail("refused", "the signed update is not newer (refused)");
    const std::string way_back = "the older version is not one Corvane signed as the way back (refused)";
    auto pull = verify_signed_manifest(answer.value("pull", core::Json()), policy.keys, kPullPrefix);
    // The cause is replaced by one common text, so a missing record and a bad signature read the
    // same.
    if (!pull) return core::fail("refused", way_back);
    auto pulled = text_of(*pull, "pulled");
    auto to = text_of(*pull, "to");
    auto pulled_v = pulled ? version_of(*pulled) : std::nullopt;
    auto to_v = to ? version_of(*to) : std::nullopt;
    if (text_of(*pull, "kind") != std::optional<std::string>("pull") ||
        text_of(*pull, "platform") != std::optional<std::string>(std::string(kPlatform)) || !pulled_v ||
        *pulled_v != version_or_zero(kRunning) || !to_v || *to_v != *v)
      return core::fail("refused", way_back);
  }

  auto floor = text_of(signed_m, "floor");
  auto floor_v = floor ? version_of(*floor) : std::nullopt;
  if (!floor_v) return core::fail("refused", "the signed update has no floor (refused)");
  // Two floors apply: the one in this manifest and the highest one stored by earlier checks. With
  // 2.0.0 signed and 2.3.0 stored, an offer of 2.2.0 passes the first test and fails the second.
  if (*v < *floor_v || *v < version_or_zero(stored_floor))
    return core::fail("refused", "the signed update is below the lowest allowed version (refused)");
  c.signed_manifest = signed_m;
  return c;
}

// Maps the cause to the short text kept in the status; the full cause goes to the log in
// check_once. The pause text shares CV-1007, and whatever carries neither code, refusals of
// check_offer included, becomes CV-1010.
std::string no_answer_message(const std::string& text) {
  const std::string cv1007 = "CV-1007: Can't reach Corvane right now";
  const std::string cv1002 = "CV-1002: Can't reach Corvane right now";
  if (text == kPausedText || text.find(cv1007) != std::string::npos) return cv1007;
  if (text.find(cv1002) != std::string::npos) return cv1002;
  return "CV-1010: Can't reach Corvane right now";
}

// A child with this process's environment and its standard streams
// connected to nothing.
platform::ChildPlan plan_of(std::string program, std::vector<std::string> args) {
  platform::ChildPlan plan;
  plan.program = std::move(program);
  plan.args = std::move(args);
  plan.env = platform::current_environment();
  plan.stdin_mode = platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kNull;
  plan.stderr_mode = platform::Stream::kNull;
  return plan;
}

// Allocated once and not freed, so the detached updater thread can still use it while the process
// shuts down.
Repair& repair_hook() {
  static Repair* r = new Repair;
  return *r;
}

// True while the updater thread sets the Premiere steps up again. It is
// set and cleared under status_mutex(), in the same hold as the read that
// decided the repair, and the hand-over reads it under that lock before it
// writes "installing": the Helper never ends in the middle of a repair,
// which writes nothing until it ends (and would report it again at the
// next start).
std::atomic<bool> g_repairing{false};

// Marks a repair in progress for as long as it lives.
class RepairMark {
 public:
  // Called with status_mutex() held.
  RepairMark() { g_repairing.store(true); }
  // Takes the lock itself, so a mark must not be destroyed while the same thread holds
  // status_mutex(); that would deadlock.
  ~RepairMark() {
    std::lock_guard<std::mutex> l(status_mutex());
    g_repairing.store(false);
  }
  RepairMark(const RepairMark&) = delete;
  RepairMark& operator=(const RepairMark&) = delete;
};

ApplyLimits& apply_limits() {
  static ApplyLimits limits;
  return limits;
}

}  // namespace

// ---------------------------------------------------------------- status file

std::string update_folder(const std::string& data_folder) { return fsutil::join(data_folder, kUpdateFolder); }
std::string status_path(const std::string& data_folder) {
  return fsutil::join(update_folder(data_folder), kStatusName);
}

// Callers always get an object: a missing file, broken JSON or JSON of another kind reads as a
// plain "idle" status. Takes no lock, so that it can be called with status_mutex() held.
core::Json read_status(const std::string& data_folder) {
  auto bytes = fsutil::read_file(status_path(data_folder));
  if (bytes) {
    auto parsed = core::parse_json(*bytes);
    if (parsed && parsed->is_object()) return *parsed;
  }
  return core::Json{{"state", "idle"}};
}

// A failed write is logged and not returned; callers carry on with the status they hold in memory.
// The atomic write keeps a reader from seeing half a file.
void write_status(const std::string& data_folder, const core::Json& status) {
  auto w = fsutil::write_atomic(status_path(data_folder), core::compact(status));
  if (!w) log("warn", "update status could not be saved: " + w.error().text);
}

// Allocated once and not freed, because the detached updater thread may still lock it while static
// objects are being destroyed.
std::mutex& status_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// True for a status that says "installing", has neither an exit code nor an end time, and began
// less than kInstallWindowS seconds ago. The window keeps an updater that died from blocking
// checks for good.
bool install_in_progress(const core::Json& status, std::int64_t now_s) {
  if (!status.is_object() || text_of(status, "state") != std::optional<std::string>("installing")) return false;
  if (!is_null_or_absent(status, "installer_code") || !is_null_or_absent(status, "finished")) return false;
  auto started = whole(status, "started");
  if (!started) return false;
  // A start time ahead of the clock, as after the clock was set back, counts as zero seconds
  // elapsed and not as a negative number.
  std::int64_t elapsed = now_s > *started ? now_s - *started : 0;
  return elapsed < kInstallWindowS;
}

// Copies the offer into the status. The message, the file path and the release record are left to
// the caller, because they depend on how far the offer got.
void set_offer_state(core::Json& status, std::string_view state, const Offer& offer) {
  status["state"] = state;
  status["version"] = offer.version;
  status["required"] = offer.required;
  status["rollback"] = offer.rollback;
  status["notes"] = offer.notes;
  status["sha256"] = offer.sha256;
  status["size"] = offer.size;
  status["from"] = offer.from;
}

// Counts failures per version. A second failure of 2.5.0 makes the count 2 and the state "failed",
// the third makes it 3 and "gave_up"; a failure of another version starts again at 1.
void failed_status_record(core::Json& status, std::string_view version) {
  std::int64_t count = 1;
  if (text_of(status, "failed_version") == std::optional<std::string>(std::string(version)))
    if (auto f = whole(status, "failures")) count = *f + 1;
  status["failed_version"] = version;
  status["failures"] = count;
  status["state"] = count >= 3 ? "gave_up" : "failed";
  status["message"] = kCouldNotInstall;
}

// ---------------------------------------------------------------- keys and manifests

std::optional<UpdateKeys> parse_keys(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto keys = parsed->find("keys");
  if (keys == parsed->end() || !keys->is_array()) return std::nullopt;
  UpdateKeys out;
  for (const auto& k : *keys) {
    auto id = text_of(k, "id");
    auto pub = text_of(k, "public");
    // One bad entry refuses the whole list, so a damaged key list is not used in part.
    if (!k.is_object() || !id || !pub || pub->size() != 64 || !is_hex64(*pub)) return std::nullopt;
    UpdateKey key;
    key.id = *id;
    // Two hex digits make one byte: "0a" gives 10, and 64 digits fill the 32 bytes. The digits
    // were tested above, so stoi does not throw here.
    for (std::size_t i = 0; i < 32; ++i)
      key.public_key[i] = std::uint8_t(std::stoi(pub->substr(2 * i, 2), nullptr, 16));
    out.push_back(std::move(key));
  }
  return out;
}

UpdateKeys builtin_keys() {
  auto keys = parse_keys(kBuiltInKeys);
  // Without readable keys no update could be verified, so the process ends at once.
  if (!keys) {
    std::fputs("the built-in update keys\n", stderr);
    std::abort();
  }
#if defined(CORVANE_TEST_HOOKS)
  if (const char* file = std::getenv("CORVANE_TEST_UPDATE_KEYS"); file && *file) {
    auto text = fsutil::read_file(file);
    // The keys of the file are added after the built-in ones. A file that cannot be read or parsed
    // changes nothing.
    if (text)
      if (auto more = parse_keys(*text)) keys->insert(keys->end(), more->begin(), more->end());
  }
#endif
  return *keys;
}

core::Result<core::Json> verify_signed_manifest(const core::Json& record, const UpdateKeys& keys,
                                                std::string_view prefix) {
  // The failures below share this one error, so a caller learns that the record was refused but
  // not at which step.
  const auto refused = core::fail("not_signed", std::string(kNotSigned));
  if (!record.is_object()) return refused;
  auto manifest = text_of(record, "manifest");
  // The size limit comes before the parse, so an overlong text costs no parsing.
  if (!manifest || manifest->size() > kMaxManifestBytes) return refused;
  auto signature_text = text_of(record, "signature");
  if (!signature_text) return refused;
  auto signature = crypto::base64_decode(*signature_text);
  if (!signature || signature->size() != 64) return refused;
  auto parsed = core::parse_json(*manifest);
  if (!parsed || !parsed->is_object()) return refused;
  auto key_id = text_of(*parsed, "key");
  if (!key_id) return refused;
  // The manifest names its own key before it is verified. That only selects among the known keys,
  // and the signature covers the name along with the rest of the text.
  auto key = std::find_if(keys.begin(), keys.end(), [&](const UpdateKey& k) { return k.id == *key_id; });
  if (key == keys.end()) return refused;
  crypto::ByteView pub(key->public_key.data(), key->public_key.size());
  if (!crypto::ed25519_valid_public_key(pub)) return refused;
  // The signature covers the prefix and the manifest's text exactly as received. Parsing and
  // writing it out again could change spaces or member order and break the match.
  std::string message = std::string(prefix) + *manifest;
  if (!crypto::ed25519_verify(pub, crypto::view(message), *signature)) return refused;
  // This was parsed from the same text that was verified, so callers should read values from here
  // and not from the record around it.
  return *parsed;
}

std::optional<UrlParts> url_host(std::string_view address) {
  // Backslashes and white space are refused because address parsers differ in how they treat them,
  // and the host found here could then differ from the one contacted.
  if (address.find('\\') != std::string_view::npos) return std::nullopt;
  std::size_t i = 0;
  while (i < address.size()) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(address.data() + i),
                                utf8proc_ssize_t(address.size() - i), &cp);
    // Bytes that are not valid UTF-8 are stepped over one at a time; the loop only searches for
    // white space.
    if (len <= 0) {
      ++i;
      continue;
    }
    if (textfmt::is_white_space(char32_t(cp))) return std::nullopt;
    i += std::size_t(len);
  }
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto colon = authority.rfind(':');
  return UrlParts{std::string(address.substr(0, sep)),
                  std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon))};
}

core::Result<std::string> sha256_file(const std::string& path) {
  auto digest = crypto::sha256_file(path);
  if (!digest) return core::fail("read_error", path + " could not be read: " + digest.error().text);
  return textfmt::to_hex(std::span<const std::uint8_t>(digest->data(), digest->size()));
}

bool download_matches(const std::string& path, const Offer& offer) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is compared first: a missing or half-written package is turned down without reading
  // it all for the digest.
  if (ec || size != offer.size) return false;
  auto digest = sha256_file(path);
  // The offered digest may be written in upper case; the file's is lower case.
  return digest && *digest == textfmt::ascii_lower(offer.sha256);
}

// Answers the signed floor only when it is above the stored one, so the stored floor can rise but
// not fall. With 2.3.0 stored, a signed 2.1.0 gives nothing and 2.4.0 is returned. A stored floor
// that cannot be read gives way to any readable one.
std::optional<std::string> higher_floor(const std::optional<std::string>& signed_floor,
                                        const std::string& stored_floor) {
  if (!signed_floor) return std::nullopt;
  auto f = version_of(*signed_floor);
  if (!f) return std::nullopt;
  auto s = version_of(stored_floor);
  if (!s || *f > *s) return signed_floor;
  return std::nullopt;
}

void remove_old_packages(const std::string& data_folder, const std::optional<std::string>& keep) {
  const std::string folder = update_folder(data_folder);
  std::error_code ec;
  // The error-code forms do not throw: a missing folder sets ec and the loop does not run.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool pkg = name.size() >= 4 && name.ends_with(".pkg");
    const bool exe = name.starts_with("Corvane-Setup-") && name.ends_with(".exe");
    if (!pkg && !exe) continue;
    // The package to keep is spared by its path, so an old one can be cleared away around a
    // download.
    if (keep && same_path(it->path().string(), *keep)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  // With a package to keep, the "download" folder stays, because check_once is about to download
  // into it.
  if (!keep) {
    std::error_code rm;
    fs::remove_all(fsutil::join(folder, "download"), rm);
  }
}

std::optional<std::string> program_digest() {
  // The client header's digest: computed once per process.
  const std::string& digest = brain::program_digest();
  if (digest.empty()) return std::nullopt;
  return digest;
}

std::int64_t now_secs() {
  // A clock before 1970 gives 0, which server_jobs_busy takes as "time not known".
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

core::Result<std::string> http_package_download(const std::string& url, const std::string& folder,
                                                const std::string& name) {
  return linkget::http_download(url, folder, name, false, [](const core::Json&) {});
}

// ---------------------------------------------------------------- the server

UpdateClient update_client(std::string_view server, std::string_view token) {
  UpdateClient c;
  // The path constants are appended directly to this text, so trailing slashes are taken off
  // first.
  c.server = std::string(server);
  while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
  c.token = std::string(token);
  http::AgentOptions opts;
  opts.overall_limit = std::chrono::seconds(60);
  opts.connect_limit = std::chrono::seconds(30);
  // No redirects are followed, because server_request puts the device token into each request of
  // this client.
  opts.max_redirects = 0;
  c.agent = std::make_shared<http::Agent>(opts);
  return c;
}

UpdatePolicy update_policy(const std::string& data_folder, const std::string& server) {
  UpdatePolicy p;
  for (auto h : kDownloadHosts) p.download_hosts.emplace_back(h);
  // The server itself may also serve packages; if no host can be read from its address, just the
  // fixed list and the settings count.
  if (auto parts = url_host(server)) p.download_hosts.push_back(parts->host);
  core::Json settings = settings::read_settings(data_folder);
  // The settings can add hosts but not remove any. Entries are trimmed and lower-cased, so "
  // Mirror.Local " becomes "mirror.local"; blank and non-text entries are skipped.
  auto hosts = settings.is_object() ? settings.find("update_hosts") : settings.end();
  if (settings.is_object() && hosts != settings.end() && hosts->is_array()) {
    for (const auto& h : *hosts) {
      if (!h.is_string()) continue;
      std::string t = textfmt::ascii_lower(runner::trim_white_space(h.get<std::string>()));
      if (!t.empty()) p.download_hosts.push_back(t);
    }
  }
  p.keys = builtin_keys();
  return p;
}

UpdateReport result_report(const core::Json& status, std::string_view running_version, std::string_view outcome,
                           std::string_view detail) {
  core::Json body = core::Json::object();
  // The status recorded which version the install started from; the running version stands in when
  // it did not.
  body["from"] = text_of(status, "from").value_or(std::string(running_version));
  auto to = status.find("version");
  body["to"] = to == status.end() ? core::Json() : *to;
  body["platform"] = kPlatform;
  body["outcome"] = outcome;
  body["failures"] = whole(status, "failures").value_or(0);
  body["detail"] = detail;
  return UpdateReport{body};
}

namespace {
http::Request server_request(const UpdateClient& client, std::string method, std::string_view path) {
  http::Request req;
  req.method = std::move(method);
  req.url = client.server + std::string(path);
  brain::client_header(req, "Bearer " + client.token);
  return req;
}
}  // namespace

core::Result<core::Json> fetch_manifest(const UpdateClient& client, std::string_view running_version,
                                        std::string_view platform_word, std::string_view pc_id) {
  // Fails with kPausedText, which no_answer_message recognises, so a pause is shown like a server
  // that cannot be reached.
  if (quiet::paused()) return core::fail("paused", std::string(kPausedText));
  auto req = server_request(client, "GET", constants::kPathUpdate);
  req.url += "?app_version=" + textfmt::percent_encode(running_version) +
             "&platform=" + textfmt::percent_encode(platform_word) + "&pc=" + textfmt::percent_encode(pc_id);
  auto answer = client.agent->fetch(req);
  if (!answer.ok())
    return core::fail("unreachable", signin::reach_error("the update check could not reach the server", answer.failure()));
  auto parsed = core::parse_json(answer.response().body);
  if (!parsed) return core::fail("bad_answer", "the server's update answer: " + parsed.error().text);
  return *parsed;
}

void post_result(const UpdateClient& client, const UpdateReport& report) {
  // While paused the report is dropped, and below a failed send is just logged. Callers must not
  // rely on the report having arrived.
  if (quiet::paused()) return;
  auto req = server_request(client, "POST", constants::kPathUpdateResult);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = core::compact(report.body);
  auto answer = client.agent->fetch(req);
  if (!answer.ok()) log("warn", "the update result could not be sent: " + answer.failure().text);
}

bool server_jobs_busy(const UpdateClient& client) {
  // Doubt counts as busy: a pause, a failed request or an unreadable answer puts the install off.
  // Valid JSON without a "jobs" list counts as no work.
  if (quiet::paused()) return true;
  auto answer = client.agent->fetch(server_request(client, "GET", constants::kPathUpdateJobs));
  if (!answer.ok()) return true;
  auto parsed = core::parse_json(answer.response().body);
  if (!parsed) return true;
  if (!parsed->is_object()) return false;
  auto jobs = parsed->find("jobs");
  if (jobs == parsed->end() || !jobs->is_array()) return false;
  const std::int64_t now = now_secs();
  for (const auto& job : *jobs) {
    if (!job.is_object()) continue;
    auto state = text_of(job, "state");
    if (state != std::optional<std::string>("running") && state != std::optional<std::string>("queued")) continue;
    auto created = whole(job, "created");
    // A job older than 21600 seconds (6 hours) no longer holds up an update: one created 7 hours
    // ago gives 25200 and is passed over. Without a creation time or a known clock, the job counts
    // as busy.
    if (!created || now == 0 || now - *created < 21600) return true;
  }
  return false;
}

core::Status verify_waiting_update(const std::string& package, const core::Json& status, const UpdateKeys& keys) {
  // Size and digest are taken from the signed manifest again, not from the copies in the status
  // file, so an edited status cannot make another package pass.
  auto m = verify_signed_manifest(status.value("release", core::Json()), keys, kReleasePrefix);
  if (!m) return m.error();
  Offer signed_offer;
  auto size = whole(*m, "size");
  auto sha = text_of(*m, "sha256");
  if (!size || *size < 0 || !sha) return core::fail("no_longer_matches", std::string(kNoLongerMatches));
  signed_offer.size = std::uint64_t(*size);
  signed_offer.sha256 = *sha;
  if (!download_matches(package, signed_offer)) return core::fail("no_longer_matches", std::string(kNoLongerMatches));
  return core::Done{};
}

// ---------------------------------------------------------------- one check

core::Json check_once(const std::string& data_folder, const UpdateClient& client, const UpdatePolicy& policy,
                      std::string_view pc_id) {
  core::Json status = locked_read(data_folder);
  // Nothing is changed during an install, not even the time of the last check, because the status
  // then belongs to the updater process.
  if (install_in_progress(status, now_secs())) return status;
  status["last_check"] = now_secs();
  const std::string stored_floor = text_of(status, "floor").value_or("0.0.0");

  auto no_answer = [&](const std::string& text) {
    log("warn", "update: the check did not get an answer: " + text);
    status["message"] = no_answer_message(text);
    return commit(data_folder, status);
  };
  auto nothing_offered = [&] {
    auto state = text_of(status, "state").value_or("");
    // Only states that concern an offer fall back to "idle". Others, such as "installed", stay
    // visible along with their message.
    if (state == "ready" || state == "failed" || state == "gave_up" || state == "downloading") {
      status["state"] = "idle";
      status["required"] = false;
    }
    if (text_of(status, "state") == std::optional<std::string>("idle")) status["message"] = nullptr;
    remove_old_packages(data_folder, std::nullopt);
    return commit(data_folder, status);
  };

  auto answer = fetch_manifest(client, kRunning, kPlatform, pc_id);
  if (!answer) return no_answer(answer.error().text);
  auto every = answer->is_object() ? whole(*answer, "check_every") : std::nullopt;
  // An interval that is missing, zero or negative is stored as null, which makes check_interval
  // use its default.
  status["check_every"] = every && *every > 0 ? core::Json(*every) : core::Json();
  if (!answer->is_object() || answer->value("update", core::Json(false)) != core::Json(true)) return nothing_offered();

  bool nothing = false;
  auto checked = check_offer(*answer, policy, nothing, stored_floor);
  // Must come before the test of `checked`, which also holds a value when the offered version is
  // the running one.
  if (nothing) return nothing_offered();
  if (!checked) return no_answer(checked.error().text);
  const Offer& offer = checked->offer;

  // The failure count belongs to one version: a different offer starts at zero and so gets its own
  // three tries.
  if (text_of(status, "failed_version") != std::optional<std::string>(offer.version)) {
    status["failures"] = 0;
    status["failed_version"] = nullptr;
  }
  if (auto f = whole(status, "failures"); f && *f >= 3) {
    set_offer_state(status, "gave_up", offer);
    // Reported once per version: the version is noted in the status, so later checks of the same
    // offer stay silent.
    if (text_of(status, "gave_up_reported") != std::optional<std::string>(offer.version)) {
      status["gave_up_reported"] = offer.version;
      post_result(client, result_report(status, kRunning, "gave_up", "stopped after 3 failures"));
    }
    return commit(data_folder, status);
  }

  auto parts = url_host(offer.url);
  // The address is not covered by the comparison with the signed manifest, so scheme and host are
  // tested here; the host must equal a list entry exactly.
  if (!parts || parts->scheme != "https" ||
      std::find(policy.download_hosts.begin(), policy.download_hosts.end(), parts->host) ==
          policy.download_hosts.end()) {
    set_offer_state(status, "idle", offer);
    log("warn", "the update's address is not Corvane's server or download host");
    status["message"] = kCouldNotInstall;
    post_result(client, result_report(status, kRunning, "check_failed", offer.url));
    return commit(data_folder, status);
  }

  const std::string package = package_path(data_folder, offer.version);
  // A package that already matches goes straight to "ready", which makes repeated checks cheap and
  // lets a restart reuse an earlier download.
  if (!download_matches(package, offer)) {
    set_offer_state(status, "downloading", offer);
    status = commit(data_folder, status);
    // commit may have answered with an install that began meanwhile. The package folder must then
    // be left alone, because the installer may be reading from it.
    if (install_in_progress(status, now_secs())) return status;
    remove_old_packages(data_folder, package);
    auto got = policy.download(offer.url, fsutil::join(update_folder(data_folder), "download"),
                               "Corvane-" + offer.version + ".pkg");
    if (!got) {
      log("warn", "update: the download did not finish: " + got.error().text);
      // The state stays "downloading" and no failure is counted, so a broken connection does not
      // use up one of the three tries.
      status["message"] = "The update download did not finish. It is tried again at the next check.";
      return commit(data_folder, status);
    }
    // A complete file with the wrong content does count as a failure, unlike an interrupted
    // download.
    if (!download_matches(*got, offer)) {
      std::error_code ec;
      fs::remove(*got, ec);
      failed_status_record(status, offer.version);
      const std::string detail = "the downloaded update did not match its size and SHA-256 (removed, nothing ran)";
      post_result(client, result_report(status, kRunning, "download_failed", detail));
      log("error", detail);
      return commit(data_folder, status);
    }
    std::error_code ec;
    fs::remove(package, ec);
    // The package gets its final name only after it matched, so an unfinished download never
    // stands under the name the hand-over uses.
    if (::rename(got->c_str(), package.c_str()) != 0) {
      log("warn", "update: the update could not be kept: " + core::os_error_text(errno));
      status["message"] = "CV-1011: Something on this PC stopped this step. Check the drive and try again.";
      return commit(data_folder, status);
    }
  }

  // Ready.
  set_offer_state(status, "ready", offer);
  // The signed record is kept with the status, because the hand-over and apply_update verify the
  // package against it later without asking the server.
  status["release"] = checked->release;
  if (auto again = verify_signed_manifest(checked->release, policy.keys, kReleasePrefix))
    if (auto raised = higher_floor(text_of(*again, "floor"), stored_floor)) status["floor"] = *raised;
  status["file"] = package;
  status["message"] = nullptr;
  status = commit(data_folder, status);
  log("info", "Corvane " + offer.version + " is ready to install when Premiere is closed");
  return status;
}

// ---------------------------------------------------------------- the updater thread

bool repair_premiere_steps() {
  if (repair_hook()) return repair_hook()();
  // The system install of the app folder two levels above the program.
  auto program = platform::program_path();
  if (!program) return false;
  // For a program "/X/Corvane/helper/corvane-helper" the app folder is "/X/Corvane".
  const fs::path app = fs::path(*program).parent_path().parent_path();
  if (app.empty() || fs::path(*program).parent_path().empty()) return false;
  const auto ctx = sysinstall::install_context(app.string(), *program);
  sysinstall::MacPlatform mac(platform::system_spawner());
  return sysinstall::required_steps_ok(sysinstall::install_system(ctx, mac));
}

#if defined(CORVANE_TEST_HOOKS)
void set_repair_for_test(Repair repair) { repair_hook() = std::move(repair); }
void set_apply_limits_for_test(ApplyLimits limits) { apply_limits() = limits; }
#endif

std::int64_t check_interval(const core::Json& status) {
  auto every = whole(status, "check_every");
  if (!every) return 21600;
  // Keeps the server's wish between 15 minutes and one day: 60 becomes 900 and 200000 becomes
  // 86400. Without a wish it is 21600, 6 hours.
  return std::clamp<std::int64_t>(*every, 900, 86400);
}

void finish_install(const std::string& data_folder, const UpdateClient& client, core::Json& status,
                    platform::Clock& clock) {
  const std::string target = text_of(status, "version").value_or("");
  const auto code = whole(status, "installer_code");
  const std::string running(kRunning);
  const auto target_v = version_of(target);
  // Success is judged by the version now running and not by the installer's code: an installer
  // that ended with 0 but left the old program in place is a failure, and a non-zero code with the
  // new version running is not.
  if (!target_v || *target_v != version_or_zero(kRunning)) {
    std::string detail;
    if (!code) detail = "the installer did not finish; this PC still runs " + running;
    else if (*code == -9) detail = "the installer did not finish in 15 minutes and was stopped; this PC still runs " + running;
    else if (*code == -8)
      detail = "the waiting installer no longer matched what Corvane signed, so it was removed and nothing ran; this PC still runs " + running;
    else detail = "the installer ended with " + std::to_string(*code) + "; this PC still runs " + running;
    failed_status_record(status, target);
    // failed_status_record has just counted this failure, so the third one is reported as
    // "gave_up" and the earlier ones as "failed".
    const bool gave_up = text_of(status, "state") == std::optional<std::string>("gave_up");
    post_result(client, result_report(status, kRunning, gave_up ? "gave_up" : "failed", detail));
    log("error", "Corvane update to " + target + " failed: " + detail);
  } else {
    status["state"] = "installed";
    status["installed_version"] = running;
    status["installed_at"] = secs_of(clock);
    status["failures"] = 0;
    status["failed_version"] = nullptr;
    status["message"] = nullptr;
    if (auto file = text_of(status, "file")) {
      std::error_code ec;
      fs::remove(*file, ec);
    }
    bool repaired = true;
    // Code 9 with the new version running is handled as a failed Premiere step, which the Helper
    // tries to set up again itself.
    if (code && *code == 9) {
      // The mark is set under the lock but the repair runs without it. The optional keeps the mark
      // alive until the repair has ended, and its destructor then takes the lock again.
      std::optional<RepairMark> mark;
      {
        std::lock_guard<std::mutex> l(status_mutex());
        mark.emplace();
      }
      repaired = repair_premiere_steps();
    }
    if (!repaired) {
      // The flag survives in the status file and makes updater_start try the repair again at each
      // start until it succeeds.
      status["repair_system"] = true;
      status["message"] = kCouldNotInstall;
      post_result(client, result_report(status, kRunning, "failed",
                                        running + " is installed but its Premiere step failed (the installer ended "
                                                  "with 9) and setting it up again failed; tried again at every start"));
      log("error", "Corvane updated to " + running + " but its Premiere step failed; tried again at the next start");
    } else {
      status["repair_system"] = nullptr;
      std::string detail;
      if (code && *code == 9) detail = "installed; the installer ended with 9 and the Helper set the Premiere steps up again";
      else if (code && *code != 0) detail = "installed; the installer ended with " + std::to_string(*code);
      post_result(client, result_report(status, kRunning, "installed", detail));
      log("info", "Corvane updated to " + running);
    }
  }
  // The code has been dealt with; cleared, it is not mistaken for the result of a later install.
  status["installer_code"] = nullptr;
  status = commit(data_folder, status, secs_of(clock));
}

// The repair and the reports below take minutes at worst: the status lock is
// held only to read and to write the file, so that the service's hand-over
// (which takes it every minute) never waits for them. The repair is marked
// in the same hold as the read that decides it, and the hand-over gives up
// its round while the mark is there.
void updater_start(const std::string& data_folder, const UpdateClient& client, platform::Clock& clock) {
  // A Helper started while the updater process is still at work waits, looking every 30 seconds,
  // until the install has a result or its time window is over.
  while (install_in_progress(locked_read(data_folder), secs_of(clock)))
    clock.sleep_for(std::chrono::seconds(30), {});
  core::Json status;
  std::string state;
  std::optional<RepairMark> repairing;
  {
    std::lock_guard<std::mutex> l(status_mutex());
    status = read_status(data_folder);
    state = text_of(status, "state").value_or("");
    // An install whose result is still open goes first; finish_install decides then whether a
    // repair is needed.
    if (status.value("repair_system", core::Json()) == core::Json(true) && state != "installing") repairing.emplace();
  }
  if (repairing) {
    if (repair_premiere_steps()) {
      status["repair_system"] = nullptr;
      status["message"] = nullptr;
      post_result(client, result_report(status, kRunning, "installed", "the Premiere steps were set up again at this start"));
      log("info", "Corvane: the Premiere steps of the update were set up again");
    } else {
      // The repair flag is left in the status, which is what brings about the next try.
      log("error", "Corvane: the Premiere steps of the update still fail; tried again at the next start");
    }
    (void)commit(data_folder, status, secs_of(clock));
  } else if (state == "installing" && !install_in_progress(status, secs_of(clock))) {
    finish_install(data_folder, client, status, clock);
  }
}

void update_loop(std::string data_folder, std::string server, std::string token, std::string pc_id) {
  // The client and the policy are built once, so a change of the hosts in the settings takes
  // effect at the next start.
  const UpdateClient client = update_client(server, token);
  const UpdatePolicy policy = update_policy(data_folder, server);
  // Must run before the first check, which could otherwise replace the result of the last install
  // before it was reported.
  updater_start(data_folder, client, platform::system_clock());
  for (;;) {
    check_once(data_folder, client, policy, pc_id);
    // Read after the check, so an interval the server has just sent applies to this very wait.
    const auto interval = std::chrono::seconds(check_interval(read_status(data_folder)));
    std::this_thread::sleep_for(interval);  // resumes after a signal by itself
  }
}

void start_update_thread(const std::string& data_folder, const std::string& server, const std::string& token,
                         const std::string& pc_id) {
  // The thread owns copies of the texts, because it runs until the process ends and outlives the
  // caller's references.
  std::thread([data_folder, server, token, pc_id] { update_loop(data_folder, server, token, pc_id); }).detach();
}

// ---------------------------------------------------------------- hand-over

core::Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildPlan plan = plan_of(program, args);
  // A session of its own lets the child live on when the Helper ends.
  plan.new_session = true;
  auto child = platform::system_spawner().start(plan);
  if (!child) return child.error();
  // Gives up the handle without waiting; whether the child later succeeds is not known here.
  child->release();
  return core::Done{};
}

namespace {

// A private copy of the running program for the installation: a fresh
// owner-only folder in the update folder and a new file in it (O_EXCL),
// with the program's permission bits.
core::Result<std::string> copy_updater(const std::string& data_folder, const std::string& program) {
  const std::string folder = fsutil::join(update_folder(data_folder), "updater");
  std::error_code ec;
  fs::remove(fsutil::join(update_folder(data_folder), kUpdaterName), ec);
  // Leftovers of an earlier round must go first, because mkdir below fails on a folder that
  // already exists.
  fs::remove_all(folder, ec);
  if (::mkdir(folder.c_str(), 0700) != 0) return core::sys_fail("io_error", folder + " could not be made", errno);
  struct stat st{};
  core::Fd in(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return core::sys_fail("io_error", program + " could not be read", errno);
  const std::string target = fsutil::join(folder, kUpdaterName);
  // Opened with O_EXCL, so the copy is never written into a file or link that was already there.
  core::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return core::sys_fail("io_error", target + " could not be made", errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(in.get(), buf, sizeof buf);
    // A signal during the read is no error; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::sys_fail("io_error", program + " could not be read", errno);
    if (got == 0) break;
    if (int e = fsutil::write_all(out.get(), std::string_view(buf, std::size_t(got))); e != 0)
      return core::sys_fail("io_error", target + " could not be written", e);
  }
  // The mode given to open is cut by the umask, so the program's own bits are set afterwards;
  // 07777 drops the file type from st_mode.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return core::sys_fail("io_error", target + " could not be set up", errno);
  return target;
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

bool hand_over_to_updater(const std::string& data_folder, const std::atomic<std::uint64_t>& running_steps,
                          const UpdateClient& client, const std::function<bool()>& premiere_running) {
  // The questions below (ps, pgrep, the server, a hash of the package, a copy
  // of the program) run without the status lock, so that the updater thread
  // is never held up by them; the file is read again before it is changed.
  core::Json before;
  {
    std::lock_guard<std::mutex> l(status_mutex());
    if (g_repairing.load()) return false;  // the next round asks again
    before = read_status(data_folder);
  }
  if (text_of(before, "state") != std::optional<std::string>("ready")) return false;
  auto file = text_of(before, "file");
  if (!file || !regular_file(*file)) return false;
  // The cheap local questions come before the process list and the server request. An empty
  // premiere_running function counts as "not running".
  if (running_steps.load() != 0 || (premiere_running && premiere_running())) return false;

  auto program = platform::program_path();
  if (!program) return false;
  std::error_code ec;
  // Resolved to its canonical form, so that starts of the program through different links are
  // compared under one path.
  const std::string canonical = fs::canonical(*program, ec).string();
  if (ec) return false;
  auto others = platform::processes_running(platform::system_spawner(), canonical);
  if (!others) return false;
  // Another process of the same program, such as a second Helper, would be using files the
  // installer replaces; this round then gives up.
  for (pid_t p : *others)
    if (p != ::getpid()) return false;

  if (server_jobs_busy(client)) return false;
  // The Helper should not stop for a package that would be refused afterwards, so it is verified
  // before anything is written. apply_update does it again right before the installer runs.
  if (auto ok = verify_waiting_update(*file, before, builtin_keys()); !ok) {
    log("error", ok.error().text);
    return false;
  }
  auto again = platform::program_path();
  if (!again) {
    log("error", again.error().text);
    return false;
  }
  // The installer may replace the program file, so the updater runs from its own copy outside the
  // app folder.
  auto copy = copy_updater(data_folder, *again);
  if (!copy) {
    log("error", "the updater could not be prepared: " + copy.error().text);
    return false;
  }
  // Based on the status read at the start, so the release record and file path that apply_update
  // needs are carried along.
  core::Json installing = before;
  installing["state"] = "installing";
  installing["from"] = kRunning;
  installing["started"] = now_secs();
  installing["installer_code"] = nullptr;
  {
    std::lock_guard<std::mutex> l(status_mutex());
    // The updater thread may have recorded something else meanwhile (a new
    // offer, a finished repair) or begun a repair: this round then hands
    // nothing over.
    if (g_repairing.load() || read_status(data_folder) != before) return false;
    // Written before the child starts, because apply_update reads the same file and acts on the
    // state it finds there.
    write_status(data_folder, installing);
  }
  // The copy is the program that runs, while --helper names the original, which is the one to
  // relaunch afterwards.
  auto started = start_detached(*copy, {"update", "apply", "--data", data_folder, "--installer", *file, "--helper", *again});
  if (!started) {
    {
      std::lock_guard<std::mutex> l(status_mutex());
      // Puts the "ready" status back, so a failed start costs nothing and the next round can try
      // again.
      write_status(data_folder, before);
    }
    log("error", "the updater could not start: " + started.error().text);
    return false;
  }
  log("info", "installing Corvane " + text_of(before, "version").value_or("") + ": the Helper stops and starts again");
  // After true the Helper has to end: the child waits for the Helper's lock and gives up when it
  // is not freed in time.
  return true;
}

// ---------------------------------------------------------------- update apply

void relaunch_helper(const std::string& helper, const std::string& data_folder) {
  const char* home = std::getenv("HOME");
  if (home) {
    const std::string plist =
        std::string(home) + "/Library/LaunchAgents/" + kLaunchAgentLabel + ".plist";
    const std::string default_data = std::string(home) + "/Library/Application Support/Corvane/Helper";
    // The launch agent is used only when it exists and the data folder is the default one; for
    // another folder it could start a Helper with the wrong data.
    if (regular_file(plist) && same_path(data_folder, default_data)) {
      auto plan = plan_of(platform::launchctl_program(),
                          {"kickstart", "gui/" + std::to_string(::getuid()) + "/" + kLaunchAgentLabel});
      auto child = platform::system_spawner().start(plan);
      if (child) {
        auto st = child->wait();
        // Only a zero exit of launchctl ends the search; otherwise the program is started directly
        // below.
        if (st && st->exited() && st->code == 0) return;
      }
    }
  }
  std::string program = helper;
  if (home && *home) {
    // The installed program is preferred to the path that was passed in, which may be an older
    // copy elsewhere.
    const std::string installed = std::string(home) + "/Applications/Corvane/helper/corvane-helper";
    if (regular_file(installed)) program = installed;
  }
  (void)start_detached(program, {"run", "--data", data_folder});
}

int apply_update(const std::string& data_folder, const std::string& installer, const std::string& helper) {
  const UpdateKeys keys = builtin_keys();
  const ApplyLimits limits = apply_limits();
  using Steady = std::chrono::steady_clock;
  const auto begin = Steady::now();
  // The lock file stands for a running Helper. Holding it during the install keeps a new Helper
  // from starting half-way through.
  const std::string lock_path = fsutil::join(data_folder, std::string(runner::kLockFileName));
  core::Fd lock;
  for (;;) {
    core::Fd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    // LOCK_NB returns at once, so the loop can keep its own time limit. Moving fd into lock keeps
    // the descriptor, and with it the lock, after this round.
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      lock = std::move(fd);
      break;
    }
    fd.reset();
    // The Helper still runs, so nothing is relaunched; the status goes back to "ready" for a later
    // hand-over.
    if (Steady::now() - begin >= limits.lock_wait) {
      core::Json status = read_status(data_folder);
      status["state"] = "ready";
      status["message"] = "Corvane was still running: the update installs next time";
      write_status(data_folder, status);
      log("warn", "update: the Helper did not end in time, so nothing was installed (it waits for the next close)");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto release_and_relaunch = [&] {
    // The lock goes first: a Helper relaunched while it is still held would find it taken.
    lock.reset();
    relaunch_helper(helper, data_folder);
  };

  core::Json status = read_status(data_folder);
  // Premiere may have been opened while this process waited for the lock, so it is asked about
  // again here.
  if (runner::is_premiere_running()) {
    status["state"] = "ready";
    write_status(data_folder, status);
    release_and_relaunch();
    return 0;
  }

  // The installer must be the downloaded update.
  std::error_code e1, e2, e3;
  // Canonical paths resolve links, so the comparisons below are about real places and not about
  // spellings.
  const auto installer_c = fs::canonical(installer, e1);
  const auto folder_c = fs::canonical(update_folder(data_folder), e2);
  auto file = text_of(status, "file");
  fs::path file_c;
  if (file) file_c = fs::canonical(*file, e3);
  const bool release = status.contains("release") && !status["release"].is_null();
  // The package must be the file the status names, lie directly in the update folder and have a
  // release record. If one of these is not met, nothing is removed, since the named file may
  // belong to somebody else.
  if (e1 || e2 || !file || e3 || !same_path(file_c.string(), installer_c.string()) ||
      !same_path(installer_c.parent_path().string(), folder_c.string()) || !release) {
    log("error", "update: the installer named is not this Helper's downloaded update (refused, nothing ran or was removed)");
    // An "installing" state would keep the next Helper waiting for a result that will not come;
    // other states are left as they are.
    if (text_of(status, "state") == std::optional<std::string>("installing")) {
      status["state"] = "idle";
      write_status(data_folder, status);
    }
    release_and_relaunch();
    return 248;
  }

  // Checked again right before it runs.
  if (auto ok = verify_waiting_update(installer_c.string(), status, keys); !ok) {
    log("error", "update: " + ok.error().text);
    std::error_code rm;
    fs::remove(installer_c, rm);
    // No installer ran, so this code stands in for its exit code; finish_install turns it into the
    // report about a package that no longer matched.
    status["installer_code"] = -8;
    status["finished"] = now_secs();
    write_status(data_folder, status);
    release_and_relaunch();
    return 248;
  }

  // Only a package that will run replaces the last run's log. Made new: a
  // link or FIFO left under its name is never written through or waited on.
  const std::string log_path = fsutil::join(update_folder(data_folder), kInstallLogName);
  ::unlink(log_path.c_str());
  core::Fd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));

  // Stays -1 when the installer cannot be started, when its state cannot be asked for, or when a
  // signal ended it.
  int result = -1;
  auto plan = plan_of(platform::installer_program(),
                      {"-pkg", installer_c.string(), "-target", "CurrentUserHomeDirectory"});
  // The installer writes into the log itself: a pipe that we copied would
  // keep us waiting for as long as any child of the installer holds it,
  // even after the installer was killed.
  if (log_fd.valid()) {
    plan.stdout_mode = plan.stderr_mode = platform::Stream::kFd;
    plan.stdout_fd = plan.stderr_fd = log_fd.get();
  }
  auto child = platform::system_spawner().start(plan);
  // The child has its own copy of the descriptor by now, so this one is closed at once.
  log_fd.reset();
  if (child) {
    const auto run_start = Steady::now();
    for (;;) {
      // Two levels: an empty st means that the question failed, and an empty *st that the
      // installer still runs.
      auto st = child->try_wait();
      if (!st) break;  // the check failed
      if (*st) {
        result = (*st)->exited() ? (*st)->code : -1;
        break;
      }
      if (child->pid() < 0) break;  // the check failed
      if (Steady::now() - run_start >= limits.installer_limit) {
        // The wait after the kill collects the ended child, so the installer process is gone
        // before its result is recorded and the Helper starts.
        child->signal(SIGKILL);
        (void)child->wait();
        log("error", "update: the installer did not finish in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.installer_limit).count()) +
                         " s and was stopped");
        result = -9;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // Read again rather than reusing the copy from before the run, which can be minutes old.
  status = read_status(data_folder);
  status["installer_code"] = result;
  status["finished"] = now_secs();
  write_status(data_folder, status);
  // Comes after the result is written, because the relaunched Helper reads it in updater_start and
  // reports it to the server.
  release_and_relaunch();
  return result;
}

}  // namespace autoupdate
