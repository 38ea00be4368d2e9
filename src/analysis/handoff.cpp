/*
 * Builds the handoff list of a Premiere project: the media, templates and fonts it names, which of
 * them are missing or lie outside the project folder, and optional copies of the outside files.
 * write_handoff_list picks the project file and a list number, and check_project does the work on
 * one Json object: it reads the XML, fills the entries, lets copy_outside add to them, then
 * derives fonts, missing and outside. The finished object is written as JSON and as an HTML page
 * under one label. Failures carry one reason code and differ in their text.
 */
#include "analysis/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/prscan.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/pyjson.h"
#include "core/textfmt.h"
#include "lifecycle/setup.h"

namespace handoff {

namespace {

using core::Json;

core::Error failure(std::string text) { return core::fail(kHandoffFailed, std::move(text)); }

// Follows links, so a link to a present file counts as found, and a link whose target is gone
// counts as missing.
bool stat_follow(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// Seconds and nanoseconds go into one integer so that a single comparison covers both: 2 s and 5
// ns give 2000000005. The field has another name on Apple systems.
std::int64_t mtime_ns(const struct stat& st) {
#if defined(__APPLE__)
  const auto& ts = st.st_mtimespec;
#else
  const auto& ts = st.st_mtim;
#endif
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// True when `path` lies below `folder`, component by component (never the
// folder itself).
bool is_below(const std::string& path, const std::string& folder) {
  // Comparing whole components keeps "/a/bc" from passing as below "/a/b", which a plain prefix
  // test on the strings would allow. Both paths should be absolute, as check_project passes them.
  auto p = fsutil::path_components(path), f = fsutil::path_components(folder);
  return p.size() > f.size() && std::equal(f.begin(), f.end(), p.begin());
}

// True when a component of the path is a hidden name ("." first, not "."
// or ".." themselves).
bool through_hidden_folder(std::string_view path) {
  auto parts = fsutil::path_components(path);
  // The last component is dropped first, so only the folders on the way count: "/u/.cache/a.mov"
  // is refused, "/u/clips/.a.mov" is not.
  if (!parts.empty()) parts.pop_back();
  for (const auto& c : parts)
    if (c.size() > 1 && c[0] == '.' && c != "..") return true;
  return false;
}

std::string system_text(int err) { return core::os_error_text(err); }

// --- Base64 and the readings of a title text --------------------------------------

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient: letters of the alphabet in order, anything else skipped; padding
// that completes a group ends the data. False when data ends inside a group.
// Decodes into `out` (emptied first), so that a buffer can serve many texts.
bool lenient_base64(std::string_view text, std::string& out) {
  // Letters gather in `acc`, 6 bits each, and four of them give three bytes. `n` counts the
  // letters of the open group, `pads` the "=" signs met since its last letter.
  out.clear();
  std::uint32_t acc = 0;
  int n = 0, pads = 0;
  for (char c : text) {
    if (c == '=') {
      // Padding counts only after 2 or 3 letters; elsewhere "=" is skipped like any foreign
      // character. Two letters hold 12 bits, of which the low 4 are filler; three hold 18 with 2
      // filler bits. "TWE=" gathers 19, 22 and 4, so acc is 79236, and the shifts by 10 and 2 give
      // 77 and 97, "Ma". What follows completed padding is not read.
      if (n == 2 || n == 3) {
        ++pads;
        if ((n == 2 && pads == 2) || (n == 3 && pads == 1)) {
          if (n == 2) out += char((acc >> 4) & 0xFF);
          else out += char((acc >> 10) & 0xFF), out += char((acc >> 2) & 0xFF);
          return true;
        }
      }
      continue;
    }
    int v = b64_value(c);
    if (v < 0) continue;
    // A letter after a lone "=" carries on the group, so the padding seen so far no longer counts.
    pads = 0;
    acc = (acc << 6) | std::uint32_t(v);
    if (++n == 4) {
      out += char((acc >> 16) & 0xFF);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // Letters left over without their padding make the whole reading fail, though `out` may already
  // hold bytes; fonts_of_text then ignores them.
  return n == 0;
}

// Four bytes are enough for any code point in UTF-8. utf16le_text keeps surrogates away from here,
// since they have no UTF-8 form.
void append_cp(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_int32_t(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

// Reads two bytes per unit, low byte first; an odd last byte is ignored. Surrogates without a
// partner are dropped, in line with utf8_dropping.
std::string utf16le_text(std::string_view b) {
  std::string out;
  std::size_t units = b.size() / 2;
  auto unit = [&](std::size_t k) { return char32_t(std::uint8_t(b[2 * k])) | (char32_t(std::uint8_t(b[2 * k + 1])) << 8); };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
        // Each half of the pair brings 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600. The extra step of `k` passes the second half, which is used up.
        append_cp(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
        ++k;
      }
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) continue;
    append_cp(out, u);
  }
  return out;
}

// UTF-8 with invalid sequences dropped (nothing put in their place).
std::string utf8_dropping(std::string_view b) {
  std::string out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(b.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(b.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // On a bad sequence just one byte is skipped, so reading picks up again at the next byte that
    // starts a valid character.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), std::size_t(n));
    p += n;
    left -= n;
  }
  return out;
}

// --- The font matcher -------------------------------------------------------------------

// A word character in the Unicode sense of \w: letters, marks, decimal and
// letter numbers, connector punctuation, the two joiners, and the letter-like
// symbols that are Alphabetic.
bool word_char(char32_t c) {
  // ASCII is answered without the table lookup, as most text scanned here is likely to need
  // nothing more.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  // These ranges are circled, squared and similar letters. Their general category is "other
  // symbol", so the switch below would turn them down.
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
      (c >= 0x1F170 && c <= 0x1F189))
    return true;
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code point that ends just before byte `i` of valid UTF-8 text.
char32_t char_before(std::string_view s, std::size_t i) {
  // `i` must be above 0, or the subtraction wraps; match_fonts tests for i == 0 first. The loop
  // steps back over continuation bytes to the lead byte.
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start), utf8proc_ssize_t(i - start), &cp);
  return char32_t(cp);
}

// `i` must be below the size and at the start of a character; match_fonts handles the end of the
// text before it calls this.
char32_t char_at(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &cp);
  return char32_t(cp);
}

// Where one style begins another, the boundary test sorts them out: for "Arial-BoldItalic" the
// entry "Bold" fits the letters but is followed by "I", a word character, so the search goes on to
// "BoldItalic".
constexpr std::string_view kStyles[] = {"Regular", "Bold",      "Light",    "Medium",    "Black",     "Italic",
                                        "SemiBold", "Semibold", "ExtraBold", "Extrabold", "Thin",     "Heavy",
                                        "Condensed", "Book",    "Roman",    "ExtraLight", "BoldItalic"};

// The matches of \b([A-Z][A-Za-z0-9]{2,}(?:[A-Z][a-z0-9]+)*-(?:styles))\b,
// leftmost and non-overlapping, by a linear scan. The part before the hyphen
// matches exactly the runs of 3 or more ASCII letters and digits that start
// with a capital, so a match can only start at the start of such a run that
// ends at a hyphen; the styles are tried in their order, each needing a word
// boundary after it.
void match_fonts(std::string_view s, std::set<std::string>& out) {
  // `i` stays at the start of a character throughout, which char_before and char_at rely on. Each
  // round moves it forward, so the scan ends.
  std::size_t i = 0;
  while (i < s.size()) {
    bool boundary = i == 0 || !word_char(char_before(s, i));
    if (!boundary || !(s[i] >= 'A' && s[i] <= 'Z')) {
      // Skip a whole run of word characters: no match starts inside one.
      if (ascii_alnum(s[i])) {
        while (i < s.size() && ascii_alnum(s[i])) ++i;
      } else {
        // One whole character is passed, its lead byte and then its continuation bytes, so that
        // the next boundary test does not begin in the middle of it.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      }
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && ascii_alnum(s[j])) ++j;
    // Zero can stand for "no match", because a real match ends after at least three characters, a
    // hyphen and a style.
    std::size_t matched_end = 0;
    if (j - i >= 3 && j < s.size() && s[j] == '-') {
      std::string_view rest = s.substr(j + 1);
      for (std::string_view style : kStyles) {
        if (!rest.starts_with(style)) continue;
        std::size_t end = j + 1 + style.size();
        // The character after the style must not be a word character: "Inter-Bold," matches, while
        // "Inter-Bold_2" and "Inter-Bolder" do not.
        if (end == s.size() || !word_char(char_at(s, end))) {
          matched_end = end;
          break;
        }
      }
    }
    if (matched_end) {
      out.emplace(s.substr(i, matched_end - i));
      i = matched_end;
    } else {
      // A run without a valid style is passed as a whole, since no later place inside it has a
      // word boundary before it. The hyphen at `j` is then skipped by the branch above.
      i = j;
    }
  }
}

// Searches up to three readings of one text: as it stands, and its Base64 decoding taken as
// UTF-16LE and as UTF-8. The set joins them, so a name found in two readings is kept once.
void fonts_of_text(std::string_view text, std::set<std::string>& out) {
  // The limit of 16 is in characters. There are never more characters than bytes, so this test
  // spares the count for short texts. "Arial-Bold" alone has 10 characters and is not searched.
  if (text.size() < 16) return;
  std::size_t scalars = 0;
  bool ascii = true, hyphen = false;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a character, so counting the others counts the
    // characters.
    scalars += (c & 0xC0) != 0x80;
    ascii &= c < 0x80;
    hyphen |= c == '-';
  }
  if (scalars < 16) return;
  // Every font name holds a hyphen, so a reading without one is not
  // searched: in the decoded bytes a hyphen of either reading is the byte
  // 0x2D (UTF-8) or that byte and a zero (UTF-16LE).
  if (hyphen) match_fonts(text, out);
  // The Base64 alphabet is plain ASCII, so a text with other characters is not tried as Base64.
  if (!ascii) return;
  thread_local std::string bytes;  // the decoding of one text after another
  if (!lenient_base64(text, bytes) || bytes.find('-') == std::string::npos) return;
  match_fonts(utf16le_text(bytes), out);
  match_fonts(utf8_dropping(bytes), out);
}

// --- The media of the document --------------------------------------------------------

// Every Media element in document order with the first FilePath element below
// it (none when there is none), in one pass over the tree: a Media element
// waits among the open ones until a FilePath is met below it, so nested Media
// elements cost no second search of their subtrees. The fonts of every
// element's first text are gathered on the way. The pass is pugixml's own
// walk (iterative, every node with its depth), which goes from node to node
// inside the library: an open Media element is left once a node no deeper
// than it comes, and a text node that is its element's first child is that
// element's first text.
std::vector<std::pair<prscan::Element, prscan::Element>> media_file_paths(prscan::Element top,
                                                                          std::set<std::string>& fonts) {
  struct Walker : pugi::xml_tree_walker {
    // In document order. `waiting` refers to these entries by index, because the vector may move
    // its elements as it grows.
    std::vector<std::pair<prscan::Element, prscan::Element>> media;
    std::vector<std::pair<std::size_t, int>> waiting;  // open Media elements still without a FilePath, and their depth
    std::set<std::string>& fonts;
    explicit Walker(std::set<std::string>& fonts) : fonts(fonts) {}

    void element(prscan::Element e, int depth) {
      std::string_view name = prscan::local_name(e);
      if (name == "FilePath") {
        // The open Media elements all contain this FilePath, so each takes it. Clearing the list
        // afterwards is what makes the first one win: a second FilePath in the same Media finds
        // nobody waiting.
        for (const auto& w : waiting) media[w.first].second = e;
        waiting.clear();
      } else if (name == "Media") {
        media.emplace_back(e, prscan::Element());
        waiting.emplace_back(media.size() - 1, depth);
      }
    }
    bool for_each(pugi::xml_node& n) override {
      // Elements still waiting at this depth or deeper have ended, because the walk has moved on
      // to a sibling or further up. They must go before the node is handled, or a FilePath outside
      // them would be given to them.
      int d = depth();
      while (!waiting.empty() && waiting.back().second >= d) waiting.pop_back();
      pugi::xml_node_type type = n.type();
      if (type == pugi::node_element)
        element(n, d);
      else if ((type == pugi::node_pcdata || type == pugi::node_cdata) && !n.previous_sibling())
        fonts_of_text(n.value(), fonts);
      return true;
    }
  };
  Walker w(fonts);
  // The traversal visits what is below `top`, not `top` itself, so it is entered by hand. Nodes
  // directly below it have depth 0, so at -1 it stays open for the whole walk.
  w.element(top, -1);
  top.traverse(w);
  return std::move(w.media);
}

// --- Installed fonts ----------------------------------------------------------------------

std::unordered_set<std::string> installed_fonts() {
  // A font counts as installed by its file name; the font files are not opened. CORVANE_FONT_DIRS,
  // when set, replaces the standard folders instead of adding to them.
  std::vector<std::string> folders;
  if (const char* dirs = std::getenv("CORVANE_FONT_DIRS")) {
    std::string_view v = dirs;
    std::size_t i = 0;
    while (true) {
      std::size_t j = v.find(':', i);
      // Empty pieces are kept here and passed over below: "/a::/b" gives "/a", "" and "/b", and a
      // variable set to nothing leaves no folder to search.
      folders.emplace_back(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  } else {
    folders = {"/Library/Fonts", "/System/Library/Fonts", fsutil::join(fsutil::join(setup::home_dir(), "Library"), "Fonts"),
               "/Library/Application Support/Adobe/Fonts"};
  }
  std::unordered_set<std::string> names;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    auto walk = fsutil::walk_tree(folder, 100'000, [](const std::string& p) {
      return fsutil::has_extension(p, {"ttf", "otf", "ttc", "dfont"});
    });
    for (const auto& f : walk.files) {
      auto name = fsutil::file_name(f);
      if (!name) continue;
      std::string_view stem = *name;
      // The name without its last extension is normalized in the same way as the names from the
      // titles, so "Inter-Bold.ttf" is stored as "interbold".
      stem = stem.substr(0, stem.rfind('.'));
      names.insert(normalize_font_name(textfmt::lossy_utf8(stem)));
    }
  }
  return names;
}

// --- Copies -------------------------------------------------------------------------------

// Makes `path` as a real folder (with missing parents, 0777 before the mask);
// a link in its place is refused.
core::Status make_real_folder(const std::string& path) {
  std::error_code ec;
  // The error code is not looked at: what stands at the path afterwards decides, so a folder that
  // was there already passes.
  std::filesystem::create_directories(path, ec);
  struct stat st {};
  // lstat shows a link itself, not its target. This covers the last component only; links among
  // the parents are followed.
  if (::lstat(path.c_str(), &st) != 0) return failure(path + " could not be made: " + system_text(errno));
  if (S_ISLNK(st.st_mode)) return failure(path + " could not be made: it is a link");
  if (!S_ISDIR(st.st_mode)) return failure(path + " could not be made: " + system_text(ENOTDIR));
  return core::Done{};
}

// Copies the regular file `from` to a new file `name` inside the folder
// `dir_fd` (created O_EXCL|O_NOFOLLOW), then gives it the source's
// modification time. Answers 0 or an errno value.
int copy_into(int dir_fd, const std::string& name, int src_fd, const struct stat& src_st) {
  // O_EXCL makes an existing name an error, so a file that appeared after the caller's search for
  // a free name is not overwritten.
  core::Fd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return errno;
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(src_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved first because unlinkat may change errno. The partial file is removed so
      // that it does not hold the name.
      int e = errno;
      ::unlinkat(dir_fd, name.c_str(), 0);
      return e;
    }
    if (n == 0) break;
    if (int e = fsutil::write_all(out.get(), std::string_view(buf.data(), std::size_t(n)))) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      return e;
    }
  }
  // The time is set after the last write, as a write would change it again. copy_outside knows an
  // earlier copy by its size and this time. UTIME_OMIT leaves the access time as it is.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
#if defined(__APPLE__)
  times[1] = src_st.st_mtimespec;
#else
  times[1] = src_st.st_mtim;
#endif
  (void)::futimens(out.get(), times);  // a failure only means a later copy again
  return 0;
}

// Copies the outside entries into "<project>/handoff/media".
core::Status copy_outside(const std::string& project_folder, Json& list) {
  // Works on the list while check_project is still building it: every entry needs "found" and
  // "inside_project", and "copied" must already be an array. The first failure ends the run, and
  // files copied before it stay on disk.
  std::string media_dir = fsutil::join(fsutil::join(project_folder, "handoff"), "media");
  for (const char* group : {"media", "templates"}) {
    for (Json& entry : list[group]) {
      if (!entry["found"].get<bool>() || entry["inside_project"].get<bool>()) continue;
      std::string src = entry["path"].get<std::string>();
      auto name_view = fsutil::file_name(src);
      if (!name_view || *name_view == "." || *name_view == "..") continue;
      // A received project must not make the copy gather private files.
      if (through_hidden_folder(src) || through_hidden_folder(fsutil::absolute_path(src))) continue;
      // Non-blocking, so a FIFO in the list cannot hang the copy; only
      // regular files are copied, anything else stays listed.
      core::Fd src_fd(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      // A file that was found but cannot be opened stops the whole copy, unlike one that is not a
      // regular file, which is passed over.
      if (!src_fd.valid()) return failure(src + " could not be copied: " + system_text(errno));
      struct stat src_st {};
      if (::fstat(src_fd.get(), &src_st) != 0) return failure(src + " could not be copied: " + system_text(errno));
      if (!S_ISREG(src_st.st_mode)) continue;
      // The folders are made only once there is a file to copy. "handoff" is checked by itself
      // before "media", because make_real_folder refuses a link only in the last component.
      if (auto made = make_real_folder(fsutil::join(project_folder, "handoff")); !made) return made;
      if (auto made = make_real_folder(media_dir); !made) return made;
      // The name search and the copy work relative to this descriptor, so both stay in the same
      // folder even if its path is renamed meanwhile.
      core::Fd dir(::open(media_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return failure(media_dir + " could not be made: " + system_text(errno));
      std::string name(*name_view);
      std::size_t dot = name.rfind('.');
      // A dot in first place does not start an extension: "clip.mov" splits into "clip" and
      // ".mov", while ".clip" is all stem.
      bool has_ext = dot != std::string::npos && dot != 0;
      std::string stem = has_ext ? name.substr(0, dot) : name;
      std::string ext = has_ext ? name.substr(dot) : std::string();
      std::string chosen;
      bool exists = false;
      // Different files may share a name: the second "clip.mov" becomes "clip_2.mov", the third
      // "clip_3.mov". The number goes before the extension so that the file type stays
      // recognisable.
      for (int n = 1; n <= 10'000; ++n) {
        std::string candidate = n == 1 ? name : stem + "_" + std::to_string(n) + ext;
        struct stat st {};
        if (::fstatat(dir.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          chosen = candidate;
          break;
        }
        // Same size and modification time are taken to mean an earlier copy of this file, which is
        // used again. Without this, each run with copying would add another numbered copy. The
        // contents are not compared.
        if (S_ISREG(st.st_mode) && st.st_size == src_st.st_size && mtime_ns(st) == mtime_ns(src_st)) {
          chosen = candidate;
          exists = true;
          break;
        }
      }
      if (chosen.empty()) return failure(src + " could not be copied: no free name in " + media_dir);
      if (!exists) {
        if (int e = copy_into(dir.get(), chosen, src_fd.get(), src_st)) return failure(src + " could not be copied: " + system_text(e));
      }
      std::string dest = fsutil::join(media_dir, chosen);
      // A reused copy is recorded like a new one, so "copied" lists the outside files now present
      // in the folder, not just those written in this run.
      entry["copied_to"] = dest;
      list["copied"].push_back(dest);
    }
  }
  return core::Done{};
}

// --- The page -----------------------------------------------------------------------------

std::string column_text(const Json& e, std::string_view column) {
  auto text = [&](const char* key) { return prscan::text_field(e, key); };
  auto is_true = [&](const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_boolean() && it->get<bool>();
  };
  auto is_false = [&](const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_boolean() && !it->get<bool>();
  };
  if (column == "File") return text("path");
  if (column == "Font") return text("name");
  if (column == "On this computer") return is_true("installed") ? "yes" : "no: send or install it";
  if (column == "Status") {
    // The order matters: a copied file also has "inside_project" false, so the copy has to be
    // tested before the last answer, "outside the project".
    if (is_false("found")) return "missing";
    if (is_true("inside_project")) return "in the project";
    if (e.contains("copied_to")) return "copied to handoff/media";
    return "outside the project";
  }
  if (column == "MB") {
    auto it = e.find("size_mb");
    if (it == e.end() || !it->is_number()) return "";
    double v = it->get<double>();
    // A missing file has a null size and already gave an empty cell above; a size that rounded to
    // zero does the same here.
    if (v == 0) return "";
    // Fixed notation writes out every digit, over 300 for the largest and smallest doubles, hence
    // the wide buffer.
    char buf[400];
    // Whole numbers get one decimal and others the shortest digits that read back the same: 12
    // prints as "12.0", 12.35 as "12.35".
    if (v == std::trunc(v) && std::fabs(v) < 1e16) {
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
      return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return "";
}

std::size_t count_of(const Json& list, const char* key) {
  auto it = list.find(key);
  return it != list.end() && it->is_array() ? it->size() : 0;
}

// Holds the keys of the list itself, up to "fonts_missing", followed by those of its entries.
// write_handoff_list passes it to the printer for the JSON file.
const std::vector<std::string> kKeyOrder = {"project", "premiere_project", "checked", "media", "templates", "fonts",
                                            "copied", "missing", "outside", "fonts_missing", "path", "found",
                                            "inside_project", "size_mb", "copied_to", "name", "installed"};

}  // namespace

// Compares size and modification time, not contents, and follows links. If either file cannot be
// examined, the answer is false.
bool same_file_stamp(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (!stat_follow(a, &sa) || !stat_follow(b, &sb)) return false;
  return sa.st_size == sb.st_size && mtime_ns(sa) == mtime_ns(sb);
}

// Brings title names and file names to one form by dropping spaces, hyphens and everything outside
// a-z and 0-9: "Source Sans-Bold" and "SourceSans-Bold" both become "sourcesansbold". A name
// without ASCII letters or digits becomes empty.
std::string normalize_font_name(std::string_view text) {
  std::string lowered = textfmt::unicode_lower(text);
  std::string out;
  for (char c : lowered)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// The set gives the names sorted and without repeats.
std::vector<std::string> font_names_in(std::string_view text) {
  std::set<std::string> found;
  fonts_of_text(text, found);
  return {found.begin(), found.end()};
}

// Builds the list without writing it; `checked` is stored as given. With `copy` set, outside files
// are copied on the way, and a failed copy fails the whole check.
core::Result<Json> check_project(const std::string& project_folder, const std::string& project_file, bool copy,
                                 const std::string& checked) {
  auto bytes = prscan::read_regular_file(project_file, prscan::kDiskCap);
  if (!bytes) {
    if (bytes.error().reason == prscan::kTooBig) return failure(std::string(prscan::kTooLargeText));
    return failure("the Premiere project could not be read: " + bytes.error().text);
  }
  auto expanded = prscan::read_gzip_capped(*bytes);
  // The compressed bytes are released before parsing, so they do not take up memory beside the
  // expanded text and the tree. clear alone would keep the allocation.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!expanded) return failure(std::string(prscan::kTooLargeText));
  // Decoded in place: a project in valid UTF-8 is never held twice.
  auto doc = prscan::parse_xml(textfmt::lossy_utf8(std::move(*expanded)), true);
  if (!doc) return failure("the Premiere project is not readable XML: " + doc.error().text);
  std::string abs_folder = fsutil::absolute_path(project_folder);

  Json list = Json::object();
  auto folder_name = fsutil::file_name(project_folder);
  list["project"] = folder_name ? textfmt::lossy_utf8(*folder_name) : std::string();
  list["premiere_project"] = textfmt::lossy_utf8(project_file);
  list["checked"] = checked;
  list["media"] = Json::array();
  list["templates"] = Json::array();
  list["copied"] = Json::array();
  std::unordered_set<std::string> seen;
  std::set<std::string> fonts;
  // The elements are handles into the tree held by `doc`, which therefore has to live until the
  // loop is done.
  prscan::Element root = (*doc)->root;
  for (const auto& [media, fp] : media_file_paths(root, fonts)) {
    std::string path(prscan::trim(prscan::first_text(fp).value_or("")));
    if (path.empty()) continue;
    // Paths that differ only in case count as one file, and the first spelling is kept: after
    // "/V/A.mov", "/v/a.mov" adds no entry.
    if (!seen.insert(textfmt::unicode_lower(path)).second) continue;
    Json entry = Json::object();
    entry["path"] = path;
    struct stat st {};
    bool found = stat_follow(path, &st);
    entry["found"] = found;
    // Only an absolute path can be inside the project; a relative one counts as outside even if it
    // is found from the working folder.
    entry["inside_project"] = path.starts_with('/') && is_below(fsutil::absolute_path(path), abs_folder);
    // Bytes become units of 1048576 before rounding, so 1572864 bytes are 1.5. A missing file gets
    // null, which keeps it apart from an empty one.
    entry["size_mb"] = found ? Json(textfmt::round_decimals(double(st.st_size) / 1048576.0)) : Json(nullptr);
    // The extension alone decides the group, and an entry goes into one group only.
    bool is_template = fsutil::has_extension(path, {"mogrt", "aegraphic", "aep", "aepx", "prtl"});
    list[is_template ? "templates" : "media"].push_back(std::move(entry));
  }

  // Must run before the list is returned and printed, because it adds "copied_to" to the entries,
  // which the page shows as their status.
  if (copy)
    if (auto copied = copy_outside(project_folder, list); !copied) return copied.error();

  auto installed = installed_fonts();
  Json font_list = Json::array();
  Json fonts_missing = Json::array();
  for (const auto& name : fonts) {
    bool ok = false;
    if (!installed.empty()) {
      // Either the full name or the family before the hyphen is enough: "Inter-Bold" is met by a
      // file named "Inter-Bold.ttf" or by "Inter.ttf". If no font files were found, all names
      // count as missing.
      ok = installed.count(normalize_font_name(name)) > 0 ||
           installed.count(normalize_font_name(name.substr(0, name.find('-')))) > 0;
    }
    font_list.push_back(Json{{"name", name}, {"installed", ok}});
    if (!ok) fonts_missing.push_back(name);
  }
  list["fonts"] = std::move(font_list);
  // Both lists come from "found" and "inside_project", which copying leaves alone, so a copied
  // file is still listed as outside. A missing file goes into the first list only, wherever its
  // path points.
  Json missing = Json::array(), outside = Json::array();
  for (const char* group : {"media", "templates"}) {
    for (const Json& e : list[group]) {
      if (!e["found"].get<bool>()) missing.push_back(e["path"]);
      else if (!e["inside_project"].get<bool>()) outside.push_back(e["path"]);
    }
  }
  list["missing"] = std::move(missing);
  list["outside"] = std::move(outside);
  list["fonts_missing"] = std::move(fonts_missing);
  return list;
}

// One pass over the characters, so the "&" of an inserted entity is not escaped again. Text that
// already holds "&lt;" becomes "&amp;lt;" and is shown as written.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string html_cell(const Json& entry, std::string_view column) {
  return "<td>" + escape_html(column_text(entry, column)) + "</td>";
}

// Returns the rows of all entries joined together. No entries, or a value that is not an array,
// gives an empty string, by which html_page knows to print its "None" rows.
std::string html_row(const Json& entries, std::initializer_list<std::string_view> columns) {
  std::string out;
  if (!entries.is_array()) return out;
  for (const Json& e : entries) {
    out += "<tr>";
    for (std::string_view c : columns) out += html_cell(e, c);
    out += "</tr>";
  }
  return out;
}

// The rows arrive already escaped and go in as they are; the label and the texts taken from the
// list are escaped here. Escaping the rows again would show their tags as text.
std::string html_page(const Json& list, std::string_view label) {
  // Static because the lambda returns a reference, which has to stay valid when a key is absent.
  static const Json kEmpty = Json::array();
  auto group = [&](const char* key) -> const Json& {
    auto it = list.find(key);
    return it != list.end() ? *it : kEmpty;
  };
  std::string media_rows = html_row(group("media"), {"File", "Status", "MB"});
  std::string template_rows = html_row(group("templates"), {"File", "Status"});
  if (template_rows.empty()) template_rows = "<tr><td colspan=2>None</td></tr>";
  std::string font_rows = html_row(group("fonts"), {"Font", "On this computer"});
  if (font_rows.empty()) font_rows = "<tr><td colspan=2>None found in the titles</td></tr>";
  const std::string dot = " \xC2\xB7 ";
  std::string body = "<h1>Handoff list " + escape_html(label) + dot + escape_html(prscan::text_field(list, "project")) +
                     "</h1><p>" + std::to_string(count_of(list, "media")) + " media files" + dot +
                     std::to_string(count_of(list, "missing")) + " missing" + dot +
                     std::to_string(count_of(list, "outside")) + " outside the project folder" + dot +
                     std::to_string(count_of(list, "fonts_missing")) + " font(s) to install" + dot + "checked " +
                     escape_html(prscan::text_field(list, "checked")) +
                     "</p><h2>Media</h2><table><tr><th>File</th><th>Status</th><th>MB</th></tr>" + media_rows +
                     "</table><h2>Templates</h2><table><tr><th>File</th><th>Status</th></tr>" + template_rows +
                     "</table><h2>Fonts</h2><table><tr><th>Font</th><th>On this computer</th></tr>" + font_rows +
                     "</table><p>Fonts are listed, not copied: their licences usually do not allow passing them "
                     "on.</p>";
  const std::string style =
      "body{font:14px/1.45 -apple-system,'Segoe UI',Arial,sans-serif;margin:24px;color:#1d1d1f;background:#fff}"
      "table{border-collapse:collapse;width:100%;margin-bottom:16px}th,td{border:1px solid "
      "#d9d9de;padding:6px 8px;text-align:left}th{background:#f3f4f6}";
  return "<!doctype html><html><head><meta charset='utf-8'><title>Handoff list " + escape_html(label) +
         "</title><style>" + style + "</style></head><body>" + body + "</body></html>";
}

// Checks the folder, chooses the project file, runs the check and only then picks the number and
// writes both files, so a failed check uses up no list number. Returns the printed summary.
core::Result<std::string> write_handoff_list(const std::string& project_folder,
                                             const std::optional<std::string>& project_file, bool copy) {
  auto folder_name = fsutil::file_name(project_folder);
  std::string name = folder_name ? textfmt::lossy_utf8(*folder_name) : std::string();
  struct stat st {};
  if (!stat_follow(project_folder, &st) || !S_ISDIR(st.st_mode)) return failure("No project named " + name);

  std::string prproj;
  if (project_file) {
    prproj = *project_file;
  } else {
    std::string premiere = fsutil::join(project_folder, "premiere");
    // A project file named after the folder wins over the others, even over newer ones.
    std::string named = fsutil::join(premiere, std::string(folder_name.value_or("")) + ".prproj");
    struct stat pst {};
    if (stat_follow(named, &pst)) {
      prproj = named;
    } else {
      std::vector<fsutil::ProjectFile> files;
      for (const auto& item : fsutil::list_folder(premiere))
        if (auto f = fsutil::keep_project_files(item)) files.push_back(*f);
      // Ascending order, so the file with the highest time is last and is taken below. Among equal
      // times the stable sort keeps the listing order, and the last one listed wins.
      std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return std::pair(a.secs, a.nanos) < std::pair(b.secs, b.nanos);
      });
      if (files.empty()) return failure("no Premiere project found for " + name + ": give it with --prproj");
      prproj = files.back().path;
    }
  }

  std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);

  auto list = check_project(project_folder, prproj, copy, when);
  if (!list) return list.error();

  std::string handoff_dir = fsutil::join(project_folder, "handoff");
  // Stays empty when there is no list yet, which gives "v1.0". Otherwise the highest number counts
  // and gaps are not filled: lists 0 and 4 lead to "v1.5".
  std::optional<std::uint64_t> highest;
  for (std::uint64_t n : fsutil::handoff_list_numbers(handoff_dir)) highest = std::max(highest.value_or(0), n);
  // Adding 1 to the largest value would wrap to 0 and reuse an old label. An empty optional does
  // not compare equal to it, so a first list passes.
  if (highest == std::numeric_limits<std::uint64_t>::max())
    return failure(handoff_dir + " holds the last possible list number");
  std::uint64_t number = highest ? *highest + 1 : 0;
  std::string label = "v1." + std::to_string(number);

  // Needed even after a copy run, because copy_outside makes the folder only when it has a file to
  // copy.
  if (auto made = make_real_folder(handoff_dir); !made) return made.error();
  pyjson::Options file_style{1, false, kKeyOrder};
  std::string json_path = fsutil::join(handoff_dir, "Handoff list " + label + ".json");
  if (auto w = fsutil::write_atomic(json_path, pyjson::to_string(*list, file_style)); !w)
    return failure(w.error().text);
  // The JSON file is already in place here. If the page cannot be written, that file stays.
  std::string html_path = fsutil::join(handoff_dir, "Handoff list " + label + ".html");
  if (auto w = fsutil::write_atomic(html_path, html_page(*list, label)); !w)
    return failure(w.error().text);

  // Media, missing, outside and copied are given as counts, while "fonts_missing" keeps the names.
  // "media" does not include the templates, but the missing and outside counts do.
  Json summary = Json::object();
  summary["project"] = (*list)["project"];
  summary["premiere_project"] = textfmt::lossy_utf8(prproj);
  summary["media"] = count_of(*list, "media");
  summary["missing"] = count_of(*list, "missing");
  summary["outside"] = count_of(*list, "outside");
  summary["copied"] = count_of(*list, "copied");
  summary["fonts_missing"] = (*list)["fonts_missing"];
  summary["json"] = textfmt::lossy_utf8(json_path);
  summary["html"] = textfmt::lossy_utf8(html_path);
  pyjson::Options line{std::nullopt, true,
                       {"project", "premiere_project", "media", "missing", "outside", "copied", "fonts_missing", "json", "html"}};
  return pyjson::to_string(summary, line);
}

}  // namespace handoff
