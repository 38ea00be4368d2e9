/*
 * Opens files and folders so that the caller ends up holding the very object that was checked, not
 * whatever its path names later. stat_path records device and inode, and open_checked compares
 * them with the open descriptor. open_beneath instead walks down from a base folder, each name
 * opened relative to the folder held so far. Errors carry a reason word that separates a missing
 * file from one that was swapped.
 */
#include "jobs/safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fsutil.h"

#include "platform/files.h"

namespace safety {
namespace {

Checked from_stat(const std::string& path, const struct stat& st) {
  Checked c;
  c.path = path;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = std::uint64_t(st.st_size);
  c.modified = st.st_mtime > 0 ? std::int64_t(st.st_mtime) : 0;
  c.regular = S_ISREG(st.st_mode);
  c.folder = S_ISDIR(st.st_mode);
  return c;
}

}  // namespace

core::Result<Checked> stat_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::sys_fail(kNotFound, path + " could not be read", errno);
  return from_stat(path, st);
}

core::Result<core::Fd> open_checked(const Checked& file) {
  core::Fd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // errno is saved first, because building the message below may change it.
    int err = errno;
    // ELOOP: the last name is a link now.
    return core::sys_fail(err == ELOOP ? kChanged : kNotFound, file.path + " could not be opened", err);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return core::sys_fail(kNotFound, file.path + " could not be read", errno);
  // fstat describes the file that is held open, so a rename after this point cannot alter the
  // answer; device and inode together identify the file.
  if (!S_ISREG(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino)
    return core::fail(kChanged, file.path + " changed after it was checked");
  // Reads of a regular file never block; the flag only guarded the open.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

core::Result<OpenFolder> open_folder(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::sys_fail(kNotFound, path + " could not be opened", errno);
  // O_NOFOLLOW covers the last name alone. Links in the parent folders are still followed, and
  // they show in the path read back here.
  auto real = platform::path_of_fd(fd.get());
  if (!real) return core::fail(kChanged, path + ": the folder's path could not be read back");
  return OpenFolder{std::move(fd), std::move(*real)};
}

core::Result<core::Fd> open_beneath(const std::string& base, const std::string& path, bool folder) {
  if (!fsutil::is_within(path, base)) return core::fail(kChanged, path + " is not inside " + base);
  core::Fd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) return core::sys_fail(kChanged, base + " could not be opened", errno);
  // For base "/a/b" and path "/a/b/c/d" the rest is "/c/d"; once the leading "/" is dropped, "c"
  // and "d" are opened in turn.
  std::vector<std::string_view> names = fsutil::path_components(std::string_view(path).substr(base.size()));
  if (!names.empty() && names.front() == "/") names.erase(names.begin());
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string name(names[k]);
    if (name == "." || name == "..") return core::fail(kChanged, path + " is not a plain path");
    const bool last = k + 1 == names.size();
    // Names on the way must be folders. The last one is opened without O_DIRECTORY when a file is
    // wanted.
    const int flags = last && !folder ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY;
    core::Fd next(::openat(at.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      // ELOOP: the name is a link now; ENOTDIR: a file where a folder was.
      const bool missing = err == ENOENT || (err == ENOTDIR && !last);
      return core::sys_fail(missing ? kNotFound : err == ELOOP ? kChanged : kIoError, path + " could not be opened",
                            err);
    }
    // The folder just opened becomes the start for the next name, so renaming a parent does not
    // redirect the rest of the walk.
    at = std::move(next);
  }
  struct stat st{};
  if (::fstat(at.get(), &st) != 0) return core::sys_fail(kIoError, path + " could not be read", errno);
  // With no names left after the base, the loop did not run and this tests the base folder itself.
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return core::fail(kChanged, path + " is not the kind of file that was checked");
  if (!folder) {
    // Reads of a regular file never block; the flag only guarded the open.
    const int fl = ::fcntl(at.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(at.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return at;
}

core::Result<std::size_t> read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    // The count may be less than asked for; 0 means the end of the file.
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return core::sys_fail(kIoError, "a read failed", errno);
  }
}

}  // namespace safety
