/*
 * Turns a scan of an edited project into one JSON record of how its final sequence is cut, and
 * tidies raw names for display. build_scan_record picks the sequence that final_index points at,
 * has reel_type classify its statistics, copies the figures into a values object and runs the
 * folder name through clean_name. A figure that is absent becomes JSON null, whereas a group whose
 * switch is off is left out altogether. The only shared state is a pair of patterns compiled on
 * first use and never changed afterwards.
 */
#include "analysis/taste.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "analysis/prscan.h"
#include "core/textfmt.h"
#include "core/upattern.h"

namespace taste {
namespace {

using core::Json;

using prscan::member;

// A missing stats object and a missing member both give JSON null, so the record keeps the same
// keys whatever the scan holds.
Json copy_of(const Json* stats, std::string_view key) {
  if (!stats) return nullptr;
  const Json* m = member(*stats, key);
  return m ? *m : Json(nullptr);
}

// A member that holds text, null or a boolean counts as absent here, so reel_type never compares
// anything but real numbers.
std::optional<double> as_number(const Json* stats, std::string_view key) {
  if (!stats) return std::nullopt;
  const Json* m = member(*stats, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// Full Unicode case mappings that utf8proc's simple mappings miss (the
// unconditional one-to-many rows of the Unicode special casing table that
// occur in names).
std::string_view special_upper(char32_t c) {
  // An empty result means "no special row" and sends clean_name on to the simple mapping. The
  // whole expansion is in capitals: a word starting with U+00DF gets "SS" in front of its
  // lowercased rest.
  switch (c) {
    case 0xDF: return "SS";
    case 0x149: return "\xCA\xBCN";
    case 0x1F0: return "J\xCC\x8C";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: case 0xFB06: return "ST";
    default: return {};
  }
}

void append_cp(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

// The comparison is exact, so the caller lowercases the text first to let ".PNG" match ".png".
bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return s.ends_with(e); });
}

struct NamePatterns {
  upattern::Pattern noise, alphabetic;
};

const NamePatterns& name_patterns() {
  // Compiled once, on the first call, and deliberately never deleted: the patterns stay usable for
  // code that still runs while the process exits.
  static const NamePatterns* p = new NamePatterns{
      *upattern::Pattern::compile(
          "\\b(reel|final|export|v\\d|edit|project|new|copy|20\\d\\d|\\d{4}-\\d\\d-\\d\\d)\\b", true),
      *upattern::Pattern::compile("^\\p{Alphabetic}")};
  return *p;
}

}  // namespace

bool switch_on(const ScanSwitches& switches, std::string_view name) {
  const Json* m = member(switches, name);
  return m && m->is_boolean() && m->get<bool>();
}

std::string reel_type(const Json& stats) {
  // Anything but an object becomes a null pointer, which makes every figure below absent and the
  // answer "natural-sound".
  const Json* s = stats.is_object() ? &stats : nullptr;
  auto a = as_number(s, "audio_tracks_used");
  if (a && *a > 1) {
    // Absent counts are taken as 0, and 0 > 0 is false, so missing figures never give "talking".
    // With 10 shots, 12 overlays give "talking"; 4 overlays give "mixed" on 3 audio tracks and
    // "voiceover" on 2.
    double o = as_number(s, "overlay_clips").value_or(0);
    double shots = as_number(s, "shots").value_or(0);
    if (o > shots) return "talking";
    if (*a >= 3) return "mixed";
    return "voiceover";
  }
  // Reached only with at most one audio track or no track count. Both figures must be present, and
  // a rate of exactly 3 is still "natural-sound".
  auto c = as_number(s, "cuts_per_10s");
  auto shots = as_number(s, "shots");
  if (c && shots && *c > 3 && *shots > 0) return "music-led";
  return "natural-sound";
}

std::optional<Json> build_scan_record(const Json& scan, const ScanSwitches& switches,
                                      std::string_view project_id) {
  const Json* fi = member(scan, "final_index");
  if (!fi || !fi->is_number_integer()) return std::nullopt;
  // The JSON library reports unsigned values as integers too, so the sign is tested only on signed
  // ones. Without this test, -1 would turn into a huge index in the conversion below.
  if (fi->is_number_integer() && !fi->is_number_unsigned() && fi->get<std::int64_t>() < 0) return std::nullopt;
  std::uint64_t index = fi->get<std::uint64_t>();
  const Json* seqs = member(scan, "sequences");
  // An index past the end does not fail: seq stays null, and the record is still built with null
  // figures and the type "natural-sound".
  const Json* seq = seqs && seqs->is_array() && index < seqs->size() ? &(*seqs)[index] : nullptr;
  const Json* stats = seq ? member(*seq, "stats") : nullptr;
  static const Json kNull = nullptr;
  std::string type = reel_type(stats ? *stats : kNull);

  Json values = Json::object();
  values["aspect"] = seq ? copy_of(seq, "aspect") : Json(nullptr);
  values["type"] = type;
  for (const char* key : {"duration_s", "video_clips", "audio_clips", "video_tracks_used", "audio_tracks_used", "shots",
                          "shot_median_s", "shot_p10_s", "shot_p90_s", "cuts_per_10s", "first_cut_s", "overlay_clips",
                          "scale_keyframed", "position_keyframed", "speed_changed", "transitions", "video_effects",
                          "lumetri_clips", "lumetri_sample"})
    values[key] = copy_of(stats, key);
  if (switch_on(switches, "scan_audio"))
    values["audio"] = Json{{"effects", copy_of(stats, "audio_effects")},
                           {"level_db_median", copy_of(stats, "audio_level_db_median")},
                           {"volume_keyframed", copy_of(stats, "volume_keyframed")},
                           {"transitions", copy_of(stats, "audio_transitions")}};
  if (switch_on(switches, "scan_text"))
    values["text"] = Json{{"items", copy_of(stats, "text_items")}, {"samples", copy_of(stats, "text_sample")}};
  if (switch_on(switches, "scan_graphics")) {
    std::vector<std::string> files;
    const Json* fin = member(scan, "final");
    const Json* video = fin ? member(*fin, "video") : nullptr;
    // Titles come from the clips of the final video list, not from the statistics. A clip without
    // a text title is skipped.
    if (video && video->is_array()) {
      for (const Json& clip : *video) {
        const Json* src = member(clip, "source");
        const Json* title = src ? member(*src, "title") : nullptr;
        if (!title || !title->is_string()) continue;
        const std::string& t = title->get_ref<const std::string&>();
        if (ends_with_any(textfmt::unicode_lower(t), {".psd", ".png", ".mogrt", ".aegraphic", ".ai", ".svg"}))
          files.push_back(t);
      }
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first; it also makes
    // the list independent of clip order. Titles keep their own case, so "A.png" and "a.png" both
    // stay.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    values["graphics"] = Json{{"files", files}};
  }
  std::string folder = prscan::text_field(scan, "folder");
  Json record = Json::object();
  record["kind"] = "taste_scan";
  record["project_id"] = std::string(project_id);
  record["schema_version"] = 1;
  record["data"] = Json{{"client", clean_name(folder)}, {"reel_type", type}, {"values", std::move(values)}};
  return record;
}

std::string clean_name(std::string_view raw) {
  // Repairing the text first matters for the loop below: utf8proc_iterate returns a negative
  // length on invalid bytes, and the loop uses that length unchecked to advance.
  std::string name = textfmt::lossy_utf8(raw);
  const NamePatterns& pats = name_patterns();
  // Everything from the noise word on is dropped. "beach-house final v2" is cut at byte 12 to
  // "beach-house " and ends as "Beach House"; "final cut" is cut to nothing and ends as
  // "(unknown)".
  if (auto m = pats.noise.find(name)) name.resize(m->start);
  std::string joined;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' || name[i] == '-') {
      while (i + 1 < name.size() && (name[i + 1] == '_' || name[i + 1] == '-')) ++i;
      joined += ' ';
    } else {
      joined += name[i];
    }
  }
  // t is a view into joined, which therefore has to stay unchanged until the loop is done.
  std::string_view t = prscan::trim(joined);
  if (t.empty()) return "(unknown)";
  std::string out;
  bool in_word = false;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(t.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(t.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    std::string_view ch(reinterpret_cast<const char*>(p), std::size_t(n));
    p += n;
    left -= n;
    // Any character that is not a letter ends the word, so the next letter is a capital again:
    // "o'neil" gives "O'Neil".
    if (!pats.alphabetic.search(ch)) {
      out += ch;
      in_word = false;
      continue;
    }
    if (in_word) {
      out += textfmt::unicode_lower(ch);
    } else if (auto sp = special_upper(char32_t(cp)); !sp.empty()) {
      out += sp;
    } else {
      append_cp(out, utf8proc_toupper(cp));
    }
    in_word = true;
  }
  return out;
}

}  // namespace taste
