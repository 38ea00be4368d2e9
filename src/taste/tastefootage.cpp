#include "taste/tastefootage.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/textfmt.h"

namespace tastefootage {
namespace {

constexpr std::string_view kVideoExtensions[] = {
    "mp4", "mov", "m4v", "mxf", "avi",  "mts",  "mkv",  "3gp",
    "mpg", "wmv", "mod", "ts",  "m2ts", "webm", "mpeg", "hevc"};

std::optional<double> finite_number(const core::Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

const core::Json& member(const core::Json& obj, const char* key) {
  static const core::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string lower_utf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) break;  // the text is valid UTF-8 (made so before)
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

// The extension of the path's last component, lower-cased; none for "..",
// a root, a name without a dot or one whose only dot comes first.
std::optional<std::string> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lower_utf8(textfmt::lossy_utf8(name.substr(dot + 1)));
}

// The path's components without empty ones (so "a//b/" equals "a/b"), a
// leading "/" kept as a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

double rotation_value(const core::Json& element) {
  const core::Json& rot = member(member(element, "motion"), "rotation");
  const core::Json& keys = member(rot, "keys");
  if (keys.is_number_integer()) {
    bool animated = keys.is_number_unsigned() ? keys.get<std::uint64_t>() > 0
                                              : keys.get<std::int64_t>() > 0;
    if (animated) return 0;
  }
  const core::Json& value = member(rot, "value");
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view t = textfmt::trim_white_space(value.get_ref<const std::string&>());
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size()) return 0;
    return d;
  }
  return 0;
}

}  // namespace

bool is_video_extension(std::string_view lowered) {
  return std::find(std::begin(kVideoExtensions), std::end(kVideoExtensions), lowered) !=
         std::end(kVideoExtensions);
}

std::int32_t snap_rotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  if (std::fabs(r) <= 20) return 0;
  if (std::fabs(r - 90) <= 20) return 90;
  if (std::fabs(r - 180) <= 20) return 180;
  if (std::fabs(r - 270) <= 20) return -90;
  return 0;  // within 20 of 360, or none of these
}

std::vector<FootageFacts> read_footage_facts(const core::Json& scan,
                                             const std::function<bool(const std::string&)>& is_file) {
  struct Kept {
    FootageFacts facts;
    std::int64_t track;
    double mid;
  };
  std::vector<Kept> kept;
  const core::Json& video = member(member(scan, "final"), "video");
  if (!video.is_array()) return {};
  for (const auto& el : video) {
    const core::Json& source = member(el, "source");
    const core::Json& pj = member(source, "path");
    std::string path = pj.is_string() ? pj.get<std::string>() : "";
    double dur = finite_number(member(el, "dur")).value_or(0);
    const core::Json& kind = member(source, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "media" || path.empty() ||
        !(dur > 0))
      continue;
    auto ext = extension_of(path);
    if (!ext || !is_video_extension(*ext)) continue;
    if (!is_file(path)) continue;
    auto speed = finite_number(member(el, "speed"));
    double span = speed && *speed > 0 ? dur * *speed : dur;
    double in = std::max(0.0, finite_number(member(el, "in")).value_or(0));
    double mid = textfmt::round_half_away(span * 0.5 + in, 3);
    auto comps = components(path);
    bool dup = std::any_of(kept.begin(), kept.end(), [&](const Kept& k) {
      return k.mid == mid && components(k.facts.path) == comps;
    });
    if (dup) continue;
    FootageFacts f;
    f.path = std::move(path);
    f.start = finite_number(member(el, "start")).value_or(0);
    f.dur = dur;
    f.in = in;
    f.span = span;
    f.rotation = snap_rotation(rotation_value(el));
    const core::Json& tj = member(el, "track");
    std::int64_t track = 1;
    if (tj.is_number_integer() &&
        !(tj.is_number_unsigned() && tj.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
      track = tj.get<std::int64_t>();
    kept.push_back({std::move(f), track, mid});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.facts.start != b.facts.start) return a.facts.start < b.facts.start;
    return a.track < b.track;
  });
  std::vector<FootageFacts> out;
  out.reserve(kept.size());
  for (auto& k : kept) {
    k.facts.n = out.size() + 1;
    out.push_back(std::move(k.facts));
  }
  return out;
}

std::vector<const FootageFacts*> pick_still_clips(std::span<const FootageFacts> facts) {
  std::vector<const FootageFacts*> out;
  if (facts.size() <= kMostStillClips) {
    for (const auto& f : facts) out.push_back(&f);
    return out;
  }
  for (std::size_t i = 0; i < kMostStillClips; ++i)
    out.push_back(&facts[i * facts.size() / kMostStillClips]);
  return out;
}

}  // namespace tastefootage
