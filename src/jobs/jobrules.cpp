#include "jobs/jobrules.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace jobrules {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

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
    if (iequals(stem, w)) return true;
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9')
    return iequals(stem.substr(0, 3), "com") || iequals(stem.substr(0, 3), "lpt");
  return false;
}

bool is_kind(std::string_view word) { return word == "project" || word == "scratch"; }

// A placeholder starting at `open` (a "{"): its end just past "}", or none.
std::optional<std::size_t> placeholder_end(std::string_view text, std::size_t open,
                                           Placeholder* out) {
  std::size_t colon = text.find(':', open + 1);
  if (colon == std::string_view::npos || colon - open - 1 > 7) return std::nullopt;
  std::string_view word = text.substr(open + 1, colon - open - 1);
  if (!is_kind(word)) return std::nullopt;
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
  return iequals(name, "01_raw_video") || iequals(name, "02_photos");
}

bool is_original_footage(std::string_view place) {
  auto segs = split_slash(place);
  if (!is_footage_folder_name(segs[0])) return false;
  return !(segs.size() >= 3 && iequals(segs[0], "01_raw_video") && iequals(segs[1], "_previews"));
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
  if (kind == PlaceKind::kScratch)
    return p->kind == "scratch" && p->place.find('/') == std::string::npos;
  return true;
}

bool looks_like_project_file(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '.')) --end;
  name = name.substr(0, end);
  constexpr std::string_view kExt = ".prproj";
  return name.size() >= kExt.size() && iequals(name.substr(name.size() - kExt.size()), kExt);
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

}  // namespace jobrules
