#pragma once
// safety: opening the files of a project so that what was checked is what
// is used. A path is checked by its text (the place rules) and then opened;
// between the two, someone on the computer could swap a link, a FIFO or
// another file in. A file is therefore opened with O_NOFOLLOW (a link in its
// place is refused by the open itself) and O_NONBLOCK (a FIFO cannot hold
// the open), then its open descriptor is compared with the checked metadata:
// a regular file with the same device and inode. A folder that is written
// into is opened likewise and its real path read back from the descriptor,
// so that the caller checks the folder it actually holds.
// Used by the file commands, the uploads and the media jobs' filter files. Stateless; safe from any thread.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"

namespace safety {

// Reason words.
inline constexpr std::string_view kNotFound = "not_found";  // no such file, or not the kind asked for
inline constexpr std::string_view kChanged = "changed";     // swapped after the check
inline constexpr std::string_view kIoError = "io_error";

// Metadata of a path, links followed.
struct Checked {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since 1970; 0 when earlier
  bool regular = false;
  bool folder = false;
};

// stat() of the path. Fails with kNotFound and the system's error.
core::Result<Checked> stat_path(const std::string& path);

// Opens the checked regular file for reading. Fails with kNotFound when it
// cannot be opened, kChanged when the descriptor is not a regular file with
// the checked device and inode (a link, a FIFO or another file was put in
// its place).
core::Result<core::Fd> open_checked(const Checked& file);

struct OpenFolder {
  core::Fd fd;
  std::string real_path;  // the folder's path as the system gives it for fd
};
// Opens a folder (no link in its last name) and reads its real path back.
// Fails with kNotFound, or kChanged when its path cannot be read back.
core::Result<OpenFolder> open_folder(const std::string& path);

// Opens `path`, a canonical path (no link, "." or "..") inside the canonical
// folder `base`, from `base` one name at a time, never following a link:
// a name swapped for a link after the check fails the open instead of
// leading elsewhere. `folder` asks for a folder at the end, else a regular
// file (opened O_NONBLOCK, so that a FIFO cannot hold the open, and checked
// with fstat before anything is read). Fails with kNotFound when a name is
// missing (or a file stands where a folder belongs), kChanged when a name
// is a link or the end is not of the kind asked for, kIoError otherwise.
core::Result<core::Fd> open_beneath(const std::string& base, const std::string& path, bool folder);

// Reads up to buf.size() bytes, retrying on EINTR; fails with kIoError.
core::Result<std::size_t> read_some(int fd, char* buf, std::size_t size);

}  // namespace safety
