#pragma once
// import: brings one file into one folder of a project and proves that it
// arrived intact. A copy is written under "{name}.part" beside its final
// name in one pass over the source (read in large blocks that one thread
// writes and another hashes), synced to the device, and read back from the
// device and hashed (a large file stretch by stretch while the copy goes
// on, its cached pages dropped first; a small one in one read past the
// cache, on a thread of its own while the next small file is copied);
// only when both digests and sizes agree, and the source kept its size and
// modification time throughout, is it renamed into place.
// A file already there with the same content is not copied again; footage
// inside the project can be moved instead (a rename, or a verified copy and
// then removal across volumes). Also the free-name rule that the link
// downloads use.
//
// Two runs (two processes, or two Copiers) may import to one name at once:
// each run's part file is its own, made new and locked while it is written,
// checked and placed; a run that finds a part file locked by a live run
// waits until that run is done and then looks at the name again (the same
// file placed meanwhile is "known"); a part file that no live run holds is
// stale and is replaced. The rename that places a copy never replaces a
// file, so a final name only ever holds bytes that the run which placed it
// wrote and checked.
//
// Used by `footage add` and the downloads. No state of its own but a
// Copier's threads and buffers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace import {

// File names longer than this are cut (a name must fit the file system).
inline constexpr std::size_t kMostNameBytes = 255;
// The final name leaves room for the ".part" name made beside it.
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::size_t kMostFinalNameBytes = kMostNameBytes - kPartSuffix.size();

// `path` itself when nothing is there (not even a link); else the first of
// "{stem}_2{ext}", "{stem}_3{ext}", ... in the same folder with nothing
// there. The extension is the text from the last "." of the last name
// ("clip.mov" gives clip_2.mov; "README" gives README_2; ".hidden" and ".."
// have none). A candidate longer than `most_name_bytes` has its stem cut at
// a UTF-8 boundary so that it fits.
std::string unique_path(const std::string& path, std::size_t most_name_bytes = kMostNameBytes);

// `name` cut to at most `most` bytes at a UTF-8 boundary, keeping its
// extension (the extension too is cut when it alone does not fit).
std::string fit_name(std::string_view name, std::size_t most);

enum class ImportMode { kCopy, kMove };

// A verified copy reads, writes and hashes blocks of this size. A file
// smaller than one block is read and written on the calling thread (and,
// when it runs ahead, checked on the Copier's checker thread); a larger one
// goes through the Copier's threads.
inline constexpr std::size_t kCopyBlockBytes = 2u << 20;

struct ImportOutcome {
  std::string action;  // "moved", "copied", "known" or "failed"
  std::string path;    // the final path, or the path the failure names
  std::optional<std::string> message;  // only with "failed"
};

// The threads and buffers of verified copies. They are made by the first
// copy and kept until the Copier goes, so that a run of imports pays for
// them once, not once a file. Used from one thread; the threads never
// outlive the object, and a failed copy leaves them ready for the next (a
// stage that fails by an exception fails only its copy; a thread that ends
// is replaced by the next copy).
//
// Small copies can run ahead: while one small file is synced, read back,
// checked and placed on the Copier's checker thread, the caller reads and
// writes the next. Such imports are "in hand" until their outcomes are
// collected, in the order they were begun; a file is placed under its
// final name (and "copied" given) only once its copy was checked. At most
// kAhead are in hand at once.
class Copier {
 public:
  Copier();
  ~Copier();  // an import in hand and not yet checked is dropped (its part file removed)
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  static constexpr std::size_t kAhead = 4;

  // Begins the import of `source` (as import_footage_file with kCopy) when
  // it is a file smaller than one block: true when it is in hand now (its
  // outcome comes from collect(), maybe "failed" or "known" at once).
  // False when it must be imported in turn with import_footage_file once
  // every import in hand is collected: a larger file, a name that an
  // import in hand will take, a part file that another run holds, a full
  // hand, or a checker thread that cannot be started.
  bool import_ahead(const std::string& source, const std::string& project, const std::string& destination);
  // Whether the oldest import in hand has its outcome there (collect()
  // would not wait).
  bool oldest_ready() const;
  // The outcome of the oldest import in hand, once it is checked and
  // placed (or failed). Only with one in hand.
  ImportOutcome collect();
  // Waits until every import in hand is checked and placed (the outcomes
  // stay to be collected). import_footage_file does this first.
  void settle();

  // The verified copy of `source` to `part` (see verified_copy below).
  core::Status copy(const std::string& source, const std::string& part);

  // Called when an import waits for another run that copies to the same
  // name (for a progress line); from the importing thread.
  void on_wait(std::function<void()> waiting);
  const std::function<void()>& waiting() const { return waiting_; }

  class Engine;   // in import.cpp
  class Checker;  // in import.cpp
  Engine& engine();  // made by the first copy

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Checker> checker_;  // made by the first import ahead
  std::function<void()> waiting_;
};

// Imports `source` into `destination` (normally a folder of `project`).
// Never fails as a whole: a failure is an outcome with action "failed".
// A copy goes through `copier` when given (a run of imports shares one;
// the imports it has in hand are settled first), else through one made for
// this file.
ImportOutcome import_footage_file(const std::string& source, const std::string& project,
                                  const std::string& destination, ImportMode mode,
                                  Copier* copier = nullptr);

// The path with every link and "."/".." resolved; none when it does not
// exist or cannot be resolved.
std::optional<std::string> canonical_path(const std::string& path);

// True when the canonical `path` lies strictly inside the canonical project.
bool inside_project(const std::string& project, const std::string& path);
// True when both files can be read, have the same size and the same SHA-256.
bool same_content(const std::string& a, const std::string& b);
// The SHA-256 of the file, read in 1 MiB blocks. Fails with "io_error".
core::Result<std::string> sha256_file(const std::string& path);

// The room (allocated bytes) that a stale part file at `part` holds: one
// left by a run that ended (killed, crashed, cut off) and that no live run
// holds. 0 when there is none, it belongs to a live run, or the volume
// keeps no locks.
std::uint64_t stale_part_bytes(const std::string& part);
// Removes `part` when it is such a stale part file; never one a live run
// holds.
void remove_stale_part(const std::string& part);

// Reason words of verified_copy.
inline constexpr std::string_view kCopyFailed = "copy_failed";      // "the copy failed: ..."
inline constexpr std::string_view kMismatch = "copy_mismatch";      // "the copy did not match the original"
inline constexpr std::string_view kSourceChanged = "source_changed";

// Copies `source` to `part` (made new; a stale file of that name is removed
// first, one that a live run holds fails the copy), syncs it, drops its
// cached pages, reads it back and compares. On any failure `part` is
// removed. Every byte taken as checked was read back after a sync that
// covered it.
core::Status verified_copy(const std::string& source, const std::string& part);

#if defined(CORVANE_TEST_HOOKS)
// Called with "read" after the first block of the source was read, with
// "hashing" and "hashing back" as the source and read-back hashers of a
// copy through the threads take their first block (on those threads), with
// "written" once every byte is written, before the last stretch of the copy
// is synced and read back, with "checked" once the copy matched, before it
// is placed (on the checker thread for a file imported ahead), and with
// "waiting" before an import waits for another run's part file (the part
// file's path as the second argument). For tests that change the source,
// spoil the copy or run two imports at once.
void set_copy_hook(std::function<void(std::string_view stage, const std::string& part)> hook);
// Every read of a source gives at most `most` bytes (0: no cap), as a
// network share may.
void set_read_cap(std::size_t most);
#endif

}  // namespace import
