/*
 * Carries out the six file commands on one registered project. run_file_command refuses bad
 * arguments and then a missing project, and hands over to one function per command, which returns
 * a FileAnswer or a FileError. A place named in the arguments is joined by resolve and made
 * canonical by jobs::check_place; file.hash, file.send and file.backup then read it through
 * open_place, which returns a descriptor compared with the checked metadata. Commands that write
 * create a new file exclusively, and file.receive renames it into place only after its size and
 * hash match. The footage rules near the end, which work on canonical paths, decide what may be
 * sent, uploaded or used as a receiving folder. Nothing is kept between calls.
 */
#include "jobs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/iobuf.h"
#include "core/textfmt.h"
#include "jobs/filerules.h"
#include "jobs/jobrules.h"
#include "jobs/jobs.h"
#include "platform/files.h"

namespace files {
namespace {

using runner::FileAnswer;
using runner::FileCommandResult;
using runner::FileError;
using runner::RegisteredProject;

core::Error err(std::string_view code, std::string text) { return core::fail(code, std::move(text)); }

// Reason and text pass over unchanged, so a command that stops early reports the reason of the
// step that failed.
FileCommandResult to_result(const core::Error& e) { return FileError{e.reason, e.text}; }

// A file name's stem and extension: the extension follows the last dot,
// unless that dot starts the name (".hidden" has none).
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  // "a.b.prproj" gives "a.b" and "prproj"; "name." gives "name" and an empty extension. Both
  // results are views into the argument, which must outlive them.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string last_name(const std::string& path) { return std::string(fsutil::file_name(path).value_or("")); }

// Counts on argument_problems having passed: a missing key or a value that is not a string throws
// here. The reference points into `args` and lives no longer than it.
const std::string& text_arg(const core::Json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

std::int64_t int_arg(const core::Json& args, const char* key) { return args.at(key).get<std::int64_t>(); }

// Gives the joined path, not yet a canonical one: callers put it through jobs::check_place or
// open_place before they trust where it leads. Only file.receive passes `output` as true.
core::Result<std::string> resolve(const RegisteredProject& project, const std::string& place, bool output) {
  auto r = jobs::resolve_file_place("project", place, &project, "", output);
  if (!r) return r.error();
  return r->path;
}

// False for an empty list: open_place then refuses the file, while footage_rule then says it is
// not footage.
bool within_any(const std::vector<std::string>& folders, const std::string& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return fsutil::is_within(path, f); });
}

// --- Reading one file of the project ----------------------------------------

struct OpenFile {
  core::Fd fd;
  safety::Checked meta;  // of the open descriptor; path is the canonical path
};

// What a command says when its existing file cannot be opened.
core::Error could_not_be_read(const safety::Checked&) { return err(kToolFailed, "the file could not be read"); }

// file.hash opens the file first for its whole-file hash, up to 512 MiB,
// and that open says "could not be opened"; a bigger file is opened first
// for its edges, which says "could not be read".
core::Error hash_open_failure(const safety::Checked& meta) {
  // The same comparison as in hash_file, equality included; the two must change together or the
  // text no longer fits the open that failed.
  if (meta.size <= kWholeHashLimit) return err(kNotFound, "the file could not be opened");
  return could_not_be_read(meta);
}

// Opens a resolved place for reading: made canonical, its metadata read
// (links followed), opened without following a link in its place and
// compared with that metadata, and the open file's real path must lie in
// the project or one of its linked places (a folder swapped for a link
// between the check and the open is caught here). A file that is there but
// cannot be opened fails with `open_failed` of its metadata.
core::Result<OpenFile> open_place(const RegisteredProject& project, const std::string& joined,
                                  core::Error (*open_failed)(const safety::Checked&) = could_not_be_read) {
  auto canonical = jobs::check_place(joined);
  if (!canonical) return canonical.error();
  // The metadata is taken before the open, so that open_checked has something to compare the
  // opened file with.
  auto meta = safety::stat_path(*canonical);
  if (!meta) return err(kNotFound, "the file does not exist");
  if (!meta->regular) return err(kNotFound, "this is not a file");
  auto fd = safety::open_checked(*meta);
  if (!fd) {
    // A file exchanged between the two steps is a refusal, whichever command asked; only other
    // open failures get the command's own text.
    if (fd.error().reason == safety::kChanged) return err(kPathDenied, "the file was changed while it was checked");
    return open_failed(*meta);
  }
  // The path is asked of the descriptor, not of the name, because the name may lead elsewhere by
  // now. If the system cannot tell the path, the file counts as outside the project.
  auto real = platform::path_of_fd(fd->get());
  if (!real || !within_any(jobs::checked_read_folders(project), *real))
    return err(kPathDenied, std::string(jobs::kOutsideProject));
  return OpenFile{std::move(*fd), std::move(*meta)};
}

// Reads up to `want` bytes at `offset` (fewer only at the end of the file).
core::Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t want) {
  // The whole of `want` is allocated before the first read, so callers must bound it: they pass
  // kBlock, a capped head or one byte more than the allowed size.
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // pread takes its offset from the arguments and leaves the descriptor's position alone, so
    // hash_file can read the whole file, the head and the tail through one descriptor in turn. A
    // short read just goes round again from offset + got.
    ssize_t n = ::pread(fd, out.data() + got, want - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(kToolFailed, "the file could not be read");
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Cuts off the zero bytes that were never filled when the file ended early.
  out.resize(got);
  return out;
}

// The hex SHA-256 of the whole open file, read in 1 MiB blocks from its
// start; kTooBig once more than `limit` bytes came.
core::Result<std::string> sha256_open_file(int fd, std::uint64_t limit) {
  crypto::Sha256 h;
  core::IoBuffer buf(kBlock);
  std::uint64_t count = 0;
  for (;;) {
    // The running count is also the offset, so hashing starts at byte 0 wherever the descriptor's
    // own position is.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(kToolFailed, "the file could not be read");
    if (n == 0) break;
    count += std::uint64_t(n);
    // Exactly `limit` bytes still pass. The check counts what was really read, so a file that
    // grows after its metadata was taken is stopped too.
    if (count > limit) return err(kTooBig, "the file is larger than allowed");
    h.update(crypto::view(buf.view(std::size_t(n))));
  }
  return textfmt::to_hex(h.finish());
}

std::string hex_sha256(std::string_view bytes) { return textfmt::to_hex(crypto::sha256(crypto::view(bytes))); }

// --- file.list ----------------------------------------------------------------

FileCommandResult list_folder(const core::Json& args, const RegisteredProject& project) {
  const std::string& dir = text_arg(args, "dir");
  const std::int64_t depth = int_arg(args, "depth");
  // An empty `dir` means the project root, which needs no resolving; the entries' paths then carry
  // no prefix.
  std::string start = project.root;
  if (!dir.empty()) {
    auto r = resolve(project, dir, false);
    if (!r) return to_result(r.error());
    start = *r;
  }
  struct stat st{};
  if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return FileError{std::string(kNotFound), "this folder does not exist"};

  struct Folder {
    std::string path, rel;
    std::int64_t depth;
  };
  // A stack in place of recursion. The start folder has depth 1: with `depth` 2 its entries are
  // listed and its subfolders pushed as depth 2, whose entries are listed as well, but 2 < 2 fails
  // and the walk goes no deeper.
  std::vector<Folder> stack{{start, dir, 1}};
  core::Json entries = core::Json::array();
  bool truncated = false;
  while (!stack.empty() && !truncated) {
    Folder f = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> names;
    for (auto& item : fsutil::list_folder(f.path))
      if (item) names.push_back(item->name);
    std::sort(names.begin(), names.end());
    for (const auto& raw : names) {
      // The cleaned name goes into the JSON answer, which must be UTF-8; the raw name is still
      // needed for stat below, since only it names the file on disk.
      std::string name = textfmt::lossy_utf8(raw);
      std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
      // Left out before the limit is checked, so a name the place rule refuses neither counts as
      // an entry nor is entered as a folder.
      if (!jobrules::is_allowed_place_text(rel)) continue;
      struct stat es{};
      // stat follows links, so a link is listed as what it leads to, and one that leads nowhere is
      // skipped.
      if (::stat(fsutil::join(f.path, raw).c_str(), &es) != 0) continue;
      // Set only when one more listable entry turns up: a tree with exactly kMaxListEntries
      // entries is reported as complete.
      if (entries.size() >= kMaxListEntries) {
        truncated = true;
        break;
      }
      bool is_dir = S_ISDIR(es.st_mode);
      entries.push_back({{"dir", is_dir},
                         {"modified", es.st_mtime > 0 ? std::int64_t(es.st_mtime) : 0},
                         {"path", rel},
                         {"size", is_dir ? 0 : std::int64_t(es.st_size)}});
      if (is_dir && f.depth < depth) {
        // The subfolder may be a link, so it is resolved anew from its project path. One that is
        // refused stays in the list but is not entered. The depth limit also ends the walk when
        // links form a circle.
        if (auto sub = resolve(project, rel, false)) stack.push_back({*sub, rel, f.depth + 1});
      }
    }
  }
  // Folders come off the stack last one first, so the walk's order is not path order. After a cut,
  // the sorted list holds the entries the walk met first, not the first ones by path.
  std::sort(entries.begin(), entries.end(), [](const core::Json& a, const core::Json& b) {
    return a["path"].get_ref<const std::string&>() < b["path"].get_ref<const std::string&>();
  });
  return FileAnswer{core::Json::object(), core::compact(core::Json{{"entries", entries}, {"truncated", truncated}})};
}

// --- file.hash ----------------------------------------------------------------

FileCommandResult hash_file(const core::Json& args, const RegisteredProject& project) {
  auto place = resolve(project, text_arg(args, "path"), false);
  if (!place) return to_result(place.error());
  auto file = open_place(project, *place, hash_open_failure);
  if (!file) return to_result(file.error());
  const std::uint64_t size = file->meta.size;
  // Stays null for a file above kWholeHashLimit; `edges`, `size` and `modified` are then all that
  // describe it.
  core::Json sha = nullptr;
  if (size <= kWholeHashLimit) {
    // The limit is given again although the size was just compared, because the file may have
    // grown since; that ends in kTooBig.
    auto whole = sha256_open_file(file->fd.get(), kWholeHashLimit);
    if (!whole) return to_result(whole.error());
    sha = *whole;
  }
  auto head = read_at(file->fd.get(), 0, kBlock);
  // With 1 MiB blocks a 3 MiB file has its tail read from 2 MiB on. A file of at most one block is
  // read from 0 both times, so head and tail are then the same bytes.
  auto tail = read_at(file->fd.get(), size > kBlock ? size - kBlock : 0, kBlock);
  if (!head || !tail) return FileError{std::string(kToolFailed), "the file could not be read"};
  crypto::Sha256 edges;
  // The size goes in as decimal text, then the head, then the tail. This order is part of the
  // value: a change to it or to kBlock gives other hashes for unchanged files.
  edges.update(crypto::view(std::to_string(size)));
  edges.update(crypto::view(*head));
  edges.update(crypto::view(*tail));
  core::Json data{{"edges", textfmt::to_hex(edges.finish())},
                  {"modified", file->meta.modified},
                  {"sha256", sha},
                  {"size", size}};
  return FileAnswer{std::move(data), ""};
}

// --- file.send ----------------------------------------------------------------

FileCommandResult send_file(const core::Json& args, const RegisteredProject& project) {
  const std::int64_t max_bytes = int_arg(args, "max_bytes");
  std::optional<std::int64_t> head;
  if (args.contains("head")) head = int_arg(args, "head");
  auto place = resolve(project, text_arg(args, "path"), false);
  if (!place) return to_result(place.error());
  auto canonical = jobs::check_place(*place);
  if (!canonical) return to_result(canonical.error());

  // Judged on the canonical path, so a link elsewhere in the project that leads to footage counts
  // as footage. The milder rule is used here: the _client and _library roots do not make a file
  // footage.
  const bool footage = is_original_footage_except_client(project, *canonical);
  if (footage) {
    // Only the head of an original photo, and only as its orientation.
    bool allowed = head && *head >= 1 && *head <= filerules::kMaxPhotoHead;
    // The photo must lie below a photos folder; the folder itself does not count.
    bool in_photos = false;
    for (const auto& photos : jobs::checked_footage_folders(project, "02_photos"))
      in_photos = in_photos || (photos != *canonical && fsutil::is_within(*canonical, photos));
    allowed = allowed && in_photos;
    // The raw video folders and the linked read roots overrule the photos folder: where they
    // overlap, a path that lies in both is refused.
    for (const auto& video : jobs::checked_footage_folders(project, "01_raw_video"))
      allowed = allowed && !fsutil::is_within(*canonical, video);
    for (const auto& [name, folder] : project.read_roots) {
      auto linked = jobs::check_place(folder);
      if (linked && fsutil::is_within(*canonical, *linked)) allowed = false;
    }
    if (!allowed) return FileError{std::string(kPathDenied), "original footage is never sent"};
  }

  auto file = open_place(project, *canonical);
  if (!file) return to_result(file.error());
  std::string bytes;
  if (head) {
    // The smaller of the two limits wins: a head of 5000 with max_bytes 1000 reads 1000 bytes. A
    // file shorter than that is sent whole, without an error.
    auto r = read_at(file->fd.get(), 0, std::size_t(std::min(*head, max_bytes)));
    if (!r) return to_result(r.error());
    // For footage the bytes read are only searched for the orientation and then dropped. `sha256`
    // and `size` below describe the bytes that are sent, not the file on disk.
    bytes = footage ? orientation_only_image(*r) : std::move(*r);
  } else {
    // Refused by the metadata first, so a file that is too big is not read at all.
    if (file->meta.size > std::uint64_t(max_bytes))
      return FileError{std::string(kTooBig), "the file has " + std::to_string(file->meta.size) +
                                                 " bytes, more than the " + std::to_string(max_bytes) + " allowed"};
    // Asks for one byte more than allowed, so that growth after the metadata was taken shows: with
    // a limit of 10, getting 11 bytes means the file is now too big.
    auto r = read_at(file->fd.get(), 0, std::size_t(max_bytes) + 1);
    if (!r) return to_result(r.error());
    if (r->size() > std::size_t(max_bytes)) return FileError{std::string(kTooBig), "the file grew while it was read"};
    bytes = std::move(*r);
  }
  core::Json body{{"base64", crypto::base64_encode(crypto::view(bytes))},
                  {"sha256", hex_sha256(bytes)},
                  {"size", bytes.size()}};
  return FileAnswer{core::Json::object(), core::compact(body)};
}

// --- file.receive -------------------------------------------------------------

// Downloads into the open temporary file, counting, hashing and writing each
// piece, then forces it to disk and checks it against the signed step.
core::Status receive_file(const uploads::ServerLink& link, const std::string& sha256, int fd, std::uint64_t size) {
  crypto::Sha256 h;
  std::uint64_t total = 0;
  auto st = uploads::server_download(link, sha256, [&](std::string_view piece) -> core::Status {
    total += piece.size();
    // Checked before the piece is written, so no more than `size` bytes reach the disk. With size
    // 10 and two pieces of 6, the second brings the total to 12 and is refused while 6 are on
    // disk.
    if (total > size) return err(kIntegrityFailed, "the file is larger than the signed step says");
    h.update(crypto::view(piece));
    if (fsutil::write_all(fd, piece) != 0) return err(kToolFailed, "the file could not be written (disk full?)");
    return core::Done{};
  });
  if (!st) return st;
  // Done before the caller renames the file, so that the final name does not come to stand for
  // content that is not yet on disk.
  if (platform::full_sync(fd) != 0) return err(kToolFailed, "the file could not be written");
  if (total != size || textfmt::to_hex(h.finish()) != sha256)
    return err(kIntegrityFailed, "the file does not match the signed step");
  return core::Done{};
}

// The SHA-256 of the file `name` in the open folder, or none (a link, not a
// regular file, unreadable: a hash that matches nothing).
std::optional<std::string> hash_in_folder(int dirfd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe; the fstat below
  // then turns the pipe away as not a regular file.
  core::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto h = sha256_open_file(fd.get(), UINT64_MAX);
  if (!h) return std::nullopt;
  return *h;
}

FileCommandResult receive(const core::Json& args, const RegisteredProject& project, const uploads::ServerLink& link) {
  const std::string& path = text_arg(args, "path");
  const std::string& sha256 = text_arg(args, "sha256");
  const std::uint64_t size = std::uint64_t(int_arg(args, "size"));
  // Stays empty when the server names no earlier version; step 6 is then skipped and a file
  // already there is replaced.
  std::optional<std::string> replaces;
  if (args.contains("replaces")) replaces = text_arg(args, "replaces");

  // 1-3. The target, its folder made.
  auto target = resolve(project, path, true);
  if (!target) return to_result(target.error());
  struct stat ts{};
  // lstat looks at the name itself, so a link is seen as a link even when it leads to a regular
  // file. Nothing being there is fine.
  bool exists = ::lstat(target->c_str(), &ts) == 0;
  if (exists && (S_ISDIR(ts.st_mode) || S_ISLNK(ts.st_mode)))
    return FileError{std::string(kPathDenied), "the place for this file is a link or a folder"};
  auto parent = fsutil::parent_path(*target);
  auto name = fsutil::file_name(*target);
  if (!parent || !name || name->empty()) return FileError{std::string(kPathDenied), "bad place"};
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return FileError{std::string(kPathDenied), "the folder could not be made"};

  // 4. The folder is checked as it is held open: every later step works
  // inside that descriptor, so a folder swapped for a link afterwards
  // changes nothing.
  auto area = jobs::check_place(fsutil::join(project.root, path.substr(0, path.find('/'))));
  // For "03_audio/mix/a.wav" the area is the project's 03_audio folder, made canonical.
  if (!area) return to_result(area.error());
  auto canonical_parent = jobs::check_place(*parent);
  if (!canonical_parent) return to_result(canonical_parent.error());
  auto folder = safety::open_folder(*canonical_parent);
  if (!folder) return FileError{std::string(kPathDenied), "the folder could not be made"};
  // real_path belongs to the folder held open, so the check covers the very folder that is written
  // to. The strict footage rule applies, with _client and _library included.
  if (!fsutil::is_within(folder->real_path, *area) || is_original_footage(project, folder->real_path))
    return FileError{std::string(kPathDenied), "the folder for this file leads outside its area"};
  // Only borrowed: `folder` owns the descriptor and must live until the last step that uses dirfd.
  const int dirfd = folder->fd.get();
  const std::string file_name(*name);

  // 5. The temporary file: a stale one is removed first, and the new one is
  // created exclusively, so that nothing planted under its name is written.
  const std::string temp = "." + file_name + "." + sha256.substr(0, 12) + ".part";
  (void)::unlinkat(dirfd, temp.c_str(), 0);
  // The file is made in the target's own folder, so the rename in step 7 stays within one file
  // system and swaps the content in one step.
  core::Fd out(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return FileError{std::string(kToolFailed), "the file could not be written"};
  // Each failure from here on must call this before it returns, or the .part file stays behind.
  auto drop_temp = [&] { (void)::unlinkat(dirfd, temp.c_str(), 0); };
  auto got = receive_file(link, sha256, out.get(), size);
  out.reset();
  if (!got) {
    drop_temp();
    return to_result(got.error());
  }

  // 6. An editor's changed file is kept aside.
  core::Json kept = nullptr;
  // Looked at afresh, since the file may have appeared, changed or gone while the download ran.
  struct stat now{};
  bool regular = ::fstatat(dirfd, file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode);
  if (regular && replaces) {
    auto current = hash_in_folder(dirfd, file_name);
    // A file equal to `replaces` is the version the server knows, and one equal to `sha256` is
    // already the new content; both may be overwritten. Anything else is kept aside, also a file
    // that could not be hashed, because an empty optional equals neither.
    if (current != *replaces && current != sha256) {
      // Starts as EEXIST only to enter the loop. After that a taken name leads to the next
      // attempt, while success or another error ends it.
      int rc = EEXIST;
      std::string aside;
      for (int attempt = 1; attempt <= kKeepAsideTries && rc == EEXIST; ++attempt) {
        aside = kept_aside_name(file_name, attempt);
        // Does not replace an existing file, so a copy kept aside earlier is not lost.
        rc = platform::rename_noreplace(dirfd, file_name.c_str(), aside.c_str());
      }
      if (rc != 0) {
        drop_temp();
        return FileError{std::string(kToolFailed),
                         "your changed file could not be kept aside (open in Premiere?): " +
                             (rc == EEXIST ? std::string("no free name") : core::os_error_text(rc))};
      }
      kept = aside;
    }
  }

  // 7. Into place.
  if (::renameat(dirfd, temp.c_str(), dirfd, file_name.c_str()) != 0) {
    // Saved first, because the unlink in drop_temp may set errno anew.
    int e = errno;
    drop_temp();
    return FileError{std::string(kToolFailed),
                     "the file could not be put in place (open in Premiere?): " + core::os_error_text(e)};
  }
  (void)platform::full_sync(dirfd);
  return FileAnswer{core::Json{{"kept_yours", kept}, {"sha256", sha256}, {"size", size}}, ""};
}

// --- file.backup --------------------------------------------------------------

std::string backup_write_error(std::string_view text) { return "the backup could not be written: " + std::string(text); }

// Sets the access and modification times of the open file to now, by the
// same clock as the copy's name, so that the newest copies are the newest by
// time even when the file system's own clock is coarse.
core::Status touch_now(int fd, platform::Clock& clock) {
  // Milliseconds are split into seconds and nanoseconds: 1,234,567 ms become 1234 s and
  // 567,000,000 ns.
  const std::int64_t ms = clock.wall_ms();
  struct timespec times[2];
  times[0].tv_sec = time_t(ms / 1000);
  times[0].tv_nsec = long(ms % 1000) * 1'000'000;
  times[1] = times[0];
  if (::futimens(fd, times) != 0) return core::sys_fail(kToolFailed, "the times could not be set", errno);
  return core::Done{};
}

FileCommandResult backup_project(const core::Json& args, const RegisteredProject& project,
                                 const std::string& backups, platform::Clock& clock) {
  auto place = resolve(project, text_arg(args, "path"), false);
  if (!place) return to_result(place.error());
  const std::string stamp = backup_stamp(clock.wall_ms());
  const std::string name = last_name(*place);
  // Both are views into `name`, which therefore must stay alive and unchanged to the end of the
  // function.
  auto [stem, ext] = split_name(name);
  // The stem names the backup folder: "." or ".." would be the backups
  // folder itself or the data folder.
  if (!has_prproj_extension(ext) || stem == "." || stem == "..")
    return FileError{std::string(kToolFailed), "Not a Premiere project: " + name};
  auto source = open_place(project, *place);
  if (!source) {
    // A refusal keeps its reason; other failures to open the project are told as not found.
    if (source.error().reason == kPathDenied) return to_result(source.error());
    return FileError{std::string(kToolFailed), *place + " was not found"};
  }

  // The folder depends on the stem alone, so projects of the same name in different places share
  // it, along with its limit on copies.
  const std::string folder = fsutil::join(backups, stem);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return FileError{std::string(kToolFailed), "the backup folder could not be made: " + ec.message()};

  // The first free name; O_EXCL makes "free" and "mine" one step.
  core::Fd copy;
  std::string copy_name;
  // For the stem Film the first try is Film, a space, the stamp and .prproj; the next adds " (2)"
  // before the extension. Copies made within one second thus get different names.
  for (int n = 1; !copy.valid(); ++n) {
    copy_name = std::string(stem) + " " + stamp + (n == 1 ? "" : " (" + std::to_string(n) + ")") + ".prproj";
    std::string p = fsutil::join(folder, copy_name);
    struct stat taken{};
    // stat only saves a needless open. The exclusive open decides: if another process takes the
    // name in between, EEXIST leads on to the next number.
    if (::stat(p.c_str(), &taken) == 0) continue;
    copy.reset(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!copy.valid() && errno != EEXIST)
      return FileError{std::string(kToolFailed), backup_write_error(core::os_error_text(errno))};
  }
  std::vector<char> buf(kBlock);
  for (;;) {
    auto n = safety::read_some(source->fd.get(), buf.data(), buf.size());
    if (!n) return FileError{std::string(kToolFailed), backup_write_error(n.error().text)};
    if (*n == 0) break;
    if (fsutil::write_all(copy.get(), std::string_view(buf.data(), *n)) != 0)
      return FileError{std::string(kToolFailed), backup_write_error(core::os_error_text(errno))};
  }
  // Must come before the pruning below, which sorts by this time.
  if (auto t = touch_now(copy.get(), clock); !t) return FileError{std::string(kToolFailed), backup_write_error(t.error().text)};
  copy.reset();

  // Keep the 20 newest.
  struct Kept {
    std::string path;
    std::optional<std::filesystem::file_time_type> mtime;  // none sorts as oldest
  };
  std::vector<Kept> all;
  for (auto& item : fsutil::list_folder(folder)) {
    if (!item) continue;
    struct stat s{};
    // Links and folders are passed over, so they neither count towards the limit nor get deleted.
    // The same holds for files with another extension.
    if (::lstat(item->path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    if (!has_prproj_extension(split_name(item->name).second)) continue;
    std::error_code tec;
    auto t = std::filesystem::last_write_time(item->path, tec);
    all.push_back({item->path, tec ? std::nullopt : std::optional(t)});
  }
  // Newest first; copies of one time by name, the later name first.
  std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) {
    // An empty optional compares as less than a value, so with > a copy without a readable time
    // goes to the end and is the first to be removed.
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
  const std::string mine = fsutil::join(folder, copy_name);
  // With 22 copies and a limit of 20, those at index 20 and 21 go. The copy just made is spared
  // even if it sorts late, as when the clock was set back; one more than the limit then stays.
  for (std::size_t i = kMaxBackups; i < all.size(); ++i)
    if (all[i].path != mine) (void)::unlink(all[i].path.c_str());
  return FileAnswer{core::Json{{"backup", copy_name}}, ""};
}

// --- orientation --------------------------------------------------------------

std::uint32_t rd(std::string_view b, std::size_t at, int n, bool little) {
  // The caller must have checked that n bytes, at most 4, exist at `at`. The bytes 2A 00 read as
  // little-endian take b[1] first, then b[0], and give 0x002A, which is 42.
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    // Goes through uint8_t because a plain char may be negative and would then fill the upper bits
    // with ones.
    std::uint32_t byte = std::uint8_t(b[at + std::size_t(little ? n - 1 - i : i)]);
    v = (v << 8) | byte;
  }
  return v;
}

void put(std::string& out, std::uint32_t v, int n) {  // little-endian
  // The lowest byte goes first: 274 is 0x0112, so two bytes of it are 12 01.
  for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

std::optional<int> find_orientation_tag(std::string_view tiff, bool little, std::uint64_t ifd, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // TIFF entries are 12 bytes each and follow a 2-byte count: with the directory at 8, entry 0
    // is at 10 and entry 1 at 22. The 64-bit sum cannot wrap for any 32-bit directory offset.
    std::uint64_t at = ifd + 2 + 12 * std::uint64_t(i);
    // The input may be only the head of a file, so the directory can run past its end; such
    // entries are passed over, not read.
    if (at + 12 > tiff.size()) continue;
    // Tag 274 is the orientation and type 3 a 16-bit number, held in the first two bytes of the
    // value field at offset 8.
    if (rd(tiff, at, 2, little) == 274 && rd(tiff, at + 2, 2, little) == 3) {
      std::uint32_t v = rd(tiff, at + 8, 2, little);
      // The first matching entry decides: a value outside 1 to 8 gives none, and no later entry is
      // tried.
      if (v >= 1 && v <= 8) return int(v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> exif_orientation(std::string_view tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool little;
  if (tiff.substr(0, 4) == std::string_view("II*\0", 4)) little = true;
  else if (tiff.substr(0, 4) == std::string_view("MM\0*", 4)) little = false;
  else return std::nullopt;
  // Held in 64 bits so that adding 2 cannot wrap when the file gives an offset near 4 GiB; such an
  // offset fails the size check instead.
  std::uint64_t ifd = rd(tiff, 4, 4, little);
  if (ifd + 2 > tiff.size()) return std::nullopt;
  // The count comes from the file and may be up to 65,535; the cap bounds the search.
  std::uint32_t count = std::min<std::uint32_t>(rd(tiff, std::size_t(ifd), 2, little), 512);
  return find_orientation_tag(tiff, little, ifd, count);
}

// Builds a new, tiny file of the same kind, JPEG or TIFF. Beyond the kind and byte-free structure
// written here, the only thing taken over from the input is a number from 1 to 8. Other kinds give
// an empty string.
std::string orientation_only_image(std::string_view b) {
  if (b.size() < 2) return "";
  const bool jpeg = std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8;
  const bool tiff = b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                                      b.substr(0, 4) == std::string_view("MM\0*", 4));
  if (!jpeg && !tiff) return "";
  std::optional<int> orientation;
  if (tiff) {
    orientation = exif_orientation(b);
  } else {
    // Starts behind the two bytes FF D8 and goes from segment to segment.
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
      if (std::uint8_t(b[at]) != 0xFF) break;
      std::uint8_t marker = std::uint8_t(b[at + 1]);
      // A JPEG length is big-endian and counts its own two bytes but not the marker. A segment at
      // 2 with length 16 is therefore followed by one at 20.
      std::size_t len = rd(b, at + 2, 2, false);
      // After the end marker D9 or the scan start DA there are no more header segments to step
      // through, and a length below 2 cannot be valid.
      if (marker == 0xD9 || marker == 0xDA || len < 2) break;
      // Marker, length and the six Exif bytes make 10, so the TIFF data starts at at + 10. The
      // first Exif segment ends the search, whether or not it holds an orientation.
      if (marker == 0xE1 && at + 10 <= b.size() && b.substr(at + 4, 6) == std::string_view("Exif\0\0", 6)) {
        // The segment may be longer than the head that was read; only the part that is there is
        // searched.
        std::size_t end = std::min(b.size(), at + 2 + len);
        if (end > at + 10) orientation = exif_orientation(b.substr(at + 10, end - (at + 10)));
        break;
      }
      at += 2 + len;
    }
  }
  // The block is a little-endian TIFF whose directory starts at 8. With an orientation it has 8 +
  // 2 + 12 + 4 = 26 bytes; without one the entry is missing and it has 14.
  std::string block("II*\0", 4);
  put(block, 8, 4);
  put(block, orientation ? 1 : 0, 2);
  if (orientation) {
    put(block, 274, 2);
    put(block, 3, 2);
    put(block, 1, 4);
    put(block, std::uint32_t(*orientation), 2);
    // Fills the value field up to its four bytes; without this the next-directory offset below
    // would be in the wrong place.
    put(block, 0, 2);
  }
  put(block, 0, 4);
  if (!jpeg) return block;
  std::string out("\xFF\xD8\xFF\xE1", 4);
  // The segment length counts itself (2), the Exif header (6) and the block: 26 + 8 = 34, written
  // high byte first as 00 22.
  std::size_t len = block.size() + 8;
  out.push_back(char(len >> 8));
  out.push_back(char(len & 0xff));
  out.append("Exif\0\0", 6);
  out += block;
  out.append("\xFF\xD9", 2);
  return out;
}

// "cut.prproj" becomes "cut (yours).prproj" at attempt 1 and "cut (yours 2).prproj" at attempt 2;
// a name without an extension just gets the tag at its end.
std::string kept_aside_name(std::string_view file_name, int attempt) {
  auto [stem, ext] = split_name(file_name);
  std::string tag = attempt <= 1 ? "yours" : "yours " + std::to_string(attempt);
  return std::string(stem) + " (" + tag + ")" + (ext.empty() ? "" : "." + std::string(ext));
}

// The stamp is in UTC and drops the milliseconds: 90,061,000 ms is one day, one hour, one minute
// and one second after the epoch, so its time part is 010101. Year first and fixed widths make
// names sort by time, which backup_project uses for copies of equal time.
std::string backup_stamp(std::int64_t wall_ms) {
  std::time_t secs = std::time_t(wall_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Takes the extension without its dot, as split_name gives it; "PRPROJ" matches too.
bool has_prproj_extension(std::string_view extension) { return textfmt::ascii_iequals(extension, "prproj"); }

namespace {

bool footage_rule(const RegisteredProject& project, const std::string& canonical, bool except_client) {
  // Comes first, so previews do not count as footage even though they may lie inside a footage
  // folder.
  if (jobs::is_inside_previews(project.root, canonical)) return false;
  std::vector<std::string> folders;
  for (const auto& [name, folder] : project.read_roots) {
    // These two read roots are footage under the strict rule only.
    if (except_client && (name == "_client" || name == "_library")) continue;
    if (auto c = jobs::check_place(folder)) folders.push_back(*c);
  }
  for (const char* name : {"01_raw_video", "02_photos"})
    for (auto& c : jobs::checked_footage_folders(project, name)) folders.push_back(std::move(c));
  return within_any(folders, canonical);
}

}  // namespace

// The strict rule, for uploads and for the folder of a received file. A file under _client can
// thus pass the footage check of file.send and still be refused by file.upload.
bool is_original_footage(const RegisteredProject& project, const std::string& canonical) {
  return footage_rule(project, canonical, false);
}

bool is_original_footage_except_client(const RegisteredProject& project, const std::string& canonical) {
  return footage_rule(project, canonical, true);
}

core::Result<safety::Checked> check_project_path(const core::Json& args, const RegisteredProject& project) {
  auto place = resolve(project, text_arg(args, "path"), false);
  if (!place) return place.error();
  auto canonical = jobs::check_place(*place);
  if (!canonical) return canonical.error();
  // Comes before the metadata is read, so footage gets this answer whether or not the file exists.
  if (is_original_footage(project, *canonical)) return err(kPathDenied, "original footage is never sent");
  // Only the metadata here: a file that is there but cannot be opened fails
  // in the upload, which opens it and checks that it is this very file.
  auto meta = safety::stat_path(*canonical);
  if (!meta || !meta->regular) return err(kNotFound, "the file does not exist");
  return std::move(*meta);
}

FileCommandResult run_file_command(std::string_view command, const core::Json& arguments, const FileContext& ctx) {
  auto problems = filerules::argument_problems(command, arguments);
  // Must stay first: the command functions read their arguments with text_arg and int_arg, which
  // throw on a missing or wrongly typed value. Only the first problem is reported.
  if (!problems.empty()) return FileError{std::string(kInvalidArguments), problems.front()};
  if (!ctx.project) return FileError{std::string(kPathDenied), std::string(jobs::kNotRegistered)};
  const RegisteredProject& project = *ctx.project;
  if (command == "file.list") return list_folder(arguments, project);
  if (command == "file.hash") return hash_file(arguments, project);
  if (command == "file.send") return send_file(arguments, project);
  if (command == "file.receive") return receive(arguments, project, ctx.link);
  if (command == "file.backup")
    return backup_project(arguments, project, ctx.backups_folder, ctx.clock ? *ctx.clock : platform::system_clock());
  // file.upload
  auto checked = check_project_path(arguments, project);
  if (!checked) return to_result(checked.error());
  auto record = uploads::upload_to_google(ctx.link, text_arg(arguments, "job"), *checked);
  if (!record) return to_result(record.error());
  return FileAnswer{core::Json{{"file", uploads::record_json(*record)}}, ""};
}

// Gathers what a command needs from the service's shared state. The context only points to the
// project and the clock, so both must outlive the call. Without a project the pointer is null, and
// run_file_command refuses.
runner::FileCommandResult service_worker(const std::string& command, const core::Json& arguments,
                                         const std::optional<runner::ProjectRef>& project,
                                         const std::string& backups_folder, runner::ServiceShared& shared) {
  FileContext ctx;
  ctx.project = project ? project->project : nullptr;
  ctx.backups_folder = backups_folder;
  ctx.link = {shared.server, shared.device_token};
  ctx.clock = &shared.clock;
  return run_file_command(command, arguments, ctx);
}

}  // namespace files
