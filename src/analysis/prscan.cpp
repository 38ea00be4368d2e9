#include "analysis/prscan.h"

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

// Following references lets a small document name the same objects again and
// again: a track list of a thousand references to one track that holds a
// thousand references to one clip is a million clips. The work of a project
// scan is therefore metered: every element its readers visit, every clip,
// effect and parameter they read and every byte of text they read out
// spends from an allowance proportional to the document's size; once it is
// spent the readers stop and the scan fails as too large. Readers called
// outside a scan are not metered. (What the answer holds is bounded apart,
// in scan_project.)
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

// Units each clip, effect (or transition), and parameter read costs.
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
thread_local std::size_t t_largest_inflate_buffer = 0, t_items_made = 0;
void record_inflate_buffer(std::size_t size) { t_largest_inflate_buffer = std::max(t_largest_inflate_buffer, size); }
void record_item() { ++t_items_made; }
#else
void record_inflate_buffer(std::size_t) {}
void record_item() {}
#endif

}  // namespace

#if defined(CORVANE_TEST_HOOKS)
std::size_t testing::take_largest_inflate_buffer() { return std::exchange(t_largest_inflate_buffer, 0); }
std::size_t testing::take_items_made() { return std::exchange(t_items_made, 0); }
#endif

core::Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap) {
  auto bytes = fsutil::read_file(path, std::size_t(std::min<std::uint64_t>(cap, SIZE_MAX)));
  if (bytes) return bytes;
  // The core's reader in this module's words: a FIFO, a device or a folder
  // is what it refuses with EINVAL.
  const core::Error& e = bytes.error();
  if (e.reason == fsutil::kTooBig) return core::fail(kTooBig, std::string(kTooLargeText));
  if (e.sys_errno == EINVAL) return core::fail(kUnreadable, "not a regular file");
  return core::Error{std::string(kUnreadable), core::os_error_text(e.sys_errno), e.sys_errno};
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
  // One pass finds both the end and the last colon.
  const char* p = e.name();
  const char* local = p;
  for (; *p; ++p)
    if (*p == ':') local = p + 1;
  return std::string_view(local, std::size_t(p - local));
}

std::optional<std::string_view> first_text(Element e) {
  Element c = e.first_child();
  if (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)) return std::nullopt;
  return std::string_view(c.value());
}

Element child(Element e, std::string_view name) {
  for (Element c = e.first_child(); c; c = c.next_sibling())
    if (local_name(c) == name && c.type() == pugi::node_element) return c;
  return Element();
}

std::optional<std::size_t> ObjectTable::index_of(std::string_view key) {
  if (key.empty() || key.size() > 18 || (key[0] == '0' && key.size() > 1)) return std::nullopt;
  std::size_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::size_t(c - '0');
  }
  return v;
}

std::uint64_t ObjectTable::word_of(std::string_view key) {
  std::uint64_t w = 0;
  if (key.size() <= 8) {
    // An empty key may have no data pointer at all.
    if (!key.empty()) std::memcpy(&w, key.data(), key.size());
  } else {
    w = std::uint64_t(reinterpret_cast<std::uintptr_t>(key.data()));
  }
  return w;
}

// The slot that holds the key, or the free slot where it would go.
std::size_t ObjectTable::slot_of(std::string_view key, std::uint64_t hash) const {
  std::size_t mask = slots_.size() - 1;
  std::uint32_t tag = std::uint32_t(hash >> 32);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.node) return i;
    if (s.tag != tag || s.size != key.size()) continue;
    if (key.size() <= 8 ? s.word == word_of(key)
                        : std::memcmp(reinterpret_cast<const char*>(std::uintptr_t(s.word)), key.data(), key.size()) == 0)
      return i;
  }
}

void ObjectTable::enter(Element e) {
  if (!e.first_attribute()) return;  // most elements have no attribute at all
  pugi::xml_attribute a = e.attribute("ObjectID");
  if (!a) a = e.attribute("ObjectUID");
  if (!a) return;
  std::string_view key = a.value();
  if (key.size() > std::numeric_limits<std::uint32_t>::max()) return;  // no reference can name it either
  ++entered_;
  if (auto v = index_of(key); v && *v < 2 * entered_ + 4096) {
    if (*v >= direct_.size()) {
      std::size_t size = std::max(*v + 1, std::min(2 * direct_.size(), 2 * entered_ + 4096));
      direct_.reserve(size);  // just that: resize alone may double the capacity
      direct_.resize(size);
    }
    direct_[*v] = e.internal_object();
    return;
  }
  if ((used_ + 1) * 10 > slots_.size() * 7) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.node) continue;
      std::string_view k = s.size <= 8 ? std::string_view(reinterpret_cast<const char*>(&s.word), s.size)
                                       : std::string_view(reinterpret_cast<const char*>(std::uintptr_t(s.word)), s.size);
      std::size_t i = std::hash<std::string_view>{}(k) & mask;
      while (slots_[i].node) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::uint64_t hash = std::hash<std::string_view>{}(key);
  Slot& s = slots_[slot_of(key, hash)];
  if (!s.node) ++used_;
  s = Slot{word_of(key), std::uint32_t(key.size()), std::uint32_t(hash >> 32), e.internal_object()};
}

Element ObjectTable::find(std::string_view key) const {
  // A number entered in the array was entered after any same number in the
  // hash table (the array's bound only grows), so it is the later one.
  if (auto v = index_of(key); v && *v < direct_.size() && direct_[*v]) return Element(direct_[*v]);
  if (slots_.empty() || key.size() > std::numeric_limits<std::uint32_t>::max()) return Element();
  return Element(slots_[slot_of(key, std::hash<std::string_view>{}(key))].node);
}

Element resolve_object_ref(const ObjectTable& table, Element e) {
  if (!e) return Element();
  pugi::xml_attribute a = e.attribute("ObjectRef");
  if (!a) a = e.attribute("ObjectURef");
  return table.find(a ? std::string_view(a.value()) : std::string_view());
}

namespace {

// Calls `visit` on each element the path reaches, in order, until it answers
// false; `pos` is where the steps still to take begin in `path` (npos: none
// left). The depth of this recursion is the number of steps of the path, a
// fixed text of the callers. The steps are never copied out of the path.
template <typename Visit>
bool walk_steps(Element e, std::string_view path, std::size_t pos, Visit& visit) {
  if (pos == std::string_view::npos) return visit(e);
  std::size_t slash = path.find('/', pos);
  std::string_view step = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
  std::size_t next = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  for (Element c = e.first_child(); c; c = c.next_sibling()) {
    if (!spend(1)) return false;
    if (local_name(c) == step && c.type() == pugi::node_element)
      if (!walk_steps(c, path, next, visit)) return false;
  }
  return true;
}

template <typename Visit>
void visit_path(Element e, std::string_view path, Visit&& visit) {
  if (!e) return;
  if (!path.starts_with(".//")) {
    walk_steps(e, path, 0, visit);
    return;
  }
  path.remove_prefix(3);
  std::size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  std::size_t next = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  bool go = true;
  for_each_descendant(e, [&](Element d) {
    if (!spend(1)) return false;
    if (local_name(d) == first) go = walk_steps(d, path, next, visit);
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

// --- Answer values ------------------------------------------------------------------

namespace {

// What the JSON values of an answer take in memory, near enough to bound
// them: an object is a std::map whose every member is a node of its own, an
// array a std::vector, and a string a std::string apart from its value, with
// the text on the heap beyond 15 bytes. The sizes are those of glibc's
// 64-bit allocator, rounded up.
constexpr std::uint64_t kObjectBytes = 64, kMemberBytes = 96, kArrayBytes = 32, kSlotBytes = 32, kStringBytes = 48;

std::uint64_t text_bytes(std::size_t n) { return kStringBytes + (n > 15 ? (std::uint64_t(n) + 24) & ~15ull : 0); }

// A member of an object apart from its value.
std::uint64_t member_bytes(std::string_view key) {
  return kMemberBytes + (key.size() > 15 ? text_bytes(key.size()) : 0);
}

std::uint64_t json_bytes(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::uint64_t b = kObjectBytes;
      for (const auto& [key, value] : v.items()) b += member_bytes(key) + json_bytes(value);
      return b;
    }
    case Json::value_t::array: {
      std::uint64_t b = kArrayBytes;
      for (const Json& e : v) b += kSlotBytes + json_bytes(e);
      return b;
    }
    case Json::value_t::string:
      return text_bytes(v.get_ref<const std::string&>().size());
    default:
      return 0;
  }
}

// The objects of an answer (ClipItems, TransitionItems and their parts) are
// each described once, by a function template that tells a writer their
// members. Two writers take the same calls: JsonOut makes the object, and
// ByteOut adds up what json_bytes would find in it without making it, so a
// scan can bound its answer before it makes it.

// Sets the members described to it in a JSON object.
class JsonOut {
 public:
  explicit JsonOut(Json& object) : object_(object) {}

  template <typename Number>
  void number(std::string_view key, Number v) {
    set(key, Json(v));
  }
  void text(std::string_view key, std::string_view v) { set(key, Json(std::string(v))); }
  void text_or_null(std::string_view key, std::optional<std::string_view> v) {
    set(key, v ? Json(std::string(*v)) : Json(nullptr));
  }
  void null(std::string_view key) { set(key, Json(nullptr)); }
  void texts(std::string_view key, const std::vector<std::string>& v) { set(key, Json(v)); }
  // An object member, described by describe(writer).
  template <typename Describe>
  void object(std::string_view key, Describe&& describe);
  // A list of objects, each item's described by describe(writer, item).
  template <typename Items, typename Describe>
  void objects(std::string_view key, const Items& items, Describe&& describe);

 private:
  void set(std::string_view key, Json v) { object_[std::string(key)] = std::move(v); }
  Json& object_;
};

// The object that describe(writer) describes.
template <typename Describe>
Json make_object(Describe&& describe) {
  Json o = Json::object();
  JsonOut out(o);
  describe(out);
  return o;
}

template <typename Describe>
void JsonOut::object(std::string_view key, Describe&& describe) {
  set(key, make_object(describe));
}

template <typename Items, typename Describe>
void JsonOut::objects(std::string_view key, const Items& items, Describe&& describe) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(make_object([&](JsonOut& out) { describe(out, item); }));
  set(key, std::move(list));
}

// Adds up json_bytes of the object described to it.
class ByteOut {
 public:
  std::uint64_t bytes = kObjectBytes;

  template <typename Number>
  void number(std::string_view key, Number) {
    bytes += member_bytes(key);
  }
  void text(std::string_view key, std::string_view v) { bytes += member_bytes(key) + text_bytes(v.size()); }
  void text_or_null(std::string_view key, std::optional<std::string_view> v) {
    bytes += member_bytes(key) + (v ? text_bytes(v->size()) : 0);
  }
  void null(std::string_view key) { bytes += member_bytes(key); }
  void texts(std::string_view key, const std::vector<std::string>& v) {
    bytes += member_bytes(key) + kArrayBytes;
    for (const auto& t : v) bytes += kSlotBytes + text_bytes(t.size());
  }
  template <typename Describe>
  void object(std::string_view key, Describe&& describe) {
    bytes += member_bytes(key) + object_bytes(describe);
  }
  template <typename Items, typename Describe>
  void objects(std::string_view key, const Items& items, Describe&& describe) {
    bytes += member_bytes(key) + kArrayBytes;
    for (const auto& item : items) bytes += kSlotBytes + object_bytes([&](ByteOut& out) { describe(out, item); });
  }

  // json_bytes of the object that describe(writer) describes.
  template <typename Describe>
  static std::uint64_t object_bytes(Describe&& describe) {
    ByteOut out;
    describe(out);
    return out.bytes;
  }
};

}  // namespace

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

// The readers below work on views into the document and build JSON only for
// what an answer keeps: a project's sequences are read for their statistics,
// and only the final cut's clips become ClipItems.

// One Param; its texts are views into the document.
struct ParamRead {
  std::string_view name;  // trimmed
  std::string_view value;
  std::optional<std::string_view> last;
  std::uint64_t keys = 0;
};

void read_param(Element p, ParamRead& out) {
  out = ParamRead{};
  Element name, varying, keyframes, start, current;
  for (Element c = p.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = local_name(c);
    Element* slot = n == "Name"             ? &name
                    : n == "IsTimeVarying"  ? &varying
                    : n == "Keyframes"      ? &keyframes
                    : n == "StartKeyframe"  ? &start
                    : n == "CurrentValue"   ? &current
                                            : nullptr;
    if (slot && !*slot) *slot = c;
  }
  auto keys_text = first_text(keyframes), start_text = first_text(start), current_text = first_text(current),
       name_text = first_text(name);
  if (!spend(kParamCost) || !spend_text(keys_text) || !spend_text(start_text) || !spend_text(current_text) ||
      !spend_text(name_text))
    return;
  out.name = trim(name_text.value_or(""));
  std::optional<std::string_view> first_key, last_key;
  if (first_text(varying).value_or("") == "true") {
    std::string_view rest = keys_text.value_or("");
    while (true) {
      std::size_t semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      if (!trim(piece).empty()) {
        if (!first_key) first_key = piece;
        last_key = piece;
        ++out.keys;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  std::optional<std::string_view> first_value, last_value;
  if (first_key) {
    first_value = value_field(*first_key);
    last_value = value_field(*last_key);
  }
  std::string_view base = value_field(start_text.value_or("")).value_or(current_text.value_or(""));
  out.value = first_value ? *first_value : base;
  out.last = last_value;
}

Json param_json(const ParamRead& p) {
  Json param = Json::object();
  param["name"] = std::string(p.name);
  param["value"] = std::string(p.value);
  param["last"] = p.last ? Json(std::string(*p.last)) : Json(nullptr);
  param["keys"] = p.keys;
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

namespace {

// One Effect (a component), its texts views into the document.
struct EffectRead {
  std::string_view match;
  std::string_view name;  // trimmed
  std::vector<ParamRead> params;
};

// Reads the component in one walk of its subtree: the first MatchName and
// DisplayName below it, and every Params element in document order.
void read_effect(const ObjectTable& table, Element component, EffectRead& out) {
  out.match = out.name = {};
  out.params.clear();
  if (!spend(kEffectCost)) return;
  auto filter = nonempty(first_text(child(component, "FilterMatchName")));
  Element match, display;
  for_each_descendant(component, [&](Element d) {
    if (!spend(1)) return false;
    std::string_view n = local_name(d);
    if (n == "MatchName") {
      if (!match) match = d;
    } else if (n == "DisplayName") {
      if (!display) display = d;
    } else if (n == "Params") {
      for (Element c = d.first_child(); c; c = c.next_sibling()) {
        if (!spend(1)) return false;
        if (c.type() != pugi::node_element) continue;
        Element p = resolve_object_ref(table, c);
        if (!p) continue;
        out.params.emplace_back();
        read_param(p, out.params.back());
      }
    }
    return true;
  });
  if (auto m = nonempty(first_text(match)))
    out.match = *m;
  else if (filter)
    out.match = *filter;
  else
    out.match = local_name(component);
  if (auto d = nonempty(first_text(display)))
    out.name = trim(*d);
  else if (filter)
    out.name = trim(*filter);
  spend(out.match.size() + out.name.size());
}

// The display name alone, as read_effect finds it.
std::string_view effect_name(Element component) {
  if (!spend(kEffectCost)) return {};
  if (auto d = nonempty(element_text(component, ".//DisplayName"))) return trim(*d);
  if (auto f = nonempty(first_text(child(component, "FilterMatchName")))) return trim(*f);
  return {};
}

Json effect_json(const EffectRead& e) {
  Json effect = Json::object();
  effect["match"] = std::string(e.match);
  effect["name"] = std::string(e.name);
  Json params = Json::array();
  for (const auto& p : e.params) params.push_back(param_json(p));
  effect["params"] = std::move(params);
  return effect;
}

bool is_colour_setting(std::string_view name) {
  return std::find(kColourSettings.begin(), kColourSettings.end(), name) != kColourSettings.end();
}

// One Motion parameter as the digest records it.
struct MotionRead {
  bool set = false;
  std::string_view value;
  std::uint64_t keys = 0;
  std::optional<std::string_view> last;
};

// One EffectSummary.
struct SummaryRead {
  std::string_view match, name;
  bool lumetri = false;  // has `settings`
  std::vector<std::pair<std::string_view, std::string_view>> settings;  // each name once
  bool has_level = false;
  std::string_view level;
  std::uint64_t level_keys = 0;

  std::string_view label() const { return name.empty() ? match : name; }
};

// A clip's `effects`, `motion` and `text`, digested one Effect at a time in
// chain order; the same rules as digest_effects.
struct DigestRead {
  std::vector<SummaryRead> effects;
  std::optional<std::uint64_t> opacity_keys;
  MotionRead scale, rotation, position;
  std::vector<std::string> text;

  void clear() {
    effects.clear();
    opacity_keys.reset();
    scale = rotation = position = MotionRead{};
    text.clear();
  }
};

void digest_one(const EffectRead& e, DigestRead& d) {
  std::string_view m = e.match;
  if (m == "AE.ADBE Opacity") {
    std::uint64_t sum = 0;
    for (const auto& p : e.params) sum += p.keys;
    if (sum > 0) d.opacity_keys = sum;
    return;
  }
  if (m == "AE.ADBE Motion") {
    for (const auto& p : e.params) {
      MotionRead* rec = nullptr;
      if (p.name == "Scale") {
        rec = &d.scale;
      } else if (p.name == "Rotation") {
        auto v = read_decimal(trim(p.value));
        if (p.keys != 0 || (v && *v != 0.0)) rec = &d.rotation;
      } else if (p.name == "Position") {
        if (p.keys != 0) rec = &d.position;
      }
      if (rec) *rec = MotionRead{true, p.value, p.keys, p.last};
    }
    return;
  }
  if (m.starts_with("Internal Channel Volume")) return;
  SummaryRead s;
  s.match = m;
  s.name = e.name;
  if (contains(m, "Lumetri")) {
    s.lumetri = true;
    for (const auto& p : e.params) {
      if (!is_colour_setting(p.name)) continue;
      auto same = std::find_if(s.settings.begin(), s.settings.end(), [&](const auto& kv) { return kv.first == p.name; });
      if (same != s.settings.end())
        same->second = p.value;
      else
        s.settings.emplace_back(p.name, p.value);
    }
  }
  if (contains(s.label(), "Volume")) {
    for (const auto& p : e.params) {
      if (p.name != "Level") continue;
      s.has_level = true;
      s.level = p.value;
      s.level_keys = p.keys;
      break;
    }
  }
  for (const auto& p : e.params) {
    if (!contains(p.name, "Text") || p.value.empty()) continue;
    if (!spend(2 * p.value.size())) break;
    for (auto& t : title_texts(p.value)) d.text.push_back(std::move(t));
  }
  d.effects.push_back(std::move(s));
}

// An EffectSummary's `settings`, one member a colour setting.
template <typename Out>
void describe_settings(Out& out, const SummaryRead& s) {
  for (const auto& [name, value] : s.settings) out.text(name, value);
}

Json settings_json(const SummaryRead& s) {
  return make_object([&](JsonOut& out) { describe_settings(out, s); });
}

template <typename Out>
void describe_summary(Out& out, const SummaryRead& s) {
  out.text("match", s.match);
  out.text("name", s.name);
  if (s.lumetri) out.object("settings", [&](auto& settings) { describe_settings(settings, s); });
  if (s.has_level) {
    out.text("level", s.level);
    out.number("level_keys", s.level_keys);
  }
}

// A clip's `motion`.
template <typename Out>
void describe_motion(Out& out, const DigestRead& d) {
  if (d.opacity_keys) out.number("opacity_keys", *d.opacity_keys);
  for (auto [key, rec] : {std::pair{"position", &d.position}, {"rotation", &d.rotation}, {"scale", &d.scale}}) {
    if (!rec->set) continue;
    out.object(key, [&](auto& m) {
      m.text("value", rec->value);
      m.number("keys", rec->keys);
      m.text_or_null("last", rec->last);
    });
  }
}

}  // namespace

Json read_effects(const ObjectTable& table, Element component) {
  EffectRead e;
  read_effect(table, component, e);
  return effect_json(e);
}

namespace {

// An Opacity effect's part of the digest: its parameters' keyframes added up.
void digest_opacity(const Json& params, Json& motion) {
  std::uint64_t sum = 0;
  for (const Json& p : params) {
    const Json* k = member(p, "keys");
    if (k && k->is_number_unsigned()) sum += k->get<std::uint64_t>();
    else if (k && k->is_number_integer() && k->get<std::int64_t>() >= 0) sum += std::uint64_t(k->get<std::int64_t>());
  }
  if (sum > 0) motion["opacity_keys"] = sum;
}

// A Motion effect's part: its Scale, and its Rotation and Position when
// they change.
void digest_motion(const Json& params, Json& motion) {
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
    motion[textfmt::ascii_lower(name)] = std::move(rec);
  }
}

// The EffectSummary of any other effect, whose match text is `m`.
Json effect_summary(const Json& effect, const std::string& m, const Json& params) {
  Json summary = Json::object();
  summary["match"] = m;
  const Json* name = member(effect, "name");
  summary["name"] = name ? *name : Json(nullptr);
  if (contains(m, "Lumetri")) {
    Json settings = Json::object();
    for (const Json& p : params) {
      std::string pn = text_field(p, "name");
      if (is_colour_setting(pn)) {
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
  return summary;
}

// The title texts of the effect's parameters whose names hold "Text".
void digest_texts(const Json& params, Json& text) {
  for (const Json& p : params) {
    if (!contains(text_field(p, "name"), "Text")) continue;
    std::string v = text_field(p, "value");
    if (v.empty()) continue;
    if (!spend(2 * v.size())) break;
    for (auto& t : title_texts(v)) text.push_back(std::move(t));
  }
}

}  // namespace

EffectDigest digest_effects(const std::vector<Json>& effects) {
  EffectDigest out;
  static const Json kEmptyList = Json::array();
  for (const Json& effect : effects) {
    std::string m = text_field(effect, "match");
    const Json* pm = member(effect, "params");
    const Json& params = pm && pm->is_array() ? *pm : kEmptyList;
    if (m == "AE.ADBE Opacity") {
      digest_opacity(params, out.motion);
    } else if (m == "AE.ADBE Motion") {
      digest_motion(params, out.motion);
    } else if (!m.starts_with("Internal Channel Volume")) {
      out.effects.push_back(effect_summary(effect, m, params));
      digest_texts(params, out.text);
    }
  }
  return out;
}

// --- Sequences ----------------------------------------------------------------------

namespace {

// One clip item as read from the document: what its ClipItem holds, with
// views into the document for its texts.
struct ClipRead {
  double start = 0, end = 0, dur = 0;
  std::optional<double> speed;
  bool has_sub = false;                  // a SubClip object was found
  std::optional<std::string_view> name;  // its Name text
  std::string_view kind = "unknown", title, path;
  bool has_clip = false;  // a Clip object was found: `in` is present
  double in = 0;
  DigestRead digest;
  EffectRead effect;  // scratch for the component being read

  void clear() {
    start = end = dur = in = 0;
    speed.reset();
    has_sub = has_clip = false;
    name.reset();
    kind = "unknown";
    title = path = {};
    digest.clear();
  }
};

// The Start and End of the first TrackItem below the item that has them,
// searched as the paths ".//TrackItem/Start" and ".//TrackItem/End" are, in
// one walk.
void find_start_end(Element item, Element* start, Element* end) {
  for_each_descendant(item, [&](Element d) {
    if (!spend(1)) return false;
    if (local_name(d) != "TrackItem") return true;
    for (Element c = d.first_child(); c; c = c.next_sibling()) {
      if (!spend(1)) return false;
      if (c.type() != pugi::node_element) continue;
      std::string_view n = local_name(c);
      if (!*start && n == "Start") *start = c;
      else if (!*end && n == "End") *end = c;
    }
    return !(*start && *end);
  });
}

// `speed`: the last element below the clip object whose name holds "Speed"
// and whose value reads as other than 1.
void read_speed(Element clip_obj, ClipRead& c) {
  for_each_descendant(clip_obj, [&](Element d) {
    if (!spend(1)) return false;
    if (contains(local_name(d), "Speed")) {
      auto text = first_text(d);
      if (!spend_text(text)) return false;
      auto v = read_decimal(trim(text.value_or("")));
      if (v && *v != 1.0) c.speed = *v;
    }
    return true;
  });
}

// `source`: the clip object's source object and that one's media object.
void read_source(const ObjectTable& table, Element clip_obj, ClipRead& c) {
  Element src;
  visit_path(clip_obj, "Clip/Source", [&](Element e) { return !(src = resolve_object_ref(table, e)); });
  if (!src) return;
  Element media;
  visit_path(src, "MediaSource/Media", [&](Element e) { return !(media = resolve_object_ref(table, e)); });
  if (media) {
    c.kind = "media";
    c.title = first_text(child(media, "Title")).value_or("");
    c.path = first_text(child(media, "FilePath")).value_or("");
    spend(c.title.size() + c.path.size());
  } else {
    std::string_view kind = local_name(src);
    c.kind = kind.empty() ? std::string_view("unknown") : kind;
  }
}

// The digest of the components in the track item part's component chain.
void read_components(const ObjectTable& table, Element part, ClipRead& c) {
  Element chain = resolve_object_ref(table, first_at(part, "ComponentOwner/Components"));
  Element list = chain ? first_at(chain, "ComponentChain/Components") : Element();
  for (Element e = list.first_child(); e; e = e.next_sibling()) {
    if (!spend(1)) break;
    if (e.type() != pugi::node_element) continue;
    Element comp = resolve_object_ref(table, e);
    if (!comp) continue;
    read_effect(table, comp, c.effect);
    digest_one(c.effect, c.digest);
  }
}

void read_clip(const ObjectTable& table, Element item, ClipRead& c) {
  c.clear();
  if (!spend(kClipCost)) return;
  Element start_e, end_e;
  find_start_end(item, &start_e, &end_e);
  c.start = ticks_to_seconds(start_e ? first_text(start_e) : std::nullopt);
  c.end = ticks_to_seconds(end_e ? first_text(end_e) : std::nullopt);
  c.dur = round_decimals(c.end - c.start, 3);
  Element part = child(item, "ClipTrackItem");
  Element sub, clip_obj;
  if (part) {
    sub = resolve_object_ref(table, child(part, "SubClip"));
    if (sub) clip_obj = resolve_object_ref(table, child(sub, "Clip"));
  }
  if (clip_obj) read_speed(clip_obj, c);
  if (sub) {
    c.has_sub = true;
    c.name = first_text(child(sub, "Name"));
    spend_text(c.name);
  }
  if (clip_obj) {
    read_source(table, clip_obj, c);
    c.has_clip = true;
    c.in = ticks_to_seconds(element_text(clip_obj, "Clip/InPoint"));
  }
  if (part) read_components(table, part, c);
}

// A ClipItem; `track` none leaves that member out.
template <typename Out>
void describe_clip(Out& out, const ClipRead& c, std::optional<std::int64_t> track) {
  out.number("start", c.start);
  out.number("end", c.end);
  out.number("dur", c.dur);
  if (c.speed)
    out.number("speed", *c.speed);
  else
    out.null("speed");
  if (c.has_sub)
    out.text_or_null("name", c.name);
  else
    out.text("name", "");
  out.object("source", [&](auto& source) {
    source.text("kind", c.kind);
    source.text("title", c.title);
    source.text("path", c.path);
  });
  if (c.has_clip) out.number("in", c.in);
  out.objects("effects", c.digest.effects, [](auto& summary, const SummaryRead& s) { describe_summary(summary, s); });
  out.object("motion", [&](auto& motion) { describe_motion(motion, c.digest); });
  out.texts("text", c.digest.text);
  if (track) out.number("track", *track);
}

Json clip_json(const ClipRead& c, std::optional<std::int64_t> track) {
  record_item();
  return make_object([&](JsonOut& out) { describe_clip(out, c, track); });
}

// json_bytes of the ClipItem that clip_json makes, as an entry of a list.
std::uint64_t clip_bytes(const ClipRead& c, std::int64_t track) {
  return kSlotBytes + ByteOut::object_bytes([&](ByteOut& out) { describe_clip(out, c, track); });
}

// One transition item, its texts views into the document.
struct TransitionRead {
  std::string_view type, name;
  double start = 0, end = 0;
};

void read_transition(const ObjectTable& table, Element t, TransitionRead& out) {
  spend(kEffectCost);
  out.type = local_name(t);
  out.start = ticks_to_seconds(element_text(t, ".//Start"));
  out.end = ticks_to_seconds(element_text(t, ".//End"));
  if (auto d = nonempty(element_text(t, ".//DisplayName"))) {
    out.name = *d;
  } else {
    std::string_view first_effect;
    bool have = false;
    for_each_descendant(t, [&](Element d) {
      if (!spend(1)) return false;
      if (local_name(d) != "Component") return true;
      Element comp = resolve_object_ref(table, d);
      if (!comp) return true;
      first_effect = effect_name(comp);
      have = true;
      return false;
    });
    if (have && !first_effect.empty())
      out.name = first_effect;
    else if (auto m = nonempty(element_text(t, ".//MatchName")))
      out.name = *m;
    else
      out.name = out.type;
  }
  spend(out.name.size());
}

// A TransitionItem.
template <typename Out>
void describe_transition(Out& out, const TransitionRead& t, bool video, std::int64_t track) {
  out.text("kind", video ? "video" : "audio");
  out.number("track", track);
  out.text("type", t.type);
  out.number("start", t.start);
  out.number("end", t.end);
  out.text("name", t.name);
}

Json transition_json(const TransitionRead& t, bool video, std::int64_t track) {
  record_item();
  return make_object([&](JsonOut& out) { describe_transition(out, t, video, track); });
}

// json_bytes of the TransitionItem that transition_json makes, as an entry
// of a list.
std::uint64_t transition_bytes(const TransitionRead& t, bool video, std::int64_t track) {
  return kSlotBytes + ByteOut::object_bytes([&](ByteOut& out) { describe_transition(out, t, video, track); });
}

std::int64_t frame_dimension(std::string_view piece) {
  return truncate_to_int(read_decimal(trim(piece)).value_or(0.0));
}

// A sequence's frame size and rate, set by each video track group in turn.
struct Frame {
  Json fps = nullptr;
  std::int64_t width = 0, height = 0;
};

void read_frame(Element group, Frame& frame) {
  auto rect_text = element_text(group, "FrameRect");
  std::string_view rect = rect_text && !rect_text->empty() ? *rect_text : "0,0,0,0";
  auto pieces = split(rect, ',');
  if (pieces.size() >= 3) {
    frame.width = frame_dimension(pieces[2]);
    frame.height = pieces.size() >= 4 ? frame_dimension(pieces[3]) : 0;
  } else {
    frame.width = frame.height = 0;
  }
  auto d = read_decimal(trim(element_text(group, "TrackGroup/FrameRate").value_or("")));
  if (d && *d != 0.0)
    frame.fps = round_decimals(kTicksPerSecond / *d, 3);
  else
    frame.fps = nullptr;
}

// Calls visit(object) for the object of each item at `path` under the track
// object whose reference resolves.
template <typename Visit>
void for_each_item(const ObjectTable& table, Element track, std::string_view path, Visit&& visit) {
  visit_path(track, path, [&](Element item) {
    if (spent()) return false;
    if (Element obj = resolve_object_ref(table, item)) visit(obj);
    return true;
  });
}

// Reads the clip items and then the transition items of one track object,
// as walk_sequence gives them on.
template <typename OnClip, typename OnTransition>
void walk_track(const ObjectTable& table, Element track, ClipRead& clip, TransitionRead& transition,
                OnClip& on_clip, OnTransition& on_transition) {
  for_each_item(table, track, "ClipTrack/ClipItems/TrackItems/TrackItem", [&](Element obj) {
    read_clip(table, obj, clip);
    on_clip(std::as_const(clip));
  });
  for_each_item(table, track, "ClipTrack/TransitionItems/TrackItems/TrackItem", [&](Element obj) {
    read_transition(table, obj, transition);
    on_transition(std::as_const(transition));
  });
}

// Walks the sequence's track groups, tracks and items in order, reading each
// clip into `clip` for on_clip(is_video, track number, clip) and each
// transition for on_transition(is_video, track number, transition). Answers
// the SequenceScan's own members: name, fps, width, height, aspect.
template <typename OnClip, typename OnTransition>
Json walk_sequence(const ObjectTable& table, Element sequence, ClipRead& clip, OnClip&& on_clip,
                   OnTransition&& on_transition) {
  Json seq = Json::object();
  auto n = first_text(child(sequence, "Name"));
  seq["name"] = n && !n->empty() ? std::string(*n) : std::string("(unnamed)");
  Frame frame;
  TransitionRead transition;
  for (Element g : select_path(sequence, "TrackGroups/TrackGroup")) {
    if (spent()) break;
    Element group = resolve_object_ref(table, child(g, "Second"));
    if (!group) continue;
    std::string_view gname = local_name(group);
    bool is_video = gname.size() > 4 && gname.starts_with("Video");
    if (is_video) read_frame(group, frame);
    // Every Track element takes a number, whether or not it resolves.
    std::int64_t number = 0;
    auto clip_here = [&](const ClipRead& c) { on_clip(is_video, number, c); };
    auto transition_here = [&](const TransitionRead& t) { on_transition(is_video, number, t); };
    visit_path(group, "TrackGroup/Tracks/Track", [&](Element t) {
      if (spent()) return false;
      ++number;
      if (Element track = resolve_object_ref(table, t))
        walk_track(table, track, clip, transition, clip_here, transition_here);
      return true;
    });
  }
  seq["fps"] = std::move(frame.fps);
  seq["width"] = frame.width;
  seq["height"] = frame.height;
  seq["aspect"] = aspect_name(frame.width, frame.height);
  return seq;
}

}  // namespace

Json read_clip_item(const ObjectTable& table, Element item) {
  ClipRead c;
  read_clip(table, item, c);
  return clip_json(c, std::nullopt);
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

// Counts texts, keeping the distinct ones in first-seen order. The texts are
// borrowed: they must outlive the ranker.
class Ranker {
 public:
  void add(std::string_view name) {
    auto [it, fresh] = index_.try_emplace(name, counts_.size());
    if (fresh) counts_.emplace_back(name, 0);
    ++counts_[it->second].second;
  }
  Json ranked(std::size_t limit) {
    std::stable_sort(counts_.begin(), counts_.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (std::size_t i = 0; i < counts_.size() && i < limit; ++i)
      out.push_back(Json::array({std::string(counts_[i].first), counts_[i].second}));
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, std::int64_t>> counts_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Works out a SequenceStats from the clips and transitions of one sequence,
// given one at a time in list order, so that the clip lists need not be
// kept. A clip whose length is not above 0 is no part of any statistic.
class StatsBuilder {
 public:
  // Clips given as JSON values (from_json) have first_cut_s copy the second
  // shot's `start` member; read clips have it be the start itself.
  explicit StatsBuilder(bool from_json) : from_json_(from_json) {}

  // A video clip; `start_member` is its `start` member when it is a JSON
  // value. False when the clip does not count, and then nothing more of it
  // is given.
  bool video_clip(double start, double end, double dur, std::optional<std::int64_t> track, const Json* start_member,
                  bool scale_keyed, bool position_keyed, bool speed_changed) {
    if (!(dur > 0.0)) return false;
    shots_.push_back({start, dur, track.value_or(0), track.has_value()});
    if (from_json_) start_members_.push_back(start_member);
    reach(end);
    if (track) video_tracks_.insert(*track);
    else video_trackless_ = true;
    scale_ += scale_keyed;
    position_ += position_keyed;
    speed_ += speed_changed;
    return true;
  }
  void video_effect(std::string_view label) { video_labels_.add(label); }
  // A non-empty Lumetri settings object; true while a sample is still taken.
  bool lumetri() { return ++lumetri_, lumetri_sample_.size() < 3; }
  void lumetri_sample(Json settings) { lumetri_sample_.push_back(std::move(settings)); }
  // A title text; true while a sample is still taken.
  bool text() { return ++text_items_, text_sample_.size() < 10; }
  void text_sample(Json text) { text_sample_.push_back(std::move(text)); }

  bool audio_clip(double end, double dur, std::optional<std::int64_t> track) {
    if (!(dur > 0.0)) return false;
    ++audio_clips_;
    reach(end);
    if (track) audio_tracks_.insert(*track);
    else audio_trackless_ = true;
    return true;
  }
  void audio_effect(std::string_view label, bool level_keyed, std::string_view level) {
    audio_labels_.add(label);
    volume_ += level_keyed;
    if (level.empty()) return;
    auto x = read_decimal(trim(level));
    if (x && std::isfinite(*x) && *x > 0) levels_.push_back(round_decimals(20.0 * std::log10(*x) + 15.0, 1));
  }

  // A transition whose kind is text.
  void transition(std::string_view kind, std::string_view name) {
    if (kind == "video") transition_names_.add(name);
    if (kind == "audio") ++audio_transitions_;
  }

  Json finish() {
    std::int64_t primary = 1;
    if (!shots_.empty()) {
      primary = std::numeric_limits<std::int64_t>::max();
      for (const auto& c : shots_) primary = std::min(primary, c.has_track ? c.track : 1);
    }
    std::int64_t overlay = 0;
    std::vector<const Shot*> P;
    for (const auto& c : shots_) {
      if (c.has_track && c.track == primary)
        P.push_back(&c);
      else
        ++overlay;
    }
    std::stable_sort(P.begin(), P.end(), [](const Shot* a, const Shot* b) { return total_less(a->start, b->start); });
    std::vector<double> D;
    D.reserve(P.size());
    for (const Shot* c : P) D.push_back(c->dur);

    Json s = Json::object();
    s["duration_s"] = round_decimals(length_, 2);
    s["video_clips"] = std::int64_t(shots_.size());
    s["audio_clips"] = audio_clips_;
    s["video_tracks_used"] = std::int64_t(video_tracks_.size()) + (video_trackless_ ? 1 : 0);
    s["audio_tracks_used"] = std::int64_t(audio_tracks_.size()) + (audio_trackless_ ? 1 : 0);
    s["shots"] = std::int64_t(P.size());
    auto med = median(D);
    s["shot_median_s"] = med ? Json(round_decimals(*med, 2)) : Json(nullptr);
    s["shot_p10_s"] = opt(percentile(D, 0.1));
    s["shot_p90_s"] = opt(percentile(D, 0.9));
    if (length_ > 0.0) {
      double cuts = double(P.empty() ? 0 : P.size() - 1);
      s["cuts_per_10s"] = round_decimals(cuts * 10.0 / length_, 2);
    } else {
      s["cuts_per_10s"] = nullptr;
    }
    if (P.size() >= 2) {
      const Shot& second = *P[1];
      if (!from_json_) {
        s["first_cut_s"] = second.start;
      } else {
        const Json* member = start_members_[std::size_t(&second - shots_.data())];
        s["first_cut_s"] = member ? *member : Json(nullptr);
      }
    } else {
      s["first_cut_s"] = nullptr;
    }
    s["overlay_clips"] = overlay;
    s["scale_keyframed"] = scale_;
    s["position_keyframed"] = position_;
    s["speed_changed"] = speed_;
    s["transitions"] = transition_names_.ranked(10);
    s["audio_transitions"] = audio_transitions_;
    s["video_effects"] = video_labels_.ranked(15);
    s["audio_effects"] = audio_labels_.ranked(10);
    s["lumetri_clips"] = lumetri_;
    s["lumetri_sample"] = std::move(lumetri_sample_);
    s["audio_level_db_median"] = opt(median(std::move(levels_)));
    s["volume_keyframed"] = volume_;
    s["text_items"] = text_items_;
    s["text_sample"] = std::move(text_sample_);
    return s;
  }

 private:
  struct Shot {  // 32 bytes: a scan may hold very many
    double start, dur;
    std::int64_t track;
    bool has_track;
  };
  void reach(double end) {
    if (!std::isnan(end) && end > length_) length_ = end;
  }

  bool from_json_;
  std::vector<Shot> shots_;  // the video clips that count, in list order
  std::vector<const Json*> start_members_;  // theirs, when from_json_
  std::unordered_set<std::int64_t> video_tracks_, audio_tracks_;
  bool video_trackless_ = false, audio_trackless_ = false;
  std::int64_t audio_clips_ = 0;
  double length_ = 0.0;
  std::int64_t scale_ = 0, position_ = 0, speed_ = 0, lumetri_ = 0, volume_ = 0, text_items_ = 0,
               audio_transitions_ = 0;
  Json lumetri_sample_ = Json::array(), text_sample_ = Json::array();
  Ranker video_labels_, audio_labels_, transition_names_;
  std::vector<double> levels_;
};

// Gives one read clip to the statistics.
void count_clip(StatsBuilder& stats, bool video, std::int64_t track, const ClipRead& c) {
  const DigestRead& d = c.digest;
  if (!video) {
    if (!stats.audio_clip(c.end, c.dur, track)) return;
    for (const auto& s : d.effects)
      stats.audio_effect(s.label(), s.has_level && s.level_keys > 0, s.has_level ? s.level : std::string_view());
    return;
  }
  bool scale = d.scale.set && d.scale.keys > 0, position = d.position.set && d.position.keys > 0;
  bool speed = c.speed && *c.speed != 0.0;
  if (!stats.video_clip(c.start, c.end, c.dur, track, nullptr, scale, position, speed)) return;
  for (const auto& s : d.effects) {
    stats.video_effect(s.label());
    if (s.lumetri && !s.settings.empty() && stats.lumetri()) stats.lumetri_sample(settings_json(s));
  }
  for (const auto& t : d.text)
    if (stats.text()) stats.text_sample(t);
}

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

// The member's text borrowed from the value; "" when it is missing or not
// text.
std::string_view text_view(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : std::string_view();
}

std::string_view effect_label(const Json& summary) {
  std::string_view name = text_view(summary, "name");
  return name.empty() ? text_view(summary, "match") : name;
}

// One reading of a sequence: the SequenceScan's own members and `stats`,
// and either what its three clip lists would take as members of an object
// (json_bytes) or, when asked for, the lists themselves. A project scan
// reads every sequence without the lists and then the final cut with them;
// scan_sequence is the reading with the lists.
struct SequenceRead {
  Json seq;  // name, fps, width, height, aspect, stats
  std::uint64_t list_bytes = 0;
  Json video = Json::array(), audio = Json::array(), transitions = Json::array();
};

SequenceRead read_sequence(const ObjectTable& table, Element sequence, ClipRead& clip, bool make_lists) {
  SequenceRead r;
  StatsBuilder stats(false);
  if (!make_lists)
    for (std::string_view list : {"video", "audio", "transitions"}) r.list_bytes += member_bytes(list) + kArrayBytes;
  r.seq = walk_sequence(
      table, sequence, clip,
      [&](bool is_video, std::int64_t track, const ClipRead& c) {
        count_clip(stats, is_video, track, c);
        if (make_lists)
          (is_video ? r.video : r.audio).push_back(clip_json(c, track));
        else
          r.list_bytes += clip_bytes(c, track);
      },
      [&](bool is_video, std::int64_t track, const TransitionRead& t) {
        stats.transition(is_video ? "video" : "audio", t.name);
        if (make_lists)
          r.transitions.push_back(transition_json(t, is_video, track));
        else
          r.list_bytes += transition_bytes(t, is_video, track);
      });
  r.seq["stats"] = stats.finish();
  return r;
}

}  // namespace

Json scan_sequence(const ObjectTable& table, Element sequence) {
  ClipRead clip;
  SequenceRead r = read_sequence(table, sequence, clip, true);
  r.seq["video"] = std::move(r.video);
  r.seq["audio"] = std::move(r.audio);
  r.seq["transitions"] = std::move(r.transitions);
  return std::move(r.seq);
}

#if defined(CORVANE_TEST_HOOKS)
testing::ListBytes testing::list_bytes(const ObjectTable& table, Element sequence) {
  ClipRead clip;
  std::uint64_t counted = read_sequence(table, sequence, clip, false).list_bytes;
  SequenceRead r = read_sequence(table, sequence, clip, true);
  std::uint64_t made = 0;
  for (auto [key, list] : {std::pair{"video", &r.video}, {"audio", &r.audio}, {"transitions", &r.transitions}})
    made += member_bytes(key) + json_bytes(*list);
  return {counted, made};
}
#endif

std::optional<double> percentile(std::vector<double> values, double q) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(), total_less);
  double idx = q * double(values.size() - 1) + 0.5;
  std::size_t i = idx > 0 ? std::size_t(idx) : 0;
  i = std::min(i, values.size() - 1);
  return round_decimals(values[i], 2);
}

Json rank_names(const std::vector<std::string>& names, std::size_t limit) {
  Ranker r;
  for (const auto& n : names) r.add(n);
  return r.ranked(limit);
}

Json sequence_stats(const Json& seq) {
  StatsBuilder stats(true);
  for (const Json& c : list_member(seq, "video")) {
    bool scale = false, position = false;
    if (const Json* motion = member(c, "motion")) {
      const Json* sc = member(*motion, "scale");
      scale = sc && keys_above_zero(*sc, "keys");
      const Json* po = member(*motion, "position");
      position = po && keys_above_zero(*po, "keys");
    }
    const Json* sp = member(c, "speed");
    bool speed = sp && !sp->is_null() && !(sp->is_number() && sp->get<double>() == 0.0);
    if (!stats.video_clip(number_field(c, "start"), number_field(c, "end"), number_field(c, "dur"), track_of(c),
                          member(c, "start"), scale, position, speed))
      continue;
    for (const Json& e : list_member(c, "effects")) {
      stats.video_effect(effect_label(e));
      const Json* st = member(e, "settings");
      if (st && st->is_object() && !st->empty() && stats.lumetri()) stats.lumetri_sample(*st);
    }
    for (const Json& t : list_member(c, "text"))
      if (stats.text()) stats.text_sample(t);
  }
  for (const Json& c : list_member(seq, "audio")) {
    if (!stats.audio_clip(number_field(c, "end"), number_field(c, "dur"), track_of(c))) continue;
    for (const Json& e : list_member(c, "effects"))
      stats.audio_effect(effect_label(e), keys_above_zero(e, "level_keys"), text_view(e, "level"));
  }
  for (const Json& t : list_member(seq, "transitions")) {
    const Json* k = member(t, "kind");
    if (k && k->is_string()) stats.transition(k->get_ref<const std::string&>(), text_view(t, "name"));
  }
  return stats.finish();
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

core::Error too_large() { return core::fail(kTooBig, std::string(kTooLargeText)); }

// The project file read, inflated, checked and parsed, failing with the
// scan's own messages.
core::Result<std::unique_ptr<Document>> read_project(const std::string& path) {
  auto bytes = read_regular_file(path, kDiskCap);
  if (!bytes) {
    if (bytes.error().reason == kTooBig) return bytes.error();
    return core::fail(kUnreadable, "the project could not be read: " + bytes.error().text);
  }
  std::optional<std::string> xml = read_gzip_capped(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  if (!xml) return too_large();
  if (!textfmt::is_utf8(*xml)) return core::fail(kNotXml, "the project is not readable XML");
  auto doc = parse_xml(std::move(*xml), false);
  if (!doc) return core::fail(kNotXml, "the project is not readable XML: " + doc.error().text);
  return doc;
}

// What a project scan takes from the document on the walk that builds its
// ObjectTable.
struct Survey {
  Json project_version = nullptr;  // of the first Project element with an ObjectID
  std::int64_t media_items = 0;
  std::vector<Element> sequences;  // in document order
};

ObjectTable build_table(Element root, Survey& survey) {
  bool have_project = false;
  return ObjectTable::build(root, [&](Element e) {
    std::string_view n = local_name(e);
    if (n == "Media") ++survey.media_items;
    if (n == "Sequence") survey.sequences.push_back(e);
    if (!have_project && n == "Project" && e.attribute("ObjectID")) {
      have_project = true;
      pugi::xml_attribute v = e.attribute("Version");
      if (v) survey.project_version = std::string(v.value());
    }
  });
}

// The final cut's `name`, `video`, `audio` and `transitions`.
Json final_cut(const ObjectTable& table, Element sequence, const Json& name) {
  ClipRead clip;
  SequenceRead r = read_sequence(table, sequence, clip, true);
  Json fin = Json::object();
  fin["name"] = name;
  fin["video"] = std::move(r.video);
  fin["audio"] = std::move(r.audio);
  fin["transitions"] = std::move(r.transitions);
  return fin;
}

}  // namespace

core::Result<Json> scan_project(const std::string& path) {
  auto doc = read_project(path);
  if (!doc) return doc.error();
  Element root = (*doc)->root;
  const std::uint64_t xml_size = (*doc)->text.size();

  Survey survey;
  ObjectTable table = build_table(root, survey);

  // Every sequence is read once for its statistics; only the final cut's
  // clips and transitions become lists, read again once it is known. What
  // the answer holds is bounded by the document's size, and a document whose
  // final cut would not fit is refused before its lists are made.
  std::uint64_t room = kAnswerPerByte * xml_size + kAnswerBase;
  auto take = [&](std::uint64_t n) {
    if (n > room) return false;
    room -= n;
    return true;
  };
  Json sequences = Json::array();
  std::vector<std::uint64_t> list_bytes;
  {
    Allowance allowance(kAllowancePerByte * xml_size + kAllowanceBase);
    ClipRead clip;
    for (Element s : survey.sequences) {
      SequenceRead r = read_sequence(table, s, clip, false);
      if (spent() || !take(kSlotBytes + json_bytes(r.seq))) return too_large();
      list_bytes.push_back(r.list_bytes);
      sequences.push_back(std::move(r.seq));
    }
  }
  auto final_index = pick_final(sequences);

  Json scan = Json::object();
  scan["scan_version"] = 1;
  scan["file"] = name_text(fsutil::file_name(path));
  auto parent = fsutil::parent_path(path);
  scan["folder"] = parent ? name_text(fsutil::file_name(*parent)) : std::string();
  scan["project_version"] = std::move(survey.project_version);
  scan["media_items"] = survey.media_items;
  if (final_index) {
    const Json& name = sequences[*final_index]["name"];
    if (!take(member_bytes("final") + kObjectBytes + member_bytes("name") + json_bytes(name) +
              list_bytes[*final_index]))
      return too_large();
    // The reading is the one the statistics were made from, which the
    // allowance has already paid for.
    scan["final"] = final_cut(table, survey.sequences[*final_index], name);
    scan["final_index"] = std::uint64_t(*final_index);
  } else {
    scan["final_index"] = nullptr;
  }
  scan["sequences"] = std::move(sequences);
  return scan;
}

}  // namespace prscan
