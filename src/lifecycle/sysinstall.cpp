/*
 * Installs the program's parts into a Mac user's folders, takes them out again, and records both
 * as lists of JSON steps. install_system runs the panel, Bridge folder, Helper settings and AI app
 * steps in that order, and a failed step does not stop the later ones. The Bridge step chooses the
 * folder that the AI app entries then name and records it in connector.json, where
 * uninstall_system looks it up. remove_saved_settings has to run after uninstall_system, because
 * it deletes the config.json and connector.json that decide what may be removed.
 */
#include "lifecycle/sysinstall.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <toml++/toml.h>

#include "core/fsutil.h"
#include "core/main.h"
#include "core/settings.h"
#include "core/textfmt.h"
#include "lifecycle/setup.h"
#include "pipeline/runner.h"
#include "platform/tools.h"

namespace sysinstall {
namespace {

namespace fs = std::filesystem;

// A text kept out of the program file as it stands: XORed at compile time,
// revealed when used.
template <std::size_t N>
struct Hidden {
  // One byte shorter than the literal: the terminating zero is not stored, so reveal passes the
  // length itself.
  char data[N - 1];
  consteval Hidden(const char (&s)[N]) : data{} {  // NOLINT
    for (std::size_t i = 0; i + 1 < N; ++i) data[i] = char(s[i] ^ 0x5a);
  }
  // XOR with the same byte gives the text back: "c" is 0x63, is stored as 0x39, and 0x39 ^ 0x5a is
  // 0x63 again. The caller gets its own string, and the stored bytes stay as they are.
  std::string reveal() const {
    std::string out(data, N - 1);
    for (char& c : out) c = char(c ^ 0x5a);
    return out;
  }
};

constexpr Hidden kApp1Folder("Claude");
constexpr Hidden kApp1File("claude_desktop_config.json");
constexpr Hidden kApp2File(".claude.json");
constexpr Hidden kApp2Program("claude");
constexpr Hidden kApp3Env("CODEX_HOME");
constexpr Hidden kApp3Home(".codex");
constexpr Hidden kApp3Program("codex");
constexpr Hidden kNoAppMessage("no AI app found on this Mac: nothing to add the bridge to.");
constexpr Hidden kSettings19("taste settings.json");
constexpr Hidden kSettings24("export presets user.json");
constexpr Hidden kSettings17a("brand styles.json");
constexpr Hidden kSettings17b("music choice.json");

core::Error failure(std::string text) { return core::fail(kInstallFailed, std::move(text)); }

std::string join(std::string base, std::initializer_list<const char*> parts) {
  for (const char* p : parts) base = fsutil::join(base, p);
  return base;
}

using setup::is_folder;
using setup::is_regular_file;
bool exists(const std::string& p) { return setup::path_exists(p); }

std::string text_of(const std::string& p) { return textfmt::lossy_utf8(p); }

// The `replace` handler writes a replacement character for invalid UTF-8, where the default
// handler would throw. edit_mcp_config compares this exact layout with the old file, so a change
// of indent here would make it rewrite files whose content is the same.
std::string pretty(const core::Json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A JSON string literal of the text.
std::string literal(std::string_view s) {
  // JSON's escapes for quotes, backslashes and control characters read the same in a TOML basic
  // string, so edit_mcp_config uses this literal for TOML values too.
  return core::Json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the HTTP date form in UTC. The English day and month names come from tables, so the
// process locale cannot change them. tm_year counts from 1900, so 100 prints as 2000, and tm_mon
// starts at 0, as the table does.
std::string imf_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Component-wise: `child` is `base` or lies below it.
bool within(const std::string& base, const std::string& child) {
  // Works on the text alone: "." and ".." are folded but links are not followed, so callers
  // resolve paths first where links matter. /a/b holds /a/b/c but not /a/bc, because whole
  // components are compared. An empty base holds any child, so a base must not be empty.
  fs::path b = fs::path(base).lexically_normal(), c = fs::path(child).lexically_normal();
  auto bi = b.begin(), ci = c.begin();
  for (; bi != b.end(); ++bi, ++ci) {
    if (bi->empty()) break;  // a trailing "/"
    if (ci == c.end() || *bi != *ci) return false;
  }
  return true;
}

// Each path lying within the other means they are equal, so /a/b/ and /a/./b match.
bool same_path(const std::string& a, const std::string& b) { return within(a, b) && within(b, a); }

// These two apps keep their entries in JSON and the remaining one in TOML. The answer picks the
// branch in entry_names_to_remove and edit_mcp_config.
bool is_json_app(std::string_view key) { return key == kApp1 || key == kApp2; }

std::string trim(std::string_view s) { return runner::trim_white_space(s); }

std::string ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// The `<=` keeps the empty piece after a final newline: "a\n" gives "a" and "", and an empty text
// gives one empty line. Joining the pieces with "\n" restores the text, except that a "\r" at a
// line's end is gone.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// A missing file reads as an empty text, so edit_mcp_config can start a new one. Other read errors
// and non-UTF-8 content are failures, which keeps the edit from replacing a file it could not
// understand.
core::Result<std::string> read_text(const std::string& path) {
  auto text = fsutil::read_file(path);
  if (!text) {
    if (text.error().sys_errno == ENOENT) return std::string();
    return failure(path + " could not be read: " + text.error().text);
  }
  if (!textfmt::is_utf8(*text)) return failure(path + " could not be read: not UTF-8 text");
  return *text;
}

}  // namespace

// --- Platform --------------------------------------------------------------

std::optional<std::string> MacPlatform::env_var(const std::string& name) {
  // A value that is not UTF-8 counts as unset, but an empty value comes back as an empty string,
  // so callers test for that themselves.
  const char* v = std::getenv(name.c_str());
  if (!v || !textfmt::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

core::Result<std::vector<std::string>> MacPlatform::enable_cep_debug_mode() {
  // A version whose write fails is left out and is not an error: if just 11 and 12 succeed, the
  // labels are CSXS.11 and CSXS.12. The list can therefore be empty while the result is still a
  // success.
  std::vector<std::string> labels;
  for (int n = 9; n <= 14; ++n) {
    // Every stream connected to nothing (nothing of ours waits on a pipe
    // that a child of `defaults` could keep open), and a minute at most.
    auto st = platform::run_tool(spawner_, platform::Tool::kDefaults,
                                 {"write", "com.adobe.CSXS." + std::to_string(n), "PlayerDebugMode", "1"});
    if (st && st->exited() && st->code == 0) labels.push_back("CSXS." + std::to_string(n));
  }
  return labels;
}

bool MacPlatform::find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    std::string entry(rest.substr(0, colon));
    // An absolute name is tested as it stands. An empty PATH entry means the current folder, so
    // the bare name is tried. The slash is added just where the entry lacks one.
    std::string candidate = name.starts_with("/") ? name
                            : entry.empty()        ? name
                                                   : entry + (entry.ends_with("/") ? "" : "/") + name;
    // A regular file is enough here; its execute permission is not looked at.
    if (is_regular_file(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

InstallContext install_context(const std::string& app_folder, const std::string& program_path) {
  InstallContext c;
  // `home` has to be filled before the panel folder and the third app's folder, which are both
  // built on it.
  c.app_folder = app_folder;
  c.home = setup::home_dir();
  c.config_dir = setup::config_dir();
  c.support_dir = main::support_dir();
  c.cep_extensions = join(c.home, {"Library", "Application Support", "Adobe", "CEP", "extensions"});
  c.program_path = program_path;
  const std::string env = kApp3Env.reveal();
  const char* v = std::getenv(env.c_str());
  // An environment value that is set but empty counts as unset and gives the folder under the home
  // folder.
  c.ai_app_3_home = v && *v ? std::string(v) : fsutil::join(c.home, kApp3Home.reveal());
  return c;
}

// --- Steps and reports -------------------------------------------------------

core::Json make_step(std::string_view name, bool ok, bool required, std::string detail) {
  // Just the detail of a failed step is cut, so paths in a successful step are reported whole.
  if (!ok) detail = runner::cut_message(detail);
  return {{"detail", detail}, {"ok", ok}, {"required", required}, {"step", std::string(name)}};
}

bool required_steps_ok(const std::vector<core::Json>& steps) {
  for (const auto& s : steps) {
    // Doubt counts against the step: one without a boolean `required` is treated as required, and
    // a required one without a boolean `ok` as failed. A step with `required` false, such as a
    // failed AI apps step during install, does not spoil the result. An empty list passes.
    bool required = !(s.is_object() && s.contains("required") && s["required"].is_boolean() &&
                      !s["required"].get<bool>());
    if (!required) continue;
    if (!s.is_object() || !s.contains("ok") || !s["ok"].is_boolean() || !s["ok"].get<bool>()) return false;
  }
  return true;
}

// `kind` becomes part of the file name: "install" gives install_report.json. A failed write is
// ignored, so it does not alter the steps the caller returns.
void write_step_report(const std::string& config_dir, const std::vector<core::Json>& steps, std::string_view kind) {
  core::Json report{{"ok", required_steps_ok(steps)}, {"steps", steps}, {"time", imf_now()}};
  (void)write_json_file(fsutil::join(config_dir, std::string(kind) + "_report.json"), report);
}

// Has three outcomes: the value, none for a missing or blank file, and a failure for one that
// cannot be read or parsed. Callers that write the file back rely on the difference between none
// and a failure to leave damaged content alone.
core::Result<std::optional<core::Json>> read_optional_json(const std::string& path) {
  auto text = fsutil::read_file(path);
  if (!text) {
    if (text.error().sys_errno == ENOENT) return std::optional<core::Json>();
    return failure(path + " could not be read: " + text.error().text);
  }
  if (!textfmt::is_utf8(*text)) return failure(path + " could not be read: not UTF-8 text");
  if (trim(*text).empty()) return std::optional<core::Json>();
  auto json = core::parse_json(*text);
  if (!json) return failure(path + " is damaged: kept as it is");
  return std::optional<core::Json>(std::move(*json));
}

// Wraps the write error again so that it carries this module's reason word.
core::Status write_json_file(const std::string& path, const core::Json& value) {
  auto st = fsutil::write_atomic(path, pretty(value));
  if (!st) return failure(st.error().text);
  return core::Done{};
}

core::Result<std::string> update_connector(const std::string& config_dir, const std::string& key,
                                           const std::optional<core::Json>& value) {
  const std::string path = fsutil::join(config_dir, "connector.json");
  auto old = read_optional_json(path);
  // A connector.json that is missing, unreadable or not an object starts again as an empty object;
  // otherwise its other keys are kept.
  core::Json obj = old && *old && (**old).is_object() ? **old : core::Json::object();
  // No value means the key is erased. The file is written in both cases, so a call that erases a
  // key from a missing file creates that file.
  if (value) obj[key] = *value;
  else obj.erase(key);
  auto st = write_json_file(path, obj);
  if (!st) return st.error();
  return path;
}

std::string bridge_dir(const InstallContext& ctx) {
  // The default Bridge folder. It lies below an area that ours_to_lock accepts, so bridge_step
  // creates it with owner-only permissions.
  return join(ctx.home, {"Library", "Application Support", "Corvane", "premiere-mcp-bridge"});
}

// Copies into `destination`, overwriting files of the same name but leaving others there.
// panel_step therefore removes the old panel first, or files dropped from a newer panel would
// linger. The first error ends the copy and leaves what was copied so far.
core::Status copy_tree(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return failure(destination + " could not be made: " + core::os_error_text(ec.value()));
  fs::directory_iterator it(source, ec);
  if (ec) return failure(source + " could not be read: " + core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(core::os_error_text(ec.value()));
    const fs::path& p = it->path();
    if (p.filename() == ".DS_Store") continue;
    // symlink_status looks at the entry itself, so a link is seen as a link. Links and other
    // special files match neither branch below and are skipped without an error.
    auto type = it->symlink_status(ec).type();
    if (ec) return failure(core::os_error_text(ec.value()));
    const std::string to = fsutil::join(destination, p.filename().string());
    if (type == fs::file_type::regular) {
      fs::copy_file(p, to, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(to, fs::status(p).permissions(), ec);
      if (ec) return failure(p.string() + " could not be copied: " + core::os_error_text(ec.value()));
    } else if (type == fs::file_type::directory) {
      auto st = copy_tree(p.string(), to);
      if (!st) return st;
    }
  }
  return core::Done{};
}

core::Status remove_tree(const std::string& path) {
  // remove_all removes a link itself and never follows the links inside.
  std::error_code ec;
  // A path that is already gone is not an error.
  fs::remove_all(path, ec);
  if (ec) return failure(path + " could not be removed: " + core::os_error_text(ec.value()));
  return core::Done{};
}

// --- The AI apps' MCP entries ------------------------------------------------

std::string ai_app_config_path(const InstallContext& ctx, std::string_view key) {
  // Any key other than the first two ends at the third app's config.toml, so callers must pass one
  // of the three known keys.
  if (key == kApp1)
    return fsutil::join(join(ctx.home, {"Library", "Application Support"}),
                        fsutil::join(kApp1Folder.reveal(), kApp1File.reveal()));
  if (key == kApp2) return fsutil::join(ctx.home, kApp2File.reveal());
  return fsutil::join(ctx.ai_app_3_home, "config.toml");
}

std::vector<std::string> detect_ai_apps(const InstallContext& ctx, InstallPlatform& platform) {
  std::vector<std::string> out;
  // A configuration file need not exist yet: its parent folder shows that the app is there.
  auto parent_exists = [](const std::string& p) {
    auto parent = fsutil::parent_path(p);
    return parent && exists(*parent);
  };
  if (parent_exists(ai_app_config_path(ctx, kApp1))) out.emplace_back(kApp1);
  struct stat st{};
  // This app's file lies directly in the home folder, whose existence proves nothing, so the file
  // itself or the program on PATH is looked for. lstat also accepts a link whose target is
  // missing.
  if (::lstat(ai_app_config_path(ctx, kApp2).c_str(), &st) == 0 || platform.find_program(kApp2Program.reveal()))
    out.emplace_back(kApp2);
  if (parent_exists(ai_app_config_path(ctx, kApp3)) || platform.find_program(kApp3Program.reveal()))
    out.emplace_back(kApp3);
  return out;
}

// The character after the match must end the folder's name: /Apps/X is found in /Apps/X/node and
// at the end of a text, but not in /Apps/X2/node. After a false match the search goes on behind
// it, so a later true one still counts.
bool mentions_folder(std::string_view folder, std::string_view text) {
  if (folder.empty()) return false;
  std::size_t at = 0;
  while ((at = text.find(folder, at)) != std::string_view::npos) {
    std::size_t end = at + folder.size();
    if (end == text.size() || text[end] == '"' || text[end] == '/' || text[end] == '\\') return true;
    at = end;
  }
  return false;
}

std::vector<std::string> entry_names_to_remove(const InstallContext& ctx, std::string_view key,
                                               std::vector<std::string> names) {
  // Adds "premiere-pro" to `names` when that entry starts something from our app folder, so an
  // entry of the same name that the user made for another program stays. If the file cannot be
  // read or has no such entry, `names` comes back unchanged, and edit_mcp_config reports a damaged
  // file.
  auto text = fsutil::read_file(ai_app_config_path(ctx, key));
  if (!text) return names;
  const std::string folder = text_of(ctx.app_folder);
  bool points = false;
  if (is_json_app(key)) {
    auto json = core::parse_json(*text);
    if (!json || !json->is_object()) return names;
    auto servers = json->find("mcpServers");
    if (servers == json->end() || !servers->is_object()) return names;
    auto entry = servers->find("premiere-pro");
    if (entry == servers->end() || !entry->is_object()) return names;
    auto cmd = entry->find("command");
    if (cmd != entry->end() && cmd->is_string() && mentions_folder(folder, cmd->get<std::string>())) points = true;
    auto args = entry->find("args");
    if (!points && args != entry->end() && args->is_array())
      for (const auto& a : *args)
        if (a.is_string() && mentions_folder(folder, a.get<std::string>())) points = true;
  } else {
    std::string escaped = literal(folder);
    // Drops the literal's surrounding quotes and leaves the folder as it looks inside a quoted
    // TOML string.
    escaped = escaped.substr(1, escaped.size() - 2);
    std::vector<std::string> table;
    bool in = false;
    // Collects the lines from the entry's own header up to the next line that starts with "[". Its
    // .env table has a header of its own and so is not searched.
    for (const auto& line : split_lines(*text)) {
      std::string t = trim(line);
      if (t.starts_with("[")) {
        in = t == "[mcp_servers.premiere-pro]";
        if (in) table.push_back(line);
        continue;
      }
      if (in) table.push_back(line);
    }
    std::string command, args;
    bool have_command = false, have_args = false;
    for (const auto& line : table) {
      std::string l = ltrim(line);
      // The first line that starts with each word is used; lines after the next header were
      // already left out.
      if (!have_command && l.starts_with("command")) {
        command = line;
        have_command = true;
      } else if (!have_args && l.starts_with("args")) {
        args = line;
        have_args = true;
      }
    }
    auto escaped_test = [&](const std::string& line) {
      if (escaped.empty()) return false;
      std::size_t at = 0;
      while ((at = line.find(escaped, at)) != std::string::npos) {
        std::size_t end = at + escaped.size();
        // The literal's four backslashes are two characters, the way TOML writes one backslash. A
        // slash or a closing quote also ends the folder's name.
        if (line.compare(end, 2, "\\\\") == 0 || (end < line.size() && (line[end] == '/' || line[end] == '"')))
          return true;
        at = end;
      }
      return false;
    };
    // Both spellings are tried because a single-quoted TOML string keeps a path as it is, while a
    // double-quoted one escapes it.
    points = escaped_test(command) || mentions_folder(folder, command) || escaped_test(args) ||
             mentions_folder(folder, args);
  }
  if (points) names.emplace_back("premiere-pro");
  return names;
}

core::Result<bool> edit_mcp_config(const InstallContext& ctx, std::string_view key,
                                   const std::optional<std::pair<std::string, core::Json>>& add,
                                   const std::vector<std::string>& remove) {
  // Returns true when the file was written and false when nothing had to change. The new text is
  // built completely in memory, and the checks before the backup and the write leave the user's
  // file untouched when they fail.
  const std::string path = ai_app_config_path(ctx, key);
  auto old = read_text(path);
  if (!old) return old.error();
  std::string next;
  if (is_json_app(key)) {
    core::Json root = core::Json::object();
    if (!trim(*old).empty()) {
      auto parsed = core::parse_json(*old);
      if (!parsed || !parsed->is_object()) return failure(path + " is damaged: kept as it is");
      root = std::move(*parsed);
    }
    if (!root.contains("mcpServers")) root["mcpServers"] = core::Json::object();
    core::Json& servers = root["mcpServers"];
    if (!servers.is_object()) return failure(path + " is damaged: kept as it is");
    // With nothing to add or remove, this returns before pretty() runs. Otherwise the user's own
    // indentation would differ from ours and the file would be rewritten for its layout alone.
    if (!add) {
      bool any = std::any_of(remove.begin(), remove.end(), [&](const std::string& n) { return servers.contains(n); });
      if (!any) return false;
    }
    for (const auto& n : remove) servers.erase(n);
    if (add) {
      core::Json entry = core::Json::object();
      // Set before the given members are copied in, so a `type` in `add` would replace it.
      if (key == kApp2) entry["type"] = "stdio";
      if (add->second.is_object())
        for (const auto& [k, v] : add->second.items()) entry[k] = v;
      servers[add->first] = entry;
    }
    next = pretty(root);
  } else {
    std::vector<std::string> names = remove;
    // The table being added is dropped first as well. TOML does not allow the same table twice, so
    // a second install would otherwise make the file unreadable.
    if (add) names.push_back(add->first);
    std::vector<std::string> kept;
    bool dropping = false;
    for (const auto& line : split_lines(*old)) {
      if (ltrim(line).starts_with("[")) {
        std::string t = trim(line);
        // Dropping starts at the entry's table or its .env table and ends at the next line that
        // begins with "[" and names neither. Comments inside a dropped table go with it.
        dropping = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return t == "[mcp_servers." + n + "]" || t == "[mcp_servers." + n + ".env]";
        });
        if (dropping) continue;
      } else if (dropping) {
        continue;
      }
      kept.push_back(line);
    }
    std::string text;
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (add) {
      if (!text.empty()) text += "\n\n";
      const core::Json& e = add->second;
      text += "[mcp_servers." + add->first + "]\n";
      auto cmd = e.is_object() ? e.find("command") : e.end();
      text += "command = " + literal(e.is_object() && cmd != e.end() && cmd->is_string() ? cmd->get<std::string>() : "") + "\n";
      std::string args;
      if (e.is_object() && e.contains("args") && e["args"].is_array())
        for (const auto& a : e["args"])
          if (a.is_string()) args += (args.empty() ? "" : ", ") + literal(a.get<std::string>());
      text += "args = [" + args + "]\n";
      // The .env table has to follow `command` and `args`, because keys after its header would
      // belong to it. It is left out when there are no variables.
      if (e.is_object() && e.contains("env") && e["env"].is_object() && !e["env"].empty()) {
        text += "\n[mcp_servers." + add->first + ".env]\n";
        for (const auto& [k, v] : e["env"].items()) text += k + " = " + literal(v.is_string() ? v.get<std::string>() : "") + "\n";
      }
    } else {
      text += "\n";
    }
    // The line-based edit keeps the user's tables and comments; the result
    // must still be TOML, or the user's file stays as it was.
    try {
      (void)toml::parse(text);
    } catch (const std::exception&) {
      return failure(path + " is damaged: kept as it is");
    }
    next = text;
  }
  // The second test matters for TOML removal: an empty or missing file would become a single
  // newline, and the file would be created or changed for nothing.
  if (next == *old || (old->empty() && !add)) return false;
  struct stat st{};
  // A configuration file that is a link (to a settings repository, say) is
  // the user's arrangement: writing would replace the link with a file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return failure(path + " is a link: kept as it is");
  const std::string backup = path + ".bak-corvane";
  // The backup is made once. Later runs find it and leave it, so it keeps the user's file as it
  // was when the backup was first made. lstat makes even a broken link at that name count as an
  // existing backup.
  if (::stat(path.c_str(), &st) == 0 && ::lstat(backup.c_str(), &st) != 0) {
    std::error_code ec;
    fs::copy_file(path, backup, ec);
    if (ec) return failure(path + " could not be backed up: " + core::os_error_text(ec.value()));
  }
  auto written = fsutil::write_atomic(path, next);
  if (!written) return failure(written.error().text);
  return true;
}

// --- Install -----------------------------------------------------------------

namespace {

core::Json panel_step(const InstallContext& ctx, InstallPlatform& platform) {
  const char* name = "Premiere panel";
  const std::string source = fsutil::join(ctx.app_folder, "panel");
  // The source is checked before the installed panel is removed, so an incomplete app folder does
  // not cost the user a working panel.
  if (!is_regular_file(join(source, {"CSXS", "manifest.xml"}))) return make_step(name, false, true, "No panel at " + source);
  const std::string dest = fsutil::join(ctx.cep_extensions, kPanelId);
  struct stat st{};
  // lstat also finds a link at this place, and remove_all then removes the link, not the folder it
  // points to.
  if (::lstat(dest.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (ec) return make_step(name, false, true, dest + " could not be replaced: " + core::os_error_text(ec.value()));
  }
  if (auto c = copy_tree(source, dest); !c) return make_step(name, false, true, c.error().text);
  // A panel with a signature file is done here; debug mode is turned on just for one without.
  if (is_regular_file(join(source, {"META-INF", "signatures.xml"}))) return make_step(name, true, true, dest + " (signed)");
  auto labels = platform.enable_cep_debug_mode();
  if (!labels) return make_step(name, false, true, labels.error().text);
  std::string joined;
  for (const auto& l : *labels) joined += (joined.empty() ? "" : ", ") + l;
  return make_step(name, true, true, dest + " (unsigned: CEP debug mode on for " + joined + ")");
}

// The folder for PREMIERE_TEMP_DIR and connector.json: chmod 700 only when
// it lies inside our own support area.
bool ours_to_lock(const InstallContext& ctx, const std::string& folder) {
  const std::string resolved = fsutil::absolute_path(folder);
  for (const auto& a : {join(ctx.home, {"Library", "Application Support", "Corvane"}), ctx.support_dir}) {
    const std::string area = fsutil::absolute_path(a);
    // The area itself does not count, only folders below it: the other files kept in the area are
    // not the Bridge's to lock.
    if (within(area, resolved) && !same_path(area, resolved)) return true;
  }
  return false;
}

// "/", the home folder and the Mac's own folders are never the Bridge
// folder: the bridge would litter them with its files. Compared without
// case, as the Mac's volumes are. `folder` is resolved through its links.
bool system_or_home(const InstallContext& ctx, const std::string& folder) {
  const std::string resolved = textfmt::ascii_lower(fsutil::absolute_path(folder));
  if (setup::is_root_folder(resolved)) return true;
  if (!ctx.home.empty() && same_path(textfmt::ascii_lower(fsutil::absolute_path(ctx.home)), resolved)) return true;
  // For these just the folder itself is refused: /volumes is, but a project folder on a disk
  // mounted below it is not. The entries are in lower case because `resolved` is.
  static constexpr const char* kTops[] = {"/applications", "/library", "/users", "/volumes", "/private",
                                          "/private/tmp", "/private/var", "/tmp", "/var", "/opt",
                                          "/cores", "/network"};
  for (const char* top : kTops)
    if (same_path(top, resolved)) return true;
  // For these trees everything below is refused too, so /usr/local/bridge is turned down.
  static constexpr const char* kTrees[] = {"/system", "/bin", "/sbin", "/usr", "/dev", "/etc", "/private/etc"};
  for (const char* tree : kTrees)
    if (within(tree, resolved)) return true;
  return false;
}

core::Json bridge_step(const InstallContext& ctx, InstallPlatform& platform, std::string& folder) {
  const char* name = "Bridge folder";
  folder.clear();
  // The first non-empty source wins: the environment variable, then the `dir` recorded by an
  // earlier install, then the default. `folder` is handed back to install_system even when this
  // step fails, and ai_apps_step writes it into the entries.
  if (auto env = platform.env_var("PREMIERE_TEMP_DIR")) folder = trim(*env);
  if (folder.empty()) {
    auto connector = read_optional_json(fsutil::join(ctx.config_dir, "connector.json"));
    if (connector && *connector)
      if (auto dir = json_str_field(**connector, "dir")) folder = *dir;
  }
  if (folder.empty()) folder = bridge_dir(ctx);
  std::string detail = folder;
  auto make_and_lock = [&]() -> std::optional<core::Json> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Creating a folder that exists is not an error, so a path that is not a folder afterwards is
    // turned into one here.
    if (!ec && !is_folder(folder)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return make_step(name, false, true, folder + " could not be made: " + core::os_error_text(ec.value()));
    (void)::chmod(folder.c_str(), 0700);
    return std::nullopt;
  };
  // The order of the tests matters: our own area is made and locked, system folders are refused
  // before anything is created, and just then is a missing folder made or an existing one used.
  if (ours_to_lock(ctx, folder)) {
    if (auto failed = make_and_lock()) return *failed;
  } else if (system_or_home(ctx, folder)) {
    return make_step(name, false, true, folder + " is not a Corvane folder: nothing was changed");
  } else if (!is_folder(folder)) {
    // A folder the user named that is not there yet is made for the bridge,
    // so it is ours to lock like the default one.
    if (auto failed = make_and_lock()) return *failed;
  } else {
    // The user's own folder: used as it is, its permissions are theirs.
    detail += " (not a Corvane folder: its permissions were left as they are)";
  }
  // Recorded so that a later install without the variable finds the same folder, and so that
  // uninstall_system can tell whether the default one was in use.
  auto up = update_connector(ctx.config_dir, "dir", core::Json(text_of(folder)));
  if (!up) return make_step(name, false, true, up.error().text);
  return make_step(name, true, true, detail);
}

core::Json helper_step(const InstallContext& ctx) {
  const char* name = "Corvane Helper";
  if (auto up = update_connector(ctx.config_dir, "engine", std::nullopt); !up)
    return make_step(name, false, true, up.error().text);
  const std::string data = fsutil::join(ctx.support_dir, "Helper");
  const std::string file = fsutil::join(data, "helper.json");
  // A damaged or non-object helper.json stops the step here, before the settings are written.
  auto existing = read_optional_json(file);
  if (!existing) return make_step(name, false, true, existing.error().text);
  if (*existing && !(**existing).is_object()) return make_step(name, false, true, file + " is damaged: kept as it is");
  core::Json current = settings::read_settings(data);
  std::vector<std::pair<std::string, std::string>> wanted = {
      {"tools_root", join(ctx.home, {"Library", "Application Support", "Corvane", "tools"})}};
  auto config = read_optional_json(fsutil::join(ctx.config_dir, "config.json"));
  if (config && *config)
    if (auto root = json_str_field(**config, "user_root")) wanted.push_back({"projects_root", *root});
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& w : wanted)
    if (!json_str_field(current, w.first)) kept.push_back(w);
  std::string keys = "nothing new";
  // A file that holds only white space exists too: it is not rewritten for nothing.
  struct stat st{};
  const bool file_exists = ::lstat(file.c_str(), &st) == 0;
  if (!kept.empty() || !file_exists) {
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec || !is_folder(data)) return make_step(name, false, true, "the Helper's data folder could not be made");
    core::Json base = core::Json::object();
    // The rest of the settings has to survive the rewrite, so when the settings reader fails the
    // raw file is parsed instead.
    auto read = settings::read_helper_json(data);
    if (read) {
      if (*read && (**read).is_object()) base = **read;
    } else if (auto raw = fsutil::read_file(file)) {
      auto parsed = core::parse_json(*raw);
      if (parsed && parsed->is_object()) base = *parsed;
    }
    for (auto& k : kept) base[k.first] = text_of(k.second);
    core::Json sealed = core::Json::object();
    for (auto& [k, v] : settings::sealed_key_entries(base)) sealed[k] = v;
    // Sealing comes first: if it fails, the step ends without writing helper.json.
    if (auto s = settings::seal_secret_keys(data, &sealed); !s) return make_step(name, false, true, s.error().text);
    if (auto w = settings::write_helper_json(data, base); !w) return make_step(name, false, true, w.error().text);
    if (!kept.empty()) {
      keys.clear();
      for (auto& k : kept) keys += (keys.empty() ? "" : ", ") + k.first;
    }
  }
  return make_step(name, true, true, ctx.program_path + "; settings " + file + " (" + keys + ")");
}

core::Json ai_apps_step(const InstallContext& ctx, InstallPlatform& platform, const std::string& bridge) {
  const char* name = "AI apps";
  auto apps = detect_ai_apps(ctx, platform);
  // No app at all is a success, and the step is optional in every outcome, so it cannot make the
  // install report fail.
  if (apps.empty()) return make_step(name, true, false, kNoAppMessage.reveal());
  std::string node;
  for (const auto& candidate : {join(ctx.app_folder, {"node", "node.exe"}), join(ctx.app_folder, {"node", "bin", "node"})})
    if (node.empty() && is_regular_file(candidate)) node = candidate;
  const std::string script = join(ctx.app_folder, {"bridge", "node_modules", "premiere-pro-mcp", "dist", "index.js"});
  // Checked before the loop, so no app gets an entry that points to a missing program.
  if (node.empty() || !is_regular_file(script)) return make_step(name, false, false, "Corvane Bridge is missing from the app folder");
  core::Json entry{{"command", text_of(node)},
                   {"args", core::Json::array({text_of(script)})},
                   {"env", {{"PREMIERE_TEMP_DIR", text_of(bridge)}}}};
  std::string detail;
  for (const auto& key : apps) {
    // The entry named "corvane-engine" is removed in the same edit that adds "corvane-bridge", so
    // an app does not keep both.
    auto names = entry_names_to_remove(ctx, key, {"corvane-engine"});
    auto edited = edit_mcp_config(ctx, key, std::pair<std::string, core::Json>("corvane-bridge", entry), names);
    // The first failure ends the step. Apps handled before it keep their new entry, though the
    // reported detail names just the error.
    if (!edited) return make_step(name, false, false, edited.error().text);
    detail += (detail.empty() ? "" : "; ") + key + ": corvane-bridge";
  }
  return make_step(name, true, false, detail);
}

}  // namespace

std::vector<core::Json> install_system(const InstallContext& ctx, InstallPlatform& platform) {
  std::vector<core::Json> steps;
  steps.push_back(panel_step(ctx, platform));
  // Filled by bridge_step and read by ai_apps_step, so these two must keep their order.
  std::string bridge;
  steps.push_back(bridge_step(ctx, platform, bridge));
  steps.push_back(helper_step(ctx));
  steps.push_back(ai_apps_step(ctx, platform, bridge));
  write_step_report(ctx.config_dir, steps, "install");
  return steps;
}

// --- Uninstall ---------------------------------------------------------------

std::string resolve_path(const std::string& path) {
  std::error_code ec;
  // canonical needs an existing path; when it fails, the path is used as it was given.
  auto c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

// Protection works both ways: a path inside a protected folder is kept, and so is one that holds a
// protected folder. If the user's exports lie in cache/exports, removing cache would delete them,
// so cache stays.
bool is_protected_path(const std::string& path, const std::vector<std::string>& protected_folders) {
  for (const auto& p : protected_folders)
    if (path == p || within(p, path) || within(path, p)) return true;
  return false;
}

// A missing path and a protected one both count as success, and the protected one is left in
// place. A link is a failure, since what lies behind it may be the user's. The protection test
// uses the resolved path, so `protected_folders` must be resolved as well.
core::Status safe_remove(const std::string& path, const std::vector<std::string>& protected_folders) {
  if (!exists(path)) return core::Done{};
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return failure(path + ": a redirected folder is kept");
  if (is_protected_path(resolve_path(path), protected_folders)) return core::Done{};
  return remove_tree(path);
}

std::optional<std::string> json_str_field(const core::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(key));
  // An empty text counts as missing, so callers do not get an empty path, which within() would
  // take as holding everything.
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<core::Json> uninstall_system(const InstallContext& ctx, InstallPlatform& platform) {
  std::vector<core::Json> steps;
  {
    const std::string panel = fsutil::join(ctx.cep_extensions, kPanelId);
    if (exists(panel)) {
      auto r = remove_tree(panel);
      steps.push_back(r ? make_step("Premiere panel", true, true, "removed " + panel)
                        : make_step("Premiere panel", false, true, r.error().text));
    } else {
      steps.push_back(make_step("Premiere panel", true, true, "not installed"));
    }
  }
  {
    std::string changed;
    std::optional<std::string> error;
    for (auto key : {kApp1, kApp2, kApp3}) {
      struct stat st{};
      // An app without a configuration file is passed over, so removal does not create one.
      if (::stat(ai_app_config_path(ctx, key).c_str(), &st) != 0) continue;
      auto names = entry_names_to_remove(ctx, key, {"corvane-engine", "corvane-bridge"});
      auto edited = edit_mcp_config(ctx, key, std::nullopt, names);
      if (!edited) {
        error = edited.error().text;
        break;
      }
      // Just the files that were really rewritten are named; an app without our entries does not
      // appear.
      if (*edited) changed += (changed.empty() ? "" : "; ") + std::string(key);
    }
    steps.push_back(error ? make_step("AI apps", false, true, *error)
                          : make_step("AI apps", true, true, changed.empty() ? "nothing to remove" : changed));
  }
  {
    std::optional<std::string> error;
    // update_connector would create a missing file, so it is called just when there is one to
    // clean.
    if (exists(fsutil::join(ctx.config_dir, "connector.json")))
      if (auto up = update_connector(ctx.config_dir, "engine", std::nullopt); !up) error = up.error().text;
    steps.push_back(error ? make_step("Engine record", false, true, *error)
                          : make_step("Engine record", true, true, "kept: projects, settings"));
  }
  steps.push_back(make_step("Corvane Helper", true, true, "no Helper variable"));

  std::vector<std::string> protected_folders;
  // Without a readable config.json the user's own folders are unknown, so neither the caches nor
  // the connection folder is removed.
  bool caches_kept = false;
  {
    auto config = read_optional_json(fsutil::join(ctx.config_dir, "config.json"));
    if (!config || !*config) {
      caches_kept = true;
      steps.push_back(make_step("Caches and logs", true, true, "no saved settings: caches kept"));
    } else {
      for (const char* key : {"workspace", "user_root", "inbox", "exports", "cache", "previous_user_root"})
        if (auto v = json_str_field(**config, key)) protected_folders.push_back(resolve_path(*v));
      std::optional<std::string> error;
      for (const auto& f : {fsutil::join(ctx.support_dir, "cache"), fsutil::join(ctx.support_dir, "logs"),
                            fsutil::join(ctx.config_dir, "voice samples")}) {
        if (auto r = safe_remove(f, protected_folders); !r) {
          error = r.error().text;
          break;
        }
      }
      // The single files go just when the folders went without an error. Their own removal is not
      // checked, so one that is missing changes nothing.
      if (!error) {
        for (const auto& f : {fsutil::join(ctx.config_dir, "install_report.json"),
                              fsutil::join(ctx.config_dir, "update-status.json"),
                              fsutil::join(ctx.support_dir, "hardware report.json")})
          (void)::unlink(f.c_str());
      }
      steps.push_back(error ? make_step("Caches and logs", false, true, *error)
                            : make_step("Caches and logs", true, true, "removed"));
    }
  }
  {
    const std::string folder = bridge_dir(ctx);
    std::optional<std::string> error;
    if (exists(folder) && !caches_kept) {
      // Gathers the places where the Bridge folder was said to be: the recorded one and the one in
      // the environment.
      std::vector<std::string> recorded;
      auto connector = read_optional_json(fsutil::join(ctx.config_dir, "connector.json"));
      if (connector && *connector)
        if (auto dir = json_str_field(**connector, "dir")) recorded.push_back(resolve_path(*dir));
      if (auto env = platform.env_var("PREMIERE_TEMP_DIR"); env && !env->empty()) recorded.push_back(resolve_path(*env));
      const std::string resolved = resolve_path(folder);
      // At least one record is needed, and none may point elsewhere. With connector.json naming
      // the default and PREMIERE_TEMP_DIR naming another folder, the default one is kept. With no
      // record at all nothing shows that it was used, so it is kept too.
      bool all_default = !recorded.empty() && std::all_of(recorded.begin(), recorded.end(), [&](const std::string& r) {
        return same_path(r, resolved);
      });
      // The config and support folders are kept, and so is a folder that
      // holds them; the Bridge folder lies inside them by default, which
      // must not keep it.
      bool holds_ours = false;
      for (const auto& own : {resolve_path(ctx.config_dir), resolve_path(ctx.support_dir)})
        if (within(resolved, own)) holds_ours = true;
      if (all_default && !holds_ours && !is_protected_path(resolved, protected_folders))
        if (auto r = safe_remove(folder, protected_folders); !r) error = r.error().text;
    }
    steps.push_back(error ? make_step("Corvane connection folder", false, true, *error)
                          : make_step("Corvane connection folder", true, true, "done"));
  }
  // Written after the clean-up above, so the report is not among the files that clean-up removes.
  write_step_report(ctx.config_dir, steps, "uninstall");
  return steps;
}

core::Json remove_saved_settings(const InstallContext& ctx) {
  // Goes by a fixed list of names, so other files in these folders are left alone.
  std::vector<std::string> files;
  for (const std::string& n :
       {std::string("config.json"), std::string("pc settings.json"), std::string("account defaults.json"),
        std::string("connector.json"), std::string("my-tools.json"), kSettings19.reveal(), kSettings24.reveal(),
        kSettings17a.reveal(), kSettings17b.reveal(), std::string("brain actions done.json")})
    files.push_back(fsutil::join(ctx.config_dir, n));
  const std::string consent = fsutil::join(ctx.support_dir, "consent");
  for (const auto& f : {fsutil::join(ctx.support_dir, "device.json"), fsutil::join(ctx.support_dir, "voice styles.json"),
                        fsutil::join(consent, "consent.log"), fsutil::join(consent, "consent.head")})
    files.push_back(f);
  std::string problems;
  for (const auto& f : files) {
    struct stat st{};
    // A folder under one of these names is not removed here.
    if (::lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Recorded as a problem, and the loop goes on: one stubborn file does not keep the others
      // from being removed.
      problems += (problems.empty() ? "" : "; ") + f + ": " + core::os_error_text(EISDIR);
      continue;
    }
    // A file that is already missing is fine, which lets this run a second time without complaint.
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      problems += (problems.empty() ? "" : "; ") + f + ": " + core::os_error_text(errno);
  }
  // rmdir removes just empty folders, so one that still holds other files stays, and that is not
  // reported. `consent` lies inside the support folder and must go before it.
  for (const auto& d : {consent, ctx.config_dir, ctx.support_dir}) (void)::rmdir(d.c_str());
  return make_step("Uninstall settings", problems.empty(), true, problems);
}

}  // namespace sysinstall
