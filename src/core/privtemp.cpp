/*
 * Makes, checks and wipes private temp folders under one root inside the data folder. make_folder
 * returns a PrivateTemp whose destructor wipes the folder through remove_folder, wipe and
 * wipe_tree. At start-up, start_wipe_thread lists the leftovers of earlier runs, puts their names
 * in g_reserved so that make_folder passes over them, and hands them to clean_old_scratch on a
 * thread of its own. That thread releases each name after its wipe and then clears the old scratch
 * folder. wipe_tree works through open folder handles and removes links themselves, not what they
 * point to.
 */
#include "core/privtemp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>

#include "core/fsutil.h"
#include "core/pclog.h"
#include "core/sync.h"
#include "core/textfmt.h"

namespace privtemp {
namespace {

core::Mutex g_reserved_mu;
std::vector<std::string> g_reserved GUARDED_BY(g_reserved_mu);

// wipe_tree loads this once per call, so a change applies to the next wipe and not to one in
// progress.
std::atomic<std::uint64_t> g_entry_limit{kMaxEntries};
core::Mutex g_gate_mu;
std::function<void()> g_gate GUARDED_BY(g_gate_mu);

core::Error sys_error(int err) {
  return core::Error{std::string(kIoError), core::os_error_text(err), err};
}
core::Error bad_root(const char* text) { return core::fail(kBadRoot, text); }
core::Error refused(const char* text) { return core::fail(kRefused, text); }

// An empty path stands for the working folder, because realpath fails on an empty string. realpath
// allocates the buffer here, so it is copied and freed.
core::Result<std::string> canonical(const std::string& path) {
  char* c = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  if (c == nullptr) return sys_error(errno);
  std::string out(c);
  ::free(c);
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return fsutil::path_components(a) == fsutil::path_components(b);
}

// The last component when it is a plain name; the path before it.
struct Split {
  std::string parent;
  std::string name;
};
// "/a/b/" gives "/a" and "b", "b" gives "." and "b", and "/b" gives "/" and "b". "/" and paths
// ending in "." or ".." give nothing, so callers cannot act on them by mistake.
std::optional<Split> split_plain(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return Split{parent, name};
}

// Matches the names make_folder builds: 16 random bytes written as 32 hex digits. Upper-case
// digits do not match.
bool is_job_name(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_reserved(const std::string& name) {
  core::Lock l(g_reserved_mu);
  return std::find(g_reserved.begin(), g_reserved.end(), name) != g_reserved.end();
}

// Makes the folder owner-only through a handle opened without following a
// link, so a link planted meanwhile is refused rather than changed.
core::Status fix_mode(int at, const std::string& name) {
  core::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sys_error(errno);
  // mkdir's mode is cut by the umask, fchmod's is not: a umask of 0277 would leave a new folder at
  // 0500, which its owner could not write to.
  if (::fchmod(fd.get(), 0700) != 0) return sys_error(errno);
  return core::Done{};
}

// Own type of each entry (links not followed); fails on any listing error.
struct Listed {
  std::string name;
  bool folder_or_link;
};
core::Result<std::vector<Listed>> list_typed(const std::string& folder) {
  core::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sys_error(errno);
  auto names = list_names(fd.get());
  if (!names) return std::move(names).error();
  std::vector<Listed> out;
  for (auto& n : *names) {
    struct stat st{};
    // An entry that vanishes between the listing and this call fails the whole listing too.
    if (::fstatat(fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
    out.push_back({std::move(n), S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)});
  }
  return out;
}

// A zero count logs nothing, so callers build and pass their text without a check.
void log_count(bool warn, std::uint64_t n, const std::string& text) {
  if (n == 0) return;
  if (warn) {
    pclog::warn(text);
  } else {
    pclog::info(text);
  }
}

// How the wipes of old folders went.
struct WipeCounts {
  std::uint64_t removed = 0, too_large = 0, failed = 0;
  void add(const core::Status& r) {
    if (r) {
      ++removed;
    } else if (is_limit_error(r.error())) {
      ++too_large;
    } else {
      ++failed;
    }
  }
};

// Wipes the folders and links inside `scratch` but keeps `scratch` itself. A missing `scratch`, or
// a plain file of that name, ends quietly; a link or a failed check gives one warning and nothing
// is deleted.
void clean_scratch(const std::string& data_folder) {
  const char* kUnchecked = "the old job scratch folder could not be checked";
  auto data_c = canonical(data_folder);
  if (!data_c) return pclog::warn(kUnchecked);
  std::string scratch = fsutil::join(data_folder, "scratch");
  struct stat st{};
  if (::lstat(scratch.c_str(), &st) != 0) {
    if (errno != ENOENT) pclog::warn(kUnchecked);
    return;
  }
  if (S_ISLNK(st.st_mode)) return pclog::warn(kUnchecked);
  if (!S_ISDIR(st.st_mode)) return;
  auto scratch_c = canonical(scratch);
  if (!scratch_c) return pclog::warn(kUnchecked);
  // Covers a swap after the lstat: if `scratch` has become a link to "/x/scratch", the resolved
  // parent is "/x" and not the data folder, so the sweep stops.
  auto parent = split_plain(*scratch_c);
  if (!parent || !same_path(parent->parent, *data_c)) return pclog::warn(kUnchecked);
  auto entries = list_typed(*scratch_c);
  if (!entries) return pclog::warn(kUnchecked);
  WipeCounts n;
  for (const auto& e : *entries) {
    if (!e.folder_or_link) continue;  // other kinds stay and are not counted
    n.add(wipe_tree(fsutil::join(*scratch_c, e.name)));
  }
  log_count(true, n.too_large,
            "CV-1005: " + std::to_string(n.too_large) +
                " old job scratch folder(s) are too deep or too large to wipe and were left");
  log_count(true, n.failed,
            std::to_string(n.failed) + " old job scratch folder(s) could not be removed");
  log_count(
      false, n.removed,
      std::to_string(n.removed) + " old job scratch folder(s) from an earlier Helper removed");
}

}  // namespace

// ---- PrivateTemp ----

PrivateTemp::PrivateTemp(PrivateTemp&& o) noexcept
    : root_(std::move(o.root_)), path_(std::exchange(o.path_, std::string())) {}

// The folder held so far is wiped before the new one is taken over. Without the self check,
// assigning an object to itself would delete its own folder.
PrivateTemp& PrivateTemp::operator=(PrivateTemp&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) remove_folder(root_, path_);
    root_ = std::move(o.root_);
    // An empty path_ means that nothing is owned. The exchange guarantees it for the source, which
    // a plain string move would not, so the source's destructor does not wipe the folder just
    // handed over.
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

PrivateTemp::~PrivateTemp() {
  if (!path_.empty()) remove_folder(root_, path_);
}

// ---- root, make, remove ----

core::Result<std::string> check_root(const std::string& data_folder, const std::string& root) {
  for (;;) {
    auto data_c = canonical(data_folder);
    if (!data_c) return std::move(data_c).error();
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno != ENOENT) return sys_error(errno);
      auto split = split_plain(root);
      if (!split) return bad_root("the private temp root has no parent");
      auto parent_c = canonical(split->parent);
      if (!parent_c) return std::move(parent_c).error();
      // Tested before mkdir, so that a root with an outside parent is refused without leaving a
      // new folder there.
      if (!fsutil::is_within(*parent_c, *data_c)) {
        return bad_root("the private temp root is outside the Helper's data folder");
      }
      if (::mkdir(root.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;  // a concurrent maker won: look again
        return sys_error(errno);
      }
      auto fixed = fix_mode(AT_FDCWD, root);
      if (!fixed) return std::move(fixed).error();
    } else if (S_ISLNK(st.st_mode)) {
      return bad_root("the private temp root is a link");
    } else if (!S_ISDIR(st.st_mode)) {
      return bad_root("the private temp root is not a folder");
    }
    auto root_c = canonical(root);
    if (!root_c) return std::move(root_c).error();
    // The data folder itself is refused as root, since its own contents would then be listed as
    // leftovers.
    if (!fsutil::is_within(*root_c, *data_c) || same_path(*root_c, *data_c)) {
      return bad_root("the private temp root is outside the Helper's data folder");
    }
    // The resolved form is returned because wipe compares it with the resolved parent of each
    // target; an unresolved root could make wipe refuse its own folders.
    return root_c;
  }
}

core::Result<PrivateTemp> make_folder(const std::string& canonical_root, platform::Random& random) {
  // A reserved or already existing name uses up one attempt; any other mkdir error ends the call
  // at once.
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::array<std::uint8_t, 16> bytes{};
    random.fill(bytes);
    std::string name = textfmt::to_hex(bytes);
    if (is_reserved(name)) continue;  // a leftover the wipe thread is about to remove
    std::string path = fsutil::join(canonical_root, name);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return sys_error(errno);
    }
    PrivateTemp temp(canonical_root, path);  // wiped again on any failure below
    core::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The error value is built before `temp` is destroyed, so the system calls of that wipe cannot
    // overwrite the errno reported.
    if (!fd.valid()) return sys_error(errno);
    if (::fchmod(fd.get(), 0700) != 0) return sys_error(errno);
    for (const char* sub : {"scratch", "tmp"}) {
      // Only the umask cuts this mode; other users are kept out by the 0700 folder around these
      // two.
      if (::mkdirat(fd.get(), sub, 0777) != 0) return sys_error(errno);
    }
    return temp;
  }
  return core::fail(kNoFreeName, "no free private temp name");
}

// Failure is only logged, since the destructor has no caller to report to. A folder left behind
// keeps its job name, so the next start_wipe_thread finds it.
void remove_folder(const std::string& root, const std::string& path) {
  auto r = wipe(root, path);
  if (!r) pclog::warn("a private temp folder could not be removed now: " + r.error().text);
}

// ---- wipe ----

core::Status wipe(const std::string& root, const std::string& target) {
  auto split = split_plain(target);
  if (!split) return refused("nothing to wipe");
  // Only the parent is resolved. Resolving the whole target would turn a link into its
  // destination, and the wipe would then go there.
  auto parent_c = canonical(split->parent);
  if (!parent_c) return std::move(parent_c).error();
  // Only direct children of the root pass: with root "/d/t", the target "/d/t/a/b" has the parent
  // "/d/t/a" and is refused. `root` must already be in resolved form.
  if (!same_path(*parent_c, root)) return refused("refusing to wipe outside the private temp root");
  std::string joined = fsutil::join(*parent_c, split->name);
  if (same_path(joined, root)) return refused("refusing to wipe the root itself");
  return wipe_tree(joined);
}

core::Error limit_error(std::string_view reason) {
  return core::fail(kWipeLimit, "CV-1005: " + std::string(reason));
}

// Recognises limit errors by the start of their text, so the prefix here and in limit_error must
// change together, or WipeCounts would count them as failed.
bool is_limit_error(const core::Error& e) { return e.text.rfind("CV-1005", 0) == 0; }

// Walks the tree depth first with its own stack instead of recursion. A missing target counts as
// success. An error or a limit stops the walk at once, and whatever was deleted by then stays
// deleted.
core::Status wipe_tree(const std::string& target) {
  auto split = split_plain(target);
  if (!split) return refused("nothing to wipe");

  // Open the parent one component at a time, never following a link.
  const bool absolute = split->parent.front() == '/';
  core::Fd at(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return sys_error(errno);
  // A bare name lies in the working folder: nothing to walk.
  std::string_view rest(split->parent == "." ? std::string_view() : std::string_view(split->parent));
  // An empty rest starts at 1, past its size of 0, so the loop is skipped. "/a/b" yields an empty
  // part, "a" and "b"; the last one sets pos to 5, past the size of 4.
  std::size_t pos = rest.empty() ? 1 : 0;
  while (pos <= rest.size()) {
    std::size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string part(rest.substr(pos, slash - pos));
    pos = slash + 1;
    if (part.empty()) continue;  // the root component, doubled slashes
    if (part == "." || part == "..") return refused("the folder path is not a plain real path");
    // c_str() ends at the first zero byte, so the system call would act on a shorter name than the
    // one checked.
    if (part.find('\0') != std::string::npos) return refused("a name holds a zero byte");
    core::Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return sys_error(errno);
    at = std::move(next);
  }
  if (split->name.find('\0') != std::string::npos) return refused("a name holds a zero byte");

  auto first = open_child(at.get(), split->name);
  if (!first) return std::move(first).error();
  if (first->kind == Child::Kind::kGone) return core::Done{};
  if (first->kind == Child::Kind::kNotFolder) return remove_child(at.get(), split->name, false);

  // One open folder on the way down. Children are reached through fd and not by path, so renaming
  // a folder higher up does not send the wipe elsewhere.
  struct Frame {
    core::Fd fd;
    std::vector<std::string> names;  // still to handle
    std::string name;                // the folder's own name in the frame below
  };
  std::vector<Frame> stack;
  {
    auto names = list_names(first->fd.get());
    if (!names) return std::move(names).error();
    stack.push_back({std::move(first->fd), std::move(*names), split->name});
  }
  const std::uint64_t entry_limit = g_entry_limit.load();
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (!top.names.empty()) {
      std::string name = std::move(top.names.back());
      top.names.pop_back();
      // Counts entries of the whole tree, without the target itself. With a limit of 3, three
      // entries are handled and the fourth ends the wipe untouched.
      if (++entries > entry_limit) return limit_error("too many entries to wipe");
      auto child = open_child(top.fd.get(), name);
      if (!child) return std::move(child).error();
      if (child->kind == Child::Kind::kGone) continue;
      if (child->kind == Child::Kind::kNotFolder) {
        auto r = remove_child(top.fd.get(), name, false);
        if (!r) return r;
        continue;
      }
      // Each frame keeps a handle open, so this also bounds the open descriptors. The target's own
      // frame counts as one level; files and links at the deepest level are still removed.
      if (stack.size() >= kMaxOpenFolders) {
        child->fd.reset();
        return limit_error("the folder tree is too deep to wipe");
      }
      auto names = list_names(child->fd.get());
      if (!names) return std::move(names).error();
      // push_back may move the frames in memory, so `top` must not be used after this line.
      stack.push_back({std::move(child->fd), std::move(*names), std::move(name)});
      continue;
    }
    // Popped first, so that stack.back() is then the parent; the target itself has no frame below
    // it and is removed through `at`.
    Frame done = std::move(stack.back());
    stack.pop_back();
    int below = stack.empty() ? at.get() : stack.back().fd.get();
    // Removes the folder only if it is empty: an entry added after the listing makes this fail and
    // ends the wipe with an error.
    auto r = remove_child(below, done.name, true, std::move(done.fd));
    if (!r) return r;
  }
  return core::Done{};
}

core::Result<Child> open_child(int folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Child{};
    return sys_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return Child{Child::Kind::kNotFolder, {}};  // links included
  // The entry may have changed since the fstatat. O_NOFOLLOW and O_DIRECTORY make the open fail
  // then, instead of entering a link's destination.
  core::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) {  // replaced by a file or a link meanwhile
      // Removes the replacement itself and reports the entry as gone, so the caller simply goes
      // on. Flag 0 does not remove folders.
      if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return sys_error(errno);
      return Child{};
    }
    if (err == ENOENT) return Child{};
    return sys_error(err);
  }
  return Child{Child::Kind::kFolder, std::move(fd)};
}

// Takes over the child's handle and closes it before the removal. An entry already gone counts as
// removed.
core::Status remove_child(int folder, const std::string& name, bool is_folder, core::Fd child) {
  child.reset();
  if (::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return sys_error(errno);
  }
  return core::Done{};
}

core::Result<std::vector<std::string>> list_names(int folder) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
  // caller's `folder` stays open for the deletions that follow.
  int dup = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return sys_error(errno);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return sys_error(err);
  }
  ::rewinddir(dir);  // the duplicate shares the offset of `folder`
  // All names are collected before the caller deletes anything, so deletions cannot disturb the
  // running readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {  // a read error also ends the listing
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// ---- start-up wipe ----

std::optional<std::jthread> start_wipe_thread(const std::string& data_folder) {
  // Listing and reserving happen on the calling thread. Call this before the first make_folder: a
  // folder already in use would have a job name, be taken for a leftover and be wiped.
  WipeInputs in;
  in.data_folder = data_folder;
  auto root = check_root(data_folder, fsutil::join(data_folder, kRootName));
  bool listed = false;
  if (root) {
    auto entries = list_typed(*root);
    if (entries) {
      listed = true;
      // Set only after a complete listing. Without it clean_old_scratch skips the leftovers but
      // still clears the old scratch folder.
      in.root = *root;
      for (auto& e : *entries) {
        if (e.folder_or_link && is_job_name(e.name)) {
          in.leftovers.push_back(std::move(e.name));
        } else {
          ++in.not_job_folders;
        }
      }
    }
  }
  if (!listed) pclog::warn("the private temp folder could not be checked");
  {
    core::Lock l(g_reserved_mu);
    // Copied, not moved, because the thread needs in.leftovers for its own loop.
    g_reserved.insert(g_reserved.end(), in.leftovers.begin(), in.leftovers.end());
  }
  try {
    // The thread body ignores its stop token, so destroying the returned jthread waits until the
    // whole clean-up has ended.
    return core::start_thread("private-temp-wipe",
                              [in = std::move(in)](std::stop_token) { clean_old_scratch(in); });
  } catch (const std::exception&) {
    pclog::warn("the private temp wipe could not start; it runs at the next start-up");
    core::Lock l(g_reserved_mu);
    // No thread will release the names now, so they are dropped here. make_folder still avoids the
    // leftovers, as mkdir reports EEXIST for them.
    g_reserved.clear();
    return std::nullopt;
  }
}

void clean_old_scratch(const WipeInputs& in) {
  {
    std::function<void()> gate;
    {
      core::Lock l(g_gate_mu);
      // Copied out so that the gate runs without the lock; a gate that blocks would otherwise also
      // block set_wipe_gate.
      gate = g_gate;
    }
    if (gate) gate();
  }
  WipeCounts n;
  if (in.root) {
    for (const auto& name : in.leftovers) {
      n.add(wipe(*in.root, fsutil::join(*in.root, name)));
      // Locked only after the wipe, so make_folder does not wait for a long deletion. The name is
      // released even when the wipe failed.
      core::Lock l(g_reserved_mu);
      std::erase(g_reserved, name);
    }
  }
  log_count(false, n.removed, std::to_string(n.removed) + " old private temp folder(s) removed");
  log_count(true, n.too_large,
            "CV-1005: " + std::to_string(n.too_large) +
                " old private temp folder(s) are too deep or too large to wipe and were left");
  log_count(true, n.failed,
            std::to_string(n.failed) + " old private temp folder(s) could not be removed");
  log_count(false, in.not_job_folders,
            std::to_string(in.not_job_folders) +
                " item(s) in the private temp folder are not job folders and were left");
  clean_scratch(in.data_folder);
}

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// A limit of 0 restores the default.
void set_entry_limit(std::uint64_t limit) { g_entry_limit = limit == 0 ? kMaxEntries : limit; }
void set_wipe_gate(std::function<void()> gate) {
  core::Lock l(g_gate_mu);
  g_gate = std::move(gate);
}
}  // namespace testing
#endif

}  // namespace privtemp
