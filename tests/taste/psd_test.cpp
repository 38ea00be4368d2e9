/*
 * Checks the layered-image reader and the summary built from it. Most tests describe a document
 * with the writer's structures, turn it into bytes, store them in a temporary folder through
 * Fixture and read the file back by path; damaged input is made by overriding a field of the
 * description or patching the bytes. Layers are written bottom first and come back top first, so
 * result indexes run opposite to the order in which a test lists its layers. The later tests cover
 * text decoding, roles taken from names, the JSON summary and the helper program's command.
 */
#include "taste/psd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/program.h"
#include "support/psdwriter.h"
#include "support/tempdir.h"

namespace {

namespace w = support::psdw;
using psd::PsdDocument;

// Each read writes a new file, numbered by n, so one test can read many inputs without one
// replacing another. The folder and its files go when the fixture does.
struct Fixture {
  support::ScopedTempDir dir;
  int n = 0;
  core::Result<PsdDocument> read(const std::string& bytes) {
    auto p = dir.write("f" + std::to_string(n++) + ".psd", bytes);
    return psd::read_document(p.string());
  }
  core::Result<PsdDocument> read(const w::Doc& doc) { return read(w::write(doc)); }
};

w::Layer layer(std::string name, std::vector<w::Block> blocks = {}) {
  w::Layer l;
  l.name = std::move(name);
  l.blocks = std::move(blocks);
  return l;
}

// A successful read gives "(read)", which no expected error equals, so a wrongly accepted file
// shows up as a readable mismatch rather than as access to an error that is not there.
std::string error_text(const core::Result<PsdDocument>& r) {
  return r.ok() ? std::string("(read)") : r.error().text;
}

TEST(PsdRead, HeaderAndCountFailures) {
  Fixture f;
  w::Doc base;
  base.layers = {layer("a")};
  std::string good = w::write(base);

  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  // The signature fills bytes 0 to 3 and the big-endian version bytes 4 and 5, so changing byte 5
  // alone turns version 1 into 3 or 0, and changing byte 3 spoils only the signature.
  std::string v3 = good, v0 = good, sig = good;
  v3[5] = 3;
  v0[5] = 0;
  sig[3] = 'X';
  w::Doc many;
  many.layers.assign(1, layer("x"));
  // Only one record is written while the count claims 5,001, so the expected message can come only
  // from the count itself, before the reader goes looking for the other records. The negative case
  // expects the same text because the limit applies to the absolute value.
  many.count = 5001;
  w::Doc negative_many = many;
  negative_many.count = -5001;
  w::Doc chans;
  chans.layers = {layer("x")};
  // One more than the 56 channels that LayerCountsAndChannels accepts, so the two tests together
  // fix the limit.
  chans.layers[0].channels = 57;
  w::Doc damaged;
  damaged.layers = {layer("x")};
  damaged.layers[0].blend_sig = "8BIX";
  const Case cases[] = {
      {"three bytes", "8BP", "not a Photoshop file"},
      {"empty", "", "not a Photoshop file"},
      {"other signature", sig, "not a Photoshop file"},
      {"version 3", v3, "an unknown Photoshop file version"},
      {"version 0", v0, "an unknown Photoshop file version"},
      {"only signature and half a version", good.substr(0, 5), "the file ends too early"},
      {"5,001 layers", w::write(many), "5001 layers: more than this reader takes"},
      {"-5,001 layers", w::write(negative_many), "5001 layers: more than this reader takes"},
      {"57 channels", w::write(chans),
       "a layer has too many channels: not a Photoshop file this reader understands"},
      {"blend signature", w::write(damaged), "a layer record is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(f.read(c.bytes)), c.text);
  }
}

TEST(PsdRead, HeaderFieldsAndEmptyLayerSections) {
  Fixture f;
  w::Doc d;
  d.width = 1920;
  d.height = 1080;
  d.depth = 16;
  d.mode = 4;
  d.color_data = std::string(768, 'c');
  // The odd length makes the reader step over exactly what the length field says; rounding up to
  // an even number would misplace all that follows.
  d.resources = std::string(1001, 'r');
  d.no_layer_section = true;
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->width, 1920u);
  EXPECT_EQ(r->height, 1080u);
  EXPECT_EQ(r->depth, 16);
  EXPECT_EQ(r->color_mode, "cmyk");
  EXPECT_FALSE(r->large_document);
  EXPECT_TRUE(r->layers.empty());

  // A layer section whose layer-information length is 0.
  w::Doc d2;
  std::string bytes = w::write(d2);
  // Header 26, two 4-byte lengths of nothing, section length, info length.
  ASSERT_EQ(bytes.substr(38, 4), std::string("\0\0\0\x02", 4));  // just the count
  // The offset is 26 + 4 + 4 + 4 = 38. The two count bytes stay in the file, so the reader must
  // take a zero length as no layers at all and not go on to read them.
  bytes.replace(38, 4, std::string(4, '\0'));
  auto r2 = f.read(bytes);
  ASSERT_TRUE(r2.ok()) << r2.error().text;
  EXPECT_TRUE(r2->layers.empty());

  // The mode is the index into names, where 5 and 6 have no name of their own. 10 and 300 lie past
  // the table, so the comparison guards the lookup before it is made.
  for (std::uint16_t mode : {0, 1, 2, 5, 7, 8, 9, 10, 300}) {
    w::Doc m;
    m.mode = mode;
    m.no_layer_section = true;
    const char* names[] = {"bitmap", "grayscale",    "indexed", "rgb", "cmyk",
                           "unknown", "unknown", "multichannel", "duotone", "lab"};
    EXPECT_EQ(f.read(m)->color_mode, mode < 10 ? names[mode] : "unknown") << mode;
  }
}

TEST(PsdRead, LayerCountsAndChannels) {
  Fixture f;
  w::Doc neg;
  neg.layers = {layer("bottom"), layer("middle"), layer("top")};
  neg.count = -3;  // a negative count only marks transparency
  auto r = f.read(neg);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->layers.size(), 3u);
  EXPECT_EQ(r->layers[0].name, "top");  // the last record is the top layer
  EXPECT_EQ(r->layers[2].name, "bottom");

  w::Doc most;
  // 5,000 is the largest count accepted; HeaderAndCountFailures shows 5,001 refused.
  for (int i = 0; i < 5000; ++i) most.layers.push_back(layer("l" + std::to_string(i)));
  auto m = f.read(most);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m->layers.size(), 5000u);
  EXPECT_EQ(m->layers.front().name, "l4999");

  w::Doc chans;
  chans.layers = {layer("x")};
  chans.layers[0].channels = 56;
  EXPECT_TRUE(f.read(chans).ok());
}

TEST(PsdRead, RecordFields) {
  Fixture f;
  w::Doc d;
  w::Layer l = layer("Shadow");
  l.top = -20;
  l.left = -10;
  l.bottom = 300;
  l.right = 400;
  l.opacity = 128;
  l.flags = 0x02 | 0x08;  // hidden, plus a bit the reader ignores
  l.blend = "mul ";
  // Mask data and blending ranges come before the name in a record, so the name reads correctly
  // only if both are stepped over by their own lengths.
  l.mask_data = std::string(20, 'm');
  l.blending_ranges = std::string(40, 'b');
  w::Layer odd = layer("abcd");  // a 4-byte name takes 3 bytes of padding
  odd.blend = "abcd";
  w::Layer spaced = layer("");
  // An unknown blend key is kept but trimmed at both ends, so " xy " becomes "xy", while the known
  // key "mul " is matched with its space.
  spaced.blend = " xy ";
  spaced.name = std::string("\xFF\xFEok", 4);
  d.layers = {l, odd, spaced};
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The first layer written is the bottom one, so it comes back last, at index 2.
  const auto& s = r->layers[2];
  EXPECT_EQ(s.top, -20);
  EXPECT_EQ(s.left, -10);
  EXPECT_EQ(s.bottom, 300);
  EXPECT_EQ(s.right, 400);
  EXPECT_EQ(s.opacity, 128);
  EXPECT_FALSE(s.visible);
  EXPECT_EQ(s.blend, "multiply");
  EXPECT_EQ(s.kind, "pixel");
  EXPECT_EQ(r->layers[1].blend, "abcd");
  EXPECT_TRUE(r->layers[1].visible);
  EXPECT_EQ(r->layers[0].blend, "xy");
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own U+FFFD, three bytes long,
  // and the readable "ok" is kept.
  EXPECT_EQ(r->layers[0].name, "\xEF\xBF\xBD\xEF\xBF\xBDok");
}

TEST(PsdRead, BlendNames) {
  struct Case {
    const char* key;
    const char* name;
  };
  // Keys match exactly: "NORM" and "mul_" are not taken for "norm" and "mul " and come back as
  // they are. In the last entry the literal is split because the hex escape would otherwise take
  // the following c as another digit.
  const Case cases[] = {
      {"pass", "pass_through"}, {"norm", "normal"},     {"mul ", "multiply"},
      {"lddg", "linear_dodge"}, {"smud", "exclusion"},  {"lum ", "luminosity"},
      {"div ", "color_dodge"},  {"fdiv", "divide"},     {"NORM", "NORM"},
      {"mul_", "mul_"},         {"ab\xFF" "c", "ab\xEF\xBF\xBD" "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(psd::blend_mode_name(c.key), c.name) << c.key;
}

TEST(PsdRead, KindsFromTaggedBlocks) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<w::Block> blocks;
    const char* kind;
  };
  // The pairs fix which block wins. A vector mask turns a pixel or fill layer into a shape, but a
  // smart object keeps its kind whatever fill or mask block follows. A section block needs four
  // bytes for its type, so three leave the layer a plain pixel layer, as does type 0.
  const Case cases[] = {
      {"none", {}, "pixel"},
      {"solid fill", {w::plain("SoCo", "xxxx")}, "fill"},
      {"gradient fill then vector mask", {w::plain("GdFl"), w::plain("vmsk")}, "shape"},
      {"vector mask on a pixel layer", {w::plain("vsms")}, "shape"},
      {"smart object", {w::plain("PlLd", "12345678")}, "smartobject"},
      {"fill after smart object stays", {w::plain("SoLE"), w::plain("PtFl")}, "smartobject"},
      {"vector mask after smart object", {w::plain("SoLd"), w::plain("vmsk")}, "smartobject"},
      {"type", {w::tysh("Hi", {})}, "type"},
      {"adjustment", {w::plain("levl", "1234")}, "adjustment"},
      {"adjustment key with a space", {w::plain("hue ")}, "adjustment"},
      {"open group", {w::lsct(1)}, "group"},
      {"section divider 0", {w::lsct(0)}, "pixel"},
      {"lsct too short", {w::plain("lsct", std::string(3, '\0'))}, "pixel"},
      {"keys are case-sensitive", {w::plain("soco"), w::plain("LEVL")}, "pixel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w::Doc d;
    d.layers = {layer("x", c.blocks)};
    auto r = f.read(d);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->layers[0].kind, c.kind);
  }
}

TEST(PsdRead, UnicodeNamesTypeTextAndFonts) {
  Fixture f;
  w::Doc d;
  // The short name is in a single-byte encoding and the luni block holds the full one, which must
  // win. The second layer shows the exception: an empty luni leaves the short name in place.
  w::Layer named = layer(std::string("Caf\xE9", 4), {w::luni("Caf\xC3\xA9 \xF0\x9F\x8E\xAC")});
  w::Layer empty_luni = layer("short", {w::luni("")});
  w::Layer type = layer("t", {w::tysh("  Line one\rLine two\r ",
                                      {"AdobeInvisFont", "Futura (Bold)", "Futura (Bold)",
                                       "  ", "Back\\slash"})});
  d.layers = {named, empty_luni, type};
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  const auto& t = r->layers[0];
  EXPECT_EQ(t.kind, "type");
  ASSERT_TRUE(t.text.has_value());
  // Carriage returns become line feeds and the ends are trimmed, so the last return vanishes
  // together with the spaces around it.
  EXPECT_EQ(*t.text, "Line one\nLine two");
  // Five fonts go in and two come out: AdobeInvisFont, the repeat and the blank name are dropped.
  // The parentheses and the backslash must survive the escaping used for strings inside the type
  // block.
  EXPECT_EQ(t.fonts, (std::vector<std::string>{"Futura (Bold)", "Back\\slash"}));
  EXPECT_EQ(r->layers[1].name, "short");
  EXPECT_EQ(r->layers[2].name, "Caf\xC3\xA9 \xF0\x9F\x8E\xAC");
  EXPECT_FALSE(r->layers[2].text.has_value());
}

TEST(PsdRead, TypeBlockLimits) {
  Fixture f;
  // 21 different fonts keep 20; 2,001 units of text keep 2,000; a block over
  // 4 MiB is passed over whole.
  std::vector<std::string> fonts;
  for (int i = 0; i < 21; ++i) fonts.push_back("Font" + std::to_string(i));
  w::Block big = w::tysh("x", {});
  // The block still begins as a valid type block and is only padded with spaces to 5 MiB, so its
  // size alone is the reason for passing it over.
  big.data.resize(5 * 1024 * 1024, ' ');
  w::Doc d;
  d.layers = {layer("big", {big}), layer("many", {w::tysh(std::string(2001, 'a'), fonts)}),
              layer("empty text", {w::tysh(" \r ", {"Arial"})})};
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Index 0 is "empty text", the last layer written. Its text is blank after trimming and so is
  // absent, yet the layer still counts as type and keeps its font.
  EXPECT_FALSE(r->layers[0].text.has_value());
  EXPECT_EQ(r->layers[0].kind, "type");
  EXPECT_EQ(r->layers[0].fonts, std::vector<std::string>{"Arial"});
  EXPECT_EQ(r->layers[1].text->size(), 2000u);
  EXPECT_EQ(r->layers[1].fonts.size(), 20u);
  // Fonts are kept in order of appearance, so Font0 to Font19 stay and Font20 is the one left out.
  EXPECT_EQ(r->layers[1].fonts.back(), "Font19");
  // Index 2 is the oversized layer: the skipped block does not even set the kind, which stays
  // "pixel".
  EXPECT_EQ(r->layers[2].kind, "pixel");
  EXPECT_FALSE(r->layers[2].text.has_value());
}

TEST(PsdRead, GarbageBetweenBlocksIsSkippedAndOverlongBlocksStop) {
  Fixture f;
  // Noise with a near-signature between two blocks: the search moves on byte
  // by byte until the next "8BIM".
  w::Block after_noise = w::plain("vmsk");
  // The noise is nine bytes ahead of the real signature. The literals are split because 8 and B
  // are hex digits, which the escape before them would otherwise swallow.
  after_noise.sig = std::string("\x01\x02" "8BI" "\x03" "8B6") + "8BIM";
  w::Layer mixed = layer("m", {w::plain("SoCo"), after_noise});
  w::Block too_long = w::plain("SoLd", "ab");
  too_long.length = 1000;  // ends beyond the extra data: reading blocks stops
  w::Layer overlong = layer("o", {too_long, w::plain("levl")});
  w::Layer trailing = layer("t", {w::plain("SoCo")});
  // A block needs 4 bytes of signature, 4 of key and 4 of length; these 8 bytes start like one but
  // cannot hold it.
  trailing.garbage_after = "8BIMxxxx";  // under 12 bytes left: not a block
  w::Doc d;
  d.layers = {mixed, overlong, trailing, layer("after")};
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->layers[3].kind, "shape");
  EXPECT_EQ(r->layers[2].kind, "pixel");  // neither SoLd nor the levl after it
  EXPECT_EQ(r->layers[1].kind, "fill");
  EXPECT_EQ(r->layers[0].name, "after");  // the next record starts in the right place
}

TEST(PsdRead, GroupsNestAndTakeTheUnionOfTheirMembers) {
  Fixture f;
  auto member = [](std::string name, int l, int t, int r, int b) {
    w::Layer x = layer(std::move(name));
    x.left = l;
    x.top = t;
    x.right = r;
    x.bottom = b;
    return x;
  };
  // group() gives the records in file order: the end marker first, then the members, and the
  // group's own record last. That is why back() below reaches the group itself.
  auto inner = w::group("Inner", {member("c", 500, 500, 600, 700)}, 2);
  std::vector<w::Layer> outer_members = {member("a", 10, 20, 30, 40)};
  outer_members.insert(outer_members.end(), inner.begin(), inner.end());
  outer_members.push_back(member("b", 5, 50, 25, 60));
  auto outer = w::group("Outer", outer_members);
  // The only member has left and right both 10, so it covers nothing and adds nothing to a union.
  // The group then keeps its own rectangle, set below to 1, 2, 3, 4.
  auto empty = w::group("Empty rects", {member("e", 10, 10, 10, 20)});
  empty.back().left = 1;
  empty.back().top = 2;
  empty.back().right = 3;
  empty.back().bottom = 4;
  w::Doc d;
  d.layers = outer;
  d.layers.insert(d.layers.end(), empty.begin(), empty.end());
  // At the front of the list the stray marker is the bottom record, read after every group has
  // been closed. It must be ignored without failing the read and does not appear among the names.
  d.layers.insert(d.layers.begin(), [] {
    w::Layer stray = layer("stray end", {w::lsct(3)});  // an end with no open group
    return stray;
  }());
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::vector<std::string> names;
  for (const auto& l : r->layers) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Empty rects", "e", "Outer", "b", "Inner", "c", "a"}));
  const auto& er = r->layers[0];
  EXPECT_EQ(std::vector<int>({er.left, er.top, er.right, er.bottom}), std::vector<int>({1, 2, 3, 4}));
  const auto& o = r->layers[2];
  EXPECT_EQ(o.kind, "group");
  EXPECT_EQ(o.section, 1u);
  EXPECT_TRUE(o.groups.empty());
  // The members are a (10, 20, 30, 40), b (5, 50, 25, 60) and, through Inner, c (500, 500, 600,
  // 700). The smallest left and top are 5 and 20, the largest right and bottom 600 and 700.
  EXPECT_EQ(std::vector<int>({o.left, o.top, o.right, o.bottom}),
            std::vector<int>({5, 20, 600, 700}));
  const auto& in = r->layers[4];
  EXPECT_EQ(in.section, 2u);
  EXPECT_EQ(in.groups, std::vector<std::string>{"Outer"});
  EXPECT_EQ(std::vector<int>({in.left, in.top, in.right, in.bottom}),
            std::vector<int>({500, 500, 600, 700}));
  EXPECT_EQ(r->layers[5].groups, (std::vector<std::string>{"Outer", "Inner"}));
  EXPECT_EQ(r->layers[6].groups, std::vector<std::string>{"Outer"});
}

TEST(PsdRead, DeepGroupsWithLongNamesStayBounded) {
  // 2,000 nested groups named with 20,000-byte Unicode names: each layer
  // keeps only the outer names that fit 16 KiB, not a copy of them all.
  Fixture f;
  // 10,000 characters take 20,000 bytes as UTF-16 in the block but 10,000 again once decoded, and
  // the decoded size is what counts toward the 16 KiB.
  std::string long_name(20000 / 2, 'x');
  std::vector<w::Layer> inner = {layer("leaf")};
  std::vector<w::Layer> layers;
  for (int i = 0; i < 2000; ++i) {
    w::Layer end = layer("end", {w::lsct(3)});
    w::Layer g = layer("g", {w::lsct(1), w::luni(long_name + std::to_string(i))});
    // End markers go to the front and group records to the back, so the last group added, number
    // 1999, is the outermost. The file ends up with 2,000 + 2,000 + 1 = 4,001 records, below the
    // limit of 5,000 layers.
    layers.insert(layers.begin(), end);
    layers.push_back(g);
  }
  layers.insert(layers.begin() + 2000, layer("leaf"));
  w::Doc d;
  d.layers = layers;
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->layers.size(), 2001u);
  EXPECT_EQ(r->layers.back().name, "leaf");
  // One name is 10,000 + 4 digits = 10,004 bytes; two make 20,008, more than the 16,384 allowed.
  EXPECT_EQ(r->layers.back().groups.size(), 1u);  // 10,004 bytes fit, two would not
  EXPECT_EQ(r->layers[1].groups.size(), 1u);
  EXPECT_TRUE(r->layers[0].groups.empty());
  // Short names are all kept.
  w::Doc shallow;
  shallow.layers = w::group("A", w::group("B", {layer("c")}));
  auto s = f.read(shallow);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->layers[2].groups, (std::vector<std::string>{"A", "B"}));
}

TEST(PsdRead, LargeDocumentsUseWideLengths) {
  Fixture f;
  w::Doc d;
  d.version = 2;
  w::Block lr16 = w::plain("Lr16", std::string(12, 'p'));
  lr16.wide = true;
  w::Block narrow_in_psb = w::plain("SoCo", "1234");  // not a wide key: 32-bit
  // The three blocks check each other: a length read at the wrong width would lose the blocks
  // behind it, so the kind from SoCo and the name from the last block show that both widths were
  // read correctly.
  d.layers = {layer("deep", {lr16, narrow_in_psb, w::luni("Wide")})};
  d.layers[0].channels = 3;
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->large_document);
  EXPECT_EQ(r->layers[0].name, "Wide");
  EXPECT_EQ(r->layers[0].kind, "fill");

  // A wide block whose 64-bit length would wrap the position stops the
  // blocks; the record still ends where its extra data says.
  w::Block huge = w::plain("Lr32");
  huge.wide = true;
  // This is 2^64 - 16, so adding it to a position in 64 bits lands 16 bytes before that position
  // and would pass a plain check against the end. The length has to be compared with the bytes
  // left instead.
  huge.length = 0xFFFFFFFFFFFFFFF0ull;
  w::Doc h;
  h.version = 2;
  h.layers = {layer("h", {huge, w::plain("SoCo")}), layer("next")};
  auto rh = f.read(h);
  ASSERT_TRUE(rh.ok()) << rh.error().text;
  // The SoCo block behind the huge one is never reached, so the layer stays "pixel".
  EXPECT_EQ(rh->layers[1].kind, "pixel");
  EXPECT_EQ(rh->layers[0].name, "next");
}

TEST(PsdRead, CutOffFilesEndTooEarly) {
  Fixture f;
  for (std::uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    w::Doc d;
    d.version = version;
    d.resources = "8BIM resources";
    w::Layer masked = layer("m", {w::luni("Named"), w::tysh("Text", {"Font"})});
    masked.mask_data = std::string(20, 'k');
    auto g = w::group("G", {masked});
    d.layers = g;
    auto written = w::write_marked(d);
    ASSERT_TRUE(f.read(written.bytes).ok());
    // Every cut before the end of the last record fails with the same text;
    // cuts after it (channel data the reader never reaches) still read.
    for (std::size_t len = 4; len < written.bytes.size(); ++len) {
      auto r = f.read(written.bytes.substr(0, len));
      if (len < written.records_end)
        ASSERT_EQ(error_text(r), "the file ends too early") << len;
      else
        ASSERT_TRUE(r.ok()) << len << ": " << r.error().text;
    }
  }
}

TEST(PsdRead, LengthsPastTheEndFailBeforeAnythingIsAllocated) {
  Fixture f;
  // With no colour data the resources length directly follows the colour data length, which keeps
  // both offsets below fixed. Adding colour data here would move the second one.
  w::Doc d;
  d.layers = {layer("x")};
  std::string bytes = w::write(d);
  struct Case {
    const char* name;
    std::size_t at;
    std::string value;
  };
  // Offsets in the writer's layout: colour data length at 26, resources 30.
  const Case cases[] = {
      {"colour data length", 26, "\xFF\xFF\xFF\xFF"},
      {"resources length", 30, "\x7F\xFF\xFF\xF0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = bytes;
    b.replace(c.at, 4, c.value);
    EXPECT_EQ(error_text(f.read(b)), "the file ends too early");
  }
  w::Layer l = layer("x");
  l.mask_data = "abcd";
  w::Doc m;
  m.layers = {l};
  std::string mb = w::write(m);
  // The mask length is found by its value 4 together with the four mask bytes behind it, since its
  // offset depends on the whole record before it. The assertion stops the test if the writer's
  // layout changes.
  std::size_t mask_len_at = mb.find(std::string("\0\0\0\x04" "abcd", 8));
  ASSERT_NE(mask_len_at, std::string::npos);
  mb.replace(mask_len_at, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(error_text(f.read(mb)), "the file ends too early");
  // A luni count far beyond its block decodes only what the block holds.
  w::Block lie = w::luni("Ok");
  // The first four bytes of the block are the character count. It now claims about 4.3 billion
  // while two characters follow, and only those two are decoded.
  lie.data.replace(0, 4, "\xFF\xFF\xFF\xFF");
  w::Doc ld;
  ld.layers = {layer("x", {lie})};
  auto r = f.read(ld);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->layers[0].name, "Ok");
}

TEST(PsdRead, OnlyRegularFilesAreOpened) {
  Fixture f;
  auto folder = f.dir.mkdir("folder.psd");
  auto fifo = f.dir / "fifo.psd";
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // here does, so a reader that opened it in the plain way would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {folder, fifo}) {
    auto r = psd::read_document(p.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the file could not be opened: not a regular file");
  }
  auto missing = psd::read_document((f.dir / "missing.psd").string());
  ASSERT_FALSE(missing.ok());
  // A missing file is told apart by its reason code; for the text only the fixed beginning is
  // compared.
  EXPECT_EQ(missing.error().reason, psd::kOpenFailed);
  EXPECT_TRUE(missing.error().text.starts_with("the file could not be opened: ")) << missing.error().text;
}

TEST(PsdText, Utf16Decoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Lengths are given explicitly because the inputs contain NUL bytes, which would end a plain
  // literal early. The pair D83C DFAC gives 0x10000 + (0x3C << 10) + 0x3AC = 0x1F3AC, four bytes
  // in UTF-8. A lone surrogate becomes one U+FFFD, and the unit after it is still decoded.
  const Case cases[] = {
      {std::string("\0A\0B\0", 5), "AB"},                     // odd last byte ignored
      {std::string("\xD8\x3C\xDF\xAC", 4), "\xF0\x9F\x8E\xAC"},  // a pair
      {std::string("\xD8\x3C\0A", 4), "\xEF\xBF\xBD" "A"},      // lone high surrogate
      {std::string("\xDF\xAC", 2), "\xEF\xBF\xBD"},             // lone low surrogate
      {std::string("\0A\0\0\0\0", 6), "A"},                   // NULs at the end dropped
      {std::string("\0\0\0A", 4), std::string("\0A", 2)},     // a NUL inside stays
  };
  for (const auto& c : cases) EXPECT_EQ(psd::utf16be_to_utf8(c.in), c.out);
}

TEST(PsdSummary, RolesFromNames) {
  struct Case {
    const char* name;
    const char* role;
  };
  // Role words match whole words without regard to case. Underscores separate words, so
  // "Company_Logo" matches, but "Logotype" and "subtitle" do not. An accented letter is part of a
  // word, which rules out "logoé". When two roles fit, as in "Header logo", logo wins over header.
  // "Top bar" may be joined or hyphenated, but two spaces break it.
  const Case cases[] = {
      {"Company_Logo", "logo"},  {"Top-Bar", "header"},     {"topbar", "header"},
      {"Logotype", ""},          {"Header logo", "logo"},    {"BRAND__mark", "logo"},
      {"cta-button", "footer"},  {"Call to action", "footer"}, {"Headline 2", "title"},
      {"Hook", "title"},         {"subtitle", ""},           {"Top  bar", ""},
      {"ÉCRAN banner", "header"}, {"logoé", ""},             {"Layer 1", ""},
      {"TITLE", "title"},        {"bottom_strip", "footer"},
      {"MAR\xE2\x84\xAA", "logo"},  // KELVIN SIGN lower-cases to k
      {"T\xC4\xB0TLE", ""},          // dotted capital I gives i and a combining dot
      {"Logo\xFF", "logo"},          // the replaced byte is no word character
  };
  for (const auto& c : cases) EXPECT_EQ(psd::layer_role(c.name), c.role) << c.name;
}

TEST(PsdSummary, WholeDocument) {
  Fixture f;
  auto at = [](w::Layer l, int left, int top, int right, int bottom) {
    l.left = left;
    l.top = top;
    l.right = right;
    l.bottom = bottom;
    return l;
  };
  w::Layer hidden_logo = at(layer("Logo"), 0, 0, 50, 50);
  // The hidden layer is listed with its role but must not shape the role's box. The logo box comes
  // from "brand mark" alone: 100 to 300 of 1000 gives width 0.2 and centre 0.2.
  hidden_logo.flags = 0x02;
  w::Layer logo = at(layer("brand mark"), 100, 0, 300, 100);
  w::Layer empty_title = at(layer("Title"), 5, 5, 5, 9);  // empty rectangle: no box
  // This layer supplies the title box: 50 to 150 of a height of 500 gives top 0.1, bottom 0.3 and
  // centre 0.2.
  w::Layer title = at(layer("heading", {w::tysh("Big\rSale", {"Futura", "Inter"})}), 0, 50, 1000, 150);
  w::Layer second = at(layer("Body", {w::tysh("x", {"Inter", "Roboto"})}), 0, 0, 1, 1);
  auto inner = w::group("Inner", {at(layer("Phone"), 100, 400, 200, 450)});
  std::vector<w::Layer> members = inner;
  members.push_back(at(layer("strip"), 0, 450, 1000, 500));
  // The group's rectangle comes from its members: Phone at 100, 400, 200, 450 and strip at 0, 450,
  // 1000, 500 give 0, 400, 1000, 500, hence a footer top of 400 / 500 = 0.8.
  auto footer = w::group("Footer", members);
  w::Doc d;
  d.layers = footer;
  // The last one pushed is the top layer, so the summary lists these in reverse, starting with the
  // hidden logo.
  for (auto l : {second, title, empty_title, logo, hidden_logo}) d.layers.push_back(l);
  auto r = f.read(d);
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::string got = core::compact(psd::summarize_layers(*r, "designs/a.psd"));
  // The whole text is compared, so key order and number format count too. Optional keys such as
  // "role", "text", "fonts" and "group" are left out when there is nothing to say; Inner has no
  // role although it lies inside Footer.
  const char* want =
      R"({"depth":8,"file":"designs/a.psd","fonts":["Futura","Inter","Roboto"],"height":500,)"
      R"("large_document":false,"layer_count":9,"layers":[)"
      R"({"bbox":[0,0,50,50],"blend":"normal","kind":"pixel","name":"Logo","opacity":255,"role":"logo","visible":false},)"
      R"({"bbox":[100,0,300,100],"blend":"normal","kind":"pixel","name":"brand mark","opacity":255,"role":"logo","visible":true},)"
      R"({"bbox":[5,5,5,9],"blend":"normal","kind":"pixel","name":"Title","opacity":255,"role":"title","visible":true},)"
      R"({"bbox":[0,50,1000,150],"blend":"normal","fonts":["Futura","Inter"],"kind":"type","name":"heading","opacity":255,"role":"title","text":"Big\nSale","visible":true},)"
      R"({"bbox":[0,0,1,1],"blend":"normal","fonts":["Inter","Roboto"],"kind":"type","name":"Body","opacity":255,"text":"x","visible":true},)"
      R"({"bbox":[0,400,1000,500],"blend":"pass_through","kind":"group","name":"Footer","opacity":255,"role":"footer","visible":true},)"
      R"({"bbox":[0,450,1000,500],"blend":"normal","group":"Footer","kind":"pixel","name":"strip","opacity":255,"role":"footer","visible":true},)"
      R"({"bbox":[100,400,200,450],"blend":"pass_through","group":"Footer","kind":"group","name":"Inner","opacity":255,"visible":true},)"
      R"({"bbox":[100,400,200,450],"blend":"normal","group":"Footer / Inner","kind":"pixel","name":"Phone","opacity":255,"role":"footer","visible":true}],)"
      R"("mode":"rgb","roles":{)"
      R"("footer":{"bottom":1.0,"top":0.8,"width":1.0,"x":0.5,"y":0.9},)"
      R"("logo":{"bottom":0.2,"top":0.0,"width":0.2,"x":0.2,"y":0.1},)"
      R"("title":{"bottom":0.3,"top":0.1,"width":1.0,"x":0.5,"y":0.2}},"width":1000})";
  EXPECT_EQ(got, want);
}

TEST(PsdSummary, BoxesOfZeroSizedDocumentsAndFarCoordinates) {
  psd::PsdDocument doc;
  // With a width of 0 the horizontal values are divided by 1 instead, so x is (100 + 300) / 2 =
  // 200. The height of 3 gives 1/3 and 2/3, which shows the rounding to four places.
  doc.width = 0;
  doc.height = 3;
  psd::PsdLayer l;
  l.name = "logo";
  l.left = 100;
  l.right = 300;
  l.top = 1;
  l.bottom = 2;
  psd::PsdLayer far = l;
  far.name = "header";
  // The sum is 4,294,966,600, beyond a signed 32-bit integer, so the centre of 2,147,483,300 comes
  // out right only when it is computed in a wider type.
  far.left = 2147483000;  // left + right passes 32 bits
  far.right = 2147483600;
  doc.layers = {l, far};
  auto s = psd::summarize_layers(doc, "x");
  EXPECT_EQ(core::compact(s["roles"]["logo"]),
            R"({"bottom":0.6667,"top":0.3333,"width":200.0,"x":200.0,"y":0.5})");
  EXPECT_EQ(s["roles"]["header"]["x"].get<double>(), 2147483300.0);
  EXPECT_EQ(s["roles"]["header"]["width"].get<double>(), 600.0);
}

TEST(PsdSummary, TheVerbAnswersForAWrittenFile) {
  Fixture f;
  w::Doc d;
  d.version = 2;
  d.layers = w::group("Header", {layer("Top-Bar", {w::tysh("Sale", {"Inter"})})});
  auto path = f.dir.write("design.psb", w::write(d));
  // Runs the helper as a separate process, so the command line, the printed JSON and the exit code
  // are tested together with the reader.
  auto run = support::run_helper({"taste", "psd", path.string(), "--data", f.dir.mkdir("data").string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  auto j = core::parse_json(run.out);
  ASSERT_TRUE(j.ok()) << run.out;
  EXPECT_EQ((*j)["layer_count"], 2);
  EXPECT_EQ((*j)["large_document"], true);
  EXPECT_EQ((*j)["file"], path.string());
  EXPECT_EQ((*j)["layers"][1]["group"], "Header");
  EXPECT_EQ((*j)["fonts"], core::Json::array({"Inter"}));
  // A cut-off file answers with the reader's failure and exit code 3.
  auto cut = f.dir.write("cut.psd", w::write(d).substr(0, 40));
  auto bad = support::run_helper({"taste", "psd", cut.string(), "--data", f.dir.str() + "/data"});
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_NE(bad.out.find("\"ok\":false"), std::string::npos) << bad.out;
}

}  // namespace
