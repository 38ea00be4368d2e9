#include "core/keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cstring>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/main.h"
#include "core/textfmt.h"
#include "platform/files.h"

namespace keystore {
namespace {

// Process-wide, so saves from several threads never pick the same temporary
// name; the exclusive create refuses a collision with another process.
std::atomic<std::uint64_t> g_save_counter{0};

core::Error save_failed(int err) {
  return core::sys_fail(kIoError, "the sign-in could not be saved", err);
}

// Makes `path` and every missing folder above it with `mode`.
int make_folders(const std::string& path, mode_t mode) {
  std::string prefix;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    at = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Opens the private folder `name` in `at` (a folder handle or AT_FDCWD)
// without following a link and makes it owner-only; `folder` is its path for
// messages.
core::Result<core::Fd> open_private_folder(int at, const std::string& name,
                                           const std::string& folder) {
  core::Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return core::fail(kNotFolder, "the private folder " + folder + " is a link or not a folder");
    }
    return save_failed(errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return save_failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    return core::fail(kNotFolder, "the private folder " + folder + " is a link or not a folder");
  }
  // fchmod on the open descriptor: the folder checked is the folder changed.
  if (((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) && ::fchmod(fd.get(), 0700) != 0) {
    return save_failed(errno);
  }
  return fd;
}

}  // namespace

std::string service_folder(std::string_view service) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(service.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(service.size());
  while (left > 0) {
    char c = static_cast<char>(*p);
    utf8proc_ssize_t n = 1;
    if (*p >= 0x80) {
      utf8proc_int32_t cp = 0;
      n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) n = 1;  // an invalid byte is one character of its own
      out += '_';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '_';
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string entry_path(std::string_view service, std::string_view entry) {
  std::string p = main::support_dir();
  for (std::string_view part : {std::string_view("Helper"), std::string_view("secrets")}) {
    p = fsutil::join(p, part);
  }
  return fsutil::join(fsutil::join(p, service_folder(service)), entry);
}

core::Result<std::optional<core::Secret>> read_private_file(const std::string& path) {
  // O_NOFOLLOW: a link is refused by the open itself. O_NONBLOCK: a FIFO
  // planted in its place cannot hang the open; fstat refuses it below.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return std::optional<core::Secret>();
    // The open can fail on what the reader refuses anyway (a link, a socket,
    // another user's 0600 file): look at the path itself to tell a refusal
    // from a read error. Nothing is read through this look.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<core::Secret>();
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0177) != 0) {
      return core::fail(kNotPrivate, "");
    }
    return core::Error{std::string(kIoError), core::os_error_text(err), err};
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    return core::Error{std::string(kIoError), core::os_error_text(err), err};
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0177) != 0) {
    return core::fail(kNotPrivate, "");
  }
  // Read into a Secret that grows by copying, so no stray copy is left
  // unwiped in freed memory.
  core::Secret buf(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      core::Secret bigger(buf.size() * 2);
      std::memcpy(bigger.data(), buf.data(), used);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return core::Error{std::string(kIoError), core::os_error_text(err), err};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::optional<core::Secret>(core::Secret::copy_of(buf.bytes().first(used)));
}

core::Status save_entry(const std::string& path, std::string_view bytes) {
  auto folder = fsutil::parent_path(path);
  auto name = fsutil::file_name(path);
  auto grand = folder ? fsutil::parent_path(*folder) : std::nullopt;
  auto folder_name = folder ? fsutil::file_name(*folder) : std::nullopt;
  if (!name || !grand || grand->empty() || !folder_name) return save_failed(EINVAL);

  // The folder's folder (`secrets`) is made and checked first; the folder
  // itself is then made and opened through its handle, so nothing is ever
  // created through a link.
  if (int err = make_folders(*grand, 0700)) return save_failed(err);
  auto grand_fd = open_private_folder(AT_FDCWD, *grand, *grand);
  if (!grand_fd) return std::move(grand_fd).error();
  std::string sub(*folder_name);
  if (::mkdirat(grand_fd->get(), sub.c_str(), 0700) != 0 && errno != EEXIST) {
    return save_failed(errno);
  }
  auto opened = open_private_folder(grand_fd->get(), sub, *folder);
  if (!opened) return std::move(opened).error();
  core::Fd folder_fd = std::move(*opened);

  std::string shown(*name);
  if (!textfmt::is_utf8(shown)) shown = "entry";
  std::string temp = "." + shown + "." + std::to_string(::getpid()) + "." +
                     std::to_string(g_save_counter.fetch_add(1)) + ".tmp";
  // Everything below works relative to the checked folder's descriptor, so a
  // folder swapped meanwhile cannot redirect the write.
  core::Fd file(::openat(folder_fd.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return save_failed(errno);
  int err = fsutil::write_all(file.get(), bytes);
  if (err == 0) err = platform::full_sync(file.get());
  file.reset();
  std::string target(*name);
  if (err == 0 && ::renameat(folder_fd.get(), temp.c_str(), folder_fd.get(), target.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlinkat(folder_fd.get(), temp.c_str(), 0);
    return save_failed(err);
  }
  (void)platform::full_sync(folder_fd.get());  // make the rename itself durable
  return core::Done{};
}

core::Result<std::optional<core::Secret>> read_signin_entry(std::string_view service,
                                                            std::string_view entry) {
  std::string path = entry_path(service, entry);
  auto r = read_private_file(path);
  if (r) return r;
  core::Error e = std::move(r).error();
  if (e.reason == kNotPrivate) {
    return core::fail(kNotPrivate,
                      "the sign-in file " + path + " is not private to this user: sign in again");
  }
  return core::Error{e.reason, "the sign-in file could not be read: " + e.text, e.sys_errno};
}

core::Status save_device_token(std::string_view service, std::string_view token) {
  return save_entry(entry_path(service, kDeviceToken), token);
}

core::Status remove_entry(std::string_view service, std::string_view entry) {
  std::string path = entry_path(service, entry);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::sys_fail(kIoError, "the sign-in file could not be removed", errno);
  }
  return core::Done{};
}

core::Status remove_signin_entries(std::string_view service) {
  auto r = remove_entry(service, kDeviceToken);
  if (!r) return r;
  return remove_entry(service, kPossessionKey);
}

}  // namespace keystore
