/*
 * Reads the layer list of a Photoshop file without decoding any pixels, and turns it into a JSON
 * summary that guesses a role from each layer's name. read_document checks the file header, then
 * calls read_layer_record once per layer, which leaves the tagged blocks at the record's end to
 * read_blocks. All of them share one Reader and its position, so fields must be read in file
 * order, and the Reader refuses to go past the size taken when the file was opened. The finished
 * records are walked backwards to rebuild the groups. summarize_layers needs only the resulting
 * document, not the file.
 */
#include "taste/psd.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <errno.h>
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/textfmt.h"

namespace psd {
namespace {

core::Error truncated() { return core::fail(kTruncated, "the file ends too early"); }

// Compares exactly, so block keys shorter than four letters must be listed with their padding
// space, as in "hue ".
bool key_in(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Expects a code point that is not a surrogate; utf16be_to_utf8 replaces lone surrogates before
// calling. U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The caller must make sure that four bytes exist at `at`. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(b[at + k])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// The text of a type layer's block: the UTF-16 string after "Txt TEXT",
// carriage returns made line feeds, trimmed.
std::optional<std::string> type_text(std::string_view block) {
  std::size_t at = block.find("Txt TEXT");
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  if (block.size() - at < 4) return std::nullopt;
  // The stored count is in UTF-16 units, not bytes. It is capped here and then cut to the bytes
  // the block really holds, so a false count cannot read past the block: a count of 50 with 20
  // bytes left gives 20 bytes.
  std::uint64_t units = std::min<std::uint64_t>(be32(block, at), kMostTextUnits);
  at += 4;
  std::uint64_t bytes = std::min<std::uint64_t>(units * 2, block.size() - at);
  std::string text = utf16be_to_utf8(block.substr(at, bytes));
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::string trimmed(textfmt::trim_white_space(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The font names of the engine data's "/FontSet": each "/Name (...)" with
// backslash escapes, UTF-16BE after a FE FF mark, else UTF-8.
std::vector<std::string> type_fonts(std::string_view block) {
  std::vector<std::string> fonts;
  std::size_t at = block.find("/FontSet");
  if (at == std::string_view::npos) return fonts;
  constexpr std::string_view kName = "/Name (";
  while (fonts.size() < kMostFonts) {
    // The search goes on from the end of the previous name, so each turn moves forward and the
    // loop ends even when the names found are skipped below.
    at = block.find(kName, at);
    if (at == std::string_view::npos) break;
    at += kName.size();
    std::string raw;
    while (at < block.size() && block[at] != ')') {
      // The byte after a backslash is taken as it is, so an escaped ")" does not end the name.
      // This has to happen on raw bytes, before the UTF-16 decoding, because half of a UTF-16 unit
      // can equal ")" or a backslash.
      if (block[at] == '\\' && at + 1 < block.size()) ++at;
      raw += block[at++];
    }
    if (at < block.size()) ++at;  // the closing parenthesis
    std::string name;
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFE &&
        static_cast<unsigned char>(raw[1]) == 0xFF)
      name = utf16be_to_utf8(std::string_view(raw).substr(2));
    else
      name = textfmt::lossy_utf8(raw);
    std::string trimmed(textfmt::trim_white_space(name));
    // Skipped and repeated names do not count towards kMostFonts; the order of first appearance is
    // kept.
    if (trimmed.empty() || trimmed.starts_with("Adobe")) continue;
    if (std::find(fonts.begin(), fonts.end(), trimmed) != fonts.end()) continue;
    fonts.push_back(std::move(trimmed));
  }
  return fonts;
}

// Walks the tagged blocks up to `extra_end` and fills in kind, text, fonts, section and the
// Unicode name. It may stop early or with the position anywhere near the end, so the caller must
// seek to `extra_end` itself.
core::Status read_blocks(Reader& r, PsdLayer& layer, std::uint64_t extra_end, bool large) {
  // The bytes left are rechecked at every turn, also after a resync step.
  while (r.position() <= extra_end && extra_end - r.position() >= 12) {
    char sig[4];
    if (auto s = r.read(sig, 4); !s) return s;
    std::string_view sigv(sig, 4);
    if (sigv != "8BIM" && sigv != "8B64") {
      // Four bytes were read, so going back three tries the next offset. This finds the next block
      // after padding: with one filler byte before "8BIM", the second try matches.
      r.back(3);  // on by one byte
      continue;
    }
    char keyb[4];
    if (auto s = r.read(keyb, 4); !s) return s;
    std::string key(keyb, 4);
    // In large documents these keys carry a 64-bit length. Reading only 32 bits for them would
    // take the upper half as the length and lose the start of the next block.
    bool wide = large && key_in(key, {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                      "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"});
    std::uint64_t len = 0;
    if (wide) {
      auto v = r.u64();
      if (!v) return v.error();
      len = *v;
    } else {
      auto v = r.u32();
      if (!v) return v.error();
      len = *v;
    }
    std::uint64_t body = r.position();
    // `body` is tested first so that the subtraction cannot wrap, and `len` is compared with the
    // room left rather than added, since a 64-bit length could overflow the sum.
    if (body > extra_end || len > extra_end - body) break;  // ends beyond the extra data
    std::uint64_t block_end = body + len;

    if (key_in(key, {"SoCo", "GdFl", "PtFl"})) {
      // Only a plain layer becomes a fill. Together with the mask rule below, the order of blocks
      // does not matter: fill then mask gives "shape", and mask then fill stays "shape".
      if (layer.kind == "pixel") layer.kind = "fill";
    } else if (key_in(key, {"SoLd", "SoLE", "PlLd"})) {
      layer.kind = "smartobject";
    } else if (key == "TySh" && len <= kMostTypeBlock) {
      auto data = r.bytes(len);
      if (!data) return data.error();
      layer.kind = "type";
      layer.text = type_text(*data);
      layer.fonts = type_fonts(*data);
    } else if ((key == "lsct" || key == "lsdk") && len >= 4) {
      auto v = r.u32();
      if (!v) return v.error();
      layer.section = *v;
      // Sections 1 and 2 open a group, while 3 marks a group's end. read_document relies on these
      // numbers when it rebuilds the nesting.
      if (*v == 1 || *v == 2) layer.kind = "group";
    } else if (key == "luni" && len >= 4 && len <= 65536) {
      // The minimum length of four guarantees the unit count that be32 reads, and keeps `size() -
      // 4` from wrapping.
      auto data = r.bytes(len);
      if (!data) return data.error();
      std::uint64_t units = be32(*data, 0);
      std::uint64_t bytes = std::min<std::uint64_t>(units * 2, data->size() - 4);
      std::string name = utf16be_to_utf8(std::string_view(*data).substr(4, bytes));
      // Replaces the short name from the record, which is limited to 255 bytes; an empty Unicode
      // name leaves the short one in place.
      if (!name.empty()) layer.name = std::move(name);
    } else if (key == "vmsk" || key == "vsms") {
      if (layer.kind == "fill" || layer.kind == "pixel") layer.kind = "shape";
    } else if (key_in(key, {"brit", "levl", "curv", "expA", "vibA", "hue ", "hue2", "blnc", "blwh",
                            "phfl", "mixr", "clrL", "nvrt", "post", "thrs", "grdm", "selc"})) {
      layer.kind = "adjustment";
    }
    // Moves to the end of the block however much of it the branch above has read, including
    // nothing.
    if (auto s = r.seek_to(block_end); !s) return s;
  }
  return core::Done{};
}

// The count is a signed 16-bit number whose sign is dropped here: 0xFFFD is -3 and gives 3.
// Widening before the negation lets -32768 become 32768.
std::uint32_t abs_count(std::uint16_t raw) {
  auto v = static_cast<std::int16_t>(raw);
  return static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int32_t>(v) : v);
}

// The mode number is the index into the table, so the "unknown" entries at 5 and 6 must stay to
// keep the later names in place.
std::string color_mode_name(std::uint16_t mode) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "bitmap", "grayscale", "indexed", "rgb",          "cmyk",
      "unknown", "unknown", "multichannel", "duotone", "lab"};
  return std::string(mode < kNames.size() ? kNames[mode] : "unknown");
}

struct RolePattern {
  const char* role;
  const char* pattern;
};
// The order decides when a name fits several patterns: "footer logo" is a logo. The patterns are
// lower-case and compiled as case-sensitive, so the text must be lower-cased first. The number of
// entries must match the array size in role_codes.
constexpr RolePattern kRolePatterns[] = {
    {"logo", "\\b(logo|brand|mark|emblem)\\b"},
    {"footer", "\\b(footer|contact|address|phone|call|strip|bottom|cta)\\b"},
    {"header", "\\b(header|top ?bar|banner)\\b"},
    {"title", "\\b(title|heading|headline|hook)\\b"},
};

// The role patterns compiled once (Unicode word boundaries); never freed.
std::array<pcre2_code*, 4>& role_codes() {
  // A static local is initialised once even when several threads arrive together. A pattern that
  // fails to compile stays null, which matches() treats as no match.
  static std::array<pcre2_code*, 4> codes = [] {
    std::array<pcre2_code*, 4> c{};
    for (std::size_t i = 0; i < c.size(); ++i) {
      int err = 0;
      PCRE2_SIZE off = 0;
      c[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRolePatterns[i].pattern),
                           PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    }
    return c;
  }();
  return codes;
}

bool matches(pcre2_code* code, std::string_view text) {
  if (code == nullptr) return false;
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  // The limits bound the work spent on one name. Reaching a limit returns a negative code, which
  // counts as no match, just as text that is not valid UTF-8 does.
  pcre2_set_match_limit(ctx, 100000);
  pcre2_set_depth_limit(ctx, 1000);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, ctx);
  pcre2_match_data_free(md);
  pcre2_match_context_free(ctx);
  return rc >= 0;
}

// Gives the layer's box as fractions of the canvas, with x and y at its centre. On a canvas 1000
// wide, left 100 and right 300 give width 0.2 and x 0.2. Layers reaching over the edge give values
// below 0 or above 1.
core::Json role_box(const PsdLayer& l, std::uint32_t width, std::uint32_t height) {
  // 64-bit sums: left + right of two large coordinates does not fit 32 bits.
  double w = width == 0 ? 1.0 : static_cast<double>(width);
  double h = height == 0 ? 1.0 : static_cast<double>(height);
  std::int64_t left = l.left, right = l.right, top = l.top, bottom = l.bottom;
  core::Json box = core::Json::object();
  box["bottom"] = textfmt::round_half_away(static_cast<double>(bottom) / h, 4);
  box["top"] = textfmt::round_half_away(static_cast<double>(top) / h, 4);
  box["width"] = textfmt::round_half_away(static_cast<double>(right - left) / w, 4);
  box["x"] = textfmt::round_half_away(static_cast<double>(left + right) / 2.0 / w, 4);
  box["y"] = textfmt::round_half_away(static_cast<double>(top + bottom) / 2.0 / h, 4);
  return box;
}

}  // namespace

Reader::Reader(core::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

// Copies exactly `n` bytes or fails. A request beyond the file size fails before anything is
// copied; a failing pread may leave the position part of the way on.
core::Status Reader::read(void* out, std::size_t n) {
  if (n > size_ - std::min(pos_, size_)) return truncated();
  auto* dst = static_cast<unsigned char*>(out);
  while (n > 0) {
    // The buffer remembers which file offset it starts at, so skip, seek_to and back only change
    // `pos_`, and a short step often stays inside the buffered bytes.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      std::size_t at = static_cast<std::size_t>(pos_ - buf_start_);
      std::size_t take = std::min(n, buf_len_ - at);
      std::memcpy(dst, buf_ + at, take);
      dst += take;
      n -= take;
      pos_ += take;
      continue;
    }
    // pos_ <= size_ - n here, so the offset fits off_t (st_size is an off_t).
    ssize_t got;
    do {
      got = ::pread(fd_.get(), buf_, sizeof buf_, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return truncated();  // a read error or a file that shrank
    // Nothing is copied here: the next turn finds `pos_` at the start of the buffer. Requests
    // larger than the buffer take several turns.
    buf_start_ = pos_;
    buf_len_ = static_cast<std::size_t>(got);
  }
  return core::Done{};
}

core::Result<std::uint8_t> Reader::u8() {
  unsigned char b[1];
  if (auto s = read(b, 1); !s) return s.error();
  return b[0];
}

core::Result<std::uint16_t> Reader::u16() {
  unsigned char b[2];
  if (auto s = read(b, 2); !s) return s.error();
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

core::Result<std::uint32_t> Reader::u32() {
  unsigned char b[4];
  if (auto s = read(b, 4); !s) return s.error();
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

core::Result<std::uint64_t> Reader::u64() {
  auto hi = u32();
  if (!hi) return hi.error();
  auto lo = u32();
  if (!lo) return lo.error();
  return (std::uint64_t(*hi) << 32) | *lo;
}

// The section and channel lengths are 64-bit in large documents and 32-bit otherwise; callers get
// 64 bits either way.
core::Result<std::uint64_t> Reader::length(bool large) {
  if (large) return u64();
  auto v = u32();
  if (!v) return v.error();
  return std::uint64_t(*v);
}

core::Result<std::string> Reader::bytes(std::uint64_t n) {
  // The length comes from the file, so a false one of several gigabytes must fail here and not in
  // the allocation.
  if (n > size_ - std::min(pos_, size_)) return truncated();  // before allocating
  std::string out(static_cast<std::size_t>(n), '\0');
  if (auto s = read(out.data(), out.size()); !s) return s.error();
  return out;
}

core::Status Reader::skip(std::uint64_t n) {
  if (n > size_ - std::min(pos_, size_)) return truncated();
  pos_ += n;
  return core::Done{};
}

core::Status Reader::seek_to(std::uint64_t target) {
  if (target > size_) return truncated();
  pos_ = target;
  return core::Done{};
}

void Reader::back(std::uint64_t n) { pos_ = n > pos_ ? 0 : pos_ - n; }

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  // A last odd byte is dropped.
  std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    // A high surrogate followed by a low one is joined into one code point: D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = U+1F600. The bound is tested before the next unit is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(i + 1)) - 0xDC00);
      append_utf8(out, c);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string blend_mode_name(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"pass", "pass_through"}, {"norm", "normal"},        {"diss", "dissolve"},
      {"dark", "darken"},       {"mul ", "multiply"},      {"idiv", "color_burn"},
      {"lbrn", "linear_burn"},  {"dkCl", "darker_color"},  {"lite", "lighten"},
      {"scrn", "screen"},       {"div ", "color_dodge"},   {"lddg", "linear_dodge"},
      {"lgCl", "lighter_color"}, {"over", "overlay"},      {"sLit", "soft_light"},
      {"hLit", "hard_light"},   {"vLit", "vivid_light"},   {"lLit", "linear_light"},
      {"pLit", "pin_light"},    {"hMix", "hard_mix"},      {"diff", "difference"},
      {"smud", "exclusion"},    {"fsub", "subtract"},      {"fdiv", "divide"},
      {"hue ", "hue"},          {"sat ", "saturation"},    {"colr", "color"},
      {"lum ", "luminosity"},
  };
  for (const auto& [k, name] : kModes)
    if (k == key) return std::string(name);
  // An unknown key is passed on as readable text instead of failing, so a new blend mode does not
  // stop the file from being read.
  std::string text = textfmt::lossy_utf8(key);
  return std::string(textfmt::trim_white_space(text));
}

std::vector<Rect> keep_valid_rects(std::span<const PsdLayer> layers) {
  std::vector<Rect> out;
  for (const auto& l : layers)
    if (l.left < l.right && l.top < l.bottom) out.push_back({l.left, l.top, l.right, l.bottom});
  return out;
}

// Reads one record and leaves the position exactly at its end, which is where the next record
// starts.
core::Result<PsdLayer> read_layer_record(Reader& r, bool large) {
  PsdLayer layer;
  std::int32_t rect[4];
  for (auto& v : rect) {
    auto x = r.u32();
    if (!x) return x.error();
    v = static_cast<std::int32_t>(*x);
  }
  layer.top = rect[0];
  layer.left = rect[1];
  layer.bottom = rect[2];
  layer.right = rect[3];

  auto channels = r.u16();
  if (!channels) return channels.error();
  if (*channels > kMostChannels)
    return core::fail(kTooManyChannels,
                      "a layer has too many channels: not a Photoshop file this reader understands");
  // The channel entries are not kept, but they must be read through because their size depends on
  // `large`: 6 bytes each, or 10 in a large document.
  for (std::uint16_t i = 0; i < *channels; ++i) {
    if (auto id = r.u16(); !id) return id.error();
    if (auto len = r.length(large); !len) return len.error();
  }

  char sig[4];
  if (auto s = r.read(sig, 4); !s) return s.error();
  if (std::string_view(sig, 4) != "8BIM") return core::fail(kDamaged, "a layer record is damaged");
  char blend[4];
  if (auto s = r.read(blend, 4); !s) return s.error();
  layer.blend = blend_mode_name(std::string_view(blend, 4));

  unsigned char four[4];  // opacity, clipping, flags, filler
  if (auto s = r.read(four, 4); !s) return s.error();
  layer.opacity = four[0];
  // The flag bit means hidden, so a cleared bit is a visible layer.
  layer.visible = (four[2] & 0x02) == 0;

  auto extra = r.u32();
  if (!extra) return extra.error();
  std::uint64_t extra_end = r.position() + *extra;  // no overflow: position <= size < 2^63
  if (extra_end > r.size()) return truncated();

  for (int part = 0; part < 2; ++part) {  // mask data, blending ranges
    auto len = r.u32();
    if (!len) return len.error();
    if (auto s = r.skip(*len); !s) return s.error();
  }

  auto name_len = r.u8();
  if (!name_len) return name_len.error();
  auto short_name = r.bytes(*name_len);
  if (!short_name) return short_name.error();
  layer.name = textfmt::lossy_utf8(*short_name);
  // The length byte and the name together are padded to a multiple of four. A name of 4 bytes
  // skips 3 (1 + 4 + 3 = 8), and one of 3 bytes skips none.
  if (auto s = r.skip((3u - *name_len % 4u) % 4u); !s) return s.error();

  if (auto s = read_blocks(r, layer, extra_end, large); !s) return s.error();
  // Also needed after a successful read_blocks, which can stop before or just past the end.
  if (auto s = r.seek_to(extra_end); !s) return s.error();
  return layer;
}

core::Result<PsdDocument> read_document(const std::string& path) {
  // O_NONBLOCK so that a FIFO under the name cannot hang the open; only a
  // regular file is read.
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    return core::Error{std::string(kOpenFailed),
                       "the file could not be opened: " + core::os_error_text(err), err};
  }
  core::Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    return core::Error{std::string(kOpenFailed),
                       "the file could not be opened: " + core::os_error_text(err), err};
  }
  if (!S_ISREG(st.st_mode))
    return core::fail(kOpenFailed, "the file could not be opened: not a regular file");
  Reader r(std::move(fd), static_cast<std::uint64_t>(st.st_size));

  char sig[4];
  if (!r.read(sig, 4) || std::string_view(sig, 4) != "8BPS")
    return core::fail(kNotPhotoshop, "not a Photoshop file");
  auto version = r.u16();
  if (!version) return version.error();
  if (*version == 0 || *version > 2)
    return core::fail(kUnknownVersion, "an unknown Photoshop file version");
  PsdDocument doc;
  doc.large_document = *version == 2;
  bool large = doc.large_document;

  if (auto s = r.skip(6); !s) return s.error();
  if (auto ch = r.u16(); !ch) return ch.error();
  auto height = r.u32();
  if (!height) return height.error();
  auto width = r.u32();
  if (!width) return width.error();
  auto depth = r.u16();
  if (!depth) return depth.error();
  auto mode = r.u16();
  if (!mode) return mode.error();
  doc.height = *height;
  doc.width = *width;
  doc.depth = *depth;
  doc.color_mode = color_mode_name(*mode);

  // These two lengths are 32-bit in both versions, so r.length(large) would be wrong here.
  for (int part = 0; part < 2; ++part) {  // colour mode data, image resources
    auto len = r.u32();
    if (!len) return len.error();
    if (auto s = r.skip(*len); !s) return s.error();
  }

  auto section_len = r.length(large);
  if (!section_len) return section_len.error();
  // A file without layer data is valid: the document is returned with its header fields and no
  // layers.
  if (*section_len == 0) return doc;
  auto info_len = r.length(large);
  if (!info_len) return info_len.error();
  if (*info_len == 0) return doc;

  auto raw_count = r.u16();
  if (!raw_count) return raw_count.error();
  std::uint32_t count = abs_count(*raw_count);
  if (count > kMostLayers)
    return core::fail(kTooManyLayers, std::to_string(count) + " layers: more than this reader takes");

  std::vector<PsdLayer> records;  // grows as records are read, never sized from the count
  for (std::uint32_t i = 0; i < count; ++i) {
    auto layer = read_layer_record(r, large);
    if (!layer) return std::move(layer).error();
    records.push_back(std::move(*layer));
  }

  struct Open {
    // The name is a copy because the record is moved away right after it is pushed, and `at` is an
    // index because doc.layers may reallocate as it grows.
    std::string name;
    std::size_t at;
  };
  std::vector<Open> stack;
  // Walking backwards meets a group's opening record before its members and the end marker after
  // them. Records in file order end, A, G thus become G, A in doc.layers, and the end marker
  // itself is not added.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->section == 3) {
      if (stack.empty()) continue;
      Open group = stack.back();
      stack.pop_back();
      // Everything after the group's own entry is inside it. Inner groups close first, so their
      // boxes are already worked out and count here. A group without a valid member keeps the box
      // from its record.
      auto rects = keep_valid_rects(std::span<const PsdLayer>(doc.layers).subspan(group.at + 1));
      if (rects.empty()) continue;
      Rect u = rects.front();
      for (const auto& rc : rects) {
        u.left = std::min(u.left, rc.left);
        u.top = std::min(u.top, rc.top);
        u.right = std::max(u.right, rc.right);
        u.bottom = std::max(u.bottom, rc.bottom);
      }
      PsdLayer& g = doc.layers[group.at];
      g.left = u.left;
      g.top = u.top;
      g.right = u.right;
      g.bottom = u.bottom;
      continue;
    }
    // Every layer gets its own copy of the names above it: a hostile file of
    // thousands of nested groups with long names would multiply its size, so
    // a layer keeps the outermost names up to kMostGroupPathBytes.
    std::size_t path_bytes = 0;
    for (const auto& o : stack) {
      if (path_bytes + o.name.size() > kMostGroupPathBytes) break;
      path_bytes += o.name.size();
      it->groups.push_back(o.name);
    }
    // This comes after the path is filled, so a group is not listed among its own groups, and
    // before the move below, which empties the name.
    if (it->section == 1 || it->section == 2) stack.push_back({it->name, doc.layers.size()});
    doc.layers.push_back(std::move(*it));
  }
  return doc;
}

// Runs of "_" and "-" become one space because "_" counts as a word character and would hide a
// word boundary: "Main_Logo-2" becomes "main logo 2" and matches "logo".
std::string layer_role(std::string_view name) {
  std::string spaced;
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] == '_' || name[i] == '-') {
      while (i < name.size() && (name[i] == '_' || name[i] == '-')) ++i;
      spaced += ' ';
    } else {
      spaced += name[i++];
    }
  }
  std::string norm = textfmt::unicode_lower(spaced);
  auto& codes = role_codes();
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (matches(codes[i], norm)) return kRolePatterns[i].role;
  return "";
}

core::Json summarize_layers(const PsdDocument& doc, std::string_view file) {
  core::Json layers = core::Json::array();
  core::Json roles = core::Json::object();
  std::vector<std::string> fonts;
  for (const auto& l : doc.layers) {
    std::string role = layer_role(l.name);
    // The first fitting layer in document order wins a role. Hidden layers and empty boxes cannot
    // take it, though they still show the role in their own entry.
    if (l.visible && !role.empty() && l.left < l.right && l.top < l.bottom && !roles.contains(role))
      roles[role] = role_box(l, doc.width, doc.height);
    for (const auto& f : l.fonts)
      if (std::find(fonts.begin(), fonts.end(), f) == fonts.end()) fonts.push_back(f);

    core::Json o = core::Json::object();
    o["bbox"] = core::Json::array({l.left, l.top, l.right, l.bottom});
    o["blend"] = l.blend;
    if (!l.fonts.empty()) o["fonts"] = l.fonts;
    if (!l.groups.empty()) {
      std::string joined;
      for (const auto& g : l.groups) joined += (joined.empty() ? "" : " / ") + g;
      o["group"] = joined;
    }
    o["kind"] = l.kind;
    o["name"] = l.name;
    o["opacity"] = l.opacity;
    if (!role.empty()) o["role"] = role;
    if (l.text) o["text"] = *l.text;
    o["visible"] = l.visible;
    layers.push_back(std::move(o));
  }
  core::Json s = core::Json::object();
  s["depth"] = doc.depth;
  s["file"] = std::string(file);
  s["fonts"] = fonts;
  s["height"] = doc.height;
  s["large_document"] = doc.large_document;
  // The size must be taken before `layers` is moved on the next line.
  s["layer_count"] = layers.size();
  s["layers"] = std::move(layers);
  s["mode"] = doc.color_mode;
  s["roles"] = std::move(roles);
  s["width"] = doc.width;
  return s;
}

}  // namespace psd
