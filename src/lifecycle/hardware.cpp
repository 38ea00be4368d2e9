/*
 * Builds a JSON report on this Mac: processor, memory, graphics cards, screens, drives, system and
 * Premiere versions, and stored speeds. probe() drives it all: it reads a stored object, renews
 * the slow hardware part when that is too old, writes the object back, and computes the rest on
 * every call. Text from system tools goes through small parsers that answer nothing when a pattern
 * is absent, and such gaps become null in the report. Stored values are cleaned again on the way
 * into the report, because the file may hold anything. Trimming to the size limit comes last, once
 * every field is in place.
 */
#include "lifecycle/hardware.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/constants.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/main.h"
#include "core/textfmt.h"
#include "lifecycle/setup.h"
#include "lifecycle/signin.h"
#include "pipeline/runner.h"
#include "platform/host.h"

namespace hardware {
namespace {

// These tables name the number fields that sanitize_entry copies for each kind of entry; a field
// in neither the table nor the name key never reaches the report.
constexpr std::string_view kGpuNumbers[] = {"memory_bytes"};
constexpr std::string_view kScreenNumbers[] = {"width", "height"};
constexpr std::string_view kDriveNumbers[] = {"free_bytes"};
// 16 MiB, the limit handed to run_and_capture for the output of one command.
constexpr std::size_t kOutputCap = std::size_t(16) << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// \s of the patterns: ASCII white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// Answers s.size() when only white space is left, so callers must compare the result with the size
// before indexing; substr at that position is still valid and gives an empty view.
std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

// The whole text must be digits that fit 64 bits: "24" gives 24, while an empty text, "0.1" or an
// overflowing number gives nothing.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

core::Json u64_or_null(std::optional<std::uint64_t> v) { return v ? core::Json(*v) : core::Json(); }

// The pointer is borrowed from `object` and holds only while that object lives and the member is
// not removed. A value that is no object is answered like a missing member, so callers need no
// type check first.
const core::Json* member(const core::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const core::Json& object, const char* name) {
  const core::Json* m = member(object, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A missing, unreadable or invalid file and a top level that is no object all give null, which
// probe() treats as having no configuration.
core::Json read_config() {
  auto text = fsutil::read_file(fsutil::join(setup::config_dir(), "config.json"));
  if (!text) return core::Json();
  auto parsed = core::parse_json(*text);
  return parsed && parsed->is_object() ? *parsed : core::Json();
}

// The bytes before the first NUL of a whole buffer (no 256-byte cap).
std::string c_string_all(std::string_view raw) {
  return textfmt::lossy_utf8(raw.substr(0, std::min(raw.find('\0'), raw.size())));
}

double wall_seconds(platform::Clock& clock) { return double(clock.wall_ms()) / 1000.0; }

// The number of a finite, non-negative JSON number of at most 2^63, or null.
core::Json speed_of(const core::Json* speed, const char* name) {
  const core::Json* v = speed ? member(*speed, name) : nullptr;
  if (!v || !v->is_number()) return core::Json();
  double d = v->get<double>();
  if (!std::isfinite(d) || d < 0 || d > 9223372036854775808.0) return core::Json();
  // An integer is turned into a double here, so both speeds have the same number type in the
  // report.
  return core::Json(d);
}

core::Json new_probe(platform::Spawner& spawner) {
  auto out = run_with_limit(spawner, platform::system_tool(platform::kSystemProfiler),
                            {"SPDisplaysDataType", "-json"});
  // A failed command gives an empty text, which does not parse; displays_of then gets null and
  // answers two empty lists, so the probe is still complete in shape.
  auto parsed = core::parse_json(out);
  core::Json displays = displays_of(parsed ? *parsed : core::Json());
  core::Json cpu;
  if (auto raw = platform::sysctl_text("machdep.cpu.brand_string")) {
    std::string text = runner::trim_white_space(c_string_all(*raw));
    if (!text.empty()) cpu = text;
  }
  return core::Json{{"cpu", cpu},
                    {"gpus", displays["gpus"]},
                    {"ram_bytes", u64_or_null(platform::sysctl_u64("hw.memsize"))},
                    {"screens", displays["screens"]}};
}

}  // namespace

// Every failure looks the same to the caller: a failed start, a timeout, an end by signal or a
// nonzero exit code all give an empty text, and partial output is dropped. The parsers that
// receive it answer their "not found" value.
std::string run_with_limit(platform::Spawner& spawner, const std::string& program,
                           const std::vector<std::string>& args) {
  platform::ChildPlan plan;
  plan.program = program;
  plan.args = args;
  plan.env = platform::current_environment();
  plan.stdin_mode = platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kNull;
  auto got = platform::run_and_capture(spawner, std::move(plan), kOutputCap, kCommandLimit);
  if (!got || got->timed_out || !got->status.exited() || got->status.code != 0) return "";
  return textfmt::lossy_utf8(got->out);
}

// Finds the first run of digits and dots followed by GB or MB in any letter case, with optional
// white space between. The units are binary: "1536 MB" gives 1536 * 1048576 = 1610612736. A run
// without such a unit is passed over and the search goes on.
std::optional<std::uint64_t> memory_bytes(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (!is_digit(s[at]) && s[at] != '.') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < s.size() && (is_digit(s[end]) || s[end] == '.')) ++end;
    std::size_t u = skip_space(s, end);
    std::string_view unit = s.substr(u, 2);
    if (textfmt::ascii_iequals(unit, "GB") || textfmt::ascii_iequals(unit, "MB")) {
      std::string_view number = s.substr(at, end - at);
      double value = 0;
      auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      // The run may hold several dots. In "1.5.2 GB" the conversion stops after "1.5", so the text
      // is refused rather than read as 1.5.
      if (ec != std::errc() || stop != number.data() + number.size()) return std::nullopt;
      double bytes = value * (textfmt::ascii_iequals(unit, "GB") ? 1073741824.0 : 1048576.0);
      if (!(bytes >= 0)) return std::nullopt;
      // Casting a double of 2^64 or more to a 64-bit integer is undefined, so such a value is
      // capped before the cast.
      if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return std::uint64_t(bytes);
    }
    at = end;  // no later start inside this run can match either
  }
  return std::nullopt;
}

// Takes the first "number x number" with a lowercase x: "5K 5120 x 2880" skips the 5, which is
// followed by K, and gives width 5120 and height 2880. A number too large for 64 bits becomes
// null, but the screen is still counted.
std::optional<core::Json> screen_of(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (!is_digit(s[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < s.size() && is_digit(s[end])) ++end;
    std::size_t x = skip_space(s, end);
    if (x < s.size() && s[x] == 'x') {
      std::size_t b = skip_space(s, x + 1), e = b;
      while (e < s.size() && is_digit(s[e])) ++e;
      if (e > b)
        return core::Json{{"height", u64_or_null(read_u64(s.substr(b, e - b)))},
                          {"width", u64_or_null(read_u64(s.substr(at, end - at)))}};
    }
    at = end;
  }
  return std::nullopt;
}

// Screens are nested under the graphics card that drives them; here they are gathered into one
// flat list, so the link to the card is lost. A card without a readable memory size or name stays
// in the list with nulls, whereas a screen without a readable resolution is left out.
core::Json displays_of(const core::Json& answer) {
  core::Json gpus = core::Json::array(), screens = core::Json::array();
  const core::Json* items = member(answer, "SPDisplaysDataType");
  if (items && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      const std::string* vram = text_member(item, "spdisplays_vram");
      // The shared-memory field is asked only when the card has no text for memory of its own.
      if (!vram) vram = text_member(item, "spdisplays_vram_shared");
      const std::string* name = text_member(item, "sppci_model");
      if (!name) name = text_member(item, "_name");
      gpus.push_back({{"memory_bytes", u64_or_null(memory_bytes(vram ? *vram : ""))},
                      {"name", name ? core::Json(*name) : core::Json()}});
      const core::Json* screens_of = member(item, "spdisplays_ndrvs");
      if (!screens_of || !screens_of->is_array()) continue;
      for (const auto& screen : *screens_of) {
        if (!screen.is_object()) continue;
        const std::string* res = text_member(screen, "_spdisplays_resolution");
        if (!res) res = text_member(screen, "spdisplays_resolution");
        if (auto s = screen_of(res ? *res : "")) screens.push_back(std::move(*s));
      }
    }
  }
  return core::Json{{"gpus", gpus}, {"screens", screens}};
}

// Searches the plist text without an XML parser: the key followed by <true/> means SSD and
// <false/> means HDD, with white space allowed before the value and before "/>". Another value
// after the key moves the search to the next occurrence; an empty text ends as "Unknown".
std::string drive_type(std::string_view s) {
  constexpr std::string_view kKey = "<key>SolidState</key>";
  for (std::size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    std::size_t v = skip_space(s, at + kKey.size());
    for (std::string_view word : {std::string_view("<true"), std::string_view("<false")}) {
      if (s.substr(v, word.size()) != word) continue;
      std::size_t close = skip_space(s, v + word.size());
      if (s.substr(close, 2) == "/>") return word == "<true" ? "SSD" : "HDD";
    }
  }
  return "Unknown";
}

// Picks the highest version among folder names of the form major.minor. The parts are compared as
// numbers, so "24.0" beats "9.5", which a text comparison would rank the other way. "24.0.1" is
// skipped, because "0.1" after the first dot is not a whole number.
std::optional<std::string> premiere_version(const std::string& home) {
  const std::string folder = fsutil::join(fsutil::join(fsutil::join(home, "Documents"), "Adobe"), "Premiere Pro");
  std::optional<std::string> best;
  std::pair<std::uint64_t, std::uint64_t> best_pair{0, 0};
  for (const auto& path : list_folders(folder)) {
    auto name = fsutil::file_name(path);
    if (!name) continue;
    auto dot = name->find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) continue;
    auto major = read_u64(name->substr(0, dot)), minor = read_u64(name->substr(dot + 1));
    if (!major || !minor) continue;
    std::pair<std::uint64_t, std::uint64_t> pair{*major, *minor};
    if (!best || pair >= best_pair) {  // a tie goes to the later entry
      best = std::string(*name);
      best_pair = pair;
    }
  }
  return best;
}

// Removes one last entry at a time from the longest of the three lists until the compact text
// fits. On a tie screens go before drives and drives before cards: with 3 cards, 3 drives and 1
// screen, a drive goes first, then a card.
void trim_to_size(core::Json& report) {
  for (;;) {
    if (core::compact(report).size() <= kReportBytes) return;
    auto& gpus = report["gpus"];
    auto& drives = report["footage_drives"];
    auto& screens = report["screens"];
    core::Json* pick = &screens;
    if (gpus.size() > drives.size()) {
      if (gpus.size() > screens.size()) pick = &gpus;
    } else if (drives.size() > screens.size()) {
      pick = &drives;
    }
    // The picked list is the longest, so when it is empty there is nothing left to remove.
    // Returning here keeps the loop from running forever on a report that is too large for other
    // reasons.
    if (!pick->is_array() || pick->empty()) return;
    pick->erase(pick->size() - 1);
  }
}

// Makes a single line of at most kTextChars characters. Line breaks become spaces before the trim,
// so those at either end vanish, and a text with nothing left becomes null, as does a value that
// is not text.
core::Json clean_text(const core::Json& text) {
  if (!text.is_string()) return core::Json();
  std::string t = text.get<std::string>();
  std::replace(t.begin(), t.end(), '\r', ' ');
  std::replace(t.begin(), t.end(), '\n', ' ');
  std::string cut = textfmt::first_chars(runner::trim_white_space(textfmt::lossy_utf8(t)), kTextChars);
  return cut.empty() ? core::Json() : core::Json(cut);
}

// Builds a new object from the listed keys alone, so unknown members are dropped and each listed
// key is present, with null for an unusable value. An empty name_key means the entry has no text
// field, as for screens.
core::Json sanitize_entry(const core::Json& element, std::string_view name_key,
                          std::span<const std::string_view> number_keys) {
  core::Json out = core::Json::object();
  if (!name_key.empty()) {
    const std::string key(name_key);
    const core::Json* v = member(element, key.c_str());
    out[key] = v ? clean_text(*v) : core::Json();
  }
  for (std::string_view k : number_keys) {
    const std::string key(k);
    const core::Json* v = member(element, key.c_str());
    core::Json n;
    if (v && v->is_number_unsigned()) {
      // Numbers must fit a signed 64-bit integer. Larger ones, negative ones and fractions all
      // leave `n` null.
      if (v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) n = *v;
    } else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      n = *v;
    }
    out[key] = n;
  }
  return out;
}

core::Json sanitize_list(const core::Json& value, std::string_view name_key,
                         std::span<const std::string_view> number_keys, std::size_t limit) {
  core::Json out = core::Json::array();
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    // The limit counts entries kept, so elements that are no objects do not use it up.
    if (out.size() >= limit) break;
    if (e.is_object()) out.push_back(sanitize_entry(e, name_key, number_keys));
  }
  return out;
}

// The text is trimmed only to test for blankness; the path itself is returned as written.
std::optional<std::string> config_path(const core::Json* config, std::string_view key) {
  if (!config) return std::nullopt;
  const std::string* text = text_member(*config, std::string(key).c_str());
  if (!text || runner::trim_white_space(*text).empty()) return std::nullopt;
  // The slashes after "~" are removed so that the rest joins below the home folder: "~/Movies"
  // becomes "Movies" inside it.
  if (text->starts_with("~")) {
    std::string_view rest(*text);
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return fsutil::join(setup::home_dir(), rest);
  }
  return *text;
}

std::vector<std::string> list_folders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& item : fsutil::list_folder(folder))
    if (auto p = fsutil::keep_folders(item)) out.push_back(*p);
  return out;
}

std::vector<std::string> keep_visible_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto name = fsutil::file_name(p);
    if (!name || name->empty() || name->front() == '_' || name->front() == '.') continue;
    out.push_back(p);
  }
  return out;
}

// Expects client folders and answers the folders one level below them. The filter for names
// starting with "_" or "." applies to the clients, not to their projects.
std::vector<std::string> project_folders(const std::vector<std::string>& clients) {
  std::vector<std::string> out;
  for (const auto& client : keep_visible_names(clients))
    for (auto& p : list_folders(client)) out.push_back(std::move(p));
  return out;
}

// The size bound matters when a buffer holds no NUL: reading then ends at its end or at 256 bytes,
// whichever comes first.
std::string c_string(std::span<const char> buffer) {
  std::string_view raw(buffer.data(), std::min<std::size_t>(buffer.size(), 256));
  return c_string_all(raw);
}

core::Json probe(const std::string& data_folder, platform::Spawner& spawner, platform::Clock& clock) {
  // 1-3. The stored object, its probe used again for an hour.
  const std::string file = fsutil::join(data_folder, kReportFileName);
  core::Json stored = core::Json::object();
  if (auto text = fsutil::read_file(file)) {
    if (auto parsed = core::parse_json(*text); parsed && parsed->is_object()) stored = std::move(*parsed);
  }
  // Clamped so that a clock before 1970 cannot put a negative time into the file.
  const double now = std::max(0.0, wall_seconds(clock));
  double probed_at = 0;
  if (const core::Json* at = member(stored, "probed_at"); at && at->is_number()) {
    double d = at->get<double>();
    if (std::isfinite(d)) probed_at = d;
  }
  const core::Json* old = member(stored, "probe");
  if (!(old && old->is_object() && now - probed_at <= kProbeAgeSeconds)) {
    // Only these two members are replaced. The others, such as "speed", stay in the object and are
    // written back with it, so the write must keep the whole object.
    stored["probe"] = new_probe(spawner);
    stored["probed_at"] = now;
  }
  (void)fsutil::write_atomic(file, core::compact(stored));  // a failure is only a slower next time

  // 10-11. What is computed every time.
  const core::Json probe_now = stored["probe"].is_object() ? stored["probe"] : core::Json::object();
  const core::Json* speed = member(stored, "speed");
  if (speed && !speed->is_object()) speed = nullptr;
  const core::Json config = read_config();
  const core::Json* cfg = config.is_object() ? &config : nullptr;
  std::string root;
  std::vector<std::string> projects;
  // "user_root" wins over "workspace" and has one level more: root/client/project against
  // workspace/Projects/project. With neither set, the support folder stands in as root and there
  // are no projects.
  if (auto user_root = config_path(cfg, "user_root")) {
    root = *user_root;
    projects = project_folders(list_folders(root));
  } else if (auto workspace = config_path(cfg, "workspace")) {
    root = fsutil::join(*workspace, "Projects");
    projects = list_folders(root);
  } else {
    root = main::support_dir();
  }
  // Sorted because only the first kProjectsExamined projects are looked at; the order makes that
  // choice independent of how the folder was listed.
  if (projects.size() >= 2) std::sort(projects.begin(), projects.end(), fsutil::path_less);
  // The root comes first, so its drive leads the list of drives even when no project has a raw
  // video folder.
  std::vector<std::string> places{root};
  for (std::size_t i = 0; i < projects.size() && i < kProjectsExamined; ++i) {
    const std::string raw = fsutil::join(projects[i], "01_raw_video");
    struct stat st{};
    if (::stat(raw.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) places.push_back(raw);
  }

  // 12-16. The report.
  core::Json report = core::Json::object();
  // probe_now is const, so indexing cannot add a missing key; member() has to confirm that the key
  // exists first.
  report["cpu"] = clean_text(member(probe_now, "cpu") ? probe_now["cpu"] : core::Json());
  const core::Json* ram = member(probe_now, "ram_bytes");
  report["ram_bytes"] = ram && (ram->is_number_unsigned() || (ram->is_number_integer() && ram->get<std::int64_t>() >= 0))
                            ? *ram
                            : core::Json();
  report["gpus"] = sanitize_list(member(probe_now, "gpus") ? probe_now["gpus"] : core::Json(), "name", kGpuNumbers);
  struct utsname un{};
  report["os"] = clean_text(::uname(&un) == 0
                                ? core::Json(c_string(un.sysname) + " " + c_string(un.release))
                                : core::Json("macos"));
  auto premiere = premiere_version(setup::home_dir());
  report["premiere_version"] = premiere ? clean_text(core::Json(*premiere)) : core::Json();
  report["corvane_version"] = clean_text(core::Json(std::string(constants::kVersion)));
  report["free_disk_bytes"] = u64_or_null(fsutil::free_bytes_near(root));

  core::Json drives = core::Json::array();
  // Device numbers already reported. Several places on one volume give a single entry, and
  // diskutil is started once per volume instead of once per folder.
  std::vector<dev_t> seen;
  for (const auto& place : places) {
    std::string at = place;
    struct stat st{};
    bool found = false;
    // A configured folder may not exist yet, so the loop climbs to the nearest existing parent and
    // takes its device number. It ends without a result when the parent is empty or no longer
    // changes.
    for (;;) {
      if (::stat(at.c_str(), &st) == 0) {
        found = true;
        break;
      }
      auto parent = fsutil::parent_path(at);
      if (!parent || *parent == at || parent->empty()) break;
      at = *parent;
    }
    if (!found || std::find(seen.begin(), seen.end(), st.st_dev) != seen.end()) continue;
    seen.push_back(st.st_dev);
    std::string plist = run_with_limit(spawner, platform::system_tool(platform::kDiskutil),
                                       {"info", "-plist", textfmt::lossy_utf8(place)});
    drives.push_back({{"free_bytes", u64_or_null(fsutil::free_bytes_near(place))}, {"type", drive_type(plist)}});
  }
  report["footage_drives"] = sanitize_list(drives, "type", kDriveNumbers);
  report["screens"] = sanitize_list(member(probe_now, "screens") ? probe_now["screens"] : core::Json(), "",
                                    kScreenNumbers);
  const std::string id = signin::machine_id(spawner);
  // The report carries the SHA-256 of the machine id, not the id itself. An empty id gives null,
  // since hashing it would give all machines without an id the same fingerprint.
  report["fingerprint"] = id.empty() ? core::Json() : core::Json(textfmt::to_hex(crypto::sha256(crypto::view(id))));
  report["download_mbps"] = speed_of(speed, "download_mbps");
  report["upload_mbps"] = speed_of(speed, "upload_mbps");

  // 17. The size limit.
  trim_to_size(report);
  return report;
}

}  // namespace hardware
