#include "analysis/prscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/textfmt.h"
#include "core/upattern.h"

namespace prscan {
namespace {

using core::Json;

// --- UTF-8 helpers -------------------------------------------------------------

// Decodes one code point of valid UTF-8 at `i`; answers its length (1 on a
// stray byte, which valid text never has).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* cp) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  utf8proc_int32_t c = 0;
  utf8proc_ssize_t n = utf8proc_iterate(p, utf8proc_ssize_t(s.size() - i), &c);
  if (n <= 0) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = char32_t(c);
  return std::size_t(n);
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_int32_t(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_integer(const Json& v) { return v.is_number_integer(); }

// A JSON integer read as signed 64 bits (unsigned only up to 2^63 - 1).
std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::int64_t truncate_to_int(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(d);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string str(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(); }

// Following references lets a small document name the same objects again and
// again: a track list of a thousand references to one track that holds a
// thousand references to one clip is a million clips. The work of a project
// scan is therefore metered: every element its readers visit, every value
// they make and every byte of text they read out spends from an allowance
// proportional to the document's size; once it is spent the readers stop and
// the scan fails as too large. Readers called outside a scan are not metered.
thread_local std::uint64_t* t_allowance = nullptr;
thread_local bool t_spent = false;

// Spends `n` units; false once the allowance is spent.
bool spend(std::uint64_t n) {
  if (!t_allowance) return true;
  if (t_spent) return false;
  if (*t_allowance < n) {
    t_spent = true;
    return false;
  }
  *t_allowance -= n;
  return true;
}

bool spend_text(std::optional<std::string_view> text) { return spend(text ? text->size() : 0); }

bool spent() { return t_allowance && t_spent; }

// Units a value made per clip, effect, parameter or transition costs.
constexpr std::uint64_t kClipCost = 2048, kEffectCost = 1024, kParamCost = 512;

class Allowance {
 public:
  explicit Allowance(std::uint64_t units) : left_(units) {
    t_allowance = &left_;
    t_spent = false;
  }
  ~Allowance() {
    t_allowance = nullptr;
    t_spent = false;
  }
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

 private:
  std::uint64_t left_;
};

}  // namespace

// --- Bytes -------------------------------------------------------------------

namespace {

#if defined(CORVANE_TEST_HOOKS)
thread_local std::size_t t_largest_inflate_buffer = 0;
void record_inflate_buffer(std::size_t size) { t_largest_inflate_buffer = std::max(t_largest_inflate_buffer, size); }
#else
void record_inflate_buffer(std::size_t) {}
#endif

}  // namespace

#if defined(CORVANE_TEST_HOOKS)
std::size_t testing::take_largest_inflate_buffer() { return std::exchange(t_largest_inflate_buffer, 0); }
#endif

core::Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap) {
  // Non-blocking so that opening a FIFO does not wait for a writer.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return core::Error{std::string(kUnreadable), core::os_error_text(errno), errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return core::Error{std::string(kUnreadable), core::os_error_text(errno), errno};
  if (!S_ISREG(st.st_mode)) return core::fail(kUnreadable, "not a regular file");
  if (std::uint64_t(st.st_size) > cap) return core::fail(kTooBig, std::string(kTooLargeText));
  std::string out;
  out.resize(std::size_t(st.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      // The file may have grown since fstat: read on, within the cap.
      if (out.size() > cap) return core::fail(kTooBig, std::string(kTooLargeText));
      out.resize(std::min<std::uint64_t>(cap + 1, out.size() + 65536));
      if (got == out.size()) return core::fail(kTooBig, std::string(kTooLargeText));
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error{std::string(kUnreadable), core::os_error_text(errno), errno};
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > cap) return core::fail(kTooBig, std::string(kTooLargeText));
  out.resize(got);
  return out;
}

std::optional<std::string> read_gzip_capped(std::string_view bytes, std::size_t cap) {
  auto raw = [&]() -> std::optional<std::string> {
    if (bytes.size() > cap) return std::nullopt;
    return std::string(bytes);
  };
  if (bytes.size() < 18 || std::uint8_t(bytes[0]) != 0x1f || std::uint8_t(bytes[1]) != 0x8b) return raw();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return raw();
  // The first buffer is sized from the stream itself, 32 times its length
  // (project files inflate 10 to 20 times), and doubles while more output
  // comes. The trailer's size is only believed to shorten a step, so an
  // honest one makes the last buffer just fit and a lying one can make no
  // buffer larger.
  std::uint32_t isize = 0;
  std::memcpy(&isize, bytes.data() + bytes.size() - 4, 4);
  const std::uint64_t claimed = std::uint64_t(isize) + 1;
  const std::uint64_t most = std::uint64_t(cap) + 1;
  std::string out;
  auto grow_to = [&](std::uint64_t size, std::size_t keep) {
    record_inflate_buffer(std::size_t(size));
    // A new string reserves just what it is asked for (a growing one would
    // double its capacity on its own).
    std::string bigger;
    bigger.reserve(std::size_t(size));
    bigger.assign(out.data(), keep);
    bigger.resize(std::size_t(size));
    out.swap(bigger);
  };
  {
    std::uint64_t first = std::min<std::uint64_t>(most, 32 * std::uint64_t(bytes.size()) + 65536);
    if (claimed < first) first = std::min<std::uint64_t>(most, std::max<std::uint64_t>(claimed, 4096));
    grow_to(first, 0);
  }
  std::size_t produced = 0;
  std::size_t fed = 0;
  int rc = Z_OK;
  while (true) {
    if (zs.avail_in == 0 && fed < bytes.size()) {
      std::size_t chunk = std::min<std::size_t>(bytes.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      zs.avail_in = uInt(chunk);
      fed += chunk;
    }
    if (produced == out.size()) {
      if (out.size() > cap) break;  // cap + 1 bytes reached
      std::uint64_t next = std::min<std::uint64_t>(most, 2 * std::uint64_t(out.size()));
      if (claimed > out.size() && claimed < next) next = claimed;
      grow_to(next, produced);
    }
    std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = uInt(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == bytes.size()) break;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  if (produced > cap) return std::nullopt;
  if (rc != Z_STREAM_END) {
    out.clear();
    out.shrink_to_fit();
    return raw();
  }
  out.resize(produced);
  return out;
}

// --- The document ---------------------------------------------------------------

core::Result<std::unique_ptr<Document>> parse_xml(std::string text, bool allow_doctype) {
  auto d = std::make_unique<Document>();
  d->text = std::move(text);
  // parse_doctype keeps the declaration as a node so that it can be refused
  // (otherwise the parser skips it silently); parse_ws_pcdata_single keeps
  // white-space-only text that is an element's only content.
  unsigned opts = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result r =
      d->doc.load_buffer_inplace(d->text.data(), d->text.size(), opts, pugi::encoding_utf8);
  if (!r) return core::fail(kNotXml, std::string(r.description()) + " at offset " + std::to_string(r.offset));
  int elements = 0;
  for (Element n = d->doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype && !allow_doctype)
      return core::fail(kNotXml, "a document type declaration is not accepted");
    if (n.type() == pugi::node_element) {
      if (++elements == 1) d->root = n;
    }
  }
  if (elements == 0) return core::fail(kNotXml, "no root element");
  if (elements > 1) return core::fail(kNotXml, "more than one top-level element");
  return d;
}

std::string_view local_name(Element e) {
  std::string_view n = e.name();
  std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::optional<std::string_view> first_text(Element e) {
  Element c = e.first_child();
  if (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)) return std::nullopt;
  return std::string_view(c.value());
}

Element child(Element e, std::string_view name) {
  for (Element c = e.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return Element();
}

ObjectTable ObjectTable::build(Element root) {
  ObjectTable t;
  // Count first, so the table is sized once rather than rehashed as it grows.
  std::size_t ids = 0;
  auto count = [&](Element e) {
    if (e.attribute("ObjectID") || e.attribute("ObjectUID")) ++ids;
    return true;
  };
  count(root);
  for_each_descendant(root, count);
  t.map_.reserve(ids);
  auto enter = [&](Element e) {
    pugi::xml_attribute a = e.attribute("ObjectID");
    if (!a) a = e.attribute("ObjectUID");
    if (a) t.map_[std::string_view(a.value())] = e;
    return true;
  };
  enter(root);
  for_each_descendant(root, enter);
  return t;
}

Element ObjectTable::find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? Element() : it->second;
}

Element resolve_object_ref(const ObjectTable& table, Element e) {
  if (!e) return Element();
  pugi::xml_attribute a = e.attribute("ObjectRef");
  if (!a) a = e.attribute("ObjectURef");
  return table.find(a ? std::string_view(a.value()) : std::string_view());
}

namespace {

// Calls `visit` on each element the path reaches, in order, until it answers
// false. The depth of this recursion is the number of steps of the path, a
// fixed text of the callers.
template <typename Visit>
bool walk_steps(Element e, const std::vector<std::string_view>& steps, std::size_t i, Visit& visit) {
  if (i == steps.size()) return visit(e);
  for (Element c = e.first_child(); c; c = c.next_sibling()) {
    if (!spend(1)) return false;
    if (c.type() == pugi::node_element && local_name(c) == steps[i])
      if (!walk_steps(c, steps, i + 1, visit)) return false;
  }
  return true;
}

template <typename Visit>
void visit_path(Element e, std::string_view path, Visit&& visit) {
  if (!e) return;
  bool deep = path.starts_with(".//");
  if (deep) path.remove_prefix(3);
  std::vector<std::string_view> steps = split(path, '/');
  if (!deep) {
    walk_steps(e, steps, 0, visit);
    return;
  }
  std::string_view first = steps.front();
  bool go = true;
  for_each_descendant(e, [&](Element d) {
    if (!spend(1)) return false;
    if (local_name(d) == first) go = walk_steps(d, steps, 1, visit);
    return go;
  });
}

}  // namespace

std::vector<Element> select_path(Element e, std::string_view path) {
  std::vector<Element> out;
  visit_path(e, path, [&](Element x) {
    out.push_back(x);
    return true;
  });
  return out;
}

Element first_at(Element e, std::string_view path) {
  Element found;
  visit_path(e, path, [&](Element x) {
    found = x;
    return false;
  });
  return found;
}

std::optional<std::string_view> element_text(Element e, std::string_view path) {
  Element f = first_at(e, path);
  if (!f) return std::nullopt;
  return first_text(f);
}

// --- Numbers and JSON fields ------------------------------------------------------

double round_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return value;
  double back = 0;
  std::from_chars(buf, r.ptr, back);
  return back;
}

std::optional<double> read_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ptr != text.data() + text.size()) {
    // from_chars reports out-of-range values as errors; they still read.
    if (r.ec == std::errc::result_out_of_range) {
      std::string s(text);
      return std::strtod(s.c_str(), nullptr);
    }
    return std::nullopt;
  }
  if (r.ec == std::errc::result_out_of_range) {
    std::string s(text);
    return std::strtod(s.c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t n = decode_at(s, 0, &cp);
    if (!textfmt::is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    decode_at(s, start, &cp);
    if (!textfmt::is_white_space(cp)) break;
    s = s.substr(0, start);
  }
  return s;
}

double ticks_to_seconds(std::optional<std::string_view> ticks) {
  if (!ticks) return 0.0;
  double v = read_decimal(trim(*ticks)).value_or(0.0);
  return round_decimals(v / kTicksPerSecond, 3);
}

double number_field(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_number()) return 0.0;
  return m->get<double>();
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_field(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return std::uint64_t(m->get<std::int64_t>());
  return std::nullopt;
}

std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

std::string text_field(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::string();
  return m->get<std::string>();
}

// --- Effects -----------------------------------------------------------------------

namespace {

// The text between the first comma and the next comma (or the end); none
// when there is no comma.
std::optional<std::string_view> value_field(std::string_view keyframe) {
  std::size_t c = keyframe.find(',');
  if (c == std::string_view::npos) return std::nullopt;
  std::string_view rest = keyframe.substr(c + 1);
  return rest.substr(0, rest.find(','));
}

Json read_param(Element p) {
  Json param = Json::object();
  if (!spend(kParamCost) || !spend_text(first_text(child(p, "Keyframes"))) ||
      !spend_text(first_text(child(p, "StartKeyframe"))) || !spend_text(first_text(child(p, "CurrentValue"))) ||
      !spend_text(first_text(child(p, "Name"))))
    return param;
  param["name"] = std::string(trim(first_text(child(p, "Name")).value_or("")));
  std::vector<std::string_view> keys;
  if (first_text(child(p, "IsTimeVarying")).value_or("") == "true") {
    for (std::string_view piece : split(first_text(child(p, "Keyframes")).value_or(""), ';'))
      if (!trim(piece).empty()) keys.push_back(piece);
  }
  std::string base;
  auto start = split(first_text(child(p, "StartKeyframe")).value_or(""), ',');
  if (start.size() >= 2)
    base = std::string(start[1]);
  else
    base = str(first_text(child(p, "CurrentValue")));
  std::optional<std::string_view> first_value, last_value;
  if (!keys.empty()) {
    first_value = value_field(keys.front());
    last_value = value_field(keys.back());
  }
  param["value"] = first_value ? std::string(*first_value) : base;
  param["last"] = last_value ? Json(std::string(*last_value)) : Json(nullptr);
  param["keys"] = std::uint64_t(keys.size());
  return param;
}

std::optional<std::string_view> nonempty(std::optional<std::string_view> v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

constexpr std::array<std::string_view, 16> kColourSettings = {
    "Exposure",  "Contrast",   "Highlights", "Shadows", "Whites",    "Blacks",
    "Temperature", "Tint",     "Saturation", "Vibrance", "Faded Film", "Sharpen",
    "Look",      "Input LUT",  "Intensity",  "Strength"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// True for the characters that may start a readable run, and for those that
// may continue it.
bool run_start(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c >= 0x900 && c <= 0x97F);
}
bool run_more(char32_t c) {
  if (run_start(c)) return true;
  switch (c) {
    case ' ': case ',': case '.': case '!': case '?': case '\'': case '&': case '%':
    case U'\u20B9': case ':': case '+': case '-':
      return true;
    default:
      return false;
  }
}

// Readable runs of a start character and two or more further characters,
// leftmost first and non-overlapping. A run is greedy, so when the run from
// one start is too short, so is every run inside it: the scan is linear.
void readable_runs(std::string_view s, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_at(s, i, &c);
    if (!run_start(c)) {
      i += n;
      continue;
    }
    std::size_t j = i + n, chars = 1;
    while (j < s.size()) {
      char32_t d = 0;
      std::size_t m = decode_at(s, j, &d);
      if (!run_more(d)) break;
      j += m;
      ++chars;
    }
    if (chars >= 3) {
      out.emplace_back(s.substr(i, j - i));
      i = j;
    } else {
      i += n;
    }
  }
}

std::string read_utf16le(std::string_view b) {
  std::string out;
  std::size_t units = b.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = char32_t(std::uint8_t(b[2 * k])) | (char32_t(std::uint8_t(b[2 * k + 1])) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t lo = char32_t(std::uint8_t(b[2 * k + 2])) | (char32_t(std::uint8_t(b[2 * k + 3])) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
      }
      continue;  // an unpaired high surrogate is dropped
    }
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    append_utf8(out, u);
  }
  return out;
}

// UTF-8 with invalid sequences and replacement characters dropped.
std::string read_utf8_dropping(std::string_view b) {
  std::string fixed = textfmt::lossy_utf8(b);
  std::string out;
  out.reserve(fixed.size());
  for (std::size_t i = 0; i < fixed.size();) {
    char32_t c = 0;
    std::size_t n = decode_at(fixed, i, &c);
    if (c != 0xFFFD) out.append(fixed, i, n);
    i += n;
  }
  return out;
}

bool base64_run(std::string_view s) {
  if (s.size() < 12) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

}  // namespace

std::vector<std::string> title_texts(std::string_view value) {
  std::vector<std::string_view> sources{value};
  std::string filtered;
  for (char c : value)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') filtered += c;
  std::optional<crypto::Bytes> decoded = crypto::base64_decode(filtered);
  std::string decoded_text;
  if (decoded) {
    decoded_text.assign(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    sources.push_back(decoded_text);
  }
  std::vector<std::string> found;
  for (std::string_view src : sources) {
    readable_runs(read_utf16le(src), found);
    readable_runs(read_utf8_dropping(src), found);
  }
  std::vector<std::string> kept;
  for (const auto& run : found) {
    std::string t(trim(run));
    if (char_count(t) <= 2) continue;
    if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    if (base64_run(t)) continue;
    kept.push_back(std::move(t));
    if (kept.size() == 12) break;
  }
  return kept;
}

Json read_effects(const ObjectTable& table, Element component) {
  Json effect = Json::object();
  if (!spend(kEffectCost)) return effect;
  auto filter = nonempty(first_text(child(component, "FilterMatchName")));
  if (auto m = nonempty(element_text(component, ".//MatchName")))
    effect["match"] = std::string(*m);
  else if (filter)
    effect["match"] = std::string(*filter);
  else
    effect["match"] = std::string(local_name(component));
  std::string_view name;
  if (auto d = nonempty(element_text(component, ".//DisplayName")))
    name = *d;
  else if (filter)
    name = *filter;
  effect["name"] = std::string(trim(name));
  if (!spend(text_field(effect, "match").size() + name.size())) return effect;
  Json params = Json::array();
  for_each_descendant(component, [&](Element d) {
    if (!spend(1)) return false;
    if (local_name(d) != "Params") return true;
    for (Element c = d.first_child(); c; c = c.next_sibling()) {
      if (!spend(1)) return false;
      if (c.type() != pugi::node_element) continue;
      Element p = resolve_object_ref(table, c);
      if (p) params.push_back(read_param(p));
    }
    return true;
  });
  effect["params"] = std::move(params);
  return effect;
}

EffectDigest digest_effects(const std::vector<Json>& effects) {
  EffectDigest out;
  static const Json kEmptyList = Json::array();
  for (const Json& effect : effects) {
    std::string m = text_field(effect, "match");
    const Json* pm = member(effect, "params");
    const Json& params = pm && pm->is_array() ? *pm : kEmptyList;
    if (m == "AE.ADBE Opacity") {
      std::uint64_t sum = 0;
      for (const Json& p : params) {
        const Json* k = member(p, "keys");
        if (k && k->is_number_unsigned()) sum += k->get<std::uint64_t>();
        else if (k && k->is_number_integer() && k->get<std::int64_t>() >= 0) sum += std::uint64_t(k->get<std::int64_t>());
      }
      if (sum > 0) out.motion["opacity_keys"] = sum;
      continue;
    }
    if (m == "AE.ADBE Motion") {
      for (const Json& p : params) {
        const Json* n = member(p, "name");
        if (!n || !n->is_string()) continue;
        const std::string& name = n->get_ref<const std::string&>();
        const Json* k = member(p, "keys");
        bool keys_zero = k && is_integer(*k) && as_i64(*k) == 0;
        bool record = false;
        if (name == "Scale") {
          record = true;
        } else if (name == "Rotation") {
          std::string v = text_field(p, "value");
          auto d = read_decimal(trim(v));
          record = !keys_zero || (d && *d != 0.0);
        } else if (name == "Position") {
          record = !keys_zero;
        }
        if (!record) continue;
        Json rec = Json::object();
        for (const char* key : {"value", "keys", "last"}) {
          const Json* v = member(p, key);
          rec[key] = v ? *v : Json(nullptr);
        }
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        out.motion[lower] = std::move(rec);
      }
      continue;
    }
    if (m.starts_with("Internal Channel Volume")) continue;
    Json summary = Json::object();
    summary["match"] = m;
    const Json* name = member(effect, "name");
    summary["name"] = name ? *name : Json(nullptr);
    if (contains(m, "Lumetri")) {
      Json settings = Json::object();
      for (const Json& p : params) {
        std::string pn = text_field(p, "name");
        if (std::find(kColourSettings.begin(), kColourSettings.end(), pn) != kColourSettings.end()) {
          const Json* v = member(p, "value");
          settings[pn] = v ? *v : Json(nullptr);
        }
      }
      summary["settings"] = std::move(settings);
    }
    std::string display = name && name->is_string() && !name->get_ref<const std::string&>().empty()
                              ? name->get<std::string>()
                              : m;
    if (contains(display, "Volume")) {
      for (const Json& p : params) {
        if (text_field(p, "name") != "Level") continue;
        const Json* v = member(p, "value");
        const Json* k = member(p, "keys");
        summary["level"] = v ? *v : Json(nullptr);
        summary["level_keys"] = k ? *k : Json(nullptr);
        break;
      }
    }
    for (const Json& p : params) {
      if (!contains(text_field(p, "name"), "Text")) continue;
      std::string v = text_field(p, "value");
      if (v.empty()) continue;
      if (!spend(2 * v.size())) break;
      for (auto& t : title_texts(v)) out.text.push_back(std::move(t));
    }
    out.effects.push_back(std::move(summary));
  }
  return out;
}

// --- Sequences ----------------------------------------------------------------------

namespace {

Json seconds(double s) { return Json(s); }

}  // namespace

Json read_clip_item(const ObjectTable& table, Element item) {
  Json clip = Json::object();
  if (!spend(kClipCost)) return clip;
  double start = ticks_to_seconds(element_text(item, ".//TrackItem/Start"));
  double end = ticks_to_seconds(element_text(item, ".//TrackItem/End"));
  clip["start"] = seconds(start);
  clip["end"] = seconds(end);
  clip["dur"] = seconds(round_decimals(end - start, 3));
  Element part = child(item, "ClipTrackItem");
  Element sub, clip_obj;
  if (part) {
    sub = resolve_object_ref(table, child(part, "SubClip"));
    if (sub) clip_obj = resolve_object_ref(table, child(sub, "Clip"));
  }
  Json speed = nullptr;
  if (clip_obj) {
    for_each_descendant(clip_obj, [&](Element d) {
      if (!spend(1)) return false;
      if (contains(local_name(d), "Speed")) {
        if (!spend_text(first_text(d))) return false;
        auto v = read_decimal(trim(first_text(d).value_or("")));
        if (v && *v != 1.0) speed = *v;
      }
      return true;
    });
  }
  clip["speed"] = speed;
  if (sub) {
    auto n = first_text(child(sub, "Name"));
    spend_text(n);
    clip["name"] = n ? Json(std::string(*n)) : Json(nullptr);
  } else {
    clip["name"] = "";
  }
  Json source = {{"kind", "unknown"}, {"title", ""}, {"path", ""}};
  if (clip_obj) {
    Element src;
    for (Element e : select_path(clip_obj, "Clip/Source"))
      if ((src = resolve_object_ref(table, e))) break;
    if (src) {
      Element media;
      for (Element e : select_path(src, "MediaSource/Media"))
        if ((media = resolve_object_ref(table, e))) break;
      if (media) {
        spend_text(first_text(child(media, "Title")));
        spend_text(first_text(child(media, "FilePath")));
        source["kind"] = "media";
        source["title"] = str(first_text(child(media, "Title")));
        source["path"] = str(first_text(child(media, "FilePath")));
      } else {
        std::string_view kind = local_name(src);
        source["kind"] = kind.empty() ? std::string("unknown") : std::string(kind);
      }
    }
    clip["in"] = seconds(ticks_to_seconds(element_text(clip_obj, "Clip/InPoint")));
  }
  clip["source"] = std::move(source);
  std::vector<Json> effects;
  if (part) {
    Element chain = resolve_object_ref(table, first_at(part, "ComponentOwner/Components"));
    Element list = chain ? first_at(chain, "ComponentChain/Components") : Element();
    for (Element c = list.first_child(); c; c = c.next_sibling()) {
      if (!spend(1)) break;
      if (c.type() != pugi::node_element) continue;
      Element comp = resolve_object_ref(table, c);
      if (comp) effects.push_back(read_effects(table, comp));
    }
  }
  EffectDigest digest = digest_effects(effects);
  clip["effects"] = std::move(digest.effects);
  clip["motion"] = std::move(digest.motion);
  clip["text"] = std::move(digest.text);
  return clip;
}

std::string aspect_name(std::int64_t width, std::int64_t height) {
  if (width == 0 || height == 0) return "?";
  double r = double(width) / double(height);
  struct Shape {
    double target;
    const char* name;
  };
  static constexpr Shape kShapes[] = {
      {0.5625, "9:16"}, {0.8, "4:5"}, {1.0, "1:1"}, {16.0 / 9.0, "16:9"}, {4.0 / 3.0, "4:3"}};
  for (const auto& s : kShapes)
    if (std::fabs(s.target - r) < 0.03) return s.name;
  return std::to_string(width) + "x" + std::to_string(height);
}

namespace {

std::int64_t frame_dimension(std::string_view piece) {
  return truncate_to_int(read_decimal(trim(piece)).value_or(0.0));
}

Json read_transition(const ObjectTable& table, Element t, const char* kind, std::int64_t track) {
  Json tr = Json::object();
  spend(kEffectCost);
  tr["kind"] = kind;
  tr["track"] = track;
  tr["type"] = std::string(local_name(t));
  tr["start"] = seconds(ticks_to_seconds(element_text(t, ".//Start")));
  tr["end"] = seconds(ticks_to_seconds(element_text(t, ".//End")));
  std::string name;
  if (auto d = nonempty(element_text(t, ".//DisplayName"))) {
    name = *d;
  } else {
    std::string first_effect;
    bool have = false;
    for_each_descendant(t, [&](Element d) {
      if (!spend(1)) return false;
      if (local_name(d) != "Component") return true;
      Element comp = resolve_object_ref(table, d);
      if (!comp) return true;
      first_effect = text_field(read_effects(table, comp), "name");
      have = true;
      return false;
    });
    if (have && !first_effect.empty())
      name = first_effect;
    else if (auto m = nonempty(element_text(t, ".//MatchName")))
      name = *m;
    else
      name = local_name(t);
  }
  spend(name.size());
  tr["name"] = name;
  return tr;
}

}  // namespace

Json scan_sequence(const ObjectTable& table, Element sequence) {
  Json seq = Json::object();
  auto n = first_text(child(sequence, "Name"));
  seq["name"] = n && !n->empty() ? std::string(*n) : std::string("(unnamed)");
  Json fps = nullptr;
  std::int64_t width = 0, height = 0;
  Json video = Json::array(), audio = Json::array(), transitions = Json::array();
  for (Element g : select_path(sequence, "TrackGroups/TrackGroup")) {
    if (spent()) break;
    Element group = resolve_object_ref(table, child(g, "Second"));
    if (!group) continue;
    std::string_view gname = local_name(group);
    bool is_video = gname.size() > 4 && gname.starts_with("Video");
    if (is_video) {
      auto rect_text = element_text(group, "FrameRect");
      std::string_view rect = rect_text && !rect_text->empty() ? *rect_text : "0,0,0,0";
      auto pieces = split(rect, ',');
      if (pieces.size() >= 3) {
        width = frame_dimension(pieces[2]);
        height = pieces.size() >= 4 ? frame_dimension(pieces[3]) : 0;
      } else {
        width = height = 0;
      }
      auto d = read_decimal(trim(element_text(group, "TrackGroup/FrameRate").value_or("")));
      if (d && *d != 0.0)
        fps = round_decimals(kTicksPerSecond / *d, 3);
      else
        fps = nullptr;
    }
    std::int64_t number = 0;
    for (Element t : select_path(group, "TrackGroup/Tracks/Track")) {
      if (spent()) break;
      ++number;
      Element track = resolve_object_ref(table, t);
      if (!track) continue;
      for (Element ti : select_path(track, "ClipTrack/ClipItems/TrackItems/TrackItem")) {
        if (spent()) break;
        Element obj = resolve_object_ref(table, ti);
        if (!obj) continue;
        Json clip = read_clip_item(table, obj);
        clip["track"] = number;
        (is_video ? video : audio).push_back(std::move(clip));
      }
      for (Element ti : select_path(track, "ClipTrack/TransitionItems/TrackItems/TrackItem")) {
        if (spent()) break;
        Element obj = resolve_object_ref(table, ti);
        if (!obj) continue;
        transitions.push_back(read_transition(table, obj, is_video ? "video" : "audio", number));
      }
    }
  }
  seq["fps"] = fps;
  seq["width"] = width;
  seq["height"] = height;
  seq["aspect"] = aspect_name(width, height);
  seq["video"] = std::move(video);
  seq["audio"] = std::move(audio);
  seq["transitions"] = std::move(transitions);
  seq["stats"] = sequence_stats(seq);
  return seq;
}

// --- Statistics ----------------------------------------------------------------------

namespace {

bool total_less(double a, double b) {
  // IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
  auto key = [](double d) {
    std::int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? std::int64_t(std::uint64_t(i) ^ 0x7FFFFFFFFFFFFFFFull) : i;
  };
  return key(a) < key(b);
}

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end(), total_less);
  std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

Json opt(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

const Json& list_member(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* m = member(v, key);
  return m && m->is_array() ? *m : kEmpty;
}

std::optional<std::int64_t> track_of(const Json& clip) {
  const Json* t = member(clip, "track");
  return t ? as_i64(*t) : std::nullopt;
}

bool keys_above_zero(const Json& obj, std::string_view key) {
  const Json* k = member(obj, key);
  if (!k) return false;
  if (k->is_number_unsigned()) return k->get<std::uint64_t>() > 0;
  if (k->is_number_integer()) return k->get<std::int64_t>() > 0;
  return false;
}

std::int64_t tracks_used(const std::vector<const Json*>& clips) {
  std::unordered_set<std::int64_t> seen;
  bool none = false;
  for (const Json* c : clips) {
    auto t = track_of(*c);
    if (!t) none = true;
    else seen.insert(*t);
  }
  return std::int64_t(seen.size()) + (none ? 1 : 0);
}

std::string effect_label(const Json& summary) {
  const Json* n = member(summary, "name");
  if (n && n->is_string() && !n->get_ref<const std::string&>().empty()) return n->get<std::string>();
  return text_field(summary, "match");
}

}  // namespace

std::optional<double> percentile(std::vector<double> values, double q) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(), total_less);
  double idx = q * double(values.size() - 1) + 0.5;
  std::size_t i = idx > 0 ? std::size_t(idx) : 0;
  i = std::min(i, values.size() - 1);
  return round_decimals(values[i], 2);
}

Json rank_names(const std::vector<std::string>& names, std::size_t limit) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& n : names) {
    auto [it, fresh] = index.try_emplace(n, counts.size());
    if (fresh) counts.emplace_back(n, 0);
    ++counts[it->second].second;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::array();
  for (std::size_t i = 0; i < counts.size() && i < limit; ++i) out.push_back(Json::array({counts[i].first, counts[i].second}));
  return out;
}

Json sequence_stats(const Json& seq) {
  std::vector<const Json*> V, A;
  for (const Json& c : list_member(seq, "video"))
    if (number_field(c, "dur") > 0.0) V.push_back(&c);
  for (const Json& c : list_member(seq, "audio"))
    if (number_field(c, "dur") > 0.0) A.push_back(&c);
  const Json& T = list_member(seq, "transitions");

  std::int64_t primary = 1;
  if (!V.empty()) {
    primary = std::numeric_limits<std::int64_t>::max();
    for (const Json* c : V) primary = std::min(primary, track_of(*c).value_or(1));
  }
  std::vector<const Json*> P;
  for (const Json* c : V)
    if (track_of(*c) == primary) P.push_back(c);
  std::stable_sort(P.begin(), P.end(), [](const Json* a, const Json* b) {
    return total_less(number_field(*a, "start"), number_field(*b, "start"));
  });
  std::vector<double> D;
  for (const Json* c : P) D.push_back(number_field(*c, "dur"));
  double L = 0.0;
  for (const auto* list : {&V, &A})
    for (const Json* c : *list) {
      double e = number_field(*c, "end");
      if (!std::isnan(e) && e > L) L = e;
    }

  Json s = Json::object();
  s["duration_s"] = round_decimals(L, 2);
  s["video_clips"] = std::int64_t(V.size());
  s["audio_clips"] = std::int64_t(A.size());
  s["video_tracks_used"] = tracks_used(V);
  s["audio_tracks_used"] = tracks_used(A);
  s["shots"] = std::int64_t(P.size());
  auto med = median(D);
  s["shot_median_s"] = med ? Json(round_decimals(*med, 2)) : Json(nullptr);
  s["shot_p10_s"] = opt(percentile(D, 0.1));
  s["shot_p90_s"] = opt(percentile(D, 0.9));
  if (L > 0.0) {
    double cuts = double(P.empty() ? 0 : P.size() - 1);
    s["cuts_per_10s"] = round_decimals(cuts * 10.0 / L, 2);
  } else {
    s["cuts_per_10s"] = nullptr;
  }
  if (P.size() >= 2) {
    const Json* st = member(*P[1], "start");
    s["first_cut_s"] = st ? *st : Json(nullptr);
  } else {
    s["first_cut_s"] = nullptr;
  }
  std::int64_t overlay = 0, scale = 0, position = 0, speed = 0, lumetri = 0, volume = 0;
  Json lumetri_sample = Json::array(), text_sample = Json::array();
  std::int64_t text_items = 0;
  std::vector<std::string> video_labels, audio_labels, transition_names;
  for (const Json* c : V) {
    if (track_of(*c) != primary) ++overlay;
    const Json* motion = member(*c, "motion");
    if (motion) {
      const Json* sc = member(*motion, "scale");
      if (sc && keys_above_zero(*sc, "keys")) ++scale;
      const Json* po = member(*motion, "position");
      if (po && keys_above_zero(*po, "keys")) ++position;
    }
    const Json* sp = member(*c, "speed");
    if (sp && !sp->is_null() && !(sp->is_number() && sp->get<double>() == 0.0)) ++speed;
    for (const Json& e : list_member(*c, "effects")) {
      video_labels.push_back(effect_label(e));
      const Json* st = member(e, "settings");
      if (st && st->is_object() && !st->empty()) {
        ++lumetri;
        if (lumetri_sample.size() < 3) lumetri_sample.push_back(*st);
      }
    }
    for (const Json& t : list_member(*c, "text")) {
      ++text_items;
      if (text_sample.size() < 10) text_sample.push_back(t);
    }
  }
  std::vector<double> levels;
  for (const Json* c : A) {
    for (const Json& e : list_member(*c, "effects")) {
      audio_labels.push_back(effect_label(e));
      if (keys_above_zero(e, "level_keys")) ++volume;
      std::string lv = text_field(e, "level");
      if (lv.empty()) continue;
      auto x = read_decimal(trim(lv));
      if (x && std::isfinite(*x) && *x > 0) levels.push_back(round_decimals(20.0 * std::log10(*x) + 15.0, 1));
    }
  }
  std::int64_t audio_transitions = 0;
  for (const Json& t : T) {
    std::string kind = text_field(t, "kind");
    const Json* k = member(t, "kind");
    if (!k || !k->is_string()) continue;
    if (kind == "video") transition_names.push_back(text_field(t, "name"));
    if (kind == "audio") ++audio_transitions;
  }
  s["overlay_clips"] = overlay;
  s["scale_keyframed"] = scale;
  s["position_keyframed"] = position;
  s["speed_changed"] = speed;
  s["transitions"] = rank_names(transition_names, 10);
  s["audio_transitions"] = audio_transitions;
  s["video_effects"] = rank_names(video_labels, 15);
  s["audio_effects"] = rank_names(audio_labels, 10);
  s["lumetri_clips"] = lumetri;
  s["lumetri_sample"] = std::move(lumetri_sample);
  s["audio_level_db_median"] = opt(median(levels));
  s["volume_keyframed"] = volume;
  s["text_items"] = text_items;
  s["text_sample"] = std::move(text_sample);
  return s;
}

// --- The project -------------------------------------------------------------------

namespace {

struct PickKey {
  bool named = false;
  std::vector<std::int64_t> version{0};
  bool tall = false;
  std::int64_t clips = 0;
  double length = 0.0;
};

// -1, 0 or 1 as `a` is smaller, equal or larger.
int compare(const PickKey& a, const PickKey& b) {
  if (a.named != b.named) return a.named ? 1 : -1;
  if (a.version != b.version) return a.version > b.version ? 1 : -1;  // lexicographic, prefix smaller
  if (a.tall != b.tall) return a.tall ? 1 : -1;
  if (a.clips != b.clips) return a.clips > b.clips ? 1 : -1;
  if (total_less(a.length, b.length)) return -1;
  if (total_less(b.length, a.length)) return 1;
  return 0;
}

std::int64_t piece_value(std::string_view piece) {
  std::int64_t v = 0;
  auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return 0;
  return v;
}

struct FinalPatterns {
  upattern::Pattern delivery, version;
};

const FinalPatterns& final_patterns() {
  static const FinalPatterns* p = new FinalPatterns{
      *upattern::Pattern::compile("final|export|master|deliver|approved|upload", true),
      *upattern::Pattern::compile("\\bv\\s?(\\d+(?:[.\\-_]\\d+)*)", true)};
  return *p;
}

std::optional<std::int64_t> integer_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m ? as_i64(*m) : std::nullopt;
}

}  // namespace

std::optional<std::size_t> pick_final(const Json& sequences) {
  if (!sequences.is_array()) return std::nullopt;
  const FinalPatterns& pats = final_patterns();
  std::optional<std::size_t> best;
  PickKey best_key;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    const Json& seq = sequences[i];
    const Json* stats = member(seq, "stats");
    if (!stats) continue;
    auto video = integer_member(*stats, "video_clips");
    if (!video || *video == 0) continue;
    PickKey key;
    std::string name = text_field(seq, "name");
    key.named = pats.delivery.search(name);
    pats.version.for_each(name, [&](const upattern::Match& m) {
      if (m.groups.empty() || !m.groups[0]) return;
      std::string_view digits = std::string_view(name).substr(m.groups[0]->first, m.groups[0]->second - m.groups[0]->first);
      std::vector<std::int64_t> list;
      std::size_t from = 0;
      for (std::size_t j = 0; j <= digits.size(); ++j) {
        if (j == digits.size() || digits[j] == '.' || digits[j] == '-' || digits[j] == '_') {
          list.push_back(piece_value(digits.substr(from, j - from)));
          from = j + 1;
        }
      }
      if (list > key.version) key.version = std::move(list);
    });
    auto h = integer_member(seq, "height");
    auto w = integer_member(seq, "width");
    key.tall = h && (!w || *h > *w);
    key.clips = integer_member(*stats, "video_clips").value_or(0) + integer_member(*stats, "audio_clips").value_or(0);
    key.length = number_field(*stats, "duration_s");
    if (!best || compare(key, best_key) > 0) {
      best = i;
      best_key = std::move(key);
    }
  }
  return best;
}

namespace {

std::string name_text(std::optional<std::string_view> name) {
  return name ? textfmt::lossy_utf8(*name) : std::string();
}

}  // namespace

core::Result<Json> scan_project(const std::string& path) {
  auto bytes = read_regular_file(path, kDiskCap);
  if (!bytes) {
    if (bytes.error().reason == kTooBig) return bytes.error();
    return core::fail(kUnreadable, "the project could not be read: " + bytes.error().text);
  }
  std::optional<std::string> xml = read_gzip_capped(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  if (!xml) return core::fail(kTooBig, std::string(kTooLargeText));
  if (!textfmt::is_utf8(*xml)) return core::fail(kNotXml, "the project is not readable XML");
  auto doc = parse_xml(std::move(*xml), false);
  if (!doc) return core::fail(kNotXml, "the project is not readable XML: " + doc.error().text);
  Element root = (*doc)->root;
  ObjectTable table = ObjectTable::build(root);

  Json project_version = nullptr;
  std::int64_t media_items = 0;
  std::vector<Element> sequence_elements;
  bool have_project = false;
  auto visit = [&](Element e) {
    std::string_view n = local_name(e);
    if (n == "Media") ++media_items;
    if (n == "Sequence") sequence_elements.push_back(e);
    if (!have_project && n == "Project" && e.attribute("ObjectID")) {
      have_project = true;
      pugi::xml_attribute v = e.attribute("Version");
      if (v) project_version = std::string(v.value());
    }
    return true;
  };
  visit(root);
  for_each_descendant(root, visit);

  Json full = Json::array();
  {
    Allowance allowance(kAllowancePerByte * std::uint64_t((*doc)->text.size()) + kAllowanceBase);
    for (Element s : sequence_elements) {
      full.push_back(scan_sequence(table, s));
      if (spent()) return core::fail(kTooBig, std::string(kTooLargeText));
    }
  }
  auto final_index = pick_final(full);

  Json scan = Json::object();
  scan["scan_version"] = 1;
  scan["file"] = name_text(fsutil::file_name(path));
  auto parent = fsutil::parent_path(path);
  scan["folder"] = parent ? name_text(fsutil::file_name(*parent)) : std::string();
  scan["project_version"] = std::move(project_version);
  scan["media_items"] = media_items;
  if (final_index) {
    // The clip lists move into "final": the sequence entry drops them anyway.
    Json& f = full[*final_index];
    Json fin = Json::object();
    fin["name"] = f["name"];
    for (const char* key : {"video", "audio", "transitions"}) fin[key] = std::move(f[key]);
    scan["final"] = std::move(fin);
    scan["final_index"] = std::uint64_t(*final_index);
  } else {
    scan["final_index"] = nullptr;
  }
  Json sequences = Json::array();
  for (Json& s : full) {
    s.erase("video");
    s.erase("audio");
    s.erase("transitions");
    sequences.push_back(std::move(s));
  }
  scan["sequences"] = std::move(sequences);
  return scan;
}

}  // namespace prscan
