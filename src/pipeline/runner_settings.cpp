// Run settings: HelperSettings from the merged helper.json and the scan of
// the projects folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/canonjson.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/settings.h"
#include "core/textfmt.h"
#include "pipeline/brain.h"
#include "pipeline/runner.h"
#include "platform/host.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

// Turns the merged helper.json into HelperSettings. load_settings reads the file and passes it to
// settings_from_json, where a bad directory key or a rejected server address fails the whole load,
// while malformed project entries are merely skipped. When a projects root is set, its folders are
// scanned two levels deep, client and then shoot, and the shoots found are added under ids hashed
// from the two folder names. Extra read roots are recorded as resolved paths, so links are
// followed before the inside test compares them.
bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // links followed
}

// The path with every link and dot-segment resolved; none when it cannot be.
std::optional<fs::path> resolved(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

// True when `inner` is `outer` or lies below it (both resolved).
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Whole path components are compared, so /a/bc is not inside /a/b although the text starts the
  // same. If `inner` runs out first it is the shorter path and lies outside.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string name_text(const std::string& path) {
  auto name = fsutil::file_name(path);
  return textfmt::lossy_utf8(name ? *name : std::string_view());
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other UTF-8 characters.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  auto decode = [](std::string_view t, std::size_t at, std::size_t* len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(t[at]);
    // The lead byte gives the length, and each further byte adds six bits: C2 A0 has n = 2, starts
    // as 2 and becomes (2 << 6) | 0x20 = 0xA0, a no-break space.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && at + std::size_t(k) < t.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(t[at + std::size_t(k)]) & 0x3F);
    *len = std::size_t(n);
    return cp;
  };
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_white(decode(s, begin, &len))) break;
    begin += len;
  }
  std::size_t end = begin;
  // last_keep is the end of the last character that is not white, so inner spaces survive. For " a
  // b " begin is 1 and last_keep ends at 4, which gives "a b"; all-white text gives an empty
  // string.
  std::size_t last_keep = begin;
  while (end < s.size()) {
    std::size_t len = 0;
    char32_t cp = decode(s, end, &len);
    end += len;
    if (!is_white(cp)) last_keep = end;
  }
  return std::string(s.substr(begin, last_keep - begin));
}

namespace {

// The client named by 00_brief/settings.json of a shoot, when acceptable.
std::optional<std::string> client_name(const std::string& shoot) {
  const std::string path = fsutil::join(fsutil::join(shoot, "00_brief"), "settings.json");
  struct stat st{};
  // Only a regular file is opened, since opening something like a named pipe could block the scan.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1000000)
    return std::nullopt;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[65536];
  std::size_t got;
  // The size is checked again while reading because the file can grow after the stat. The loop
  // stops once the limit is passed, so at most one extra buffer is held.
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= 1000000)
    bytes.append(buf, got);
  std::fclose(f);
  if (bytes.size() > 1000000) return std::nullopt;
  auto json = core::parse_json(bytes);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("client");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  std::string name = trim_white_space(it->get<std::string>());
  // The name becomes a single folder name below the projects root, so dot names, separators and
  // control characters are refused, as is a leading underscore, which marks folders such as
  // _Library. The limit of 200 counts bytes after trimming.
  if (name.empty() || name.size() > 200 || name == "." || name == ".." || name[0] == '_')
    return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = p[i];
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return std::nullopt;
  }
  return name;
}

// The id is "p_" and the first 40 hex digits of the hash of "client/shoot". It depends on the two
// folder names alone: moving the projects root keeps it, renaming either folder changes it.
std::string project_id(const std::string& client, const std::string& shoot) {
  auto digest = crypto::sha256(crypto::view(client + "/" + shoot));
  return "p_" + textfmt::to_hex(digest).substr(0, 40);
}

std::string parent_twice(const std::string& program) {
  auto one = fsutil::parent_path(program);
  if (!one || one->empty()) return "";
  auto two = fsutil::parent_path(*one);
  return two ? *two : "";
}

}  // namespace

std::vector<std::string> list_subfolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& item : fsutil::list_folder(folder)) {
    if (auto p = fsutil::keep_folders(item)) out.push_back(*p);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return fsutil::path_less(a, b); });
  return out;
}

std::map<std::string, RegisteredProject> scan_projects_root(const std::string& projects_root) {
  std::map<std::string, RegisteredProject> found;
  const auto root_resolved = resolved(projects_root);
  for (const auto& client : list_subfolders(projects_root)) {
    for (const auto& shoot : list_subfolders(client)) {
      // Any one of the three folders is enough to make this a shoot.
      if (!is_folder(fsutil::join(shoot, "08_logs")) && !is_folder(fsutil::join(shoot, "01_raw_video")) &&
          !is_folder(fsutil::join(shoot, "00_brief")))
        continue;
      RegisteredProject project;
      project.root = shoot;

      const auto shoot_resolved = resolved(shoot);
      // Footage gets its own read root only when it resolves to a place outside the shoot, for
      // example through a link to another disk. Footage inside is already covered by the project
      // root.
      if (auto footage = resolved(fsutil::join(shoot, "01_raw_video")); footage && shoot_resolved &&
                                                                         !inside(*footage, *shoot_resolved))
        project.read_roots["_footage"] = footage->string();

      std::optional<std::string> brand;
      // The client named in the brief is used only if its _Brand folder exists and still resolves
      // to a place inside the projects root; otherwise the _Brand of the enclosing client folder
      // is tried.
      if (auto name = client_name(shoot); name && root_resolved) {
        std::string candidate = fsutil::join(fsutil::join(projects_root, *name), "_Brand");
        auto r = resolved(candidate);
        if (is_folder(candidate) && r && inside(*r, *root_resolved)) brand = candidate;
      }
      if (!brand) brand = fsutil::join(client, "_Brand");

      std::string library = fsutil::join(projects_root, "_Library");
      // A missing folder adds no entry, so `_library` being absent from read_roots is normal.
      if (auto r = resolved(library); r && is_folder(r->string()))
        project.read_roots["_library"] = r->string();
      if (auto r = resolved(*brand); r && is_folder(r->string()))
        project.read_roots["_client"] = r->string();

      // The id uses the enclosing folder's name, not the client named in the brief, so editing the
      // brief does not change it.
      found[project_id(name_text(client), name_text(shoot))] = std::move(project);
    }
  }
  return found;
}

core::Result<HelperSettings> settings_from_json(const core::Json& merged,
                                                const std::string& program_path) {
  HelperSettings s;
  auto key = merged.find("directory_key");
  if (key == merged.end() || !key->is_string())
    return core::fail("settings_damaged", std::string(kSettingsKeyDamaged));
  auto decoded = canonjson::decode_base64url(key->get<std::string>(), 32);
  // A key that does not decode or is no valid Ed25519 public key gives the same error as a missing
  // one. This must come before the copy, which dereferences `decoded`.
  if (!decoded || !crypto::ed25519_valid_public_key(*decoded))
    return core::fail("settings_damaged", std::string(kSettingsKeyDamaged));
  std::copy(decoded->begin(), decoded->end(), s.directory_key.begin());

  auto bridge_member = merged.find("bridge");
  if (bridge_member != merged.end()) s.bridge = bridge::launch_from_settings(*bridge_member);
  // Without a usable `bridge` member the launch is derived from the folder two levels above the
  // program. If that is unknown too, bridge stays unset and loading goes on.
  if (!s.bridge) {
    std::string base = parent_twice(program_path);
    if (!base.empty()) s.bridge = bridge::default_launch(base);
  }

  auto projects = merged.find("projects");
  if (projects != merged.end() && projects->is_object()) {
    for (auto it = projects->begin(); it != projects->end(); ++it) {
      const core::Json& v = it.value();
      // One malformed entry is skipped without failing the others; a project needs at least a text
      // `root`.
      if (!v.is_object()) continue;
      auto root = v.find("root");
      if (root == v.end() || !root->is_string()) continue;
      RegisteredProject p;
      p.root = root->get<std::string>();
      auto reads = v.find("read_roots");
      if (reads != v.end() && reads->is_object()) {
        for (auto r = reads->begin(); r != reads->end(); ++r)
          if (r.value().is_string()) p.read_roots[r.key()] = r.value().get<std::string>();
      }
      s.projects[it.key()] = std::move(p);
    }
  }
  auto projects_root = merged.find("projects_root");
  if (projects_root != merged.end() && projects_root->is_string() &&
      !projects_root->get<std::string>().empty()) {
    for (auto& [id, p] : scan_projects_root(projects_root->get<std::string>()))
      s.projects.emplace(id, std::move(p));  // ids listed under `projects` win
  }

  auto server = merged.find("server");
  // A missing or non-text server is passed on as an empty string, so check_server_address alone
  // decides and its error is returned.
  auto accepted = brain::check_server_address(
      server != merged.end() && server->is_string() ? server->get<std::string>() : std::string());
  if (!accepted) return accepted.error();
  s.server = *accepted;

  auto tools = merged.find("tools_root");
  if (tools != merged.end() && tools->is_string()) s.tools_root = tools->get<std::string>();
  return s;
}

// A read error is passed on, while an absent file has its own code, settings_missing. An unknown
// program path is no error: it only rules out the default bridge.
core::Result<HelperSettings> load_settings(const std::string& data_folder) {
  auto merged = settings::read_helper_json(data_folder);
  if (!merged) return merged.error();
  if (!*merged) return core::fail("settings_missing", std::string(kSettingsMissing));
  auto program = platform::program_path();
  return settings_from_json(**merged, program ? *program : std::string());
}

}  // namespace runner
