#pragma once
// psdwriter: writes small Photoshop documents (PSD and PSB) for the tests,
// big-endian as the format is: the header, colour mode data, image
// resources, the layer and mask section with its layer records (rectangles,
// channels, blend keys, flags, Pascal names, tagged blocks) and a little
// channel image data after them. Helpers make the blocks the reader looks
// at: "luni" names, "lsct" sections and "TySh" type blocks with their text
// and font set. Anything may be set wrong on purpose to make a damaged file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::psdw {

// Big-endian numbers appended to `out`.
void put16(std::string& out, std::uint16_t v);
void put32(std::string& out, std::uint32_t v);
void put64(std::string& out, std::uint64_t v);
// UTF-16BE code units of UTF-8 text (surrogate pairs above U+FFFF).
std::string utf16be(std::string_view utf8);

struct Block {
  std::string key;           // four bytes
  std::string data;          // the block's body
  std::string sig = "8BIM";  // "8BIM" or "8B64"
  bool wide = false;         // a 64-bit length (the PSB keys)
  std::optional<std::uint64_t> length;  // written instead of data.size()
};

Block luni(std::string_view utf8_name);
Block lsct(std::uint32_t section);
// A type block whose descriptor holds the text ("Txt " of type TEXT) and
// whose engine data lists `fonts` in its font set (each as UTF-16BE with a
// FE FF mark, with ( ) and \ escaped).
Block tysh(std::string_view utf8_text, const std::vector<std::string>& fonts);
Block plain(std::string_view key, std::string data = "");

struct Layer {
  std::int32_t top = 0, left = 0, bottom = 10, right = 10;
  std::uint16_t channels = 4;  // -1, 0, 1, 2 (ids written in that order, then more)
  std::string blend_sig = "8BIM";
  std::string blend = "norm";
  std::uint8_t opacity = 255;
  std::uint8_t flags = 0;  // bit 1 set: hidden
  std::string name = "Layer";  // the short (Pascal) name, bytes as they are
  std::string mask_data;
  std::string blending_ranges;
  std::vector<Block> blocks;
  std::string garbage_after;  // bytes put into the extra data after the blocks
};

struct Doc {
  std::uint16_t version = 1;  // 2: PSB
  std::uint16_t channels = 3;
  std::uint32_t width = 1000, height = 500;
  std::uint16_t depth = 8;
  std::uint16_t mode = 3;
  std::string color_data;
  std::string resources;
  std::vector<Layer> layers;  // in file order: the bottom layer first
  std::optional<std::int16_t> count;  // written instead of layers.size()
  bool no_layer_section = false;      // the layer and mask section has length 0
};

// The bytes of the document.
std::string write(const Doc& doc);
// The same bytes and the offset just after the last layer record (where the
// reader stops reading).
struct Written {
  std::string bytes;
  std::size_t records_end = 0;
};
Written write_marked(const Doc& doc);

// A group in file order: its end marker, the members (bottom first) and the
// group record itself, which carries `name` and the section `open_or_closed`.
std::vector<Layer> group(std::string_view name, std::vector<Layer> members,
                         std::uint32_t open_or_closed = 1);

}  // namespace support::psdw
