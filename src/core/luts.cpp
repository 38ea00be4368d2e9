/*
 * Walks LUT folders on disk and builds a JSON map from display name to file path. search_roots
 * gives the folders in order, and find_luts runs list_lut_files over each one with a fresh list,
 * so the file limit counts per root. That order matters: the first file to claim a name keeps it
 * plain. Folders and files that cannot be looked at are passed over without an error.
 */
#include "core/luts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fsutil.h"
#include "core/textfmt.h"
#include "platform/host.h"

namespace luts {
namespace {

constexpr std::string_view kPremierePrefix = "Adobe Premiere Pro";

// The entry names of `folder` in the order the system lists them; none when
// it cannot be opened. Below a root the folder is opened without following a
// link, in case it was swapped for one after it was looked at.
std::vector<std::string> entry_names(const std::string& folder, bool no_follow) {
  std::vector<std::string> names;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return names;
  // On success the stream owns the descriptor and closedir closes it; only the failure branch
  // closes it by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

std::string folder_name_of(const std::string& path) {
  auto parent = fsutil::parent_path(path);
  if (!parent) return "";
  return std::string(fsutil::file_name(*parent).value_or(""));
}

}  // namespace

bool is_lut_name(std::string_view name) { return fsutil::has_extension(name, {"cube", "3dl"}); }

void list_lut_files(const std::string& folder, int depth, std::vector<std::string>& out) {
  // Checked on entry only: a single folder with 3000 LUTs adds them all, and folders entered after
  // it return at once.
  if (depth >= kMaxDepth || out.size() >= kFolderLimit) return;
  std::vector<std::string> paths;
  for (auto& name : entry_names(folder, depth > 0)) paths.push_back(fsutil::join(folder, name));
  // Directory order is arbitrary, and find_luts favours the earlier file when names clash, so
  // sorting keeps the names repeatable.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return fsutil::path_less(a, b); });
  for (auto& path : paths) {
    struct stat st {};
    // lstat sees a link as itself, so a link back to a parent folder cannot cause a loop.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      list_lut_files(path, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && is_lut_name(fsutil::file_name(path).value_or(""))) {
      // Only regular files: a pipe or device named like a LUT would hang
      // whoever opens it.
      out.push_back(std::move(path));
    }
  }
}

std::vector<std::string> search_roots(const std::optional<std::string>& home,
                                      const std::optional<std::string>& projects_root) {
  std::vector<std::string> roots;
  const std::string apps = platform::applications_root();
  for (auto& name : entry_names(apps, false)) {
    if (!name.starts_with(kPremierePrefix)) continue;
    // The application sits in a folder of its own name, as in "Adobe Premiere Pro X/Adobe Premiere
    // Pro X.app".
    roots.push_back(fsutil::join(
        fsutil::join(fsutil::join(fsutil::join(fsutil::join(apps, name), name + ".app"), "Contents"),
                     "Lumetri"),
        "LUTs"));
  }
  const std::string common = "Application Support/Adobe/Common/LUTs";
  if (home) roots.push_back(fsutil::join(fsutil::join(*home, "Library"), common));
  roots.push_back(fsutil::join(platform::library_root(), common));
  if (projects_root) {
    roots.push_back(fsutil::join(*projects_root, "_Library/LUTs"));
    roots.push_back(fsutil::join(*projects_root, "luts"));
  }
  return roots;
}

core::Json find_luts(const std::vector<std::string>& roots) {
  core::Json map = core::Json::object();
  for (const auto& root : roots) {
    std::vector<std::string> files;
    list_lut_files(root, 0, files);
    for (const auto& path : files) {
      std::string file = textfmt::lossy_utf8(fsutil::file_name(path).value_or(""));
      // Only the last extension goes: "Warm.v2.cube" becomes "Warm.v2".
      std::string name = file.substr(0, file.rfind('.'));
      // With Warm.3dl and Warm.cube both in Film, the second becomes "Warm (Film)"; a later file
      // whose longer name is also taken is left out of the map and the count.
      if (map.contains(name)) {
        name = name + " (" + textfmt::lossy_utf8(folder_name_of(path)) + ")";
        if (map.contains(name)) continue;
      }
      map[name] = textfmt::lossy_utf8(path);
    }
  }
  // Braced initialisers run left to right, so the size is read before the map is moved from.
  return core::Json{{"count", map.size()}, {"luts", std::move(map)}};
}

}  // namespace luts
