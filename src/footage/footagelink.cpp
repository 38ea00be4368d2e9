/*
 * Swaps a project's raw folders for symbolic links to footage kept elsewhere and writes a JSON
 * record of where that is. Both entry points follow one path: check the folders, clear an empty
 * folder out of the way, make the link, then write the record. A link that already leads to the
 * right place is accepted, so a run that stopped halfway can be repeated. Nothing here copies or
 * deletes footage; the disk itself is the only state, read afresh by each call.
 */
#include "footage/footagelink.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "core/fsutil.h"
#include "footage/import.h"
#include "core/pyjson.h"
#include "core/textfmt.h"

namespace footagelink {
namespace {

core::Error failure(std::string text) { return core::fail(kFailed, std::move(text)); }

using import::canonical_path;

// Follows links, so a link to a folder counts as one and a dangling link does not; exists_nofollow
// and is_link look at the name itself instead.
bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_nofollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The last component as a plain name (not "", ".", "..").
std::optional<std::string> plain_last(const std::string& path) {
  // Trailing slashes go first, so "/a/shoot//" gives "shoot".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto name = fsutil::file_name(p);
  if (!name || name->empty() || *name == "." || *name == "..") return std::nullopt;
  return std::string(*name);
}

std::string project_name(const std::string& project) {
  return textfmt::lossy_utf8(plain_last(project).value_or(""));
}

core::Status make_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An error is ignored when the folder is there after all, for example because another process
  // made it meanwhile.
  if (ec && !is_folder(path)) return failure(ec.message());
  return core::Done{};
}

// Removes an empty folder (never a link or anything with entries).
core::Status remove_empty_folder(const std::string& path) {
  // rmdir refuses a folder with entries, so a file that arrives after the caller's has_entries
  // check is not lost.
  if (::rmdir(path.c_str()) != 0) return failure(core::os_error_text(errno));
  return core::Done{};
}

std::string local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

std::string volume_root(const std::string& path) {
  std::vector<std::string> parts;
  // Works on the text alone and looks nothing up on disk: "/Volumes/Card/DCIM" splits into "/",
  // "Volumes", "Card", "DCIM" and gives "/Volumes/Card". A link that leads to a volume is seen
  // only if the caller resolved the path first.
  for (const auto& c : std::filesystem::path(path)) parts.push_back(c.string());
  // "/", "Volumes", name, ...
  if (parts.size() > 2 && parts[0] == "/" && parts[1] == "Volumes" && !parts[2].empty() &&
      parts[2] != "." && parts[2] != "..")
    return "/Volumes/" + parts[2];
  return "/";
}

core::Json footage_record(const std::string& root, const std::string& folder, bool in_place) {
  std::string vroot = volume_root(root);
  // Outside /Volumes the label stays empty, which in_place_summary words as "the drive".
  std::string label = vroot == "/" ? "" : textfmt::lossy_utf8(vroot.substr(std::string("/Volumes/").size()));
  std::string path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (fsutil::is_within(folder, r)) {
    // With root "/Volumes/Card", the folder "/Volumes/Card/A/B" is stored as "A/B"; the root
    // itself gives ".", stored as an empty path.
    std::filesystem::path rel = std::filesystem::path(folder).lexically_relative(r);
    path = rel.string();
    if (path == ".") path = "";
  } else {
    // A folder that is not below the root keeps its full path.
    path = folder;
  }
  path = textfmt::lossy_utf8(path);
  std::replace(path.begin(), path.end(), '\\', '/');
  core::Json rec = core::Json::object();
  rec["drive"] = {{"label", label}, {"serial", nullptr}};
  rec["external"] = true;
  // The key is left out, not set to false, when the footage is not used in place.
  if (in_place) rec["in_place"] = true;
  rec["path"] = path;
  rec["since"] = local_now();
  return rec;
}

core::Status write_footage_record(const std::string& project, const core::Json& record) {
  pyjson::Options o;
  o.indent = 2;
  std::string text = pyjson::to_string(record, o);
  auto w = fsutil::write_atomic(fsutil::join(fsutil::join(project, "00_brief"), "footage.json"), text);
  if (!w) return failure(w.error().text);
  return core::Done{};
}

core::Status make_link(const std::string& link, const std::string& target) {
  // symlink does not replace an existing name, so callers clear the link's place first. The target
  // is stored as given: a relative one would be resolved from the link's own folder.
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return failure(link + " could not be linked: " + core::os_error_text(errno));
  return core::Done{};
}

core::Status remove_link(const std::string& path) {
  // unlink removes a link itself, never what it points to; a folder it
  // refuses, and rmdir then takes it only when it is empty.
  if (::unlink(path.c_str()) == 0) return core::Done{};
  if (::rmdir(path.c_str()) == 0) return core::Done{};
  // errno is that of rmdir, the last call tried, so a folder with files in it is reported as not
  // empty.
  return failure(path + " could not be unlinked: " + core::os_error_text(errno));
}

// Hidden files count as entries. A folder that is missing or cannot be opened gives false, so
// callers still remove it with rmdir, which refuses if it does hold something.
bool has_entries(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

// Both paths must resolve: a dangling link matches nothing, not even its own target's name.
bool same_target(const std::string& a, const std::string& b) {
  auto ca = canonical_path(a), cb = canonical_path(b);
  return ca && cb && std::filesystem::path(*ca) == std::filesystem::path(*cb);
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

core::Result<core::Json> use_in_place(const std::string& project, const std::string& folder) {
  auto canon = canonical_path(folder);
  if (!is_folder(folder) || is_link(folder) || !canon)
    return failure(folder + " is not a folder that is connected");
  // Checked both ways: footage inside the project would have the project link into itself, and a
  // project inside the footage would become part of what it links to.
  if (auto p = canonical_path(project); p && (fsutil::is_within(*canon, *p) || fsutil::is_within(*p, *canon)))
    return failure("Use it in place needs footage outside the project");

  std::string raw = fsutil::join(project, "01_raw_video");
  // The link test comes first because has_entries follows links and would take the linked footage
  // for files in the project.
  if (is_link(raw)) {
    if (!same_target(raw, *canon))
      return failure(project_name(project) +
                     " already uses footage from another folder: add this footage to a new shoot");
    // A link to the same folder is removed and made again below, which also renews the record.
    if (auto r = remove_link(raw); !r) return r.error();
  } else if (has_entries(raw)) {
    return failure(project_name(project) +
                   "/01_raw_video already holds files: add this footage to a new shoot");
  } else if (exists_nofollow(raw)) {
    // An empty real folder must go before the link can take its name. A plain file there makes
    // rmdir fail, which ends the call with the file untouched.
    if (auto r = remove_empty_folder(raw); !r) return r.error();
  }
  // This also makes the project folder when it is missing, and the link below needs that parent.
  if (auto r = make_folders(fsutil::join(project, "00_brief")); !r)
    return failure("the project folder cannot be made: " + r.error().text);
  if (auto r = make_link(raw, *canon); !r) return r.error();
  // The resolved path is used for both link and record, so the label names the volume that really
  // holds the footage.
  core::Json rec = footage_record(volume_root(*canon), *canon, true);
  if (auto w = write_footage_record(project, rec); !w) return w.error();
  return rec;
}

// Lists only the regular files directly in the folder, without hidden ones or those in subfolders;
// a folder that cannot be opened gives an empty list.
core::Json in_place_summary(const std::optional<std::string>& key, const std::string& project,
                            const std::string& folder, const core::Json& record) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.empty() || n[0] == '.') continue;
      std::string p = fsutil::join(folder, n);
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(p);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end(), fsutil::path_less);
  core::Json list = core::Json::array();
  for (const auto& f : files) {
    auto name = plain_last(f);
    list.push_back({{"action", "linked"},
                    {"file", name ? core::Json(textfmt::lossy_utf8(*name)) : core::Json(nullptr)},
                    {"folder", "01_raw_video"},
                    {"path", textfmt::lossy_utf8(f)}});
  }
  std::string drive = "the drive";
  const core::Json* label = record.contains("drive") ? &record["drive"] : nullptr;
  if (label && label->is_object() && label->contains("label") && (*label)["label"].is_string() &&
      !(*label)["label"].get<std::string>().empty())
    drive = (*label)["label"].get<std::string>();
  core::Json s = core::Json::object();
  // Counts the files linked to; the other counts are fixed because nothing was copied or deleted.
  s["added"] = files.size();
  s["card_removable"] = false;
  s["deleted"] = 0;
  s["failed"] = 0;
  s["files"] = std::move(list);
  s["kind"] = "folder";
  s["known"] = 0;
  s["message"] = project_name(project) + ": using " + std::to_string(files.size()) +
                 " file(s) where they are on " + drive;
  s["mode"] = "in_place";
  s["project"] = key.value_or("");
  return s;
}

// Moves no files itself: it only makes the folders on the drive and the links to them, and refuses
// a raw folder that already holds something.
core::Result<core::Json> move_originals_to_external(const std::string& project,
                                                    const std::string& drive,
                                                    const std::optional<std::string>& client) {
  if (!is_folder(drive)) return failure("The footage drive " + drive + " is not connected");
  auto name = plain_last(project);
  if (!name) return failure("the project has no name");
  std::string who = client ? std::string(textfmt::trim_white_space(*client)) : "";
  // A missing client and one of only white space both end up here.
  if (who.empty()) who = "No client";
  std::string target_root =
      fsutil::join(fsutil::join(fsutil::join(drive, "Corvane Studio Footage"), who), *name);
  // Each folder is finished before the next is looked at. If 02_photos fails, 01_raw_video stays
  // linked, and a repeated call passes over it.
  for (const char* folder : {"01_raw_video", "02_photos"}) {
    std::string p = fsutil::join(project, folder), t = fsutil::join(target_root, folder);
    std::string pname = textfmt::lossy_utf8(*name);
    if (is_link(p)) {
      if (same_target(p, t)) continue;
      return failure(pname + "/" + folder + " already uses footage from another place: add this to a new shoot");
    }
    if (has_entries(p))
      return failure(pname + "/" + folder + " already holds files: use Move originals to external instead");
    // The target is made before the project's empty folder is removed, so a drive that cannot be
    // written to leaves that folder as it was.
    if (auto r = make_folders(t); !r) return failure(t + " could not be made: " + r.error().text);
    if (exists_nofollow(p))
      if (auto r = remove_empty_folder(p); !r) return r.error();
    if (auto r = make_folders(project); !r) return r.error();
    if (auto r = make_link(p, t); !r) return r.error();
  }
  // The path is recorded relative to the drive folder as given, while the label comes from its
  // volume: for "/Volumes/Raid/Shoots" the label is "Raid" and the path starts below "Shoots".
  core::Json rec = footage_record(drive, target_root, false);
  if (auto w = write_footage_record(project, rec); !w) return w.error();
  return rec;
}

}  // namespace footagelink
