#include "jobs/jobrules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include <utf8proc.h>

#include "core/textfmt.h"

namespace jobrules {
namespace {

using textfmt::ascii_iequals;

// Unicode code points of UTF-8 text (bytes that are not continuation bytes).
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// (?i)^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\..*)?$
bool is_reserved_device(std::string_view seg) {
  std::string_view stem = seg.substr(0, seg.find('.'));
  static constexpr std::string_view kThree[] = {"con", "prn", "aux", "nul"};
  for (auto w : kThree)
    if (ascii_iequals(stem, w)) return true;
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9')
    return ascii_iequals(stem.substr(0, 3), "com") || ascii_iequals(stem.substr(0, 3), "lpt");
  return false;
}

// A placeholder starting at `open` (a "{"): its end just past "}", or none.
std::optional<std::size_t> placeholder_end(std::string_view text, std::size_t open,
                                           Placeholder* out) {
  // Both words have 7 letters: look no further, so that a text full of "{"
  // costs linear time.
  std::string_view head = text.substr(open + 1, 8);
  if (head != "project:" && head != "scratch:") return std::nullopt;
  const std::size_t colon = open + 8;
  std::string_view word = text.substr(open + 1, 7);
  std::size_t close = text.find_first_of("{}", colon + 1);
  if (close == std::string_view::npos || text[close] != '}') return std::nullopt;
  if (out) *out = Placeholder{std::string(word), std::string(text.substr(colon + 1, close - colon - 1))};
  return close + 1;
}

}  // namespace

bool is_allowed_place_text(std::string_view place) {
  if (place.empty() || code_points(place) > 240 || place.size() > 960) return false;
  if (place.front() == '/') return false;
  for (unsigned char c : place)
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  auto segs = split_slash(place);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (i + 1 < segs.size() && s.find('%') != std::string_view::npos) return false;
    if (s.empty() || s == "." || s == "..") return false;
    if (s.back() == ' ' || s.back() == '.') return false;
    if (is_reserved_device(s)) return false;
  }
  return true;
}

bool is_footage_folder_name(std::string_view name) {
  return ascii_iequals(name, "01_raw_video") || ascii_iequals(name, "02_photos");
}

bool is_original_footage(std::string_view place) {
  auto segs = split_slash(place);
  if (!is_footage_folder_name(segs[0])) return false;
  return !(segs.size() >= 3 && ascii_iequals(segs[0], "01_raw_video") && ascii_iequals(segs[1], "_previews"));
}

std::optional<Placeholder> whole_placeholder(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  Placeholder p;
  auto end = placeholder_end(text, 0, &p);
  if (!end || *end != text.size()) return std::nullopt;
  return p;
}

std::vector<PlaceholderSpan> find_placeholders(std::string_view text, bool with_quotes) {
  std::vector<PlaceholderSpan> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    Placeholder p;
    auto end = placeholder_end(text, open, &p);
    if (!end) {
      pos = open + 1;
      continue;
    }
    std::size_t start = open;
    // The quote before belongs to the match unless an earlier match took it.
    if (with_quotes && open > pos && text[open - 1] == '\'') start = open - 1;
    std::size_t stop = *end;
    if (with_quotes && stop < text.size() && text[stop] == '\'') ++stop;
    out.push_back(PlaceholderSpan{start, stop, std::move(p)});
    pos = stop;
  }
  return out;
}

bool is_placeholder_arg(std::string_view text, PlaceKind kind) {
  auto p = whole_placeholder(text);
  if (!p || !is_allowed_place_text(p->place)) return false;
  if (kind == PlaceKind::kScratch && p->kind != "scratch") return false;
  // A scratch place is one plain name.
  return p->kind != "scratch" || p->place.find('/') == std::string::npos;
}

bool looks_like_project_file(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '.')) --end;
  name = name.substr(0, end);
  constexpr std::string_view kExt = ".prproj";
  return name.size() >= kExt.size() && ascii_iequals(name.substr(name.size() - kExt.size()), kExt);
}

bool names_project_file(std::string_view text) {
  auto p = whole_placeholder(text);
  if (!p) return false;
  std::string_view place = p->place;
  std::size_t slash = place.rfind('/');
  return looks_like_project_file(slash == std::string_view::npos ? place : place.substr(slash + 1));
}

// --- Argument classes -------------------------------------------------------

namespace {

struct OptionRow {
  std::string_view name;
  bool takes_value;
};

constexpr OptionRow kFfmpegOptions[] = {
    {"-ac", true},       {"-af", true},        {"-ar", true},       {"-avoid_negative_ts", true},
    {"-b:a", true},      {"-b:v", true},       {"-bf", true},       {"-c", true},
    {"-c:a", true},      {"-c:v", true},       {"-cq", true},       {"-crf", true},
    {"-f", true},        {"-filter:a", true},  {"-filter:v", true}, {"-filter_complex", true},
    {"-framerate", true}, {"-frames:v", true}, {"-hwaccel", true},  {"-i", true},
    {"-loglevel", true}, {"-loop", true},      {"-map", true},      {"-map_metadata", true},
    {"-movflags", true}, {"-pix_fmt", true},   {"-preset", true},   {"-profile:v", true},
    {"-q:a", true},      {"-q:v", true},       {"-r", true},        {"-rc", true},
    {"-s", true},        {"-ss", true},        {"-sseof", true},    {"-t", true},
    {"-to", true},       {"-v", true},         {"-vf", true},       {"-an", false},
    {"-hide_banner", false}, {"-noautorotate", false}, {"-nostats", false},
    {"-nostdin", false}, {"-vn", false},       {"-y", false},
};

constexpr OptionRow kFfprobeOptions[] = {
    {"-loglevel", true},       {"-of", true},          {"-print_format", true},
    {"-select_streams", true}, {"-show_entries", true}, {"-v", true},
    {"-i", true},              {"-hide_banner", false}, {"-show_format", false},
    {"-show_streams", false},
};

// ^-\d+(\.\d+)?$
bool is_negative_number(std::string_view a) {
  std::size_t i = 1, n = a.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && a[i] >= '0' && a[i] <= '9') ++i;
    return i > start;
  };
  if (n < 2 || a[0] != '-' || !digits()) return false;
  if (i == n) return true;
  if (a[i] != '.') return false;
  ++i;
  return digits() && i == n;
}

}  // namespace

bool is_option_text(std::string_view a) { return a.size() > 1 && a[0] == '-' && !is_negative_number(a); }

std::optional<bool> option_takes_value(std::string_view program, std::string_view option) {
  auto find = [&](const auto& table) -> std::optional<bool> {
    for (const auto& row : table)
      if (row.name == option) return row.takes_value;
    return std::nullopt;
  };
  return program == "ffprobe" ? find(kFfprobeOptions) : find(kFfmpegOptions);
}

std::vector<ArgClass> classify_ffmpeg_args(std::string_view program,
                                           const std::vector<std::string>& args) {
  std::vector<ArgClass> classes(args.size(), ArgClass::kPositional);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_option_text(args[i])) continue;
    classes[i] = ArgClass::kOption;
    auto takes = option_takes_value(program, args[i]);
    if (takes && *takes && i + 1 < args.size()) classes[++i] = ArgClass::kValue;
  }
  return classes;
}

bool is_output_position(const std::vector<ArgClass>& classes, const std::vector<std::string>& args,
                        bool& seen_input, std::size_t i) {
  if (classes[i] == ArgClass::kValue && i > 0 && args[i - 1] == "-i") seen_input = true;
  return classes[i] == ArgClass::kPositional && seen_input;
}

// --- Network names -----------------------------------------------------------

namespace {

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_pcre_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr std::string_view kProtocols[] = {
    "http",  "https", "tcp",  "udp",   "rtmp",    "rtmps",   "rtp",  "rtsp",  "ftp",   "sftp",
    "tls",   "concat", "subfile", "data", "crypto", "gopher", "async", "cache", "fd",  "file",
    "srt",   "unix",  "bluray", "mms", "mmsh",    "hls",     "icecast", "sdp", "ipfs",  "ipns",
    "librist", "prompeg", "sctp", "smb", "ssh",   "zmq",     "tee"};

}  // namespace

bool names_network(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (p > 0 && is_word_byte(text[p - 1])) continue;
    for (std::string_view word : kProtocols) {
      if (text.size() - p < word.size() + 1) continue;
      if (!ascii_iequals(text.substr(p, word.size()), word)) continue;
      std::size_t q = p + word.size();
      while (q < text.size() && is_pcre_space(text[q])) ++q;
      if (q < text.size() && text[q] == ':') return true;
    }
  }
  return false;
}

// --- Filter graphs, read as ffmpeg reads them ---------------------------------
//
// ffmpeg reads a graph twice. At graph level, link labels, filter names and
// option texts are tokens: white space at the ends is dropped, a backslash
// takes the next character literally, and inside single quotes everything is
// literal (a backslash too) up to the next quote. The option text is then
// read again by the filter: items split at ":", each a key of key
// characters followed by "=" and a value token (same rules), or, without
// such a key, a value for the filter's next option in declaration order.
// The job executor replaces every placeholder (with a quote on either side)
// by a path escaped for both levels, so a placeholder is one literal unit
// here; inside quotes or after a backslash it would not be, and is refused.

namespace {

struct Unit {
  char c = 0;
  int atom = -1;  // index of a placeholder, -1 for a plain character
  bool plain(char x) const { return atom < 0 && c == x; }
};
using Units = std::vector<Unit>;

bool is_ws(const Unit& u) { return u.atom < 0 && (u.c == ' ' || u.c == '\n' || u.c == '\t' || u.c == '\r'); }

bool in_set(const Unit& u, std::string_view set) { return u.atom < 0 && set.find(u.c) != std::string_view::npos; }

struct Token {
  Units units;
  bool unbalanced = false;
  bool hidden_atom = false;  // a placeholder inside quotes or after a backslash
};

// ffmpeg's av_get_token over units, stopping before a plain character of
// `terms`.
Token get_token(const Units& in, std::size_t& pos, std::string_view terms) {
  Token t;
  while (pos < in.size() && is_ws(in[pos])) ++pos;
  std::size_t end = 0;
  while (pos < in.size() && !in_set(in[pos], terms)) {
    const Unit u = in[pos++];
    if (u.atom >= 0) {
      t.units.push_back(u);
      end = t.units.size();
    } else if (u.c == '\\' && pos < in.size()) {
      if (in[pos].atom >= 0) t.hidden_atom = true;
      t.units.push_back(in[pos++]);
      end = t.units.size();
    } else if (u.c == '\'') {
      while (pos < in.size() && !in[pos].plain('\'')) {
        if (in[pos].atom >= 0) t.hidden_atom = true;
        t.units.push_back(in[pos++]);
      }
      if (pos < in.size()) {
        ++pos;
        end = t.units.size();
      } else {
        t.unbalanced = true;
      }
    } else {
      t.units.push_back(u);
    }
  }
  while (t.units.size() > end && is_ws(t.units.back())) t.units.pop_back();
  return t;
}

struct ParsedItem {
  bool keyed = false;
  Units key;
  Units value;
  Units raw;  // the item's option-level text
};

struct ParsedFilter {
  Units name;
  bool has_opts = false;
  Units opts;
  std::vector<ParsedItem> items;
};

struct ParsedGraph {
  std::vector<ParsedFilter> filters;
  std::vector<PlaceholderSpan> atoms;
  bool unbalanced = false;
  bool hidden_atom = false;
  bool unreadable = false;
  bool sws_flags = false;
};

bool is_key_char(const Unit& u) {
  if (u.atom >= 0) return false;
  const char c = u.c;
  return ((c | 32) >= 'a' && (c | 32) <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == '.';
}

// The option items of a filter's option text (ffmpeg's av_opt_get_key_value
// loop); a placeholder counts as a run of key characters, because the path
// that replaces it begins with "/".
std::vector<ParsedItem> parse_items(const Units& opts, ParsedGraph& g) {
  std::vector<ParsedItem> items;
  std::size_t p = 0;
  while (p < opts.size()) {
    ParsedItem item;
    std::size_t q = p;
    while (q < opts.size() && is_ws(opts[q])) ++q;
    const std::size_t key_start = q;
    while (q < opts.size() && (is_key_char(opts[q]) || opts[q].atom >= 0)) ++q;
    const std::size_t key_end = q;
    while (q < opts.size() && is_ws(opts[q])) ++q;
    const std::size_t item_start = p;
    if (q < opts.size() && opts[q].plain('=')) {
      item.keyed = true;
      item.key.assign(opts.begin() + static_cast<std::ptrdiff_t>(key_start),
                      opts.begin() + static_cast<std::ptrdiff_t>(key_end));
      p = q + 1;
    }
    Token value = get_token(opts, p, ":");
    g.unbalanced = g.unbalanced || value.unbalanced;
    g.hidden_atom = g.hidden_atom || value.hidden_atom;
    item.value = std::move(value.units);
    item.raw.assign(opts.begin() + static_cast<std::ptrdiff_t>(item_start),
                    opts.begin() + static_cast<std::ptrdiff_t>(p));
    if (p < opts.size()) ++p;  // the ":" after the value
    items.push_back(std::move(item));
  }
  return items;
}

bool parse_labels(const Units& in, std::size_t& pos, ParsedGraph& g, bool& any) {
  while (pos < in.size() && in[pos].plain('[')) {
    ++pos;
    Token label = get_token(in, pos, "]");
    g.unbalanced = g.unbalanced || label.unbalanced;
    g.hidden_atom = g.hidden_atom || label.hidden_atom;
    if (label.units.empty() || pos >= in.size() || !in[pos].plain(']')) return false;
    ++pos;
    any = true;
    while (pos < in.size() && is_ws(in[pos])) ++pos;
  }
  return true;
}

ParsedGraph parse_graph(std::string_view text) {
  ParsedGraph g;
  g.atoms = find_placeholders(text, true);
  Units in;
  in.reserve(text.size());
  std::size_t next_atom = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (next_atom < g.atoms.size() && g.atoms[next_atom].start == i) {
      in.push_back(Unit{0, static_cast<int>(next_atom)});
      i = g.atoms[next_atom++].end;
    } else {
      in.push_back(Unit{text[i++], -1});
    }
  }
  std::size_t pos = 0;
  while (pos < in.size() && is_ws(in[pos])) ++pos;
  constexpr std::string_view kSws = "sws_flags=";
  if (in.size() - pos >= kSws.size()) {
    bool same = true;
    for (std::size_t k = 0; k < kSws.size() && same; ++k) same = in[pos + k].plain(kSws[k]);
    if (same) {
      g.sws_flags = true;
      return g;
    }
  }
  while (pos < in.size()) {
    ParsedFilter f;
    bool inputs = false, outputs = false;
    if (!parse_labels(in, pos, g, inputs)) {
      g.unreadable = true;
      return g;
    }
    Token name = get_token(in, pos, "=,;[");
    g.unbalanced = g.unbalanced || name.unbalanced;
    g.hidden_atom = g.hidden_atom || name.hidden_atom;
    f.name = std::move(name.units);
    if (pos < in.size() && in[pos].plain('=')) {
      ++pos;
      Token opts = get_token(in, pos, "[],;");
      g.unbalanced = g.unbalanced || opts.unbalanced;
      g.hidden_atom = g.hidden_atom || opts.hidden_atom;
      f.has_opts = true;
      f.opts = std::move(opts.units);
      f.items = parse_items(f.opts, g);
    }
    if (!parse_labels(in, pos, g, outputs)) {
      g.unreadable = true;
      return g;
    }
    while (pos < in.size() && is_ws(in[pos])) ++pos;
    g.filters.push_back(std::move(f));
    if (pos >= in.size()) break;
    if (in[pos].plain(',') || in[pos].plain(';')) {
      ++pos;
      continue;
    }
    // Anything else after a filter is not a graph that both we and ffmpeg
    // read the same way.
    g.unreadable = true;
    return g;
  }
  return g;
}

std::string render(const Units& units, const ParsedGraph& g, bool atoms_too = true) {
  std::string out;
  for (const auto& u : units) {
    if (u.atom < 0) {
      out += u.c;
    } else if (atoms_too) {
      const auto& p = g.atoms[static_cast<std::size_t>(u.atom)].placeholder;
      out += "{" + p.kind + ":" + p.place + "}";
    }
  }
  return out;
}

bool holds_atom_or_brace(const Units& units) {
  for (const auto& u : units)
    if (u.atom >= 0 || u.c == '{') return true;
  return false;
}

// Cut to the first `n` code points.
std::string cut(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r' || s[a] == '\v' || s[a] == '\f')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r' ||
                   s[b - 1] == '\v' || s[b - 1] == '\f'))
    --b;
  return std::string(s.substr(a, b - a));
}

constexpr std::string_view kAllowedFilters[] = {
    "acompressor", "adelay", "afade", "afftdn", "aformat", "alphamerge", "ametadata", "amix",
    "anoisesrc", "anull", "anullsrc", "apad", "aresample", "areverse", "asetnsamples", "asetpts",
    "ass", "astats", "atempo", "atrim", "avgblur", "bandpass", "blackdetect", "blend",
    "blurdetect", "boxblur", "color", "concat", "crop", "drawbox", "ebur128", "eq", "exposure",
    "fade", "format", "fps", "framerate", "freezedetect", "geq", "hflip", "highpass", "hstack",
    "loop", "loudnorm", "lowpass", "lut", "lut3d", "metadata", "minterpolate", "null", "nullsrc",
    "overlay", "pad", "pan", "rgbashift", "rotate", "scale", "select", "setpts", "setsar",
    "settb", "showinfo", "signalstats", "silencedetect", "silenceremove", "sine", "split",
    "subtitles", "tblend", "testsrc", "testsrc2", "thumbnail", "tile", "tpad", "transpose", "trim",
    "vflip", "vibrance", "vidstabdetect", "volume", "volumedetect", "vstack", "zoompan"};

bool is_allowed_filter(std::string_view name) {
  return std::find(std::begin(kAllowedFilters), std::end(kAllowedFilters), name) != std::end(kAllowedFilters);
}

bool is_file_filter(std::string_view f) { return f == "ass" || f == "lut3d" || f == "subtitles"; }
bool is_metadata_filter(std::string_view f) { return f == "metadata" || f == "ametadata"; }
// Filters with a file option whose positional items could reach it.
bool needs_keys(std::string_view f) { return is_metadata_filter(f) || f == "vidstabdetect"; }

// The file options of the filters: what the filter does with the file that
// the option's key names (kNone when the key names no file).
FilterFile file_option(std::string_view filter, std::string_view key) {
  if (filter == "ass" || filter == "subtitles") {
    if (key == "f" || key == "filename") return FilterFile::kSubtitle;
    if (key == "fontsdir") return FilterFile::kFontFolder;
  }
  if (filter == "lut3d" && key == "file") return FilterFile::kTable;
  if ((filter == "vidstabdetect" && key == "result") || (is_metadata_filter(filter) && key == "file"))
    return FilterFile::kWritten;
  return FilterFile::kNone;
}

// The file of a file filter's bare first item.
FilterFile bare_file(std::string_view filter) {
  return filter == "lut3d" ? FilterFile::kTable : FilterFile::kSubtitle;
}

// The placeholder a file option takes: a written file is one of the job's
// scratch files.
std::optional<PlaceKind> file_option_kind(std::string_view filter, std::string_view key) {
  switch (file_option(filter, key)) {
    case FilterFile::kNone: return std::nullopt;
    case FilterFile::kWritten: return PlaceKind::kScratch;
    default: return PlaceKind::kAny;
  }
}

// A filter's name: its head up to the instance name after "@", trimmed.
std::string filter_name(const ParsedFilter& f, const ParsedGraph& g) {
  const std::string head = render(f.name, g);
  return trim(head.substr(0, head.find('@')));
}

// The value is exactly one placeholder that passes for `kind`.
bool is_placeholder_value(const Units& value, const ParsedGraph& g, PlaceKind kind) {
  if (value.size() != 1 || value[0].atom < 0) return false;
  const auto& p = g.atoms[static_cast<std::size_t>(value[0].atom)].placeholder;
  return is_placeholder_arg("{" + p.kind + ":" + p.place + "}", kind);
}

bool is_dash(const Units& v) { return v.size() == 1 && v[0].plain('-'); }

bool has_key_trouble(const ParsedItem& item, const ParsedGraph& g) {
  if (item.keyed) {
    const std::string key = render(item.key, g);
    return key.empty() || key.find('/') != std::string::npos || holds_atom_or_brace(item.key);
  }
  // No key of key characters, yet a "=" follows a quote or a backslash: a
  // key that only unescaping would make.
  for (const auto& u : item.raw) {
    if (u.plain('=')) return false;
    if (u.plain('\'') || u.plain('\\')) {
      for (const auto& v : item.raw)
        if (v.plain('=')) return true;
      return false;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> check_filter_graph(std::string_view graph) {
  std::vector<std::string> problems;
  ParsedGraph g = parse_graph(graph);
  if (g.sws_flags) return {"filter not allowed: sws_flags"};
  if (g.unbalanced) return {std::string(kUnbalancedQuote)};
  if (g.unreadable) return {std::string(kUnreadableGraph)};
  if (g.hidden_atom) return {std::string(kQuotedPlaceholder)};
  bool network = false;
  for (const auto& f : g.filters) {
    const std::string name = filter_name(f, g);
    if (!is_allowed_filter(name)) {
      problems.push_back("filter not allowed: " + cut(name, 40));
      continue;
    }
    if (name == "apad") {
      bool fixed = false;
      for (const auto& item : f.items) {
        const std::string key = item.keyed ? render(item.key, g) : "";
        fixed = fixed || key == "whole_dur" || key == "pad_dur" || key == "whole_len" || key == "pad_len";
      }
      if (!fixed) problems.push_back("apad needs a fixed length: a bare one never ends (F7)");
    }
    bool has_placeholder = false;
    for (std::size_t k = 0; k < f.items.size(); ++k) {
      const ParsedItem& item = f.items[k];
      const std::string key = item.keyed ? render(item.key, g) : render(item.raw, g);
      for (const auto& u : item.value) has_placeholder = has_placeholder || u.atom >= 0;
      if (names_network(render(item.value, g, false))) network = true;
      if (has_key_trouble(item, g)) {
        problems.push_back(name + ": option key not allowed: " + cut(key, 20));
        continue;
      }
      if (!item.keyed && (needs_keys(name) || (is_file_filter(name) && k > 0))) {
        problems.push_back(name + ": every option needs a key");
        continue;
      }
      if (!item.keyed && k == 0 && is_file_filter(name)) {
        if (!is_placeholder_value(item.value, g, PlaceKind::kAny))
          problems.push_back(name + ": its file must be a project or scratch placeholder");
        continue;
      }
      const auto kind = item.keyed ? file_option_kind(name, key) : std::nullopt;
      if (is_metadata_filter(name) && item.keyed && key == "file" && is_dash(item.value)) continue;
      if (kind) {
        if (!is_placeholder_value(item.value, g, *kind))
          problems.push_back(name + ": " + key + " must be a placeholder (" +
                             (*kind == PlaceKind::kAny ? "any" : "scratch") + ")");
        continue;
      }
      if (holds_atom_or_brace(item.raw)) problems.push_back(name + ": no file allowed in " + cut(key, 20));
    }
    if (names_network(name)) network = true;
    if (is_file_filter(name) && !has_placeholder) problems.push_back(name + ": needs a placeholder file");
  }
  if (network) problems.push_back(std::string(kNoNetwork));
  return problems;
}

std::vector<FilterFile> filter_files(std::string_view graph) {
  ParsedGraph g = parse_graph(graph);
  std::vector<FilterFile> out(g.atoms.size(), FilterFile::kNone);
  for (const auto& f : g.filters) {
    const std::string name = filter_name(f, g);
    for (std::size_t k = 0; k < f.items.size(); ++k) {
      const auto& item = f.items[k];
      if (holds_atom_or_brace(item.key)) continue;
      const FilterFile role = item.keyed                         ? file_option(name, render(item.key, g))
                              : k == 0 && is_file_filter(name) ? bare_file(name)
                                                                 : FilterFile::kNone;
      // A bare first item keeps its file in its value units.
      for (const auto& u : item.value)
        if (u.atom >= 0) out[static_cast<std::size_t>(u.atom)] = role;
    }
  }
  return out;
}

// --- Frame names --------------------------------------------------------------

namespace {

// One piece of a frame pattern: a character, or a run of at least `width`
// digits.
struct FramePiece {
  char c = 0;
  std::size_t width = 0;  // 0 for a character
};

// Names longer than this are no file names, whatever the width says.
constexpr std::size_t kWidthCap = 256;

// The pieces of `name` read as a frame pattern; none when it is no pattern
// (no "%d", or a "%" that ffmpeg cannot expand), so that only the name as
// written can be opened.
std::optional<std::vector<FramePiece>> frame_pieces(std::string_view name) {
  std::vector<FramePiece> pieces;
  bool number = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      pieces.push_back({name[i], 0});
      continue;
    }
    std::size_t j = i + 1, width = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') {
      width = std::min(kWidthCap, width * 10 + std::size_t(name[j] - '0'));
      ++j;
    }
    if (j >= name.size()) return std::nullopt;
    if (name[j] == '%') {
      pieces.push_back({'%', 0});
    } else if (name[j] == 'd') {
      pieces.push_back({0, std::max<std::size_t>(width, 1)});
      number = true;
    } else {
      return std::nullopt;
    }
    i = j;
  }
  if (!number) return std::nullopt;
  return pieces;
}

std::vector<FramePiece> literal_pieces(std::string_view name) {
  std::vector<FramePiece> pieces;
  for (char c : name) pieces.push_back({c, 0});
  return pieces;
}

// One step of a name's shape: a character, one digit, or any run of digits.
struct Step {
  enum Kind { kChar, kDigit, kDigits } kind;
  char c;
};

// ffmpeg prints a frame number into a buffer of 20 bytes: a width above 19
// is cut to 19 digits, and a number of at most ten digits padded to 19 or
// more is exactly 19 digits long.
constexpr std::size_t kPrintedDigitsMax = 19;

// A run of a name's characters as a Mac volume compares it: case folded
// fully (Unicode, not only ASCII) and decomposed (NFD), so that "É", "é"
// and "e" with a combining accent are one name. Text that is not UTF-8 is
// folded byte by byte in ASCII.
std::string fold_name_text(const std::string& text) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &out,
                                          utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) {
    std::free(out);
    return textfmt::ascii_lower(text);
  }
  std::string folded(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return folded;
}

std::vector<Step> steps_of(const std::vector<FramePiece>& pieces) {
  std::vector<Step> steps;
  std::string run;  // literal characters not yet folded
  auto flush = [&] {
    for (char c : fold_name_text(run)) steps.push_back({Step::kChar, c});
    run.clear();
  };
  for (const auto& p : pieces) {
    if (p.width == 0) {
      run += p.c;
      continue;
    }
    flush();
    const std::size_t width = std::min(p.width, kPrintedDigitsMax);
    for (std::size_t k = 0; k < width; ++k) steps.push_back({Step::kDigit, 0});
    if (p.width < kPrintedDigitsMax) steps.push_back({Step::kDigits, 0});
  }
  flush();
  return steps;
}

bool one_char_meets(const Step& a, const Step& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (a.kind == Step::kChar && b.kind == Step::kChar) return a.c == b.c;
  if (a.kind == Step::kChar) return digit(a.c);
  if (b.kind == Step::kChar) return digit(b.c);
  return true;
}

// Whether some text matches both shapes: a walk over pairs of positions.
bool shapes_meet(const std::vector<Step>& a, const std::vector<Step>& b) {
  const std::size_t w = b.size() + 1;
  std::vector<bool> seen((a.size() + 1) * w, false);
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 0}};
  seen[0] = true;
  auto visit = [&](std::size_t i, std::size_t j) {
    if (!seen[i * w + j]) {
      seen[i * w + j] = true;
      todo.emplace_back(i, j);
    }
  };
  while (!todo.empty()) {
    auto [i, j] = todo.back();
    todo.pop_back();
    if (i == a.size() && j == b.size()) return true;
    // A run of digits may end here.
    if (i < a.size() && a[i].kind == Step::kDigits) visit(i + 1, j);
    if (j < b.size() && b[j].kind == Step::kDigits) visit(i, j + 1);
    if (i < a.size() && j < b.size() && one_char_meets(a[i], b[j])) {
      const std::size_t ni = a[i].kind == Step::kDigits ? i : i + 1;
      const std::size_t nj = b[j].kind == Step::kDigits ? j : j + 1;
      if (ni != i || nj != j) visit(ni, nj);
    }
  }
  return false;
}

}  // namespace

bool holds_frame_conversion(std::string_view text) {
  for (std::size_t p = text.find('%'); p != std::string_view::npos; p = text.find('%', p + 1)) {
    std::size_t q = p + 1;
    while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
    if (q < text.size() && (text[q] == 'd' || text[q] == '%')) return true;
  }
  return false;
}

std::size_t widest_frame_name(std::string_view path) {
  auto pieces = frame_pieces(path);
  if (!pieces) return path.size();
  std::size_t n = 0;
  for (const auto& p : *pieces) n += p.width == 0 ? 1 : std::max<std::size_t>(p.width, 10);
  return std::max(n, path.size());
}

bool names_can_meet(std::string_view a, std::string_view b) {
  // A file name has at most 255 bytes: a shape whose shortest text is longer
  // names no file (and the walk stays small).
  auto shapes = [](std::string_view name) {
    std::vector<std::vector<Step>> out;
    auto add = [&](const std::vector<FramePiece>& pieces) {
      std::size_t shortest = 0;
      for (const auto& p : pieces) shortest += p.width == 0 ? 1 : std::min(p.width, kPrintedDigitsMax);
      if (shortest <= kWidthCap - 1) out.push_back(steps_of(pieces));
    };
    add(literal_pieces(name));
    if (auto p = frame_pieces(name)) add(*p);
    return out;
  };
  for (const auto& x : shapes(a))
    for (const auto& y : shapes(b))
      if (shapes_meet(x, y)) return true;
  return false;
}

// --- Devices ------------------------------------------------------------------

bool is_device_codec(std::string_view codec) {
  static constexpr std::string_view kFamilies[] = {"vaapi", "qsv",    "v4l2m2m",    "nvenc",  "cuvid",
                                                   "amf",   "mf",     "omx",        "rkmpp",  "mediacodec",
                                                   "vulkan", "vdpau", "drm"};
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(codec.find('_', start), codec.size());
    const std::string_view part = codec.substr(start, end - start);
    for (auto f : kFamilies)
      if (ascii_iequals(part, f)) return true;
    if (end >= codec.size()) return false;
    start = end + 1;
  }
}

// --- Inputs and the whole command line ------------------------------------------

namespace {

constexpr std::string_view kAllowedFormats[] = {"mp4",   "mov",   "wav",    "mp3",      "null",
                                                "gray",  "lavfi", "mjpeg",  "s16le",    "f32le",
                                                "image2", "rawvideo", "image2pipe"};

bool is_filter_option_name(std::string_view a) {
  return a == "-vf" || a == "-af" || a == "-filter:v" || a == "-filter:a" || a == "-filter_complex";
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& p : from) to.push_back(std::move(p));
}

}  // namespace

std::vector<std::string> check_input_arg(std::string_view value,
                                         const std::optional<std::string>& pending_format) {
  if (pending_format && *pending_format == "lavfi") return check_filter_graph(value);
  if (value == "-" || value == "pipe:0" || is_placeholder_arg(value, PlaceKind::kAny)) return {};
  return {"an input must be a project or scratch placeholder, or pipe:0"};
}

std::vector<std::string> check_ffmpeg_args(const core::Json& program_value, const core::Json& args_value) {
  if (!program_value.is_string() ||
      (program_value.get_ref<const std::string&>() != "ffmpeg" && program_value.get_ref<const std::string&>() != "ffprobe"))
    return {std::string(kOnlyFfmpeg)};
  const std::string program = program_value.get<std::string>();
  if (!args_value.is_array() || args_value.empty() || args_value.size() > 400)
    return {std::string(kBadArgList)};
  std::vector<std::string> args;
  for (const auto& a : args_value) {
    if (!a.is_string()) return {std::string(kBadArgList)};
    args.push_back(a.get<std::string>());
  }
  for (const auto& a : args)
    if (code_points(a) > 200'000 || a.find('\0') != std::string::npos) return {std::string(kTooLong)};

  const bool ffprobe = program == "ffprobe";
  std::vector<std::string> problems;
  bool seen_input = false, probe_input_taken = false;
  std::optional<std::string> pending_format;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (is_option_text(a)) {
      auto takes = option_takes_value(program, a);
      if (!takes) {
        problems.push_back("option not allowed: " + cut(a, 40));
        ++i;
        continue;
      }
      if (!*takes) {
        ++i;
        continue;
      }
      if (i + 1 >= args.size()) {
        problems.push_back(a + " has no value");
        break;
      }
      const std::string& v = args[i + 1];
      i += 2;
      if (a == "-i") {
        if (ffprobe && probe_input_taken) problems.push_back("ffprobe reads one input");
        append(problems, check_input_arg(v, pending_format));
        seen_input = true;
        probe_input_taken = true;
        pending_format.reset();
      } else if (a == "-f") {
        pending_format = v;
        if (std::find(std::begin(kAllowedFormats), std::end(kAllowedFormats), v) == std::end(kAllowedFormats))
          problems.push_back("format not allowed: " + cut(v, 40));
      } else if (!ffprobe && is_filter_option_name(a)) {
        append(problems, check_filter_graph(v));
      } else if (a == "-hwaccel" && v != "none" && v != "videotoolbox") {
        // Every other way of decoding in hardware opens a device.
        problems.push_back("hwaccel not allowed: " + cut(v, 40));
      } else if ((a == "-c" || a == "-c:a" || a == "-c:v") && is_device_codec(v)) {
        problems.push_back("codec not allowed: " + cut(v, 40));
      } else if (v.find('{') != std::string::npos || names_network(v)) {
        problems.push_back(a + ": a value may not name a file or an address");
      }
      continue;
    }
    ++i;
    if (ffprobe) {
      if (probe_input_taken) {
        problems.push_back("ffprobe reads one input");
      } else {
        append(problems, check_input_arg(a, pending_format));
        seen_input = true;
        probe_input_taken = true;
      }
      continue;
    }
    if (!seen_input) problems.push_back("an output came before any input");
    auto whole = whole_placeholder(a);
    if (whole && whole->kind == "project" && is_original_footage(whole->place)) {
      problems.push_back("an output may never be original footage");
    } else if (names_project_file(a)) {
      problems.push_back("an output may never be a Premiere project file");
    } else if (!(a == "-" || a == "pipe:1" || is_placeholder_arg(a, PlaceKind::kAny))) {
      problems.push_back("an output must be a project or scratch placeholder, or standard output");
    }
    pending_format.reset();
  }
  if (!seen_input) problems.push_back(std::string(kNoInput));
  for (const auto& a : args) {
    std::string rest;
    std::size_t from = 0;
    for (const auto& span : find_placeholders(a, false)) {
      rest.append(a, from, span.start - from);
      from = span.end;
    }
    rest.append(a, from, std::string::npos);
    if (!names_network(rest) || a == "pipe:0" || a == "pipe:1") continue;
    bool said = false;
    for (const auto& p : problems) said = said || p.find("address") != std::string::npos;
    if (!said) problems.push_back(std::string(kNoNetwork));
  }
  return problems;
}

namespace {

// Each entry is a demuxer name of ffmpeg (or one of the names of a demuxer
// that has several, as "matroska,webm"). None of them opens a file other
// than the one it is given: mov's reference tracks stay off (enable_drefs,
// which no job can set), and image2 reads the names of a frame pattern, which
// the executor checks name by name before the run.
constexpr std::string_view kInputDemuxers[] = {
    // Camera, recorder and delivery video.
    "mov", "mp4", "mxf", "mpegts", "mpeg", "avi", "matroska", "webm", "dv", "asf", "h264", "hevc", "mpegvideo",
    "flv", "yuv4mpegpipe", "ivf",
    // Audio.
    "wav", "w64", "aiff", "caf", "mp3", "flac", "aac", "ogg", "s16le", "f32le", "ac3", "eac3", "dts", "wv",
    // Stills, frame sequences and raw frames.
    "image2", "image2pipe", "mjpeg", "jpeg_pipe", "png_pipe", "tiff_pipe", "webp_pipe", "bmp_pipe", "dpx_pipe",
    "exr_pipe", "gif", "rawvideo",
    // Subtitles.
    "srt", "ass", "webvtt",
};

}  // namespace

std::span<const std::string_view> input_demuxers() { return kInputDemuxers; }

std::vector<std::string> input_guard_options() {
  // Whatever ffmpeg's probing picks for a file (by its name or its bytes)
  // must be on the list, else the open fails: a list of only the formats a
  // job may write would refuse most camera footage.
  std::string formats;
  for (std::string_view d : kInputDemuxers) {
    if (!formats.empty()) formats += ',';
    formats += d;
  }
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist", formats};
}

bool starts_like_playlist(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  while (!head.empty() && is_pcre_space(head.front())) head.remove_prefix(1);
  if (head.substr(0, 7) == "#EXTM3U" || head.substr(0, 8) == "ffconcat") return true;
  auto holds = [&](std::string_view word) {  // word in lower case
    for (std::size_t p = 0; p + word.size() <= head.size(); ++p)
      if (ascii_iequals(head.substr(p, word.size()), word)) return true;
    return false;
  };
  return holds("<mpd") || holds("<compositionplaylist");
}

namespace {

bool digits_at(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// hh:mm:ss,mmm (or a "." before the milliseconds), each part digits.
bool srt_time_at(std::string_view s, std::size_t& i) {
  if (!digits_at(s, i) || i >= s.size() || s[i++] != ':') return false;
  if (!digits_at(s, i) || i >= s.size() || s[i++] != ':') return false;
  if (!digits_at(s, i) || i >= s.size() || (s[i] != ',' && s[i] != '.')) return false;
  ++i;
  return digits_at(s, i);
}

// Blank lines, a cue number alone on its line, then a timing line
// "00:00:01,000 --> 00:00:02,000": what ffmpeg's SRT probe takes with its
// highest score.
bool starts_with_srt_cue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
  if (!digits_at(s, i)) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '\r') ++i;
  if (i >= s.size() || s[i++] != '\n') return false;
  if (!srt_time_at(s, i)) return false;
  if (s.substr(i, 5) != " --> ") return false;
  i += 5;
  return srt_time_at(s, i);
}

// Transport stream packets of `size` bytes whose sync byte stands at
// `offset` in each: at least eleven in a row, as many as the head holds,
// so that ffmpeg's probe takes the file as a stream with its top score.
bool transport_packets(std::string_view h, std::size_t offset, std::size_t size) {
  constexpr std::size_t kPackets = 11;
  if (h.size() < offset + kPackets * size) return false;
  for (std::size_t p = offset; p < h.size(); p += size)
    if (h[p] != '\x47') return false;
  return true;
}

// The magic bytes of a container that can carry subtitle streams, each
// strong enough that ffmpeg's probe gives it its top score whatever text
// follows (a weak one could lose to a reader that opens addresses, as sdp's
// does on a "c=IN IP4" line).
bool starts_with_container(std::string_view h) {
  using namespace std::string_view_literals;
  auto at = [&](std::size_t pos, std::string_view magic) {
    return h.size() >= pos + magic.size() && h.substr(pos, magic.size()) == magic;
  };
  // mov, mp4: a first box of at least 8 bytes.
  if (h.size() >= 8) {
    const std::uint32_t box = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                              (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
    for (std::string_view type : {"ftyp"sv, "moov"sv, "mdat"sv})
      if (box >= 8 && at(4, type)) return true;
  }
  // matroska, webm: the EBML header naming its document type.
  if (at(0, "\x1A\x45\xDF\xA3"sv)) {
    const std::string_view header = h.substr(0, 64);
    return header.find("matroska") != std::string_view::npos || header.find("webm") != std::string_view::npos;
  }
  if (transport_packets(h, 0, 188) || transport_packets(h, 4, 192)) return true;  // mpegts, m2ts
  if (at(0, "\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x02"sv)) return true;  // mxf partition pack
  if (at(0, "RIFF"sv) && at(8, "AVI "sv)) return true;
  if (at(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv)) return true;  // asf
  return at(0, "OggS\x00"sv);
}

}  // namespace

bool is_subtitle_source(std::string_view head) {
  if (starts_with_container(head)) return true;
  std::string_view text = head;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 13) == "[Script Info]") return true;
  if (text.substr(0, 6) == "WEBVTT" &&
      (text.size() == 6 || text[6] == ' ' || text[6] == '\t' || text[6] == '\n' || text[6] == '\r'))
    return true;
  return starts_with_srt_cue(text);
}

}  // namespace jobrules
