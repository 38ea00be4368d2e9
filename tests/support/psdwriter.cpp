/*
 * Turns a Doc into the bytes of a PSD or PSB file. Each length comes before its content, so inner
 * parts are built as separate strings, measured, and then appended to the outer one. write_marked
 * lays out the sections and calls record for each layer, while the block helpers and group prepare
 * layers beforehand. Counts, lengths and keys are not checked against each other, which lets a
 * test describe an inconsistent file.
 */
#include "support/psdwriter.h"

namespace support::psdw {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
}

// Expects well-formed UTF-8: the lead byte alone decides how many bytes are read, and continuation
// bytes are not checked.
std::string utf16be(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // The unsigned cast keeps bytes above 0x7F from turning negative and failing the range tests.
    // The lambda reads relative to the current i, so c must be worked out before i moves on.
    auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
    char32_t c;
    if (b(0) < 0x80) {
      c = b(0);
      i += 1;
    } else if (b(0) < 0xE0) {
      c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      i += 2;
    } else if (b(0) < 0xF0) {
      c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      i += 3;
    } else {
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      i += 4;
    }
    // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200
    // give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      put16(out, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      put16(out, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put16(out, static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

Block luni(std::string_view name) {
  std::string units = utf16be(name);
  std::string data;
  // The count is in UTF-16 units, not bytes or characters: a character above U+FFFF counts as two.
  put32(data, static_cast<std::uint32_t>(units.size() / 2));
  data += units;
  return {"luni", data, "8BIM", false, std::nullopt};
}

Block lsct(std::uint32_t section) {
  std::string data;
  put32(data, section);
  put32(data, 0);  // padding the format allows here
  return {"lsct", data, "8BIM", false, std::nullopt};
}

Block tysh(std::string_view text, const std::vector<std::string>& fonts) {
  std::string d;
  put16(d, 1);                             // version
  d.append(48, '\0');                      // transform: six doubles
  put16(d, 50);                            // text version
  put32(d, 16);                            // descriptor version
  put32(d, 1);                             // class name: one unit
  put16(d, 0);
  // A zero length says that a four-byte id follows in place of a counted string; the same goes for
  // the "Txt " key below.
  put32(d, 0);
  d += "TxLr";                             // class id
  put32(d, 2);                             // two items
  put32(d, 0);
  d += "Txt TEXT";                         // key "Txt " and type TEXT
  std::string units = utf16be(text);
  put32(d, static_cast<std::uint32_t>(units.size() / 2));
  d += units;
  put32(d, 0);
  d += "EngineDatatdta";
  std::string engine = "\n\n<<\n\t/EngineDict\n\t<<\n\t>>\n\t/ResourceDict\n\t<<\n\t\t/FontSet [";
  for (const auto& f : fonts) {
    std::string raw = "\xFE\xFF" + utf16be(f);
    std::string esc;
    // Escaping works on the encoded bytes, as either half of a unit can equal a delimiter: U+0128
    // is 01 28, and 28 is "(", so it becomes 01 5C 28.
    for (char c : raw) {
      if (c == '(' || c == ')' || c == '\\') esc += '\\';
      esc += c;
    }
    engine += "\n\t\t<<\n\t\t\t/Name (" + esc + ")\n\t\t\t/Type 1\n\t\t>>";
  }
  engine += "\n\t\t]\n\t>>\n>>";
  put32(d, static_cast<std::uint32_t>(engine.size()));
  d += engine;
  return {"TySh", d, "8BIM", false, std::nullopt};
}

Block plain(std::string_view key, std::string data) { return {std::string(key), std::move(data), "8BIM", false, std::nullopt};
}

namespace {

void put_length(std::string& out, std::uint64_t v, bool large) {
  if (large)
    put64(out, v);
  else
    put32(out, static_cast<std::uint32_t>(v));
}

std::string record(const Layer& l, bool large) {
  std::string r;
  put32(r, static_cast<std::uint32_t>(l.top));
  put32(r, static_cast<std::uint32_t>(l.left));
  put32(r, static_cast<std::uint32_t>(l.bottom));
  put32(r, static_cast<std::uint32_t>(l.right));
  put16(r, l.channels);
  for (std::uint16_t c = 0; c < l.channels; ++c) {
    // Ids start at -1, the transparency channel, stored as FFFF; four channels give -1, 0, 1 and
    // 2.
    put16(r, static_cast<std::uint16_t>(static_cast<int>(c) - 1));
    // The 2 must match the one 16-bit word per channel that write_marked adds after the records.
    put_length(r, 2, large);  // each channel's image data: its compression word
  }
  r += l.blend_sig;
  r += l.blend;
  r += static_cast<char>(l.opacity);
  r += '\0';  // clipping
  r += static_cast<char>(l.flags);
  r += '\0';  // filler
  std::string extra;
  put32(extra, static_cast<std::uint32_t>(l.mask_data.size()));
  extra += l.mask_data;
  put32(extra, static_cast<std::uint32_t>(l.blending_ranges.size()));
  extra += l.blending_ranges;
  extra += static_cast<char>(l.name.size());
  extra += l.name;
  // "Layer" takes 1 + 5 bytes and gets 2 of padding, making 8; a three-letter name fills 4 and
  // gets none.
  extra.append((3 - l.name.size() % 4) % 4, '\0');  // length byte and name: a multiple of 4
  for (const auto& b : l.blocks) {
    extra += b.sig;
    extra += b.key;
    // An overriding length changes only the number written. All of the data still follows, and the
    // record's own extra length counts the real bytes, so the damage stays inside this block.
    std::uint64_t len = b.length ? *b.length : b.data.size();
    if (b.wide)
      put64(extra, len);
    else
      put32(extra, static_cast<std::uint32_t>(len));
    extra += b.data;
  }
  extra += l.garbage_after;
  put32(r, static_cast<std::uint32_t>(extra.size()));
  r += extra;
  return r;
}

}  // namespace

std::string write(const Doc& doc) { return write_marked(doc).bytes; }

Written write_marked(const Doc& doc) {
  Written w;
  bool large = doc.version == 2;
  std::string out = "8BPS";
  put16(out, doc.version);
  out.append(6, '\0');
  put16(out, doc.channels);
  put32(out, doc.height);
  put32(out, doc.width);
  put16(out, doc.depth);
  put16(out, doc.mode);
  put32(out, static_cast<std::uint32_t>(doc.color_data.size()));
  out += doc.color_data;
  put32(out, static_cast<std::uint32_t>(doc.resources.size()));
  out += doc.resources;
  if (doc.no_layer_section) {
    put_length(out, 0, large);
  } else {
    std::string info;
    // An overriding count does not change how many records follow. A negative one is stored in
    // two's complement.
    put16(info, static_cast<std::uint16_t>(
                    doc.count ? *doc.count : static_cast<std::int16_t>(doc.layers.size())));
    for (const auto& l : doc.layers) info += record(l, large);
    // Taken before channel data and padding are added; it includes the two count bytes.
    std::size_t records_in_info = info.size();
    // The channel data of all layers comes after the last record, in the same layer and channel
    // order.
    for (const auto& l : doc.layers)
      for (std::uint16_t c = 0; c < l.channels; ++c) put16(info, 0);  // raw, no pixels
    if (info.size() % 2) info += '\0';
    std::string section;
    put_length(section, info.size(), large);
    section += info;
    put32(section, 0);  // global layer mask: none
    put_length(out, section.size(), large);
    // `out` already ends with the section length, so only the layer info's own length field lies
    // before `info`. A PSD with no layers, colour data or resources has 38 bytes here, and 38 + 4
    // + 2 gives 44.
    w.records_end = out.size() + (large ? 8 : 4) + records_in_info;
    out += section;
  }
  put16(out, 0);  // image data: raw, nothing follows
  // Steps back over the compression word just written, to the end of the empty section.
  if (doc.no_layer_section) w.records_end = out.size() - 2;
  w.bytes = std::move(out);
  return w;
}

// Returns the members plus two layers. As the result is a plain list in file order, it can itself
// be among the members of an outer group.
std::vector<Layer> group(std::string_view name, std::vector<Layer> members,
                         std::uint32_t open_or_closed) {
  std::vector<Layer> out;
  Layer end;
  end.name = "</Layer group>";
  end.top = end.left = end.bottom = end.right = 0;
  // Section 3 marks the lower end of the group, so it has to come before the members in
  // bottom-first order.
  end.blocks.push_back(lsct(3));
  out.push_back(end);
  for (auto& m : members) out.push_back(std::move(m));
  Layer g;
  g.name = std::string(name);
  g.top = g.left = g.bottom = g.right = 0;
  g.blend = "pass";
  g.blocks.push_back(lsct(open_or_closed));
  out.push_back(g);
  return out;
}

}  // namespace support::psdw
