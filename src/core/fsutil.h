#pragma once
// fsutil: the file-system services several modules share: the atomic write of
// state files, the one reader of whole files, a bounded walk over a folder
// tree, free space near a path, modification times, filters for folder
// listings, the highest version-numbered name, and byte-path helpers (names,
// extensions, components, containment, absolute forms). Nothing here logs;
// failures come back as texts. Every function is safe from any thread; the only shared
// state is the temporary-name counter, advanced atomically.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fsutil {

inline constexpr std::string_view kNoFolder = "no_folder";
inline constexpr std::string_view kIoError = "io_error";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTooBig = "too_big";

// --- Byte paths ---------------------------------------------------------

// The last component of `path` when it is a plain name ("a/b/" gives "b",
// "a/." gives "a"); none for "", "/", "." and a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path);
// True when the path's last component is a plain name holding a "." that is
// not its first character, and the text after its last "." (invalid UTF-8
// replaced by U+FFFD), lower-cased with the full Unicode mapping, equals one
// of `extensions` (lowercase, without the dot). Never fails.
bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions);
// The folder that holds the last component: "a/b" gives "a", "a" gives ""
// (the current folder), "/a" gives "/"; none for "" and "/".
std::optional<std::string> parent_path(std::string_view path);
// `folder` joined with `name` by one "/" ("" joins to `name` alone).
std::string join(std::string_view folder, std::string_view name);
// The components of `path`, pointing into it: "/" first for an absolute
// path, then each name between slashes, empty ones and "." dropped, except a
// "." that begins a relative path ("./a" keeps it, "/./a" and "a/." do not).
// So "/x", "/x/", "//x" and "/x/./" name the same components, and a relative
// path never equals an absolute one. ".." is a name like any other (nothing
// is resolved). Not for a temporary string, whose components would dangle.
std::vector<std::string_view> path_components(std::string_view path);
std::vector<std::string_view> path_components(std::string&&) = delete;
inline std::vector<std::string_view> path_components(const char* path) {
  return path_components(std::string_view(path));
}
// Path order: component by component, each compared as bytes; a path that is
// a component prefix of another comes first.
bool path_less(std::string_view a, std::string_view b);
// True when `path` is `folder` or lies below it, component by component
// (fsutil::path_components: "/a/bc" is not below "/a/b", "/a/b/" is "/a/b").
// Nothing is resolved.
bool is_within(std::string_view path, std::string_view folder);
// An absolute form of `path`: a relative one is joined to the working
// folder (and comes back unchanged when that cannot be read); then the
// longest leading part that exists is resolved through the file system
// (links, "." and ".."), and the remaining names are appended unchanged, in
// order (empty and "." names left out, as in path_components). Never fails;
// a few realpath calls however many names the path holds.
std::string absolute_path(const std::string& path);

// --- Atomic write ---------------------------------------------------------

// Writes all of `bytes` to `fd`, calling write again after a short or an
// interrupted one. Answers 0 or the errno value of the write that failed.
int write_all(int fd, std::string_view bytes);

// Writes `bytes` to a fresh temporary file beside `target` (made with
// O_EXCL|O_NOFOLLOW, synced to disk) and renames it onto the target, making
// the target's missing folders first. A replaced file keeps its permission
// bits; a new one gets 0666 less the umask. A failure leaves the old target
// untouched and no temporary file behind. Fails with "no_folder" ("no folder
// for the file") or "io_error" ("<folder> could not be made: <os error>",
// "<target> could not be written: <os error>").
core::Status write_atomic(const std::string& target, std::string_view bytes);
// The same, but the file always ends up with exactly the permission bits
// `mode` (0600 for a file that holds a secret), whatever it had before: the
// temporary file is created with them, so the content is never readable by
// others, not even for a moment.
core::Status write_atomic_mode(const std::string& target, std::string_view bytes, unsigned mode);

// --- Reading ---------------------------------------------------------------

inline constexpr std::size_t kReadLimit = 64u << 20;

// Whether a link as the last component of a path is followed.
enum class Links { kFollow, kRefuse };

// The whole content of a regular file: the one reader of whole files, which
// callers that need other words map from its reason and sys_errno. Opened
// without blocking and checked with fstat, so a FIFO, a device or a folder in
// its place is an unreadable file ("io_error", sys_errno EINVAL), never a
// hang; with Links::kRefuse a link is refused by the open itself ("io_error",
// sys_errno ELOOP). Fails with "not_found" (sys_errno ENOENT) when it does
// not exist, "too_big" beyond `max_bytes` (checked before reading, and while
// reading a file that grows), else "io_error" ("<path> could not be read:
// <os error>", sys_errno set). A path holding a zero byte is "io_error"
// with EINVAL.
core::Result<std::string> read_file(const std::string& path, std::size_t max_bytes = kReadLimit,
                                    Links links = Links::kFollow);

// --- Folder-tree walk -----------------------------------------------------

inline constexpr int kWalkMaxDepth = 16;

struct WalkResult {
  std::vector<std::string> files;  // accepted regular files, in path order
  std::uint64_t too_deep = 0;      // folders found more than 16 levels down
  bool truncated = false;          // more entries were read than the limit
};

// Walks `root` depth first without following links; regular files that
// `keep` accepts are returned. Unreadable folders are passed over.
WalkResult walk_tree(const std::string& root, std::uint64_t limit,
                     const std::function<bool(const std::string&)>& keep);

// --- Space and time -------------------------------------------------------

// Available bytes on the volume of the first existing folder from `path`
// upwards; none when nothing exists or the query fails.
std::optional<std::uint64_t> free_bytes_near(const std::string& path);
// Whole seconds since 1970 of the modification time (links followed); none
// when the status call fails or the time lies before 1970.
std::optional<std::uint64_t> modified_secs(const std::string& path);

// --- Folder listings and their filters --------------------------------------

struct ListedEntry {
  std::string path;  // the listed folder joined with `name`
  std::string name;  // the entry's name, raw bytes
};
using ListingItem = core::Result<ListedEntry>;

// The entries of `folder` (not recursive, no "." or ".."), in the order the
// system lists them. A folder that cannot be opened or read ends the list with
// one error item ("io_error").
std::vector<ListingItem> list_folder(const std::string& folder);

struct ProjectFile {
  std::string path;
  std::int64_t secs = 0;   // modification time, seconds since 1970
  std::uint32_t nanos = 0;
};

// Every filter drops a listing error item.
// A folder (links followed).
std::optional<std::string> keep_folders(const ListingItem& item);
// A regular file (links followed) whose name does not begin with ".".
std::optional<std::string> keep_visible_files(const ListingItem& item);
// A folder (links followed) that is not itself a link.
std::optional<std::string> keep_real_folders(const ListingItem& item);
// A file with the extension "prproj" in any case whose status can be read.
std::optional<ProjectFile> keep_project_files(const ListingItem& item);
// The version number of a handoff list: when the name (as text, invalid
// UTF-8 replaced) is at least 16 bytes, begins with "Handoff list v1." and
// ends with ".json", the first group of the first match of "v1\.(\d+)"
// anywhere in it, read as an unsigned 64-bit decimal number ("Handoff list
// v1.3 copy.json" gives 3). None for other names and for a number that does
// not read ("Handoff list v1.+3.json", a non-ASCII digit, an overflow).
std::optional<std::uint64_t> handoff_list_number(const ListingItem& item);
// True when handoff_list_number gives a number.
bool is_handoff_list(const ListingItem& item);
// The numbers of the handoff lists in `folder`, in listing order; none when
// the folder cannot be listed.
std::vector<std::uint64_t> handoff_list_numbers(const std::string& folder);

// --- Version-numbered names -----------------------------------------------

struct VersionName {
  std::string name;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
};

// Among the last components of the form <digits>.<digits>, the one with the
// greatest (major, minor); a later path wins a tie. None when none qualifies.
std::optional<VersionName> highest_version_name(const std::vector<std::string>& paths);

// --- Detached children ----------------------------------------------------

// Puts the calling process into a session of its own (setsid); for a child
// between fork and exec. Always succeeds. Async-signal-safe.
core::Status enter_new_session();

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: replace the rename call (answers 0 or an errno value) and
// the pause between rename retries. Empty functions restore the real ones.
void set_rename_hook(std::function<int(const std::string& from, const std::string& to)> hook);
void set_retry_sleep_hook(std::function<void(std::chrono::milliseconds)> hook);
}  // namespace testing
#endif

}  // namespace fsutil
