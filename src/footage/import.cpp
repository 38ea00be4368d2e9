#include "footage/import.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/iobuf.h"
#include "core/sync.h"
#include "platform/files.h"

namespace import {
namespace {

// Every block is read, written and hashed whole; 2 MiB stays in the caches
// between the read and the hash, and a run holds 24 MiB of blocks in all
// (and 10 MiB more for small files checked ahead).
constexpr std::size_t kBlock = kCopyBlockBytes;
constexpr std::size_t kSourceSlots = 8;  // between the source read and its writer and hasher
constexpr std::size_t kBackSlots = 4;    // between the read-back and its hasher
// Whole stretches of the copy are synced and read back while the copy goes
// on; the rest once every byte is written.
constexpr std::uint64_t kStretch = 64u << 20;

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

core::Error copy_error(int err) {
  return core::Error{std::string(kCopyFailed), "the copy failed: " + core::os_error_text(err), err};
}

#if defined(CORVANE_TEST_HOOKS)
std::atomic<std::size_t> read_cap{0};
std::size_t capped(std::size_t n) {
  std::size_t cap = read_cap.load();
  return cap != 0 ? std::min(n, cap) : n;
}
#else
std::size_t capped(std::size_t n) { return n; }
#endif

// One read of the source: it may give fewer bytes than asked for before
// the end (network shares and FUSE volumes do; POSIX allows it).
ssize_t read_some(int fd, char* buf, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, capped(n));
  } while (got < 0 && errno == EINTR);
  return got;
}

// Reads until `n` bytes came or the source ended; the count, or -1.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    ssize_t got = read_some(fd, buf + at, n - at);
    if (got < 0) return -1;
    if (got == 0) break;
    at += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(at);
}

ssize_t pread_some(int fd, char* buf, std::size_t n, std::uint64_t at) {
  ssize_t got;
  do {
    got = ::pread(fd, buf, n, static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  return got;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

// A file of a block or more is copied on six threads, so that hashing
// overlaps the I/O on both sides and the device writes one stretch while
// the one before is read back:
// - the caller reads the source into the source ring of blocks;
// - the writer writes each block to the part file, and the source hasher
//   hashes it, each at its own pace; a block is read into again once both
//   are done with it;
// - the syncer syncs the part file once a whole stretch more is written,
//   and once more after the last write;
// - the read-back thread drops the cached pages of what was synced and
//   reads it from the device into the read-back ring, which the read-back
//   hasher hashes.
// The two hashers are one stage (hash_ring) run on the two rings.
//
// Who may touch a block of a ring, and when (n counts the blocks of the
// copy; a ring of k slots holds block n in slot n % k):
//
//   ring       slot of block n       filled by            read by
//   source     n % kSourceSlots      caller (pump), once  writer and source hasher,
//                                    n - min(written,     once `filled` > n; free
//                                    hashed) < k          again when both passed n
//   read-back  n % kBackSlots        read-back thread,    read-back hasher, once
//                                    once n - hashed < k  `filled` > n; free again
//                                                         when `hashed` > n
//
// The counts (`filled`, `written_n_`, `hashed`), the lengths of the blocks,
// the sync marks and every error live under `mu_`; a block itself is
// touched outside the lock only by the stages the table gives it to at
// that moment. No lock is held across a read, a write, a sync or a hash.
//
// A smaller file is read and written on the calling thread alone, and
// synced, read back and checked there too (import_footage_file) or on the
// Copier's checker thread while the next files are read and written
// (import_ahead; see Copier::Checker below); a large copy starts only once
// the checker is done with every file in hand. The threads start
// with the first large file and wait between copies. No stage ends by an
// exception: one that escapes a stage fails that copy with its text, and
// the thread serves the next. A thread that ends all the same (or cannot be
// started) fails the copy under way; end() still waits for every other
// thread to let go of the files, and the next copy starts a fresh thread in
// its place.
class Copier::Engine {
 public:
  Engine();
  // The threads see the stop in their waits and are joined before the
  // blocks go (they are the last members).
  ~Engine() = default;

  struct Written {
    std::uint64_t bytes;    // read from the source and written
    crypto::Digest digest;  // of the bytes read from the source
  };
  struct ReadBack {
    std::uint64_t bytes;    // read back, one more when the device holds more than was written
    crypto::Digest digest;  // of the bytes read back, up to what was written
  };
  // Copies `src` (of `size` bytes when opened) to the part file open as
  // `wfd`, hashing what it reads; `rfd` is the part file open for reading
  // back. Fails with the first read or write failure. The copy stays open
  // until end(), which must come before either part descriptor is closed.
  core::Result<Written> write_side(int src, int wfd, int rfd, std::uint64_t size, const std::string& part)
      EXCLUDES(mu_);
  // After the last write: syncs what is not yet synced and reads back what
  // is not yet read back, from the device.
  core::Result<ReadBack> read_side() EXCLUDES(mu_);
  // Ends the open copy (nothing more is read, written or hashed for it) and
  // waits until every thread has let go of its files.
  void end() EXCLUDES(mu_);

 private:
  enum Stage : std::size_t { kWriter, kSourceHash, kSync, kBackRead, kBackHash, kStages };
  static constexpr std::size_t kCaller = kStages;  // the caller's own wake-up
  enum RingId : std::size_t { kSourceRing, kBackRing };
  static constexpr std::size_t kSlots[2] = {kSourceSlots, kBackSlots};
  struct Files {
    int wfd, rfd;
    const std::string* part;
  };
  // The counts of one ring of blocks (see the table above).
  struct Ring {
    std::uint64_t filled = 0;  // blocks put in
    std::uint64_t hashed = 0;  // blocks the ring's hasher is done with
    bool eof = false;          // nothing more comes
    std::array<std::size_t, kSourceSlots> lens{};
    crypto::Digest digest{};   // set by the hasher once it has hashed every block
  };

  // A file smaller than a block is copied on the calling thread: for it the
  // hand-overs between threads would cost more than they save.
  core::Result<Written> write_one_block(int src, int wfd, const std::string& part);
  core::Result<ReadBack> read_back_one_block(std::uint64_t written);
  // A larger one goes through the threads.
  core::Status start_threads() EXCLUDES(mu_);
  core::Status begin(int wfd, int rfd, const std::string& part) EXCLUDES(mu_);
  core::Result<std::uint64_t> pump(int src, const std::string& part) EXCLUDES(mu_);
  core::Result<crypto::Digest> source_digest() EXCLUDES(mu_);
  core::Result<ReadBack> read_back() EXCLUDES(mu_);
  void end_in_threads() EXCLUDES(mu_);

  void serve(Stage stage, std::stop_token st) EXCLUDES(mu_);
  // Each stage's part of one copy; false when the thread was stopped.
  bool write_blocks(std::stop_token st, const Files& f) EXCLUDES(mu_);
  bool hash_ring(std::stop_token st, Stage self, RingId r, const Files& f) EXCLUDES(mu_);
  bool sync_stretches(std::stop_token st, const Files& f) EXCLUDES(mu_);
  bool read_back_stretches(std::stop_token st, const Files& f) EXCLUDES(mu_);

  void wake(std::size_t who) { cv_[who].notify_one(); }
  // Every stage whose thread lives is done with the open copy.
  bool all_done() const REQUIRES(mu_) {
    for (std::size_t s = 0; s < kStages; ++s)
      if (alive_[s] && done_[s] != job_) return false;
    return true;
  }
  bool any_gone() const REQUIRES(mu_) {
    for (bool a : alive_)
      if (!a) return true;
    return false;
  }
  // The copy's first failure so far, if any.
  std::optional<core::Error> failure() const REQUIRES(mu_) {
    if (any_gone()) return lost();
    if (broken_) return core::Error{std::string(kCopyFailed), *broken_, 0};
    if (write_err_ != 0) return copy_error(write_err_);
    return std::nullopt;
  }
  static core::Error lost() {
    return core::Error{std::string(kCopyFailed), "the copy failed: a thread of the copy ended", 0};
  }
  Ring& source_ring() REQUIRES(mu_) { return rings_[kSourceRing]; }
  Ring& back_ring() REQUIRES(mu_) { return rings_[kBackRing]; }

  core::Mutex mu_;
  std::array<std::condition_variable_any, kStages + 1> cv_;    // one waiter each
  std::uint64_t job_ GUARDED_BY(mu_) = 0;                      // counts the copies
  std::array<std::uint64_t, kStages> done_ GUARDED_BY(mu_){};  // the last copy each stage ended
  std::array<bool, kStages> alive_ GUARDED_BY(mu_){};          // the stage's thread runs
  bool abort_ GUARDED_BY(mu_) = false;
  std::optional<std::string> broken_ GUARDED_BY(mu_);  // an exception ended a stage's part of the copy
  Files files_ GUARDED_BY(mu_){-1, -1, nullptr};
  std::array<Ring, 2> rings_ GUARDED_BY(mu_);
  std::uint64_t written_n_ GUARDED_BY(mu_) = 0;  // source blocks the writer is done with
  std::uint64_t written_bytes_ GUARDED_BY(mu_) = 0;
  int write_err_ GUARDED_BY(mu_) = 0;
  // Syncs: every byte below `synced_` was written before a sync that ended.
  bool final_ GUARDED_BY(mu_) = false;  // every byte is written and the source checked
  std::uint64_t sync_taken_ GUARDED_BY(mu_) = 0;
  std::uint64_t synced_ GUARDED_BY(mu_) = 0;
  bool sync_final_ GUARDED_BY(mu_) = false;  // `synced_` moves no more
  int sync_err_ GUARDED_BY(mu_) = 0;
  int back_err_ GUARDED_BY(mu_) = 0;
  std::uint64_t back_bytes_ GUARDED_BY(mu_) = 0;

  // The caller's own: how the open copy runs, and its files.
  enum class Open { kNone, kOneBlock, kThreads } open_ = Open::kNone;
  int wfd_ = -1, rfd_ = -1;
  std::uint64_t one_block_bytes_ = 0;

  // Made once, never zero-filled: every byte used is read into first.
  std::array<std::array<core::IoBuffer, kSourceSlots>, 2> blocks_;  // the read-back ring uses kBackSlots
  // Started by the first copy of more than a block.
  std::array<std::jthread, kStages> threads_;
};

Copier::Engine::Engine() {
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < kSlots[r]; ++i) blocks_[r][i] = core::IoBuffer(kBlock);
}

core::Result<Copier::Engine::Written> Copier::Engine::write_side(int src, int wfd, int rfd, std::uint64_t size,
                                                                 const std::string& part) {
  end();
  wfd_ = wfd;
  rfd_ = rfd;
  if (size < kBlock) {
    open_ = Open::kOneBlock;
    return write_one_block(src, wfd, part);
  }
  if (auto t = start_threads(); !t) return t.error();
  if (auto b = begin(wfd, rfd, part); !b) return b.error();
  open_ = Open::kThreads;
  auto bytes = pump(src, part);
  if (!bytes) return bytes.error();
  auto digest = source_digest();
  if (!digest) return digest.error();
  return Written{*bytes, *digest};
}

core::Result<Copier::Engine::ReadBack> Copier::Engine::read_side() {
  if (open_ == Open::kOneBlock) return read_back_one_block(one_block_bytes_);
  if (open_ == Open::kThreads) return read_back();
  return lost();
}

void Copier::Engine::end() {
  if (open_ == Open::kThreads) end_in_threads();
  open_ = Open::kNone;
  wfd_ = rfd_ = -1;
}

namespace {

// Reads a source smaller than a block into `block`: its length.
core::Result<std::uint64_t> read_small(int src, const core::IoBuffer& block, const std::string& part) {
  ssize_t got = read_full(src, block.data(), kBlock);
  if (got < 0) return copy_error(errno);
  if (got > 0) run_hook("read", part);
  return static_cast<std::uint64_t>(got);
}

// Syncs a copy smaller than a block (open as `wfd`, `written` bytes) and
// reads it back from the device (as `rfd`) into `block`.
core::Result<Copier::Engine::ReadBack> read_back_small(int wfd, int rfd, const core::IoBuffer& block,
                                                       std::uint64_t written) {
  if (int e = platform::data_sync(wfd)) return copy_error(e);
  // One byte more than was written, to see whether the device holds more.
  std::uint64_t at = 0, want = written + 1;
  // Straight from the device, in one read of whole pages into the aligned
  // block (it holds a block, and the file is smaller): no cached pages to
  // drop first, and none made. A short count is the end of the file.
  if (platform::bypass_cache(rfd) == 0) {
    const std::size_t page = core::page_size();
    const std::size_t len = static_cast<std::size_t>((want + page - 1) / page * page);
    ssize_t got = pread_some(rfd, block.data(), std::min(len, kBlock), 0);
    if (got < 0) return copy_error(errno);
    at = static_cast<std::uint64_t>(got);
    crypto::Sha256 hash;
    hash.update(crypto::view(block.view(std::min(at, written))));
    return Copier::Engine::ReadBack{std::min(at, want), hash.finish()};
  }
  // Where the file system cannot bypass its cache: the synced (clean)
  // pages are dropped, so the reads below come from the device.
  if (int e = platform::drop_cached_pages(rfd, 0, 0)) return copy_error(e);
  while (at < want) {
    ssize_t got = pread_some(rfd, block.data() + at, static_cast<std::size_t>(want - at), at);
    if (got < 0) return copy_error(errno);
    if (got == 0) break;
    at += static_cast<std::uint64_t>(got);
  }
  crypto::Sha256 hash;
  hash.update(crypto::view(block.view(std::min(at, written))));
  return Copier::Engine::ReadBack{at, hash.finish()};
}

crypto::Digest digest_of(std::string_view data) {
  crypto::Sha256 hash;
  hash.update(crypto::view(data));
  return hash.finish();
}

}  // namespace

core::Result<Copier::Engine::Written> Copier::Engine::write_one_block(int src, int wfd, const std::string& part) {
  const core::IoBuffer& block = blocks_[kSourceRing][0];
  auto bytes = read_small(src, block, part);
  if (!bytes) return bytes.error();
  std::string_view data = block.view(*bytes);
  if (int e = fsutil::write_all(wfd, data)) return copy_error(e);
  one_block_bytes_ = *bytes;
  // A source that grew meanwhile is found by its size and time afterwards.
  return Written{*bytes, digest_of(data)};
}

core::Result<Copier::Engine::ReadBack> Copier::Engine::read_back_one_block(std::uint64_t written) {
  return read_back_small(wfd_, rfd_, blocks_[kBackRing][0], written);
}

core::Status Copier::Engine::start_threads() {
  static constexpr const char* kNames[kStages] = {"copy writer", "copy hash", "copy sync", "copy read-back",
                                                  "copy read-back hash"};
  for (std::size_t s = 0; s < kStages; ++s) {
    {
      core::Lock l(mu_);
      if (alive_[s]) continue;
    }
    // A thread that ended is joined and started afresh.
    if (threads_[s].joinable()) threads_[s].join();
    {
      core::Lock l(mu_);
      alive_[s] = true;
      done_[s] = job_;
    }
    try {
      threads_[s] = core::start_thread(kNames[s], [this, s](std::stop_token st) { serve(Stage(s), st); });
    } catch (const std::system_error& e) {
      core::Lock l(mu_);
      alive_[s] = false;
      // Those started wait for the next copy, which tries the rest again.
      return copy_error(e.code().value());
    }
  }
  return core::Done{};
}

void Copier::Engine::serve(Stage stage, std::stop_token st) {
  // However the thread ends, a caller waiting for it is told.
  struct Gone {
    Engine* e;
    Stage stage;
    ~Gone() NO_THREAD_SAFETY_ANALYSIS {
      core::Lock l(e->mu_);
      e->alive_[stage] = false;
      e->wake(kCaller);
    }
  } gone{this, stage};
  auto body = [&](const Files& f) {
    switch (stage) {
      case kWriter:
        return write_blocks(st, f);
      case kSourceHash:
        return hash_ring(st, kSourceHash, kSourceRing, f);
      case kSync:
        return sync_stretches(st, f);
      case kBackRead:
        return read_back_stretches(st, f);
      default:
        return hash_ring(st, kBackHash, kBackRing, f);
    }
  };
  std::uint64_t seen = 0;
  {
    core::Lock l(mu_);
    seen = done_[stage];
  }
  for (;;) {
    Files f;
    {
      core::Lock l(mu_);
      if (!cv_[stage].wait(l.native(), st, [&]() REQUIRES(mu_) { return job_ != seen; })) return;
      seen = job_;
      f = files_;
    }
    bool go_on = true;
    try {
      go_on = body(f);
    } catch (const std::exception& e) {
      // That copy fails with the text; the other stages leave it at once.
      core::Lock l(mu_);
      if (!broken_) broken_ = std::string("the copy failed: ") + e.what();
      abort_ = true;
      for (std::size_t s = 0; s < kStages; ++s) wake(s);
    }
    if (!go_on) return;
    core::Lock l(mu_);
    done_[stage] = seen;
    wake(kCaller);
  }
}

core::Status Copier::Engine::begin(int wfd, int rfd, const std::string& part) {
  core::Lock l(mu_);
  if (any_gone()) return lost();
  files_ = {wfd, rfd, &part};
  abort_ = final_ = sync_final_ = false;
  broken_.reset();
  rings_ = {};
  written_n_ = written_bytes_ = 0;
  sync_taken_ = synced_ = back_bytes_ = 0;
  write_err_ = sync_err_ = back_err_ = 0;
  ++job_;
  for (std::size_t s = 0; s < kStages; ++s) wake(s);
  return core::Done{};
}

void Copier::Engine::end_in_threads() {
  core::Lock l(mu_);
  abort_ = true;
  for (std::size_t s = 0; s < kStages; ++s) wake(s);
  // Every thread that still runs lets go of the files first.
  cv_[kCaller].wait(l.native(), [&]() REQUIRES(mu_) { return all_done(); });
}

core::Result<std::uint64_t> Copier::Engine::pump(int src, const std::string& part) {
  std::uint64_t copied = 0;
  for (bool first = true;; first = false) {
    std::size_t slot;
    {
      core::Lock l(mu_);
      cv_[kCaller].wait(l.native(), [&]() REQUIRES(mu_) {
        return failure() || source_ring().filled - std::min(written_n_, source_ring().hashed) < kSourceSlots;
      });
      if (auto f = failure()) return *f;
      slot = source_ring().filled % kSourceSlots;
    }
    ssize_t got = read_full(src, blocks_[kSourceRing][slot].data(), kBlock);
    if (got < 0) return copy_error(errno);
    {
      core::Lock l(mu_);
      if (got == 0)
        source_ring().eof = true;
      else
        source_ring().lens[slot] = static_cast<std::size_t>(got), ++source_ring().filled;
      wake(kWriter);
      wake(kSourceHash);
    }
    if (got == 0) return copied;
    copied += static_cast<std::uint64_t>(got);
    if (first) run_hook("read", part);
  }
}

core::Result<crypto::Digest> Copier::Engine::source_digest() {
  core::Lock l(mu_);
  cv_[kCaller].wait(l.native(), [&]() REQUIRES(mu_) {
    return failure() || (done_[kWriter] == job_ && done_[kSourceHash] == job_);
  });
  if (auto f = failure()) return *f;
  return source_ring().digest;
}

core::Result<Copier::Engine::ReadBack> Copier::Engine::read_back() {
  core::Lock l(mu_);
  final_ = true;
  wake(kSync);
  cv_[kCaller].wait(l.native(), [&]() REQUIRES(mu_) { return any_gone() || all_done(); });
  if (auto f = failure()) return *f;
  if (sync_err_ != 0) return copy_error(sync_err_);
  if (back_err_ != 0) return copy_error(back_err_);
  return ReadBack{back_bytes_, back_ring().digest};
}

bool Copier::Engine::write_blocks(std::stop_token st, const Files& f) {
  for (;;) {
    std::size_t slot, len;
    {
      core::Lock l(mu_);
      if (!cv_[kWriter].wait(l.native(), st, [&]() REQUIRES(mu_) {
            return abort_ || written_n_ < source_ring().filled || source_ring().eof;
          }))
        return false;
      if (abort_ || written_n_ == source_ring().filled) return true;
      slot = written_n_ % kSourceSlots;
      len = source_ring().lens[slot];
    }
    int e = fsutil::write_all(f.wfd, blocks_[kSourceRing][slot].view(len));
    core::Lock l(mu_);
    if (e != 0) {
      write_err_ = e;
      wake(kCaller);
      return true;
    }
    ++written_n_;
    written_bytes_ += len;
    wake(kCaller);
    if (written_bytes_ - sync_taken_ >= kStretch) wake(kSync);
  }
}

// The hasher of ring `r`: hashes its blocks in order as they are put in and
// frees each slot for its producer (the caller for the source ring, the
// read-back thread for the other).
bool Copier::Engine::hash_ring(std::stop_token st, Stage self, RingId r, const Files& f) {
  const std::size_t producer = r == kSourceRing ? kCaller : std::size_t(kBackRead);
  crypto::Sha256 hash;
  for (bool first = true;; first = false) {
    std::size_t slot, len;
    {
      core::Lock l(mu_);
      if (!cv_[self].wait(l.native(), st, [&]() REQUIRES(mu_) {
            return abort_ || rings_[r].hashed < rings_[r].filled || rings_[r].eof;
          }))
        return false;
      if (abort_) return true;
      if (rings_[r].hashed == rings_[r].filled) break;
      slot = rings_[r].hashed % kSlots[r];
      len = rings_[r].lens[slot];
    }
    if (first) run_hook(r == kSourceRing ? "hashing" : "hashing back", *f.part);
    hash.update(crypto::view(blocks_[r][slot].view(len)));
    core::Lock l(mu_);
    ++rings_[r].hashed;
    wake(producer);
  }
  crypto::Digest d = hash.finish();
  core::Lock l(mu_);
  rings_[r].digest = d;
  return true;
}

bool Copier::Engine::sync_stretches(std::stop_token st, const Files& f) {
  for (;;) {
    std::uint64_t upto;
    bool last;
    {
      core::Lock l(mu_);
      if (!cv_[kSync].wait(l.native(), st, [&]() REQUIRES(mu_) {
            return abort_ || final_ || written_bytes_ - sync_taken_ >= kStretch;
          }))
        return false;
      if (abort_) return true;
      last = final_;
      // Before the last write only whole stretches count as synced, so what
      // is read back early never depends on how far the writer got.
      upto = last ? written_bytes_ : written_bytes_ / kStretch * kStretch;
      sync_taken_ = upto;
    }
    int e = platform::data_sync(f.wfd);
    core::Lock l(mu_);
    if (e != 0)
      sync_err_ = e;
    else
      synced_ = upto;
    if (e != 0 || last) sync_final_ = true;
    wake(kBackRead);
    if (e != 0 || last) return true;
  }
}

bool Copier::Engine::read_back_stretches(std::stop_token st, const Files& f) {
  std::uint64_t at = 0;
  int err = 0;
  bool beyond = false;  // the device holds more than was written
  for (bool last = false; !last;) {
    std::uint64_t upto;
    {
      core::Lock l(mu_);
      if (!cv_[kBackRead].wait(l.native(), st, [&]() REQUIRES(mu_) { return abort_ || synced_ > at || sync_final_; }))
        return false;
      if (abort_) return true;
      if (sync_err_ != 0) break;
      upto = synced_;
      last = sync_final_;
    }
    // The pages were synced, so they are clean and can be dropped: the reads
    // below come from the device. The last drop runs to the end of the file.
    err = platform::drop_cached_pages(f.rfd, at, last ? 0 : upto - at);
    bool short_read = false;
    while (err == 0 && at < upto) {
      std::size_t slot;
      {
        core::Lock l(mu_);
        if (!cv_[kBackRead].wait(l.native(), st, [&]() REQUIRES(mu_) {
              return abort_ || back_ring().filled - back_ring().hashed < kBackSlots;
            }))
          return false;
        if (abort_) return true;
        slot = back_ring().filled % kBackSlots;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, upto - at));
      ssize_t got = pread_some(f.rfd, blocks_[kBackRing][slot].data(), want, at);
      if (got < 0) err = errno;
      if (got <= 0) {
        short_read = true;  // shorter on the device than written: the byte counts differ
        break;
      }
      at += static_cast<std::uint64_t>(got);
      core::Lock l(mu_);
      back_ring().lens[slot] = static_cast<std::size_t>(got);
      ++back_ring().filled;
      wake(kBackHash);
    }
    if (err != 0 || short_read) break;
    if (last) {
      char extra;
      beyond = pread_some(f.rfd, &extra, 1, at) > 0;
    }
  }
  core::Lock l(mu_);
  back_err_ = err;
  back_bytes_ = at + (beyond ? 1 : 0);
  back_ring().eof = true;
  wake(kBackHash);
  return true;
}

namespace {

// A copy under way in the engine: every way out ends it there before the
// files it uses are closed (declare it after them).
class Running {
 public:
  explicit Running(Copier::Engine& engine) : engine_(engine) {}
  ~Running() { engine_.end(); }

 private:
  Copier::Engine& engine_;
};

// True when `path` names the very file open as `fd` (not a link to it).
bool names_file(const std::string& path, int fd) {
  struct stat by_name {}, open {};
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(by_name.st_mode) &&
         by_name.st_ino == open.st_ino && by_name.st_dev == open.st_dev;
}

// A part file of this run: made new by it, open for writing and reading
// back, and locked for as long as this object lives. Two runs (two
// processes) may copy to one name at once; only the run that holds a part
// file's lock writes it, removes it or renames it, so a part file is never
// shared. Where the file system keeps no locks the run goes on unlocked.
struct PartFile {
  core::Fd write, back;
};

// Why a part file could not be claimed: another run holds it (`busy`, open
// on that file to wait for its lock), or the error.
struct PartBusy {
  core::Fd held;
};

// Takes the lock of `fd`, open on the file named `part`; true when this run
// may treat the file as its own (locked, or no locks on this volume) and the
// name still leads to it.
core::Result<bool> lock_named(int fd, const std::string& part) {
  int e = platform::lock_file(fd, false);
  if (e == EWOULDBLOCK) return false;
  if (e != 0 && !platform::locks_unsupported(e)) return copy_error(e);
  return true;
}

// `part` open and locked when it is a stale part file: a file (not a link)
// whose lock no live run holds. None when there is none, it is live, or the
// file system keeps no locks (then it cannot be told from a live one).
std::optional<core::Fd> take_stale(const std::string& part) {
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  core::Fd f(fd);
  if (!names_file(part, f.get()) || platform::lock_file(f.get(), false) != 0 || !names_file(part, f.get()))
    return std::nullopt;
  return f;
}

// Makes `part` a new file of this run. A part file already there whose lock
// can be taken is stale (the run that made it ended: killed, crashed, or
// cut off with its drive): it is removed while locked and made new, never
// written through (it could be a link to another file). One whose lock is
// held belongs to a live run and is left alone.
std::variant<PartFile, PartBusy, core::Error> claim_part(const std::string& part) {
  for (int tries = 0; tries < 100; ++tries) {
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      core::Fd made(fd);
      auto mine = lock_named(made.get(), part);
      if (!mine) return mine.error();
      // Another run took our new file for a stale one before we locked it:
      // it is that run's now.
      if (!*mine) return PartBusy{std::move(made)};
      if (!names_file(part, made.get())) continue;
      int rfd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (rfd < 0) return copy_error(errno);
      core::Fd back(rfd);
      if (!names_file(part, back.get()) || !names_file(part, made.get())) continue;
      return PartFile{std::move(made), std::move(back)};
    }
    if (errno != EEXIST) return copy_error(errno);
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode)) {
      // A link or other oddity under our name: no run of ours makes one.
      if (S_ISDIR(st.st_mode)) return copy_error(EEXIST);
      ::unlink(part.c_str());
      continue;
    }
    int ofd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (ofd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;
      return copy_error(errno);
    }
    core::Fd old(ofd);
    auto stale = lock_named(old.get(), part);
    if (!stale) return stale.error();
    if (!*stale) return PartBusy{std::move(old)};
    if (names_file(part, old.get())) ::unlink(part.c_str());
  }
  return copy_error(EEXIST);
}

// The source of a copy, open, and its state when opened.
struct OpenSource {
  core::Fd fd;
  struct stat before {};
};

core::Result<OpenSource> open_source(const std::string& source) {
  int sfd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (sfd < 0) return copy_error(errno);
  OpenSource s{core::Fd(sfd)};
  if (::fstat(s.fd.get(), &s.before) != 0) return copy_error(errno);
  if (!S_ISREG(s.before.st_mode)) return copy_error(EINVAL);
  return s;
}

// Done when the source kept its size, time and name while `bytes` of it
// were copied, and those were all of it.
core::Status source_held(const std::string& source, const OpenSource& s, std::uint64_t bytes) {
  struct stat after {};
  if (::fstat(s.fd.get(), &after) != 0) return copy_error(errno);
  struct stat by_name {};
  bool renamed_away =
      ::stat(source.c_str(), &by_name) != 0 || by_name.st_ino != s.before.st_ino || by_name.st_dev != s.before.st_dev;
  if (!same_file_state(s.before, after) || renamed_away || bytes != static_cast<std::uint64_t>(s.before.st_size))
    return core::fail(kSourceChanged, "the original changed while it was copied: copy it again");
  return core::Done{};
}

core::Status same_copy(std::uint64_t bytes, const crypto::Digest& digest, const Copier::Engine::ReadBack& back) {
  if (back.bytes != bytes || back.digest != digest) return core::fail(kMismatch, "the copy did not match the original");
  return core::Done{};
}

core::Status copy_and_check(const std::string& source, const PartFile& pf, const std::string& part,
                            Copier::Engine& engine) {
  auto src = open_source(source);
  if (!src) return src.error();
  Running running(engine);
  auto written = engine.write_side(src->fd.get(), pf.write.get(), pf.back.get(),
                                   static_cast<std::uint64_t>(src->before.st_size), part);
  if (!written) return written.error();
  if (auto held = source_held(source, *src, written->bytes); !held) return held;
  run_hook("written", part);
  auto checked = engine.read_side();
  if (!checked) return checked.error();
  return same_copy(written->bytes, written->digest, *checked);
}

// Waits until the run that holds `busy` lets go of it (it placed its copy
// or gave up).
void wait_for(const PartBusy& busy, const std::string& part, const std::function<void()>& waiting) {
  if (waiting) waiting();
  run_hook("waiting", part);
  platform::lock_file(busy.held.get(), true);
}

core::Error busy_error() {
  return core::fail(kCopyFailed, "the copy failed: another run is copying to the same name");
}

// Removes this run's part file: never a half copy under our name.
void drop_part(const std::string& part, const PartFile& pf) {
  if (names_file(part, pf.write.get())) ::unlink(part.c_str());
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ImportOutcome failed(std::string path, std::string message) {
  return {"failed", std::move(path), std::move(message)};
}

struct Chosen {
  std::string path;
  bool known = false;  // the same file is there already
};

// The final name in `destination` for `source` (called `name`): the name
// itself when it is free, the same file there already, or the next free
// name.
Chosen choose_final(const std::string& source, const std::string& destination, const std::string& name) {
  std::string final_path = fsutil::join(destination, fit_name(name, kMostFinalNameBytes));
  if (nothing_there(final_path)) return {final_path};
  if (same_content(source, final_path)) return {final_path, true};
  return {unique_path(final_path, kMostFinalNameBytes)};
}

// Where an import that has to copy puts its file: the final name chosen,
// and the source's own name (to choose again).
struct Target {
  std::string final_path, name;
};

// Everything an import does before it copies: the checks of the source and
// the destination, the final name, and a move by rename. An outcome when
// that ends the import.
std::variant<ImportOutcome, Target> plan_import(const std::string& source, const std::string& project,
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
      if (target && fsutil::is_within(*dest, *target)) accepted = true;
    }
  }
  if (!accepted) return failed(destination, "the destination is not inside the project");

  std::string name(fsutil::file_name(source).value_or(source));
  auto chosen = choose_final(source, destination, name);
  if (chosen.known) return ImportOutcome{"known", chosen.path, std::nullopt};
  std::string final_path = chosen.path;

  if (mode == ImportMode::kMove) {
    for (int tries = 0;; ++tries) {
      int e = platform::rename_noreplace(AT_FDCWD, source.c_str(), final_path.c_str());
      if (e == 0) return ImportOutcome{"moved", final_path, std::nullopt};
      if (e != EEXIST || tries == 100) break;
      final_path = unique_path(final_path, kMostFinalNameBytes);
    }
    // Across volumes (a raw folder linked to a drive): a verified copy, then
    // the source goes.
  }
  return Target{std::move(final_path), std::move(name)};
}

// Places this run's checked part file under `final_path`. The rename never
// replaces a file that appeared meanwhile: the same file placed by another
// run makes this one "known", another file sends this one to the next free
// name.
ImportOutcome place(const std::string& source, const std::string& project, ImportMode mode, const std::string& part,
                    const PartFile& pf, std::string final_path) {
  run_hook("checked", part);
  int e = 0;
  for (int tries = 0;; ++tries) {
    if (!names_file(part, pf.write.get())) {
      e = ENOENT;
      break;
    }
    e = platform::rename_noreplace(AT_FDCWD, part.c_str(), final_path.c_str());
    if (e != EEXIST || tries == 100) break;
    if (same_content(source, final_path)) {
      drop_part(part, pf);
      return {"known", final_path, std::nullopt};
    }
    final_path = unique_path(final_path, kMostFinalNameBytes);
  }
  if (e != 0) {
    drop_part(part, pf);
    return failed(source, "the copy could not be finished: " + core::os_error_text(e));
  }
  if (mode == ImportMode::kMove && inside_project(project, source)) {
    ::unlink(source.c_str());
    return {"moved", final_path, std::nullopt};
  }
  return {"copied", final_path, std::nullopt};
}

}  // namespace

std::uint64_t stale_part_bytes(const std::string& part) {
  auto stale = take_stale(part);
  struct stat st {};
  if (!stale || ::fstat(stale->get(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void remove_stale_part(const std::string& part) {
  if (auto stale = take_stale(part)) ::unlink(part.c_str());  // while it is locked: no run can take it
}

// The checks of small copies that run ahead, on a thread of their own: the
// caller reads and writes a small file into a slot of its own and hands it
// over; the checker syncs it, reads it back from the device, hashes both
// sides, compares and places it, one file at a time, in the order handed
// over, while the caller reads and writes the next ones.
//
// Who may touch what, and when (a file is "in hand" from its hand-over
// until its outcome is collected; `pushed_`, `checked_` and `collected_`
// count the files handed over, checked and collected, under `mu_`):
//
//   what                    caller                     checker
//   blocks_[n % kAhead]     fills it for file n while  hashes it while it
//                           n - collected_ < kAhead,   checks file n
//                           before the hand-over
//   file n's Item (part     fills it before the        uses it (and closes
//   file, names, length)    hand-over; frees it once   the part file) while
//                           collected                  checked_ == n
//   back_                   only once the checker      reads file n back
//                           thread ended               into it
//   outcomes_, the counts   under `mu_`                under `mu_`
//
// No lock is held across a sync, a read, a rename or a hash. A check that
// throws fails its file with the text. Should the thread end all the same
// (it cannot be started, or it ended), the caller checks what is in hand
// itself, in order, and runs no more files ahead.
class Copier::Checker {
 public:
  // One small copy handed over: written and not yet checked.
  struct Item {
    std::string source, project, part, final_path;
    PartFile pf;
    std::uint64_t bytes = 0;
    const core::IoBuffer* block = nullptr;  // the source bytes, in the caller's slot
  };

  Checker() {
    for (auto& b : blocks_) b = core::IoBuffer(kBlock);
    back_ = core::IoBuffer(kBlock);
  }
  ~Checker() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    // What was handed over and never checked is no copy of anyone's.
    core::Lock l(mu_);
    for (std::size_t i = checked_ - collected_; i < items_.size(); ++i)
      if (items_[i]) drop_part(items_[i]->part, items_[i]->pf);
  }

  // True once the thread runs (started by the first call).
  bool ready() EXCLUDES(mu_) {
    core::Lock l(mu_);
    if (started_) return running_;
    started_ = running_ = true;
    try {
      thread_ = core::start_thread("copy check", [this](std::stop_token st) { serve(st); });
    } catch (const std::system_error&) {
      running_ = false;
    }
    return running_;
  }
  std::size_t in_hand() EXCLUDES(mu_) {
    core::Lock l(mu_);
    return items_.size();
  }
  bool oldest_ready() EXCLUDES(mu_) {
    core::Lock l(mu_);
    return !items_.empty() && checked_ > collected_;
  }
  // The slot for the next file handed over (with fewer than kAhead in hand).
  const core::IoBuffer& next_block() EXCLUDES(mu_) {
    core::Lock l(mu_);
    return blocks_[pushed_ % kAhead];
  }
  // True when a file in hand will take `final_path` or `part`, or has
  // either as its own part file.
  bool takes(const std::string& final_path, const std::string& part) EXCLUDES(mu_) {
    core::Lock l(mu_);
    for (const auto& it : items_)
      if (it && (it->final_path == final_path || it->final_path == part || it->part == final_path)) return true;
    return false;
  }
  // Hands a file over: `item` to be checked, or only its outcome, known
  // already (then `item` holds nothing to check).
  void hand_over(std::unique_ptr<Item> item, std::optional<ImportOutcome> outcome) EXCLUDES(mu_) {
    core::Lock l(mu_);
    items_.push_back(std::move(item));
    outcomes_.push_back(std::move(outcome));
    ++pushed_;
    work_.notify_one();
  }
  ImportOutcome collect() EXCLUDES(mu_) {
    std::uint64_t upto;
    {
      core::Lock l(mu_);
      upto = collected_ + 1;
    }
    wait_checked(upto);
    core::Lock l(mu_);
    ImportOutcome out = std::move(*outcomes_.front());
    items_.pop_front();
    outcomes_.pop_front();
    ++collected_;
    return out;
  }
  void settle() EXCLUDES(mu_) {
    std::uint64_t upto;
    {
      core::Lock l(mu_);
      upto = pushed_;
    }
    wait_checked(upto);
  }

 private:
  // Waits until `upto` files are checked; checks them itself when the
  // thread is gone.
  void wait_checked(std::uint64_t upto) EXCLUDES(mu_) {
    for (;;) {
      Item* item = nullptr;
      {
        core::Lock l(mu_);
        done_.wait(l.native(), [&]() REQUIRES(mu_) { return checked_ >= upto || !running_; });
        if (checked_ >= upto) return;
        std::size_t i = checked_ - collected_;
        if (!outcomes_[i]) item = items_[i].get();
      }
      // The thread ended: nothing else touches the files in hand now.
      std::optional<ImportOutcome> out;
      if (item) out = check(*item);
      finish(std::move(out));
    }
  }

  // Records the check of the oldest file not yet checked.
  void finish(std::optional<ImportOutcome> out) EXCLUDES(mu_) {
    core::Lock l(mu_);
    if (out) outcomes_[checked_ - collected_] = std::move(out);
    ++checked_;
    done_.notify_one();
  }

  void serve(std::stop_token st) EXCLUDES(mu_) {
    // However the thread ends, the caller is told.
    struct Gone {
      Checker* c;
      ~Gone() NO_THREAD_SAFETY_ANALYSIS {
        core::Lock l(c->mu_);
        c->running_ = false;
        c->done_.notify_one();
      }
    } gone{this};
    for (;;) {
      Item* item = nullptr;
      {
        core::Lock l(mu_);
        if (!work_.wait(l.native(), st, [&]() REQUIRES(mu_) { return checked_ < pushed_; })) return;
        std::size_t i = checked_ - collected_;
        if (!outcomes_[i]) item = items_[i].get();
      }
      std::optional<ImportOutcome> out;
      if (item) out = check(*item);
      finish(std::move(out));
    }
  }

  // Syncs the copy, reads it back from the device, compares both sides and
  // places it.
  ImportOutcome check(Item& it) {
    try {
      auto back = read_back_small(it.pf.write.get(), it.pf.back.get(), back_, it.bytes);
      core::Status same = back ? same_copy(it.bytes, digest_of(it.block->view(it.bytes)), *back)
                               : core::Status(back.error());
      if (!same) {
        drop_part(it.part, it.pf);
        return failed(it.source, same.error().text);
      }
      auto out = place(it.source, it.project, ImportMode::kCopy, it.part, it.pf, it.final_path);
      it.pf = {};  // placed or dropped: its lock has done its work
      return out;
    } catch (const std::exception& e) {
      drop_part(it.part, it.pf);
      return failed(it.source, std::string("the copy failed: ") + e.what());
    } catch (...) {
      drop_part(it.part, it.pf);
      return failed(it.source, "the copy failed: its check ended abnormally");
    }
  }

  core::Mutex mu_;
  std::condition_variable_any work_, done_;  // the checker's wake-up, the caller's
  bool started_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::deque<std::unique_ptr<Item>> items_ GUARDED_BY(mu_);  // in hand, oldest first
  std::deque<std::optional<ImportOutcome>> outcomes_ GUARDED_BY(mu_);
  std::uint64_t pushed_ GUARDED_BY(mu_) = 0, checked_ GUARDED_BY(mu_) = 0, collected_ GUARDED_BY(mu_) = 0;
  std::array<core::IoBuffer, kAhead> blocks_;
  core::IoBuffer back_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

Copier::Copier() = default;
Copier::~Copier() = default;

Copier::Engine& Copier::engine() {
  if (!engine_) engine_ = std::make_unique<Engine>();
  return *engine_;
}

void Copier::on_wait(std::function<void()> waiting) { waiting_ = std::move(waiting); }

core::Status Copier::copy(const std::string& source, const std::string& part) {
  settle();
  auto claim = claim_part(part);
  if (auto* e = std::get_if<core::Error>(&claim)) return *e;
  if (std::get_if<PartBusy>(&claim)) return busy_error();
  const auto& pf = std::get<PartFile>(claim);
  auto r = copy_and_check(source, pf, part, engine());
  if (!r) drop_part(part, pf);
  return r;
}

bool Copier::import_ahead(const std::string& source, const std::string& project, const std::string& destination) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= static_cast<off_t>(kBlock))
    return false;
  if (!checker_) checker_ = std::make_unique<Checker>();
  Checker& c = *checker_;
  if (c.in_hand() >= kAhead || !c.ready()) return false;
  auto planned = plan_import(source, project, destination, ImportMode::kCopy);
  if (auto* done = std::get_if<ImportOutcome>(&planned)) {
    c.hand_over(nullptr, std::move(*done));
    return true;
  }
  auto item = std::make_unique<Checker::Item>();
  item->source = source;
  item->project = project;
  item->final_path = std::get<Target>(planned).final_path;
  item->part = item->final_path + std::string(kPartSuffix);
  // A name that a file in hand takes, or a part file another run holds:
  // that file waits its turn.
  if (c.takes(item->final_path, item->part)) return false;
  auto claim = claim_part(item->part);
  if (std::get_if<PartBusy>(&claim)) return false;
  if (auto* e = std::get_if<core::Error>(&claim)) {
    c.hand_over(nullptr, failed(source, e->text));
    return true;
  }
  item->pf = std::move(std::get<PartFile>(claim));
  // From here on the part file is this run's alone until it is placed.
  auto written = [&]() -> core::Status {
    auto src = open_source(source);
    if (!src) return src.error();
    const core::IoBuffer& block = c.next_block();
    auto bytes = read_small(src->fd.get(), block, item->part);
    if (!bytes) return bytes.error();
    if (int e = fsutil::write_all(item->pf.write.get(), block.view(*bytes))) return copy_error(e);
    if (auto held = source_held(source, *src, *bytes); !held) return held;
    item->bytes = *bytes;
    item->block = &block;
    run_hook("written", item->part);
    return core::Done{};
  }();
  if (!written) {
    drop_part(item->part, item->pf);
    c.hand_over(nullptr, failed(source, written.error().text));
    return true;
  }
  c.hand_over(std::move(item), std::nullopt);
  return true;
}

bool Copier::oldest_ready() const { return checker_ && checker_->oldest_ready(); }
ImportOutcome Copier::collect() { return checker_->collect(); }
void Copier::settle() {
  if (checker_) checker_->settle();
}

#if defined(CORVANE_TEST_HOOKS)
void set_read_cap(std::size_t most) { read_cap.store(most); }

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
  return fsutil::is_within(*c, *p);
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
  Copier copier;
  return copier.copy(source, part);
}

ImportOutcome import_footage_file(const std::string& source, const std::string& project,
                                  const std::string& destination, ImportMode mode, Copier* copier) {
  // Those in hand are placed first: their names are taken before this one
  // chooses.
  if (copier) copier->settle();
  auto planned = plan_import(source, project, destination, mode);
  if (auto* done = std::get_if<ImportOutcome>(&planned)) return std::move(*done);
  auto& target = std::get<Target>(planned);
  std::string final_path = target.final_path;

  std::optional<Copier> own;
  if (!copier) copier = &own.emplace();
  for (int waits = 0;; ++waits) {
    std::string part = final_path + std::string(kPartSuffix);
    auto claim = claim_part(part);
    if (auto* e = std::get_if<core::Error>(&claim)) return failed(source, e->text);
    if (auto* busy = std::get_if<PartBusy>(&claim)) {
      // Another run copies a file to this name now: once it is done, the
      // file there is looked at again (most often the same file, "known").
      if (waits == 100) return failed(source, busy_error().text);
      wait_for(*busy, part, copier->waiting());
      auto again = choose_final(source, destination, target.name);
      if (again.known) return {"known", again.path, std::nullopt};
      final_path = again.path;
      continue;
    }
    const auto& pf = std::get<PartFile>(claim);
    // From here on the part file is this run's alone until it is placed.
    if (auto c = copy_and_check(source, pf, part, copier->engine()); !c) {
      drop_part(part, pf);
      return failed(source, c.error().text);
    }
    return place(source, project, mode, part, pf, final_path);
  }
}

}  // namespace import
