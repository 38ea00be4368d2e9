#include "core/fsutil.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pcre2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/fd.h"
#include "core/textfmt.h"
#include "platform/files.h"
#include "platform/host.h"

namespace fsutil {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

#if defined(CORVANE_TEST_HOOKS)
std::mutex g_hook_mu;
std::function<int(const std::string&, const std::string&)> g_rename_hook;
std::function<void(std::chrono::milliseconds)> g_sleep_hook;
#endif

int do_rename(const std::string& from, const std::string& to) {
#if defined(CORVANE_TEST_HOOKS)
  {
    std::function<int(const std::string&, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> l(g_hook_mu);
      hook = g_rename_hook;
    }
    if (hook) return hook(from, to);
  }
#endif
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void retry_sleep(std::chrono::milliseconds d) {
#if defined(CORVANE_TEST_HOOKS)
  {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard<std::mutex> l(g_hook_mu);
      hook = g_sleep_hook;
    }
    if (hook) return hook(d);
  }
#endif
  std::this_thread::sleep_for(d);
}

// `path` without trailing "/" and "/." pieces, the root kept as "/".
std::string_view trim_tail(std::string_view path) {
  while (path.size() > 1) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      if (path.empty()) return "/";
    } else {
      break;
    }
  }
  return path;
}

bool all_slashes(std::string_view s) {
  return !s.empty() && s.find_first_not_of('/') == std::string_view::npos;
}

std::string os_text(int err) { return core::os_error_text(err); }

core::Error io_fail(const std::string& what, int err) {
  return core::Error{std::string(kIoError), what + ": " + os_text(err), err};
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 (less the umask). The folder itself is tried first,
// so the error is the one of the folder asked for ("Not a directory" below a
// file); only a missing parent is made first.
int make_folders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return is_folder(folder) ? 0 : err;
  auto parent = parent_path(folder);
  if (!parent || parent->empty() || *parent == folder) return err;
  if (int perr = make_folders(*parent)) return perr;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_folder(folder) ? 0 : err;
}

// A path holding a zero byte names no file: the system calls would see only
// the part before it.
bool has_zero_byte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The first capture group of the first match of `pattern` in `text`; none
// when the pattern does not compile, does not match, or hits its limits.
std::optional<std::string> first_group(std::string_view pattern, std::string_view text) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &errcode, &erroff, nullptr);
  if (!code) return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx, 100000);
  pcre2_set_depth_limit(ctx, 1000);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::optional<std::string> out;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, ctx);
  if (rc >= 2) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[2] != PCRE2_UNSET) out = std::string(text.substr(ov[2], ov[3] - ov[2]));
  }
  pcre2_match_data_free(md);
  pcre2_match_context_free(ctx);
  pcre2_code_free(code);
  return out;
}

}  // namespace

// --- Byte paths ---------------------------------------------------------

std::optional<std::string_view> file_name(std::string_view path) {
  std::string_view s = trim_tail(path);
  if (s.empty() || all_slashes(s)) return std::nullopt;
  std::size_t pos = s.rfind('/');
  std::string_view name = pos == std::string_view::npos ? s : s.substr(pos + 1);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  auto name = file_name(path);
  if (!name) return false;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = textfmt::unicode_lower(name->substr(dot + 1));
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string_view s = trim_tail(path);
  if (s.empty() || all_slashes(s)) return std::nullopt;
  std::size_t pos = s.rfind('/');
  if (pos == std::string_view::npos) return std::string();
  std::string_view parent = s.substr(0, pos);
  if (parent.empty() || all_slashes(parent)) return std::string("/");
  return std::string(trim_tail(parent));
}

std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool path_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a), cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool is_within(std::string_view path, std::string_view folder) {
  auto p = path_components(path), f = path_components(folder);
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::string absolute_path(const std::string& path) {
  std::string joined = path;
  if (!path.starts_with('/')) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    joined = join(buf, path);
  }
  std::vector<std::string_view> parts = path_components(joined);
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  // The leading parts are prefixes of one text, so trying them all stays
  // linear in the path; a part of PATH_MAX bytes or more cannot be resolved.
  std::string whole;
  std::vector<std::size_t> ends{0};
  for (const auto& p : parts) {
    whole += '/';
    whole += p;
    ends.push_back(whole.size());
  }
  auto resolve = [&](std::size_t keep) -> std::optional<std::string> {
    if (ends[keep] >= PATH_MAX) return std::nullopt;
    std::string lead = keep == 0 ? std::string("/") : whole.substr(0, ends[keep]);
    char resolved[PATH_MAX];
    if (!::realpath(lead.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
  };
  // realpath resolves name by name, so every leading part of one that
  // resolves resolves too: the longest is found by halving, in a few calls
  // however many names the path holds.
  std::optional<std::string> best = resolve(0);
  if (!best) return joined;
  std::size_t lo = 0, hi = parts.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2;
    if (auto r = resolve(mid)) {
      lo = mid;
      best = std::move(r);
    } else {
      hi = mid - 1;
    }
  }
  std::string out = std::move(*best);
  for (std::size_t i = lo; i < parts.size(); ++i) {
    if (out != "/") out += '/';
    out += parts[i];
  }
  return out;
}

// --- Atomic write ---------------------------------------------------------

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return 0;
}

namespace {
core::Status write_atomic_as(const std::string& target, std::string_view bytes,
                             std::optional<mode_t> forced_mode);
}  // namespace

core::Status write_atomic(const std::string& target, std::string_view bytes) {
  return write_atomic_as(target, bytes, std::nullopt);
}

core::Status write_atomic_mode(const std::string& target, std::string_view bytes, unsigned mode) {
  return write_atomic_as(target, bytes, static_cast<mode_t>(mode & 07777));
}

namespace {
core::Status write_atomic_as(const std::string& target, std::string_view bytes,
                             std::optional<mode_t> forced_mode) {
  auto folder = parent_path(target);
  if (!folder) return core::fail(kNoFolder, "no folder for the file");
  if (has_zero_byte(target)) return io_fail(target + " could not be written", EINVAL);
  if (!folder->empty()) {
    if (int err = make_folders(*folder)) return io_fail(*folder + " could not be made", err);
  }
  std::string name = textfmt::lossy_utf8(file_name(target).value_or(""));
  const std::string written = target + " could not be written";

  // A replaced file keeps its permission bits, so a private file never
  // becomes readable by others through a rewrite.
  std::optional<mode_t> keep_mode;
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) keep_mode = old.st_mode & 0777;
  if (forced_mode) keep_mode = forced_mode;

  // O_EXCL|O_NOFOLLOW: a file or link planted under the temporary name can
  // neither be written through nor redirect the write.
  std::string temp;
  core::Fd fd;
  for (int tries = 0; tries < 1000 && !fd.valid(); ++tries) {
    temp = join(*folder, "." + name + "." + std::to_string(::getpid()) + "." +
                             std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     keep_mode.value_or(0666));
    if (raw >= 0) {
      fd.reset(raw);
    } else if (errno != EEXIST) {
      return io_fail(written, errno);
    }
  }
  if (!fd.valid()) return io_fail(written, EEXIST);
  if (keep_mode) (void)::fchmod(fd.get(), *keep_mode);  // the umask may have cut bits

  // fsync before the rename, so a power loss leaves the old or the new
  // content, never an empty file.
  int err = write_all(fd.get(), bytes);
  bool ok = err == 0;
  if (ok && (err = platform::full_sync(fd.get())) != 0) ok = false;
  if (ok && ::close(fd.release()) != 0) ok = false, err = errno;
  if (!ok) {
    fd.reset();
    ::unlink(temp.c_str());
    return io_fail(written, err);
  }

  for (int attempt = 1;; ++attempt) {
    err = do_rename(temp, target);
    if (err == 0) {
      // The rename itself becomes durable with its folder. The new content
      // is in place already, so a folder that refuses the sync (some file
      // systems do) does not fail the write.
      (void)platform::sync_folder(folder->empty() ? "." : folder->c_str());
      return core::Done{};
    }
    // A scanner or backup tool holding the target briefly refuses the rename.
    if ((err != EPERM && err != EACCES) || attempt >= 20) break;
    retry_sleep(std::chrono::milliseconds(100));
  }
  ::unlink(temp.c_str());
  return io_fail(written, err);
}
}  // namespace

// --- Reading ---------------------------------------------------------------

core::Result<std::string> read_file(const std::string& path, std::size_t max_bytes, Links links) {
  const std::string what = path + " could not be read";
  auto too_big = [&] {
    return core::fail(kTooBig, path + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (has_zero_byte(path)) return io_fail(what, EINVAL);
  // O_NONBLOCK: a FIFO in the file's place cannot hang the open; the fstat
  // below refuses it. O_NOFOLLOW where asked: a link is refused by the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  core::Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return core::sys_fail(kNotFound, what, err);
    return io_fail(what, err);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_fail(what, errno);
  if (!S_ISREG(st.st_mode)) return io_fail(what, EINVAL);
  if (std::uint64_t(st.st_size) > max_bytes) return too_big();
  // Sized by the status, so the content is held once and never copied; a
  // file that has grown since is read on in steps, within the cap.
  std::string out(std::size_t(st.st_size), '\0');
  std::size_t got = 0;
  auto read_into = [&](char* at, std::size_t room) -> ssize_t {
    ssize_t n;
    do n = ::read(fd.get(), at, room);
    while (n < 0 && errno == EINTR);
    return n;
  };
  while (got < out.size()) {
    ssize_t n = read_into(out.data() + got, out.size() - got);
    if (n < 0) return io_fail(what, errno);
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got < out.size()) {  // it has shrunk since
    out.resize(got);
    return out;
  }
  char more[65536];
  for (;;) {
    ssize_t n = read_into(more, sizeof more);
    if (n < 0) return io_fail(what, errno);
    if (n == 0) break;
    if (out.size() + std::size_t(n) > max_bytes) return too_big();
    out.append(more, std::size_t(n));
  }
  return out;
}

// --- Folder-tree walk -----------------------------------------------------

WalkResult walk_tree(const std::string& root, std::uint64_t limit,
                     const std::function<bool(const std::string&)>& keep) {
  WalkResult result;
  std::vector<std::pair<std::string, int>> stack{{root, 0}};
  std::uint64_t read = 0;
  while (!stack.empty() && !result.truncated) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kWalkMaxDepth) {
      ++result.too_deep;
      continue;
    }
    // Below the root, a folder swapped for a link after it was listed is not
    // followed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
    int raw = ::open(folder.c_str(), flags);
    if (raw < 0) continue;
    DIR* dir = ::fdopendir(raw);
    if (!dir) {
      ::close(raw);
      continue;
    }
    while (true) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) break;  // end, or an error that ends this folder's listing
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (++read > limit) {
        result.truncated = true;
        break;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) {
        std::string path = join(folder, n);
        if (keep(path)) result.files.push_back(std::move(path));
      } else if (type == DT_DIR) {
        stack.emplace_back(join(folder, n), depth + 1);
      }
    }
    ::closedir(dir);
  }
  std::stable_sort(result.files.begin(), result.files.end(),
                   [](const std::string& a, const std::string& b) { return path_less(a, b); });
  return result;
}

// --- Space and time -------------------------------------------------------

std::optional<std::uint64_t> free_bytes_near(const std::string& path) {
  std::optional<std::string> p = path;
  struct stat st {};
  while (p && ::stat(p->c_str(), &st) != 0) p = parent_path(*p);
  if (!p) return std::nullopt;
  return platform::volume_free_bytes(*p);
}

std::optional<std::uint64_t> modified_secs(const std::string& path) {
  struct stat st {};
  if (has_zero_byte(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  auto secs = st.st_mtimespec.tv_sec;
#else
  auto secs = st.st_mtim.tv_sec;
#endif
  if (secs < 0) return std::nullopt;
  return std::uint64_t(secs);
}

// --- Folder listings ------------------------------------------------------

std::vector<ListingItem> list_folder(const std::string& folder) {
  std::vector<ListingItem> out;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) {
    out.emplace_back(io_fail(folder + " could not be listed", errno));
    return out;
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) out.emplace_back(io_fail(folder + " could not be listed", errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(ListedEntry{join(folder, n), std::string(n)});
  }
  ::closedir(dir);
  return out;
}

namespace {
bool stat_follow(const std::string& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }
}  // namespace

std::optional<std::string> keep_folders(const ListingItem& item) {
  struct stat st {};
  if (!item || !stat_follow(item->path, &st) || !S_ISDIR(st.st_mode)) return std::nullopt;
  return item->path;
}

std::optional<std::string> keep_visible_files(const ListingItem& item) {
  struct stat st {};
  if (!item || !stat_follow(item->path, &st) || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!item->name.empty() && item->name[0] == '.') return std::nullopt;
  return item->path;
}

std::optional<std::string> keep_real_folders(const ListingItem& item) {
  struct stat st {};
  if (!item || !stat_follow(item->path, &st) || !S_ISDIR(st.st_mode)) return std::nullopt;
  struct stat lst {};
  if (::lstat(item->path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return std::nullopt;
  return item->path;
}

std::optional<ProjectFile> keep_project_files(const ListingItem& item) {
  if (!item || !has_extension(item->path, {"prproj"})) return std::nullopt;
  struct stat st {};
  if (!stat_follow(item->path, &st)) return std::nullopt;
#if defined(__APPLE__)
  const auto& ts = st.st_mtimespec;
#else
  const auto& ts = st.st_mtim;
#endif
  return ProjectFile{item->path, std::int64_t(ts.tv_sec), std::uint32_t(ts.tv_nsec)};
}

std::optional<std::uint64_t> handoff_list_number(const ListingItem& item) {
  if (!item) return std::nullopt;
  std::string name = textfmt::lossy_utf8(item->name);
  constexpr std::string_view kPrefix = "Handoff list v1.", kSuffix = ".json";
  if (name.size() < 16 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  // Not anchored: the first "v1." with digits after it anywhere in the name.
  // Under Unicode rules \d also takes other scripts' digits; those do not
  // read as a decimal number, so such a name is left out.
  auto group = first_group(R"(v1\.(\d+))", name);
  if (!group) return std::nullopt;
  return parse_u64(*group, false);
}

bool is_handoff_list(const ListingItem& item) { return handoff_list_number(item).has_value(); }

std::vector<std::uint64_t> handoff_list_numbers(const std::string& folder) {
  std::vector<std::uint64_t> out;
  for (const auto& item : list_folder(folder))
    if (auto n = handoff_list_number(item)) out.push_back(*n);
  return out;
}

// --- Version-numbered names -----------------------------------------------

std::optional<VersionName> highest_version_name(const std::vector<std::string>& paths) {
  std::optional<VersionName> best;
  for (const auto& p : paths) {
    auto raw = file_name(p);
    if (!raw) continue;
    std::string name = textfmt::lossy_utf8(*raw);
    std::size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    auto major = parse_u64(std::string_view(name).substr(0, dot), false);
    auto minor = parse_u64(std::string_view(name).substr(dot + 1), false);
    if (!major || !minor) continue;
    if (!best || std::pair(*major, *minor) >= std::pair(best->major, best->minor))
      best = VersionName{name, *major, *minor};
  }
  return best;
}

core::Status enter_new_session() {
  (void)::setsid();
  return core::Done{};
}

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
void set_rename_hook(std::function<int(const std::string&, const std::string&)> hook) {
  std::lock_guard<std::mutex> l(g_hook_mu);
  g_rename_hook = std::move(hook);
}
void set_retry_sleep_hook(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard<std::mutex> l(g_hook_mu);
  g_sleep_hook = std::move(hook);
}
}  // namespace testing
#endif

}  // namespace fsutil
