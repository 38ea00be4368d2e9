/*
 * Offers places for projects, and turns the chosen place into folders on disk plus config.json.
 * `choices` lists the Desktop, "/" and the mounted drives with space and warnings, while
 * `apply_location` and `apply_workspace` check a typed place, build the new config, make the
 * folders and then write the config. Both keep that order, so config.json names a new place only
 * after its folders exist. Nothing is held in memory between calls: the state they share is
 * config.json, the environment and the file system. Failures pass back as a `core::Status` or
 * `core::Result` whose text is meant for the user, and steps already done are not rolled back.
 */
#include "lifecycle/setup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/fsutil.h"
#include "core/main.h"
#include "core/pyjson.h"
#include "core/settings.h"
#include "core/textfmt.h"
#include "pipeline/runner.h"
#include "platform/host.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

// GB in this code means 1024^3 bytes, both in the comparisons and in the numbers shown to the
// user.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Taken off the free space before `apply_workspace` compares it with its warn and stop limits.
constexpr double kTypicalShootGb = 60;
constexpr double kLowSpaceGb = 100;

// A variable counts only when it is set and not empty.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

core::Error failure(std::string text) { return core::fail(kSetupFailed, std::move(text)); }

// Resolves links and needs the path to exist; none covers every realpath failure, including a
// missing file.
std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// File names are raw bytes and may not be UTF-8, so paths pass through here before going into
// JSON. Folder creation and the program-folder check use the original bytes.
std::string text_of(const std::string& path) { return textfmt::lossy_utf8(path); }

// White space goes first, then every quote at either end, so ` "/Volumes/A" ` becomes
// `/Volumes/A`. Blanks inside the quotes are kept, as they may be part of a name.
std::string trim_quotes(std::string_view text) {
  std::string t = runner::trim_white_space(text);
  std::string_view v = t;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// The text of a number rounded to a whole one, ties to even.
std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(v));
  return buf;
}

// For example 53,687,091,200 bytes give 50.0.
double gb_one_decimal(std::uint64_t bytes) { return textfmt::round_decimals(double(bytes) / kGiB); }

// One list orders both levels of config.json: serial, label and folder are the keys of the nested
// user_root_volume object. A new config key needs a place here to keep its position in the file
// fixed.
const std::vector<std::string>& config_key_order() {
  static const std::vector<std::string> k = {"workspace", "inbox",   "cache",
                                             "exports",   "device_name", "version",
                                             "user_root", "user_root_volume", "previous_user_root",
                                             "serial",    "label",   "folder"};
  return k;
}

// The form of the verbs' answers: unlike `config_text` it sets no indent, and the caller gives the
// key order, nested keys included.
std::string line_text(const core::Json& value, std::vector<std::string> key_order) {
  pyjson::Options o;
  o.ascii_only = true;
  o.key_order = std::move(key_order);
  return pyjson::to_string(value, o);
}

}  // namespace

bool path_exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_dir() {
  const char* home = env("HOME");
  return home != nullptr ? home : "";
}

std::string config_dir() {
  const char* v = env("CORVANE_CONFIG_DIR");
  return v != nullptr ? v : main::default_corvane_folder();
}

std::string desktop_dir() {
  const char* v = env("CORVANE_DESKTOP");
  return v != nullptr ? v : fsutil::join(home_dir(), "Desktop");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> free_bytes(const std::string& path) {
  // `c_str()` would end at an embedded NUL, and statvfs would then measure a different, shorter
  // path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs v{};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, leaving out any reserve. Both counts are in
  // units of f_frsize, and they are widened to 64 bits before multiplying so that large volumes do
  // not overflow.
  return std::pair<std::uint64_t, std::uint64_t>(std::uint64_t(v.f_bavail) * v.f_frsize,
                                                 std::uint64_t(v.f_blocks) * v.f_frsize);
}

// Works on the text alone, without touching the disk. After the root itself only empty and "."
// parts may follow, so "/" and "/./" pass, while "/..", "/Users" and relative or empty paths do
// not.
bool is_root_folder(const std::string& path) {
  fs::path p(path);
  if (!p.has_root_directory()) return false;
  for (auto it = std::next(p.begin()); it != p.end(); ++it)
    if (!it->empty() && *it != ".") return false;
  return true;
}

// Another user's home such as "~anna/x" is not expanded and comes back unchanged.
std::string expand_tilde(std::string_view text) {
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) return (fs::path(home_dir()) / fs::path(text.substr(2))).string();
  return std::string(text);
}

std::string device_name() {
  // The zeroed buffer and strnlen bound the read, because gethostname need not terminate a name
  // that it had to cut.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf) != 0) return "";
  return textfmt::lossy_utf8(std::string(buf, strnlen(buf, sizeof buf)));
}

std::optional<std::string> program_folder() {
  // The variable counts only if its folder really holds app.json; otherwise the search from the
  // running program goes on as if it were unset.
  if (const char* app = env("CORVANE_APP"))
    if (is_regular_file(fsutil::join(app, "app.json"))) return std::string(app);
  auto program = platform::program_path();
  if (!program) return std::nullopt;
  // Links are resolved first, so a program started through a link elsewhere is searched for from
  // its real place.
  auto resolved = real_path(*program);
  if (!resolved) return std::nullopt;
  fs::path p(*resolved);
  // For /a/b/c/prog this tries /a/b/c, then /a/b, then /a, and the nearest match wins. The parent
  // test ends the climb at "/", whose parent is itself.
  for (int up = 0; up < 3 && p.has_parent_path() && p != p.parent_path(); ++up) {
    p = p.parent_path();
    if (is_regular_file((p / "app.json").string())) return p.string();
  }
  return std::nullopt;
}

bool is_in_program_folder(const std::string& path) {
  auto folder = program_folder();
  // With no program folder found there is nothing to protect, so every path is accepted.
  if (!folder) return false;
  return fsutil::is_within(fsutil::absolute_path(path), fsutil::absolute_path(*folder));
}

// Folders that already exist count as success, so setup can be run again over the same place.
// Folders made before a failure stay.
core::Status make_folders(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    std::error_code ec;
    fs::create_directories(f, ec);
    // Catches a path that is taken by something other than a folder when create_directories itself
    // reported no error.
    if (!ec && !fs::is_directory(f, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return failure(f + " could not be made: " + core::os_error_text(ec.value()));
  }
  return core::Done{};
}

// The whole trimmed text must be a number: " 30 " gives 30, while "30GB" or an empty value gives
// the fallback. The range is not checked, so a negative number is passed on.
double env_gb(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !textfmt::is_utf8(v)) return fallback;
  std::string t = runner::trim_white_space(v);
  if (t.empty()) return fallback;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return fallback;
  return d;
}

// A missing file, invalid UTF-8, broken JSON and a value that is not an object all look the same
// to callers: this computer is not set up yet, and nothing is carried over from an old config.
std::optional<core::Json> read_config() {
  auto text = fsutil::read_file(fsutil::join(config_dir(), "config.json"));
  if (!text || !textfmt::is_utf8(*text)) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return *json;
}

std::string config_text(const core::Json& config) {
  pyjson::Options o;
  o.indent = 2;
  o.ascii_only = true;
  o.key_order = config_key_order();
  return pyjson::to_string(config, o);
}

core::Status write_config(const core::Json& config) {
  // Guards every writer, whatever it checked before. Only text values are tested, since each setup
  // form may leave one of these keys null.
  if (config.is_object()) {
    for (const char* key : {"user_root", "workspace"}) {
      auto it = config.find(key);
      if (it != config.end() && it->is_string() && is_in_program_folder(it->get<std::string>()))
        return failure(std::string(kInProgramFolder));
    }
  }
  auto st = fsutil::write_atomic(fsutil::join(config_dir(), "config.json"), config_text(config));
  if (!st) return failure(st.error().text);
  return core::Done{};
}

namespace {

// The drive name when the path lies in a drive of the volumes folder.
std::optional<std::string> drive_name(const std::string& path) {
  const std::string root = platform::volumes_root();
  auto vr = fsutil::path_components(root);
  auto p = fsutil::path_components(path);
  // Compares whole path parts rather than characters, so "/VolumesX/A" is not taken for a drive.
  // The volumes folder itself has no further part and gives none.
  if (p.size() <= vr.size() || !std::equal(vr.begin(), vr.end(), p.begin())) return std::nullopt;
  std::string_view name = p[vr.size()];
  // "/Volumes/../x" leads back out of the volumes folder, so it names no drive.
  if (name == "..") return std::nullopt;
  return std::string(name);
}

}  // namespace

// Measures the top of the drive, not the path itself, so the path need not exist. Anything outside
// the volumes folder, such as the Desktop, gets the figures of "/". If the space query fails both
// sizes stay 0, which callers read as unknown.
VolumeFacts volume_facts(const std::string& path) {
  VolumeFacts f;
  if (auto name = drive_name(path)) {
    f.root = fsutil::join(platform::volumes_root(), *name);
    f.name = textfmt::lossy_utf8(*name);
  } else {
    f.root = "/";
  }
  if (auto space = free_bytes(f.root)) {
    f.free_gb = gb_one_decimal(space->first);
    f.total_gb = gb_one_decimal(space->second);
  }
  return f;
}

// "/Volumes/A" is a top, "/Volumes/A/x" is not: exactly one part may follow the volumes folder.
bool is_drive_top(const std::string& path) {
  if (is_root_folder(path)) return true;
  const std::string root = platform::volumes_root();
  return drive_name(path).has_value() &&
         fsutil::path_components(path).size() == fsutil::path_components(root).size() + 1;
}

// Advice only: an empty list means nothing to warn about, and no caller refuses a place because of
// these texts.
std::vector<std::string> location_warnings(const std::string& path) {
  std::vector<std::string> out;
  // Lower case serves the word search only; the OneDrive variable is compared with the path as it
  // was given.
  const std::string lower = textfmt::ascii_lower(path);
  bool cloud = false;
  for (const char* word : {"onedrive", "dropbox", "google drive", "googledrive", "icloud", "box"})
    if (lower.find(word) != std::string::npos) cloud = true;
  if (const char* od = env("OneDrive"); od && textfmt::is_utf8(od) && path.starts_with(od)) cloud = true;
  if (cloud)
    out.push_back(
        "This Desktop is synced to the cloud (OneDrive or similar): big video files would be uploaded. Choose a "
        "drive instead.");
  VolumeFacts v = volume_facts(path);
  // A total of 0 means that the space query failed, so it must not be reported as a full drive.
  // Exactly 100 GB free gives no warning.
  if (v.total_gb != 0 && v.free_gb < kLowSpaceGb)
    out.push_back("Only " + whole(v.free_gb) + " GB free here; shoots need a lot of space. A drive with more than " +
                  whole(kLowSpaceGb) + " GB free is better.");
  if (textfmt::ascii_iequals(v.file_system, "FAT32"))
    out.push_back(
        "This drive is formatted FAT32: files over 4 GB (common for camera clips) cannot be stored. Use a drive "
        "formatted exFAT or NTFS.");
  if (v.kind == "removable")
    out.push_back(
        "This is an external drive: keep it connected while you work. Previews on a slow USB 2 or spinning disk "
        "work, but are slower.");
  return out;
}

std::string choices() {
  auto config = read_config();
  core::Json answer = core::Json::object();
  answer["setup"] = config.has_value();
  // Null both without a config and when the config has no such key, so the answer always carries
  // the key.
  answer["workspace"] = config && config->contains("workspace") ? (*config)["workspace"] : core::Json();

  std::vector<std::string> drives;
  // Entries that cannot be listed or examined are skipped, so one bad drive does not spoil the
  // whole answer.
  for (auto& item : fsutil::list_folder(platform::volumes_root())) {
    if (!item) continue;
    struct stat own{}, target{};
    // lstat looks at the entry itself. macOS shows the startup volume in the volumes folder as a
    // link to "/", and following it would offer the same volume twice.
    if (::lstat(item->path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) continue;
    if (::stat(item->path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) continue;
    drives.push_back(item->path);
  }
  // Listing order is not fixed; sorting keeps the answer steady and decides which drive wins a tie
  // below.
  std::sort(drives.begin(), drives.end());
  std::vector<std::string> candidates{"/"};
  candidates.insert(candidates.end(), drives.begin(), drives.end());

  std::optional<std::string> best;
  double best_gb = 0;
  for (const auto& c : candidates) {
    auto space = free_bytes(c);
    if (!space) continue;
    double gb = gb_one_decimal(space->first);
    // Only a strictly larger value replaces the best, so a tie keeps the earlier candidate, and
    // "/" comes first. With "/" at 200.0 and drives A and B both at 500.3, A is chosen.
    if (!best || gb > best_gb) {
      best = c;
      best_gb = gb;
    }
  }
  // When the system volume wins, or no volume could be measured, the suggestion goes into the home
  // folder instead of the top of "/".
  answer["suggested_workspace"] = text_of(!best || is_root_folder(*best) ? fsutil::join(home_dir(), "Corvane")
                                                                          : fsutil::join(*best, "Corvane"));

  core::Json locations = core::Json::array();
  const std::string desktop = desktop_dir();
  // The Desktop is listed first and without a check that it exists. Its entry has no "external"
  // key, unlike those of the drives.
  locations.push_back({{"location", text_of(desktop)},
                       {"label", "Desktop"},
                       {"folder", text_of(fsutil::join(desktop, kProjectsFolderName))},
                       {"free_gb", volume_facts(desktop).free_gb},
                       {"warnings", location_warnings(desktop)}});
  for (const auto& c : candidates) {
    VolumeFacts v = volume_facts(c);
    // Volumes whose size could not be read have a total of 0 and are left out.
    if ((v.kind != "fixed" && v.kind != "removable") || !(v.total_gb > 0)) continue;
    locations.push_back({{"location", text_of(v.root)},
                         {"label", v.name.empty() ? text_of(v.root) : v.name + " (" + text_of(v.root) + ")"},
                         {"folder", text_of(fsutil::join(v.root, kProjectsFolderName))},
                         {"free_gb", v.free_gb},
                         {"external", v.kind == "removable"},
                         {"warnings", location_warnings(v.root)}});
  }
  answer["locations"] = locations;
  return line_text(answer, {"setup", "workspace", "suggested_workspace", "locations", "location", "label", "folder",
                            "free_gb", "external", "warnings"});
}

// The steps run from harmless to lasting: check the place, build the config, make the folders,
// write the marker, write config.json, then update the settings. Running it again on the same
// place is fine, since existing folders and an existing marker are kept.
core::Result<std::string> apply_location(std::string_view place_text, const std::optional<std::string>& data_folder) {
  std::string t = trim_quotes(place_text);
  const std::string place = textfmt::ascii_iequals(t, "desktop") ? desktop_dir() : expand_tilde(t);
  // Comes before any folder is made: for a drive that is not connected, make_folders would
  // otherwise try to create the missing mount folder too.
  if (!path_exists(place)) return failure(place + " is not available: connect the drive or choose another place");
  const bool drive = is_drive_top(place);
  // Both sides are made absolute, so another spelling of the Desktop path is still accepted.
  if (!drive && fsutil::absolute_path(place) != fsutil::absolute_path(desktop_dir()))
    return failure(
        "Choose the Desktop or a drive: the folder is always 'Corvane Studio Projects' at its top, never inside "
        "another folder");
  const std::string projects = fsutil::join(place, kProjectsFolderName);
  // Only `exports` survives from the old config; inbox and cache are reset to null here, while
  // `apply_workspace` keeps them.
  auto old = read_config();
  // Stays null for the Desktop. For a drive it records the label and the folder name apart from
  // the full path.
  core::Json volume = nullptr;
  if (drive) {
    VolumeFacts v = volume_facts(place);
    volume = {{"serial", v.serial ? core::Json(*v.serial) : core::Json()},
              {"label", v.name},
              {"folder", std::string(kProjectsFolderName)}};
  }
  core::Json config{{"workspace", text_of(projects)},
                    {"inbox", nullptr},
                    {"cache", nullptr},
                    {"exports", old && old->contains("exports") ? (*old)["exports"] : core::Json()},
                    {"device_name", device_name()},
                    {"version", 1},
                    {"user_root", text_of(projects)},
                    {"user_root_volume", volume},
                    {"previous_user_root", nullptr}};
  // `write_config` makes the same check, but by then the folders would already stand inside the
  // program folder.
  if (is_in_program_folder(projects)) return failure(std::string(kInProgramFolder));
  const std::string s = main::support_dir();
  auto made = make_folders({projects, fsutil::join(projects, "No client"),
                            fsutil::join(fsutil::join(projects, "_Library"), "Music"),
                            fsutil::join(fsutil::join(projects, "_Library"), "Sound effects"),
                            fsutil::join(fsutil::join(projects, "_Library"), "Titles"),
                            fsutil::join(fsutil::join(projects, "_Library"), "LUTs"), fsutil::join(s, "cache"),
                            fsutil::join(fsutil::join(s, "cache"), "proxies"), fsutil::join(s, "library"),
                            fsutil::join(s, "logs"), fsutil::join(s, "backups")});
  if (!made) return made.error();
  const std::string marker = fsutil::join(projects, kMarkerName);
  struct stat st{};
  // lstat also finds a link whose target is gone, so whatever already bears the marker's name is
  // left untouched.
  if (::lstat(marker.c_str(), &st) != 0) {
    std::ofstream f(marker, std::ios::binary | std::ios::trunc);
    f << kMarkerText;
    // Closing flushes the text, so the test that follows also sees errors that appear only when
    // the data is written out.
    f.close();
    if (!f) return failure(marker + " could not be written: " + core::os_error_text(errno));
  }
  auto written = write_config(config);
  if (!written) return written.error();
  // By this point config.json already holds the new place, so a failure here is reported with that
  // file changed.
  if (data_folder) {
    auto set = settings::set_projects_root(*data_folder, projects);
    if (!set) return failure(set.error().text);
  }
  return line_text({{"user_root", text_of(projects)}, {"warnings", location_warnings(place)}},
                   {"user_root", "warnings"});
}

// Accepts any absolute folder, existing or not, and lays out a workspace in it. Lack of space only
// adds a warning; it does not stop the setup.
core::Result<std::string> apply_workspace(std::string_view folder_text) {
  const std::string w = expand_tilde(trim_quotes(folder_text));
  if (w.empty() || w[0] != '/')
    return failure("Please give a drive letter (for example E) or a full path (for example E:\\Corvane).");
  std::vector<std::string> warnings;
  // statvfs needs an existing path, so the space is measured at the nearest parent that exists:
  // for a new /Volumes/A/x/y on an empty drive that is /Volumes/A.
  fs::path probe(w);
  while (!path_exists(probe.string()) && probe.has_parent_path() && probe != probe.parent_path()) probe = probe.parent_path();
  if (auto space = free_bytes(probe.string())) {
    double warn = env_gb("CORVANE_WARN_FREE_GB", 30), stop = env_gb("CORVANE_STOP_FREE_GB", 15);
    // With the default limits, 100 GB free leaves 40 and gives no warning, 80 leaves 20 and gives
    // the "About 20.0 GB" text, and 50 leaves -10 and says that one shoot does not fit.
    double left = double(space->first) / kGiB - kTypicalShootGb;
    // Both limits are tested because each can be set on its own, and the stop limit may then be
    // the higher one.
    if (left < warn || left < stop) {
      double r = textfmt::round_decimals(left);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f", r);
      if (r < 0)
        warnings.push_back("This drive cannot fit one typical shoot (" + whole(kTypicalShootGb) +
                           " GB of footage). Choose a bigger drive or an external SSD.");
      else
        warnings.push_back("About " + std::string(buf) + " GB would be left after one typical shoot (" +
                           whole(kTypicalShootGb) + " GB). Ingest warns below " + whole(warn) + " GB and stops below " +
                           whole(stop) + " GB.");
    }
  }
  auto old = read_config();
  // Carries an old setting over only if it is text; a missing key or another type becomes null.
  auto text_or_null = [&](const char* key) {
    return old && old->contains(key) && (*old)[key].is_string() ? (*old)[key] : core::Json();
  };
  // The null user_root fields clear an earlier projects folder, so the config describes the
  // workspace alone.
  core::Json config{{"workspace", text_of(w)},
                    {"inbox", text_or_null("inbox")},
                    {"cache", text_or_null("cache")},
                    {"exports", text_or_null("exports")},
                    {"device_name", device_name()},
                    {"version", 1},
                    {"user_root", nullptr},
                    {"user_root_volume", nullptr},
                    {"previous_user_root", nullptr}};
  // Must stay ahead of make_folders, so that a refused workspace leaves no folders behind.
  if (is_in_program_folder(w)) return failure(std::string(kInProgramFolder));
  // A cache setting that was kept may lie outside the workspace. It is expanded only for making
  // folders: config.json keeps the text as it was, "~" included, and stays null when the default
  // inside the workspace is used.
  const std::string cache = config["cache"].is_string() ? expand_tilde(config["cache"].get<std::string>())
                                                        : fsutil::join(w, "cache");
  auto made = make_folders({w, cache, fsutil::join(cache, "proxies"), fsutil::join(w, "Projects"),
                            fsutil::join(w, "clients"), fsutil::join(fsutil::join(w, "clients"), "me"),
                            fsutil::join(w, "music"), fsutil::join(w, "sfx"), fsutil::join(w, "library"),
                            fsutil::join(w, "logs"), fsutil::join(w, "backups")});
  if (!made) return made.error();
  auto written = write_config(config);
  if (!written) return written.error();
  return line_text({{"workspace", text_of(w)}, {"warnings", warnings}}, {"workspace", "warnings"});
}

}  // namespace setup
