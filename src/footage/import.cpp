#include "footage/import.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/sync.h"
#include "platform/files.h"

namespace import {
namespace {

constexpr std::size_t kBlock = 8u << 20;  // 8 MiB a read
constexpr std::size_t kBuffers = 4;       // blocks between the reader and the writer

#if defined(CORVANE_TEST_HOOKS)
std::function<void(std::string_view, const std::string&)>& copy_hook() {
  static std::function<void(std::string_view, const std::string&)> hook;
  return hook;
}
void run_hook(std::string_view stage, const std::string& part) {
  if (copy_hook()) copy_hook()(stage, part);
}
#else
void run_hook(std::string_view, const std::string&) {}
#endif

bool nothing_there(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0;
}

// Length of the longest prefix of `s` of at most `most` bytes that does not
// end inside a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t most) {
  if (s.size() <= most) return s.size();
  std::size_t n = most;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

struct NameSplit {
  std::string stem, ext;  // ext with its leading "."
};

NameSplit split_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

core::Error copy_error(const std::string& what, int err) {
  return core::Error{std::string(kCopyFailed), "the copy failed: " + core::os_error_text(err), err};
}

ssize_t read_some(int fd, char* buf, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The block size for a file of `size` bytes: small files get small buffers.
std::size_t block_for(std::uint64_t size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, 64u << 10, kBlock));
}

// The writer side of the copy: blocks handed over by the reader, written in
// order on a thread of its own.
class BlockWriter {
 public:
  // `on_written` is told the bytes written so far after every block.
  BlockWriter(int fd, std::size_t block, std::function<void(std::uint64_t)> on_written)
      : fd_(fd),
        block_(block),
        on_written_(std::move(on_written)),
        free_(kBuffers, std::vector<char>(block)),
        thread_([this] { run(); }) {}
  ~BlockWriter() { finish(); }

  // Waits for a free buffer (or a write error) and gives it to the reader.
  std::vector<char> take_buffer() EXCLUDES(mu_) {
    core::Lock l(mu_);
    while (free_.empty() && err_ == 0) cv_.wait(l.native());
    if (err_ != 0 || free_.empty()) return std::vector<char>(block_);
    std::vector<char> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::vector<char> buf, std::size_t len) EXCLUDES(mu_) {
    core::Lock l(mu_);
    full_.push_back({std::move(buf), len});
    cv_.notify_all();
  }
  // Waits until everything handed over is written; the first write error.
  int finish() EXCLUDES(mu_) {
    {
      core::Lock l(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    core::Lock l(mu_);
    return err_;
  }
  int error() EXCLUDES(mu_) {
    core::Lock l(mu_);
    return err_;
  }

 private:
  struct Full {
    std::vector<char> buf;
    std::size_t len;
  };
  void run() EXCLUDES(mu_) {
    for (;;) {
      Full f;
      {
        core::Lock l(mu_);
        while (full_.empty() && !done_) cv_.wait(l.native());
        if (full_.empty()) return;
        f = std::move(full_.front());
        full_.pop_front();
      }
      int e = fsutil::write_all(fd_, std::string_view(f.buf.data(), f.len));
      if (e == 0) {
        written_ += f.len;
        on_written_(written_);
      }
      core::Lock l(mu_);
      if (e != 0 && err_ == 0) err_ = e;
      free_.push_back(std::move(f.buf));
      cv_.notify_all();
    }
  }

  const int fd_;
  const std::size_t block_;
  const std::function<void(std::uint64_t)> on_written_;
  std::uint64_t written_ = 0;  // the writer thread's own count
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Full> full_ GUARDED_BY(mu_);
  std::vector<std::vector<char>> free_ GUARDED_BY(mu_);
  int err_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Reads the copy back from the device while the copy goes on: once a
// stretch of 64 MiB is written it is synced, its cached pages are dropped,
// and it is read and hashed on a thread of its own; the rest after the last
// write. So the check costs little more than the copy, yet never trusts the
// page cache.
class ReadBack {
 public:
  ReadBack(int write_fd, int read_fd, std::size_t block)
      : wfd_(write_fd), rfd_(read_fd), block_(block), thread_([this] { run(); }) {}
  ~ReadBack() { (void)finish(0); }

  void written(std::uint64_t total) EXCLUDES(mu_) {
    core::Lock l(mu_);
    written_ = total;
    cv_.notify_all();
  }
  // Reads what is left once `total` bytes were written; the digest of
  // everything read back and its byte count, or the first failure.
  core::Result<crypto::Digest> finish(std::uint64_t total, std::uint64_t* bytes = nullptr) EXCLUDES(mu_) {
    {
      core::Lock l(mu_);
      if (!final_) written_ = std::max(written_, total);
      final_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    core::Lock l(mu_);
    if (bytes) *bytes = done_;
    if (err_ != 0) return copy_error("read back", err_);
    return digest_;
  }

 private:
  static constexpr std::uint64_t kStretch = 64u << 20;

  void run() EXCLUDES(mu_) {
    std::vector<char> buf(block_);
    for (;;) {
      std::uint64_t from, upto;
      bool last;
      {
        core::Lock l(mu_);
        while (!final_ && written_ - done_ < kStretch) cv_.wait(l.native());
        from = done_;
        upto = written_;
        last = final_;
      }
      int e = platform::data_sync(wfd_);
      if (e == 0) e = platform::drop_cached_pages(rfd_, from, upto - from);
      std::uint64_t at = from;
      while (e == 0 && at < upto) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), upto - at));
        ssize_t got;
        do {
          got = ::pread(rfd_, buf.data(), want, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) e = errno;
        if (got <= 0) break;  // shorter on the device than written: the digests will differ
        hash_.update(crypto::view(std::string_view(buf.data(), static_cast<std::size_t>(got))));
        at += static_cast<std::uint64_t>(got);
      }
      core::Lock l(mu_);
      done_ = at;
      if (e != 0 && err_ == 0) err_ = e;
      if (last || err_ != 0 || at < upto) {
        if (last && err_ == 0) {
          // Anything on the device beyond what was written counts too.
          char extra;
          ssize_t more = ::pread(rfd_, &extra, 1, static_cast<off_t>(at));
          if (more > 0) ++done_;
        }
        digest_ = hash_.finish();
        return;
      }
    }
  }

  const int wfd_, rfd_;
  const std::size_t block_;
  crypto::Sha256 hash_;  // the reader thread's own
  core::Mutex mu_;
  std::condition_variable cv_;
  std::uint64_t written_ GUARDED_BY(mu_) = 0;
  std::uint64_t done_ GUARDED_BY(mu_) = 0;
  bool final_ GUARDED_BY(mu_) = false;
  int err_ GUARDED_BY(mu_) = 0;
  crypto::Digest digest_ GUARDED_BY(mu_){};
  std::thread thread_;
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

core::Status copy_and_check(const std::string& source, const std::string& part) {
  int sfd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (sfd < 0) return copy_error("open", errno);
  core::Fd src(sfd);
  struct stat before{};
  if (::fstat(src.get(), &before) != 0) return copy_error("stat", errno);
  if (!S_ISREG(before.st_mode)) return copy_error("stat", EINVAL);

  // A stale part file of an earlier run is ours: the listing never takes
  // names ending in ".part". It is replaced, never written through.
  ::unlink(part.c_str());
  int dfd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (dfd < 0) return copy_error("create", errno);
  core::Fd dst(dfd);
  int rfd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (rfd < 0) return copy_error("reopen", errno);
  core::Fd back(rfd);

  const std::size_t block = block_for(static_cast<std::uint64_t>(before.st_size));
  crypto::Sha256 hash;
  std::uint64_t copied = 0;
  ReadBack readback(dst.get(), back.get(), block);
  {
    BlockWriter writer(dst.get(), block, [&](std::uint64_t total) { readback.written(total); });
    bool first = true;
    for (;;) {
      std::vector<char> buf = writer.take_buffer();
      if (int e = writer.error()) return copy_error("write", e);
      ssize_t got = read_some(src.get(), buf.data(), buf.size());
      if (got < 0) {
        int e = errno;
        writer.finish();
        return copy_error("read", e);
      }
      if (got == 0) break;
      std::size_t n = static_cast<std::size_t>(got);
      hash.update(crypto::view(std::string_view(buf.data(), n)));
      copied += n;
      writer.put(std::move(buf), n);
      if (first) run_hook("read", part);
      first = false;
    }
    if (int e = writer.finish()) return copy_error("write", e);
  }
  crypto::Digest source_digest = hash.finish();

  struct stat after{};
  if (::fstat(src.get(), &after) != 0) return copy_error("stat", errno);
  struct stat by_name{};
  bool renamed_away = ::stat(source.c_str(), &by_name) != 0 || by_name.st_ino != before.st_ino ||
                      by_name.st_dev != before.st_dev;
  if (!same_file_state(before, after) || renamed_away ||
      copied != static_cast<std::uint64_t>(before.st_size))
    return core::fail(kSourceChanged, "the original changed while it was copied: copy it again");

  run_hook("written", part);
  std::uint64_t back_bytes = 0;
  auto back_digest = readback.finish(copied, &back_bytes);
  if (!back_digest) return back_digest.error();
  if (back_bytes != copied || *back_digest != source_digest)
    return core::fail(kMismatch, "the copy did not match the original");
  return core::Done{};
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ImportOutcome failed(std::string path, std::string message) {
  return {"failed", std::move(path), std::move(message)};
}

}  // namespace

#if defined(CORVANE_TEST_HOOKS)
void set_copy_hook(std::function<void(std::string_view, const std::string&)> hook) {
  copy_hook() = std::move(hook);
}
#endif

std::optional<std::string> canonical_path(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

bool path_within(const std::string& outer, const std::string& inner) {
  std::filesystem::path o(outer), i(inner);
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // a trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

std::string fit_name(std::string_view name, std::size_t most) {
  if (name.size() <= most) return std::string(name);
  NameSplit s = split_name(name);
  if (s.ext.size() >= most) return std::string(name.substr(0, utf8_cut(name, most)));
  std::string stem = s.stem.substr(0, utf8_cut(s.stem, most - s.ext.size()));
  return stem + s.ext;
}

std::string unique_path(const std::string& path, std::size_t most_name_bytes) {
  if (nothing_there(path)) return path;
  std::string folder = fsutil::parent_path(path).value_or("");
  std::string name(fsutil::file_name(path).value_or(path));
  NameSplit s = split_name(name);
  for (unsigned long n = 2;; ++n) {
    std::string tail = "_" + std::to_string(n) + s.ext;
    std::string stem = s.stem;
    if (stem.size() + tail.size() > most_name_bytes && tail.size() < most_name_bytes)
      stem = stem.substr(0, utf8_cut(stem, most_name_bytes - tail.size()));
    std::string candidate = folder.empty() ? stem + tail : fsutil::join(folder, stem + tail);
    if (nothing_there(candidate)) return candidate;
  }
}

bool inside_project(const std::string& project, const std::string& path) {
  auto p = canonical_path(project), c = canonical_path(path);
  if (!p || !c || *p == *c) return false;
  return path_within(*p, *c);
}

core::Result<std::string> sha256_file(const std::string& path) {
  auto d = crypto::sha256_file(path);
  if (!d) return d.error();
  return std::string(d->begin(), d->end());
}

bool same_content(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_size != sb.st_size) return false;
  auto da = sha256_file(a);
  if (!da) return false;
  auto db = sha256_file(b);
  return db && *da == *db;
}

core::Status verified_copy(const std::string& source, const std::string& part) {
  auto r = copy_and_check(source, part);
  if (!r) ::unlink(part.c_str());  // never a half copy under our name
  return r;
}

ImportOutcome import_footage_file(const std::string& source, const std::string& project,
                                  const std::string& destination, ImportMode mode) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed(source, "not a file");
  if (mode == ImportMode::kMove && !inside_project(project, source))
    return failed(source, "Move is only for footage already inside the project: copy it instead");

  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  struct stat dst;
  if (::stat(destination.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return failed(destination, "the destination is not inside the project");
  bool accepted = inside_project(project, destination);
  if (!accepted) {
    // Footage on a drive: the project's raw folders are links to it.
    auto dest = canonical_path(destination);
    for (const char* folder : {"01_raw_video", "02_photos"}) {
      std::string linked = fsutil::join(project, folder);
      if (!dest || !is_symlink(linked)) continue;
      auto target = canonical_path(linked);
      if (target && path_within(*target, *dest)) accepted = true;
    }
  }
  if (!accepted) return failed(destination, "the destination is not inside the project");

  std::string name(fsutil::file_name(source).value_or(source));
  std::string final_path = fsutil::join(destination, fit_name(name, kMostFinalNameBytes));
  if (!nothing_there(final_path)) {
    if (same_content(source, final_path)) return {"known", final_path, std::nullopt};
    final_path = unique_path(final_path, kMostFinalNameBytes);
  }

  // Renames never replace a file that appeared meanwhile: it gets the next
  // free name instead.
  auto place = [&](const std::string& from) {
    for (int tries = 0;; ++tries) {
      int e = platform::rename_noreplace(AT_FDCWD, from.c_str(), final_path.c_str());
      if (e != EEXIST || tries == 100) return e;
      final_path = unique_path(final_path, kMostFinalNameBytes);
    }
  };
  if (mode == ImportMode::kMove) {
    if (place(source) == 0) return {"moved", final_path, std::nullopt};
    // Across volumes (a raw folder linked to a drive): a verified copy, then
    // the source goes.
  }
  std::string part = final_path + std::string(kPartSuffix);
  if (auto c = verified_copy(source, part); !c) return failed(source, c.error().text);
  if (int e = place(part); e != 0) {
    ::unlink(part.c_str());
    return failed(source, "the copy could not be finished: " + core::os_error_text(e));
  }
  if (mode == ImportMode::kMove && inside_project(project, source)) {
    ::unlink(source.c_str());
    return {"moved", final_path, std::nullopt};
  }
  return {"copied", final_path, std::nullopt};
}

}  // namespace import
