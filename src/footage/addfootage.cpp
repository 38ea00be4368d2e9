/*
 * Brings footage from folders, single files or a memory card into a project's folder tree, by copy
 * or by move, and reports on each file. A request is parsed from the command words; then the
 * sources are checked, listed and measured against the free space, and the plan is printed before
 * the first transfer. From there a failing file no longer ends the run: it is counted and named in
 * the report. Small files overlap in the copier while their lines still come out in order, so the
 * queue here and the copier's own must stay in step. Folders emptied by a move are pruned last.
 */
#include "footage/addfootage.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <string>

#include "core/fsutil.h"
#include "core/textfmt.h"
#include "footage/import.h"

namespace addfootage {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
// Applies when the setting is absent or cannot be read as a number; a plain "0" is a valid setting
// and leaves no reserve.
constexpr std::uint64_t kDefaultReserve = 15 * kGiB;
// The starting folder is depth 0, so depths 0 to 16 are visited. Anything deeper stays, and with
// it the folders above, since they are not empty.
constexpr int kPruneDepth = 16;

// Every refusal here has the same code, so only the text tells them apart. The fragment table in
// usererr matches pieces of these texts case-sensitively ("Not enough free space" selects entry
// 5), so a reworded text needs its row changed too.
core::Error failure(std::string text) { return core::fail(kFailed, std::move(text)); }

// Stops at the largest value instead of wrapping. With a reserve at the maximum, adding 100 bytes
// to copy would otherwise wrap to 99, and the space check would pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using import::canonical_path;

// The outer folder comes first here but second in is_within. Equal paths do not count as within.
// Callers pass canonical paths, so that links and different spellings do not spoil the comparison.
bool strictly_within(const std::string& outer, const std::string& inner) {
  return fsutil::is_within(inner, outer) && std::filesystem::path(outer) != std::filesystem::path(inner);
}

// Accepts exactly one real path component, so that appending it to a folder can neither climb out
// of it nor go down more than one level.
bool is_plain_name(std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

std::string last_name(const std::string& path) {
  auto n = fsutil::file_name(path);
  return n ? std::string(*n) : std::string();
}

// A file that cannot be examined counts as 0 bytes; it stays in the plan, and its import decides
// the outcome.
std::uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Where the import of `file` into the project `into` puts it first: the
// folder of its kind, its name cut to fit; empty when it has no name.
std::string target_of(const std::string& file, const std::string& into) {
  auto name = fsutil::file_name(file);
  if (!name) return {};
  return fsutil::join(fsutil::join(into, folder_for_kind(media_kind(file))),
                      import::fit_name(*name, import::kMostFinalNameBytes));
}

// True when the file's target in the project already holds a file of its
// size: an earlier run copied it, and the import will find it there and copy
// nothing. Sizes only, so that a second run to finish an add does not read
// every finished file once more just to count; a same-sized file that differs
// after all gets a copy of its own, which meets the drive's real limit.
bool already_at_target(const std::string& target, std::uint64_t size) {
  struct stat st;
  return !target.empty() && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

// The part file that the import writes first for `target`: beside that
// name, or beside the next free name when that one is taken.
std::string planned_part(const std::string& target) {
  return import::unique_path(target, import::kMostFinalNameBytes) + std::string(import::kPartSuffix);
}

// One file of the run. The copy queue and the progress lines hold pointers to these entries, so
// the vector that owns them must not grow or be reordered once the transfers start.
struct Entry {
  Entry(std::string f, std::string s, bool folder) : file(std::move(f)), source(std::move(s)), source_is_folder(folder) {}
  std::string file;
  std::string source;       // as passed
  bool source_is_folder = false;
  // Decided per file after listing: one request can move some files and copy others.
  bool move = false;
  std::uint64_t size = 0;
  std::string plan;
};

// The name shown for a file: for source "/media/a" and file "/media/a/day1/c.mp4" it is
// "day1/c.mp4", for a file given directly just its last name. The comparison is purely textual, so
// the file path must begin with the source as it was passed.
std::string plan_text(const Entry& e) {
  if (!e.source_is_folder) return textfmt::lossy_utf8(last_name(e.file));
  std::filesystem::path rel = std::filesystem::path(e.file).lexically_relative(e.source);
  std::string out;
  for (const auto& c : rel) {
    if (!out.empty()) out += "/";
    out += c.string();
  }
  return textfmt::lossy_utf8(out);
}

// Looks at the entry itself, so a link to a folder and a missing path both answer false. The card
// scan relies on this too, and does not follow a linked DCIM.
bool real_folder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works from the bottom up: once the subfolders are gone, a folder that held nothing else is empty
// and can go too. The names are gathered and the directory closed before the recursion, so
// deletions do not disturb a listing in progress and one directory is open at a time.
void prune(const std::string& folder, int depth, const std::vector<std::string>& keep) {
  if (depth > kPruneDepth) return;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = fsutil::join(folder, n);
    if (real_folder(p)) subs.push_back(p);  // lstat: a link to a folder is left alone
  }
  ::closedir(d);
  for (const auto& s : subs) prune(s, depth + 1, keep);
  // Tested after the recursion: a kept folder stays itself, but empty folders inside it still go.
  for (const auto& k : keep)
    if (std::filesystem::path(k) == std::filesystem::path(folder)) return;
  ::rmdir(folder.c_str());  // only an empty folder goes; errors ignored
}

}  // namespace

std::string_view folder_for_kind(FootageKind kind) {
  switch (kind) {
    case FootageKind::kVideo: return "01_raw_video";
    case FootageKind::kPhoto: return "02_photos";
    case FootageKind::kAudio: return "03_audio";
    case FootageKind::kNone: break;
  }
  // Files of no known kind land here. They come from folders and single files; a card's listing
  // drops them beforehand.
  return "00_brief";
}

// Goes by the name alone and never opens the file. "A/clip.MP4" is a video, while "clip.mp4.bak"
// has no kind because only the last extension counts.
FootageKind media_kind(std::string_view path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return FootageKind::kNone;
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension, so ".mp4" has no kind.
  if (dot == std::string_view::npos || dot == 0) return FootageKind::kNone;
  std::string_view ext = name.substr(dot + 1);
  // Full lower-casing: a KELVIN SIGN in "MKV" still names a video; an
  // invalid byte becomes U+FFFD, which no extension of the table holds.
  std::string low = textfmt::unicode_lower(ext);
  for (const char* e : {"mp4", "mov", "mxf", "m4v", "avi", "mkv", "mts", "m2ts"})
    if (low == e) return FootageKind::kVideo;
  for (const char* e : {"jpg", "jpeg", "png", "tif", "tiff", "heic", "webp", "cr2", "cr3", "arw", "nef", "dng",
                        "raf", "orf", "rw2"})
    if (low == e) return FootageKind::kPhoto;
  for (const char* e : {"wav", "mp3", "m4a", "aac", "flac"})
    if (low == e) return FootageKind::kAudio;
  return FootageKind::kNone;
}

// Options and sources may be mixed in any order, and a repeated folder option takes its last
// value. An empty source list passes here; add_footage refuses it.
core::Result<FootageAddRequest> parse_add_arguments(const std::vector<std::string>& words) {
  FootageAddRequest req;
  bool rest = false;
  bool have_into = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest) {
      req.sources.push_back(w);
    } else if (w == "--into" || w == "--projects-root") {
      // The next word is taken as the folder whatever it looks like, so "--into --move" names a
      // folder "--move"; add_footage then refuses it for not being a full path.
      if (i + 1 >= words.size() || words[i + 1].empty()) return failure(w + " needs a folder");
      if (w == "--into") {
        req.into = words[++i];
        have_into = true;
      } else {
        req.projects_root = words[++i];
      }
    } else if (w == "--move") {
      req.move = true;
    } else if (w == "--card") {
      req.card = true;
    } else if (w == "--drop") {
      req.drop = true;
    } else if (w == "--") {
      // Everything after this word is a source, which lets a file whose name begins with two
      // dashes be given.
      rest = true;
    } else if (w.size() >= 2 && w.starts_with("--")) {
      return failure("unknown option " + w);
    } else {
      req.sources.push_back(w);
    }
  }
  if (!have_into) return failure("--into <project folder> is needed");
  if (req.card && req.drop) return failure("--card and --drop cannot be used together");
  return req;
}

// Reads a number of GiB, fractions allowed: "1.5" gives 1610612736 bytes. The whole trimmed text
// must be the number, so "15GB" falls back to the default, as do negative values.
std::uint64_t free_space_reserve_of(const char* env) {
  if (env == nullptr) return kDefaultReserve;
  std::string_view raw = env;
  if (!textfmt::is_utf8(raw)) return kDefaultReserve;
  std::string_view t = textfmt::trim_white_space(raw);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also accepts "inf" and "nan", hence the test for a finite value.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v) || v < 0)
    return kDefaultReserve;
  double bytes = v * double(kGiB);
  // The limit rounds to 2^64 as a double. Converting a value that large to a 64-bit integer is
  // undefined, so it is capped first; 17179869184 GiB is the first whole number to reach the cap.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t free_space_reserve() { return free_space_reserve_of(std::getenv("CORVANE_STOP_FREE_GB")); }

// Judges the name only. The two system files are matched without case, but the ".part" ending is
// case-sensitive: "clip.mp4.part" is left out and "CLIP.PART" is kept.
bool keep_file(const std::string& path) {
  auto n = fsutil::file_name(path);
  if (!n || !is_plain_name(*n)) return false;
  std::string name(*n);
  if (name.empty() || name[0] == '.') return false;
  std::string low = textfmt::ascii_lower(name);
  if (low == "desktop.ini" || low == "thumbs.db") return false;
  if (name.size() > 4 && name.ends_with(".part")) return false;
  return true;
}

core::Result<std::vector<std::string>> list_source_files(const std::string& folder) {
  auto walk = fsutil::walk_tree(folder, kMostEntries, [](const std::string& p) { return keep_file(p); });
  // A cut-off listing is an error rather than a short list: the files beyond the limit would be
  // missed silently, and a card could be reported as removable without them.
  if (walk.truncated)
    return failure(folder + " holds more than " + std::to_string(kMostEntries) +
                   " files and folders: choose the folder that holds the footage");
  return walk.files;
}

// Gives the canonical path of a folder that may not exist yet: the deepest existing ancestor is
// made canonical and the missing names are put back. If only "/media/d" exists,
// "/media/d/New/Shoot" collects Shoot, then New, and appends them in reverse.
std::optional<std::string> resolve_path(const std::string& path) {
  std::filesystem::path p(path);
  // After a link, ".." leads somewhere other than the text suggests, and among missing names it
  // cannot be looked up at all, so it is refused anywhere in the path.
  for (const auto& c : p)
    if (c == "..") return std::nullopt;
  std::vector<std::string> removed;
  std::filesystem::path cur = p;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(cur, ec)) {
      auto c = canonical_path(cur.string());
      if (!c) return std::nullopt;
      std::filesystem::path out(*c);
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        if (!is_plain_name(*it)) return std::nullopt;
        out /= *it;
      }
      return out.string();
    }
    if (!cur.has_relative_path()) return std::nullopt;
    std::string name = cur.filename().string();
    if (name.empty()) {  // a trailing separator
      cur = cur.parent_path();
      continue;
    }
    removed.push_back(name);
    cur = cur.parent_path();
    if (cur.empty()) return std::nullopt;
  }
}

// With 3 added, 1 known, none failed and a removable card, the text is "3 file(s) added to Shoot,
// 1 already there. The card can be removed."
std::string card_summary_text(const std::string& project, std::uint64_t added, std::uint64_t known,
                              std::uint64_t failed, bool card, bool card_removable) {
  std::string text = std::to_string(added) + " file(s) added to " + project;
  if (known > 0) text += ", " + std::to_string(known) + " already there";
  if (failed > 0)
    text += ", " + std::to_string(failed) + " failed" + (card ? ": nothing was deleted from the card" : "");
  text += ".";
  if (card_removable) text += " The card can be removed.";
  return text;
}

// Both paths must be in the same canonical form, because the kept folders are recognised by
// comparing paths. The starting folder itself goes too when it ends up empty.
void prune_empty_folders(const std::string& folder, const std::string& project) {
  // The project's fixed folders stay, even when a move emptied them.
  std::vector<std::string> keep;
  for (auto f : kTreeFolders) keep.push_back(fsutil::join(project, f));
  keep.push_back(project);
  prune(folder, 0, keep);
}

core::Result<core::Json> add_footage(const FootageAddRequest& req,
                                     const std::function<void(core::Json&&)>& print) {
  if (req.sources.empty()) return failure("Nothing to add: give a folder, files or a memory card");
  if (req.into.empty() || req.into.front() != '/') return failure("the project folder must be a full path");
  auto project = resolve_path(req.into);
  if (!project) return failure("the project folder is not a plain folder");
  std::optional<std::string> root;
  if (req.projects_root) root = resolve_path(*req.projects_root);

  // All sources are checked before any is listed, so one bad source refuses the whole request with
  // nothing changed on the drive.
  for (const auto& s : req.sources) {
    struct stat st, lst;
    // stat follows a link and lstat does not: a link to nothing is reported as not found, a
    // working link as a link. This has to come before the canonical path, which no longer shows
    // the link.
    if (::stat(s.c_str(), &st) != 0) return failure("Not found: " + s);
    if (::lstat(s.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode))
      return failure(s + " is a link: choose the folder it points to");
    auto c = canonical_path(s);
    if (!c) return failure("Not found: " + s);
    // Listing such a source would also find the project's own files and add them to the project
    // again.
    if (fsutil::is_within(*project, *c)) return failure(s + " contains the project: choose the shoot's own folder");
    // Only a move may start inside the project: it sorts files already there into the folders of
    // their kinds.
    if (fsutil::is_within(*c, *project) && !req.move) return failure(s + " is already in the project");
    if (root) {
      if (fsutil::is_within(*root, *c))
        return failure(s + " contains the Corvane projects folder: choose the shoot's own folder");
      if (fsutil::is_within(*c, *root) && !fsutil::is_within(*c, *project))
        return failure(s + " is inside a Corvane project: footage is added from outside the projects");
    }
  }

  std::vector<Entry> entries;
  for (const auto& s : req.sources) {
    struct stat lst;
    // A card is searched in its DCIM and PRIVATE folders when it has either, otherwise as a whole,
    // and only files of a known kind are taken. The entry keeps the card as its source, so the
    // plan shows paths from the card's top.
    if (req.card) {
      std::vector<std::string> roots;
      for (const char* sub : {"DCIM", "PRIVATE"})
        if (real_folder(fsutil::join(s, sub))) roots.push_back(fsutil::join(s, sub));
      if (roots.empty()) roots.push_back(s);
      for (const auto& r : roots) {
        auto files = list_source_files(r);
        if (!files) return files.error();
        for (auto& f : *files)
          if (media_kind(f) != FootageKind::kNone) entries.emplace_back(f, s, true);
      }
      continue;
    }
    // Looked at again after the checks: a source that has vanished or become a link since then is
    // passed over.
    if (::lstat(s.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
    if (S_ISDIR(lst.st_mode)) {
      auto files = list_source_files(s);
      if (!files) return files.error();
      for (auto& f : *files) entries.emplace_back(f, s, true);
    } else if (S_ISREG(lst.st_mode) && keep_file(s)) {
      entries.emplace_back(s, s, false);
    }
  }
  if (entries.empty()) {
    std::string all;
    for (const auto& s : req.sources) all += (all.empty() ? "" : ", ") + s;
    return failure("No files found in " + all);
  }

  core::Json notes = core::Json::array();
  bool copied_outside = false;
  std::uint64_t bytes_total = 0, to_copy = 0, reclaimed = 0;
  std::vector<std::string> stale_parts;
  for (auto& e : entries) {
    if (req.move && !req.card) {
      auto c = canonical_path(e.source);
      // Originals are given up only when their source lies strictly inside the project. Anything
      // else in a move request, and everything from a card, is copied.
      e.move = c && strictly_within(*project, *c);
    }
    if (req.move && !e.move) copied_outside = true;
    e.size = file_size(e.file);
    bytes_total += e.size;
    // Only what still has to be copied needs room on the drive; the part
    // file that a run cut off left for it is room this run gets back.
    const std::string target = e.move ? std::string() : target_of(e.file, req.into);
    if (!e.move && !already_at_target(target, e.size)) {
      // The total covers every file, this sum only those that need new room. With 10 GB to move,
      // 20 GB already at the target and 30 GB new, the total is 60 GB and this is 30 GB.
      to_copy += e.size;
      std::string part = target.empty() ? std::string() : planned_part(target);
      if (std::uint64_t held = part.empty() ? 0 : import::stale_part_bytes(part)) {
        reclaimed = saturating_add(reclaimed, held);
        stale_parts.push_back(std::move(part));
      }
    }
    e.plan = plan_text(e);
  }
  if (copied_outside)
    notes.push_back("Footage from outside the project is copied, never deleted: the originals stay where they are.");

  for (auto f : kTreeFolders) {
    std::error_code ec;
    std::filesystem::create_directories(fsutil::join(req.into, f), ec);
    struct stat st;
    // An error matters only if no folder is there afterwards. stat follows links, so a link to a
    // folder serves as well.
    if (ec && !(::stat(fsutil::join(req.into, f).c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      return failure("the project folder cannot be made: " + ec.message());
  }

  // If the free space cannot be measured, the run goes on without this check. With 20 GiB free, 8
  // to copy and a reserve of 15, 23 are needed, so the add is refused and the text says 12.0 would
  // be left.
  if (auto measured = fsutil::free_bytes_near(req.into)) {
    std::uint64_t free = saturating_add(*measured, reclaimed);
    std::uint64_t needed = saturating_add(to_copy, free_space_reserve());
    if (free < needed) {
      char gb[64];
      // Subtracted as doubles because the copy can be larger than the free space; unsigned numbers
      // would wrap, while this shows a negative amount.
      std::snprintf(gb, sizeof gb, "%.1f", (double(free) - double(to_copy)) / double(kGiB));
      return failure(std::string("Not enough free space on the project's drive: about ") + gb +
                     " GB would be left. Free some space, or choose another drive.");
    }
  }

  // Before the first copy, so that the room they held is there for it.
  for (const auto& part : stale_parts) import::remove_stale_part(part);

  core::Json plan = core::Json::array();
  for (const auto& e : entries) plan.push_back(e.plan);
  print(core::Json{{"bytes_total", bytes_total}, {"notes", notes}, {"plan", plan}, {"total", entries.size()}});

  core::Json files = core::Json::array();
  // Each finished file raises done and exactly one of added, known and failed. A move raises
  // deleted as well as added.
  std::uint64_t bytes_done = 0, done = 0, added = 0, known = 0, failed = 0, deleted = 0;
  import::Copier copier;  // one set of copy threads and buffers for the whole run
  // The file that progress lines name. The progress function reads it without a null test, so it
  // must be set before any line is printed, including the copier's waiting line.
  const Entry* current = nullptr;
  auto progress = [&](std::string_view state, std::optional<std::string> note) {
    core::Json line{{"bytes_done", bytes_done}, {"bytes_total", bytes_total}, {"done", done},
                    {"file", current->plan},    {"state", state},             {"total", entries.size()}};
    if (note) line["note"] = std::move(*note);
    print(std::move(line));
  };
  // Another add (another process) copies the same file to the same name:
  // this one waits for it and then finds the file there.
  copier.on_wait([&] { progress("waiting", "another add is copying this file: waiting for it"); });
  // A small file's check runs on the copier's thread while the next files
  // are read and written; its lines (and its record) come in turn, once it
  // is checked, so that they stay in the files' order and "copied" is only
  // said of a file in place.
  std::deque<const Entry*> in_hand;
  // Closes one file: appends its record, counts it and prints its last line. It sets the current
  // file itself, so that the line names this file whatever was started since.
  auto finish = [&](const Entry& e, const import::ImportOutcome& out) {
    current = &e;
    core::Json rec = core::Json::object();
    rec["action"] = out.action;
    rec["bytes"] = e.size;
    if (out.action == "failed")
      rec["error"] = out.message.value_or("");
    else
      rec["path"] = textfmt::lossy_utf8(out.path);
    rec["file"] = textfmt::lossy_utf8(last_name(e.file));
    rec["folder"] = std::string(folder_for_kind(media_kind(e.file)));
    rec["source"] = textfmt::lossy_utf8(e.file);
    files.push_back(std::move(rec));
    std::string note;
    if (out.action == "copied") {
      note = "copied and verified";
      ++added;
    } else if (out.action == "moved") {
      note = "moved";
      ++added;
      ++deleted;
    } else if (out.action == "known") {
      note = "already in the project";
      ++known;
    } else {
      note = "FAILED: " + out.message.value_or("");
      ++failed;
    }
    // Progress counts the bytes of files that arrived, not of those that failed.
    if (out.action != "failed") bytes_done += e.size;
    ++done;
    progress(out.action == "failed" ? "failed" : "done", std::move(note));
  };
  auto start_line = [&](const Entry& e) {
    current = &e;
    progress(e.move ? "moving" : "copying", std::nullopt);
  };
  // The oldest file in hand ends; the next one's start line follows.
  auto finish_oldest = [&] {
    // Refers to the entry in the vector, not to the queue's slot, so it stays valid after the pop.
    const Entry& e = *in_hand.front();
    // Each accepted import_ahead adds one queue element and each collect removes one; breaking
    // that pairing would credit an outcome to the wrong file.
    auto out = copier.collect();
    in_hand.pop_front();
    finish(e, out);
    if (!in_hand.empty()) start_line(*in_hand.front());
  };
  // With small files A and B and a large C, the lines run: A copying, A done, B copying, B done, C
  // copying, C done, even though B may have been read while A was being checked.
  for (const auto& e : entries) {
    const std::string folder = fsutil::join(req.into, folder_for_kind(media_kind(e.file)));
    // Makes room before offering the next file, so that no more than kAhead files are in hand.
    if (in_hand.size() == import::Copier::kAhead) finish_oldest();
    if (!e.move && copier.import_ahead(e.file, req.into, folder)) {
      in_hand.push_back(&e);
      // Only a file that is alone in the queue is announced here; one queued behind others gets
      // its start line when the file before it ends.
      if (in_hand.size() == 1) start_line(e);
      while (!in_hand.empty() && copier.oldest_ready()) finish_oldest();
      continue;
    }
    // A move, a large file, or one that must wait for those in hand.
    while (!in_hand.empty()) finish_oldest();
    start_line(e);
    finish(e, import::import_footage_file(e.file, req.into, folder,
                                          e.move ? import::ImportMode::kMove : import::ImportMode::kCopy, &copier));
  }
  while (!in_hand.empty()) finish_oldest();

  // One failed file stops all pruning. The mode need not be tested, since a folder inside the
  // project gets past the checks only in a move request.
  if (failed == 0) {
    for (const auto& s : req.sources) {
      struct stat lst;
      if (::lstat(s.c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) continue;
      auto c = canonical_path(s);
      if (c && strictly_within(*project, *c)) prune_empty_folders(*c, *project);
    }
  }
  // Files already in the project do not count against the card; only a failure does.
  bool removable = req.card && failed == 0;
  std::string name = textfmt::lossy_utf8(last_name(req.into));
  if (req.card && failed > 0)
    notes.push_back(std::to_string(failed) + " file(s) failed the check: try again. The card keeps all its files.");

  core::Json report = core::Json::object();
  report["added"] = added;
  report["card_removable"] = removable;
  report["deleted"] = deleted;
  report["failed"] = failed;
  report["files"] = std::move(files);
  report["kind"] = req.card ? "card" : (req.drop ? "drop" : "folder");
  report["message"] = card_summary_text(name, added, known, failed, req.card, removable);
  // This is what was asked for. What happened to each file is in its record's action, which can be
  // "copied" in a move request.
  report["mode"] = req.move ? "move" : "copy";
  report["notes"] = std::move(notes);
  report["project"] = name;
  report["project_dir"] = textfmt::lossy_utf8(req.into);
  return report;
}

}  // namespace addfootage
