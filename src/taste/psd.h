#pragma once
// psd: reads Photoshop documents (PSD, and the large-document form PSB) far
// enough to describe their layers: names, kinds, rectangles, blend modes,
// visibility, opacity, the text and fonts of type layers and the groups each
// layer sits in; and builds the JSON summary of a design from them (its size,
// one object per layer, the fonts, and where the logo, footer, header and
// title sit). Pixel data is never decoded: colour data, resources, masks,
// blending ranges and unknown blocks are passed over, and nothing after the
// layer records is read. Used by the `taste psd` verb and the Taste walk.
//
// The file is outside input: every position plus length is checked against
// the file's size before it is used, nothing is allocated from a count of the
// file, and only regular files are opened. A file cut off anywhere the reader
// looks fails with "the file ends too early".
//
// Stateless; safe from any thread (each call opens and closes its own file).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"

namespace psd {

// Reason words of read_document and read_layer_record. The Error text is the
// sentence the verb shows (see each word).
inline constexpr std::string_view kOpenFailed = "open_failed";          // "the file could not be opened: ..."
inline constexpr std::string_view kNotPhotoshop = "not_photoshop";      // "not a Photoshop file"
inline constexpr std::string_view kUnknownVersion = "unknown_version";  // "an unknown Photoshop file version"
inline constexpr std::string_view kTruncated = "truncated";             // "the file ends too early"
inline constexpr std::string_view kTooManyLayers = "too_many_layers";
inline constexpr std::string_view kTooManyChannels = "too_many_channels";
inline constexpr std::string_view kDamaged = "damaged_record";          // "a layer record is damaged"

inline constexpr std::uint32_t kMostLayers = 5000;
inline constexpr std::uint16_t kMostChannels = 56;
inline constexpr std::uint64_t kMostTypeBlock = 4 * 1024 * 1024;
inline constexpr std::size_t kMostTextUnits = 2000;
inline constexpr std::size_t kMostFonts = 20;
// The most bytes of group names one layer carries (outermost first).
inline constexpr std::size_t kMostGroupPathBytes = 16384;

struct PsdLayer {
  std::string name;                 // the Unicode name when non-empty, else the short name
  std::vector<std::string> groups;  // enclosing groups, outermost first
  std::string kind = "pixel";  // pixel, fill, smartobject, type, group, shape, adjustment
  std::string blend;
  std::vector<std::string> fonts;  // type layers only: at most 20, no repeats
  std::optional<std::string> text;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // a group: the union of its members
  bool visible = true;
  std::uint8_t opacity = 255;
  std::uint32_t section = 0;  // 0 none, 1 open group, 2 closed group, 3 end of a group
};

struct PsdDocument {
  std::vector<PsdLayer> layers;  // top layer first; group-end markers left out
  std::string color_mode;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t depth = 0;
  bool large_document = false;  // a PSB
};

struct Rect {
  std::int32_t left, top, right, bottom;
  bool operator==(const Rect&) const = default;
};

// A buffered big-endian reader over one open regular file (8 KiB buffer).
// It knows the file's size, so a read or a skip past the end fails with
// "truncated" ("the file ends too early") before anything is done.
class Reader {
 public:
  Reader(core::Fd fd, std::uint64_t size);
  std::uint64_t position() const { return pos_; }
  std::uint64_t size() const { return size_; }
  core::Status read(void* out, std::size_t n);
  core::Result<std::uint8_t> u8();
  core::Result<std::uint16_t> u16();
  core::Result<std::uint32_t> u32();
  core::Result<std::uint64_t> u64();
  // A 32-bit length in a PSD, 64-bit in a PSB.
  core::Result<std::uint64_t> length(bool large);
  // `n` bytes into a string; the size is checked against the bytes left first.
  core::Result<std::string> bytes(std::uint64_t n);
  core::Status skip(std::uint64_t n);
  core::Status seek_to(std::uint64_t target);  // target <= size
  // Steps back `n` bytes (at most to the start).
  void back(std::uint64_t n);

 private:
  core::Fd fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t buf_start_ = 0;
  std::size_t buf_len_ = 0;
  unsigned char buf_[8192];
};

// Reads the document at `path`. Fails with one of the reason words above;
// nothing of a failed read is kept.
core::Result<PsdDocument> read_document(const std::string& path);

// Reads one layer record at the reader's position (groups left empty) and
// leaves the reader at the end of the record's extra data.
core::Result<PsdLayer> read_layer_record(Reader& reader, bool large);

// The name of a four-byte blend key ("norm" gives "normal"); an unknown key
// gives its own bytes as UTF-8, trimmed.
std::string blend_mode_name(std::string_view key);

// The rectangles of the layers with left < right and top < bottom, in order.
std::vector<Rect> keep_valid_rects(std::span<const PsdLayer> layers);

// UTF-16BE to UTF-8: an odd last byte is ignored, an unpaired surrogate
// becomes U+FFFD, NULs at the end are dropped.
std::string utf16be_to_utf8(std::string_view bytes);

// "logo", "footer", "header", "title" or "" for a layer name.
std::string layer_role(std::string_view name);

// The JSON summary of the document; `file` is written as given.
core::Json summarize_layers(const PsdDocument& doc, std::string_view file);

}  // namespace psd
