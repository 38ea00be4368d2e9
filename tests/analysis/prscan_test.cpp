/*
 * Checks the reading of a Premiere project from its bytes to the finished scan record, one layer
 * after another. Bytes are inflated under a cap, parsed to a document and indexed by object
 * identifier; sequences, clips and effects are then read by following references through that
 * index, and scan_project runs the whole path on a file. Many tests call single layers on small
 * XML literals, while the later ones write whole projects to a temporary folder and scan them. The
 * prscan::testing counters outlive a test and are cleared by reading them, so a test reads them
 * once before the call it measures.
 */
#include "analysis/prscan.h"
#include "analysis/taste.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/textfmt.h"
#include "support/prproj.h"
#include "support/tempdir.h"

using core::Json;
using prscan::Element;

namespace {

// Refuses a document type declaration, as a project scan does. A parse failure is recorded with
// the parser's message without ending the test, and null comes back.
std::unique_ptr<prscan::Document> parse(const std::string& xml) {
  auto d = prscan::parse_xml(xml, false);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text);
  return d.ok() ? std::move(*d) : nullptr;
}

// The full SequenceScans of a document, in document order.
std::vector<Json> scan_all(const std::string& xml) {
  auto doc = parse(xml);
  // The table covers the whole document before the first sequence is read, because a sequence
  // names its track groups, tracks and clips by reference and these may stand later in the XML.
  auto table = prscan::ObjectTable::build(doc->root);
  std::vector<Json> out;
  for (Element s : prscan::select_path(doc->root, ".//Sequence")) out.push_back(prscan::scan_sequence(table, s));
  return out;
}

// Makes each pair an explicit array. A brace list of string-and-number pairs would become a JSON
// object instead, and an object does not express the rank order that the tests compare.
Json ranked(std::vector<std::pair<std::string, int>> pairs) {
  Json out = Json::array();
  for (auto& [name, count] : pairs) out.push_back(Json::array({name, count}));
  return out;
}

}  // namespace

TEST(ReadGzipCapped, VariantsOfTheStream) {
  const std::string xml = "<a>hello</a>";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Two outcomes are told apart: a stream that does not inflate to its end, or fails its checksum,
  // comes back as the raw input bytes, while bytes after a complete first member are dropped, be
  // they garbage or a second member. None of these gives nullopt, which stands for the cap.
  const Case cases[] = {
      {"plain bytes", xml, xml},
      {"gzip", support::gzip(xml), xml},
      {"damaged deflate data", support::gzip_damaged(std::string(2000, 'x')), support::gzip_damaged(std::string(2000, 'x'))},
      {"wrong CRC", support::gzip_wrong_crc(xml), support::gzip_wrong_crc(xml)},
      {"trailing garbage", support::gzip_trailing(xml, "garbage"), xml},
      {"two members", support::gzip_two_members(xml, "<b/>"), xml},
      {"cut short", support::gzip(xml).substr(0, 20), support::gzip(xml).substr(0, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = prscan::read_gzip_capped(c.input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(ReadGzipCapped, CapOnInflatedAndRawBytes) {
  std::string bomb = support::gzip(std::string(100'000, 'a'));
  // The cap is inclusive: 100,000 inflated bytes pass a cap of 100,000 and fail at 99,999,
  // although the compressed input is far smaller than either.
  EXPECT_TRUE(prscan::read_gzip_capped(bomb, 100'000).has_value());
  EXPECT_FALSE(prscan::read_gzip_capped(bomb, 99'999).has_value());
  // A trailer that claims a tiny size does not stop the cap.
  std::string lying = bomb;
  // The last four bytes of a gzip stream hold the inflated length, lowest byte first, so these two
  // lines make it claim 1. The answer must be nullopt for the cap, not the raw bytes that a failed
  // length check gives, so the cap has to act while output is being made.
  lying[lying.size() - 4] = 1;
  lying[lying.size() - 3] = lying[lying.size() - 2] = lying[lying.size() - 1] = 0;
  EXPECT_FALSE(prscan::read_gzip_capped(lying, 99'999).has_value());
  // Input that is not gzip is held to the cap by its own length: 10 bytes pass a cap of 10, 11 do
  // not.
  EXPECT_TRUE(prscan::read_gzip_capped(std::string(10, 'x'), 10).has_value());
  EXPECT_FALSE(prscan::read_gzip_capped(std::string(11, 'x'), 10).has_value());
}

// The trailer's size field cannot make the reader take memory that the
// stream does not fill: a buffer is sized from the stream's own length and
// grows as the output comes, and an honest trailer only makes it just fit.
TEST(ReadGzipCapped, ALyingTrailerTakesNoLargeBuffer) {
  std::string text;
  std::uint32_t x = 7;
  // Unsigned wrap-around makes this generator give the same letters on every run. Spread over 26
  // letters they need about 4.7 bits each, so the stream stays near 60 KB. A run of one letter
  // would shrink to little over a hundred bytes, and the bound below would then be smaller than
  // the text itself.
  for (int i = 0; i < 100'000; ++i) text += char('a' + ((x = x * 1103515245u + 12345u) >> 16) % 26);
  std::string gz = support::gzip(text);
  std::string lying = gz;
  for (std::size_t i = lying.size() - 4; i < lying.size(); ++i) lying[i] = char(0xFF);  // 4 GiB
  // Reading the figure also clears it, so the check after the call sees this read alone.
  prscan::testing::take_largest_inflate_buffer();
  auto out = prscan::read_gzip_capped(lying);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, lying);  // the length check fails: the raw bytes
  // With a stream near 60 KB the bound is about 2 MB, against the 4,294,967,295 bytes that the
  // trailer claims.
  EXPECT_LE(prscan::testing::take_largest_inflate_buffer(), 32 * gz.size() + 65536);
  auto honest = prscan::read_gzip_capped(gz);
  ASSERT_TRUE(honest.has_value());
  EXPECT_EQ(*honest, text);
  // 100,001 bytes: the length that the honest trailer gives, and one more. The exact size shows
  // that an honest trailer is put to use, not merely tolerated.
  EXPECT_EQ(prscan::testing::take_largest_inflate_buffer(), text.size() + 1);
  // A trailer that claims less than the stream holds: the buffer grows.
  std::string small = support::gzip(std::string(3'000'000, 'a'));
  // Three million equal letters deflate to about 3 KB, so neither the claimed length of 10 nor the
  // bound used above (here about 160,000 bytes) could hold the output, and the reader has to
  // enlarge its buffer on the way.
  small[small.size() - 4] = 10;
  small[small.size() - 3] = small[small.size() - 2] = small[small.size() - 1] = 0;
  auto grown = prscan::read_gzip_capped(small);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(*grown, small);  // the length check fails after all the output
  EXPECT_GE(prscan::testing::take_largest_inflate_buffer(), 3'000'000u);
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheCap) {
  support::ScopedTempDir dir;
  dir.write("ten", "0123456789");
  // A FIFO without a writer blocks a plain open for reading, so a reader that opened it that way
  // would hang here instead of failing. The .prproj names of the FIFO and the folder show that the
  // extension does not decide what is read.
  ASSERT_EQ(::mkfifo((dir / "fifo.prproj").c_str(), 0600), 0);
  dir.mkdir("folder.prproj");
  // Exactly ten bytes against a cap of ten: the cap is inclusive. The first case below is the same
  // file with a cap of nine, which must fail as too big, not as unreadable.
  EXPECT_EQ(*prscan::read_regular_file((dir / "ten").string(), 10), "0123456789");
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t cap;
    std::string_view reason;
  };
  const Case cases[] = {
      {"one byte over the cap", (dir / "ten").string(), 9, prscan::kTooBig},
      {"a FIFO does not block", (dir / "fifo.prproj").string(), 100, prscan::kUnreadable},
      {"a folder", (dir / "folder.prproj").string(), 100, prscan::kUnreadable},
      {"missing", (dir / "none").string(), 100, prscan::kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prscan::read_regular_file(c.path, c.cap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, c.reason) << r.error().text;
  }
}

TEST(ParseXml, RefusesWhatTheReadersMustNotTrust) {
  struct Case {
    const char* name;
    std::string xml;
    bool allow_doctype;
    bool ok;
  };
  // The same text with a document type is tried both ways, so the flag alone makes the difference.
  // The other cases pin that a document has exactly one top-level element and that its elements
  // are closed.
  const Case cases[] = {
      {"doctype refused", "<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>", false, false},
      {"doctype accepted where allowed", "<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>", true, true},
      {"two top-level elements", "<a/><b/>", false, false},
      {"no element", "<!-- nothing -->", false, false},
      {"unclosed", "<a><b></a>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = prscan::parse_xml(c.xml, c.allow_doctype);
    EXPECT_EQ(d.ok(), c.ok);
  }
  // A custom entity is never expanded; XML's own are.
  auto d = prscan::parse_xml("<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;&amp;</a>", true);
  ASSERT_TRUE(d.ok());
  // The custom reference stays in the text as the three characters written, and the standard one
  // after it becomes "&".
  EXPECT_EQ(prscan::first_text((*d)->root).value_or(""), "&x;&");
  // White space that is an element's only content is kept.
  auto w = parse("<a><b>  </b></a>");
  // The fallback "none" keeps lost white space apart from an element that was found with its two
  // spaces.
  EXPECT_EQ(prscan::element_text(w->root, "b").value_or("none"), "  ");
}

// With 200,000 levels, code that used one stack frame per level would be likely to exhaust the
// stack, be it in the parser, in a walk, in building the table or in freeing the document at the
// end of the test. Each of these steps therefore runs here.
TEST(ParseXml, DeepNestingIsWalkedWithoutRecursion) {
  const int depth = 200'000;
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<Sequence>";
  for (int i = 0; i < depth; ++i) xml += "</Sequence>";
  auto doc = parse(xml);
  ASSERT_TRUE(doc);
  std::size_t n = 0;
  // The comma counts the element and then answers true, which lets the walk go on. The root is not
  // its own descendant, so 200,000 nested elements give 199,999.
  prscan::for_each_descendant(doc->root, [&](Element) { return ++n, true; });
  EXPECT_EQ(n, std::size_t(depth - 1));
  auto table = prscan::ObjectTable::build(doc->root);
  EXPECT_EQ(prscan::select_path(doc->root, ".//Sequence").size(), std::size_t(depth - 1));
}

TEST(DocumentAccess, ReferencesPathsAndTicks) {
  auto doc = parse(
      "<r><o ObjectID=\"1\"><Start>1</Start></o><o ObjectID=\"1\" ObjectUID=\"u\"><Start>2</Start></o>"
      "<p ObjectUID=\"u2\"><x><Start>3</Start></x></p><ref ObjectRef=\"1\"/><uref ObjectURef=\"u2\"/>"
      "<both ObjectRef=\"nope\" ObjectURef=\"u2\"/><ns:Start xmlns:ns=\"n\">4</ns:Start></r>");
  auto table = prscan::ObjectTable::build(doc->root);
  Element ref = prscan::resolve_object_ref(table, prscan::child(doc->root, "ref"));
  EXPECT_EQ(prscan::element_text(ref, "Start").value_or(""), "2");  // the later one wins
  EXPECT_FALSE(table.find("u"));  // entered under its ObjectID only
  Element uref = prscan::resolve_object_ref(table, prscan::child(doc->root, "uref"));
  // The target is found by its ObjectUID. Its Start lies one level further down, inside x, so the
  // path needs ".//" where a plain child name was enough for the first reference.
  EXPECT_EQ(prscan::element_text(uref, ".//Start").value_or(""), "3");
  // ObjectRef goes first, and when it names nothing there is no second try with ObjectURef,
  // although "u2" exists.
  EXPECT_FALSE(prscan::resolve_object_ref(table, prscan::child(doc->root, "both")));
  // ".//" reaches every depth and namespaced names, never the element itself.
  EXPECT_EQ(prscan::select_path(doc->root, ".//Start").size(), 4u);
  // A plain name reaches direct children alone. Of the four Start elements two lie in o elements
  // and one inside p, so the namespaced one is left.
  EXPECT_EQ(prscan::select_path(doc->root, "Start").size(), 1u);
  EXPECT_EQ(prscan::select_path(prscan::child(doc->root, "ns"), ".//Start").size(), 0u);

  // A second is 254016000000 ticks, so half of that gives 0.5, and a single tick, about four
  // trillionths of a second, is rounded away to 0.0. Text that is no number and a missing value
  // count as 0 too, and spaces around a number are ignored.
  EXPECT_EQ(prscan::ticks_to_seconds("254016000000"), 1.0);
  EXPECT_EQ(prscan::ticks_to_seconds(" 0 "), 0.0);
  EXPECT_EQ(prscan::ticks_to_seconds("abc"), 0.0);
  EXPECT_EQ(prscan::ticks_to_seconds(std::nullopt), 0.0);
  EXPECT_EQ(prscan::ticks_to_seconds("127008000000"), 0.5);
  EXPECT_EQ(prscan::ticks_to_seconds("1"), 0.0);
  // 0.125 has an exact binary form, so it is a true tie between 0.12 and 0.13 and the even digit
  // wins. 2.675 is stored slightly below its decimal value and so is no tie at all.
  EXPECT_EQ(prscan::round_decimals(0.125, 2), 0.12);  // exact tie to even
  EXPECT_EQ(prscan::round_decimals(2.675, 2), 2.67);  // by the binary value
}

// Identifiers of every kind: the dense numbers that Premiere gives most
// objects, numbers written otherwise, numbers too large for the direct array
// at first, UUIDs and other texts. A later element always replaces an
// earlier one with the same identifier text.
TEST(ObjectTable, IdentifiersOfEveryKind) {
  // Number 100000 comes first, while the table is still nearly empty, and again after 60,000 other
  // numbers. However the table has stored it in between, the first element must not come back.
  std::string xml = "<r><o ObjectID=\"100000\" n=\"first\"/>";
  for (int i = 1; i <= 60'000; ++i) xml += "<o ObjectID=\"" + std::to_string(i) + "\"/>";
  for (int i = 0; i < 2'000; ++i) xml += "<o ObjectUID=\"uuid-" + std::to_string(i) + "-0000-0000-000000000000\"/>";
  xml +=
      "<o ObjectID=\"100000\" n=\"later\"/><o ObjectID=\"7\" n=\"seven\"/><o ObjectID=\"007\" n=\"zero-seven\"/>"
      "<o ObjectID=\"99999999999999999999\" n=\"huge\"/><o ObjectID=\"-3\" n=\"minus\"/><o ObjectID=\"ab\" n=\"ab\"/>"
      "<o ObjectUID=\"uuid-5-0000-0000-000000000000\" n=\"uuid again\"/><o ObjectID=\"\" n=\"empty\"/></r>";
  auto doc = parse(xml);
  auto table = prscan::ObjectTable::build(doc->root);
  // The elements made in the loops have no n attribute, so finding one proves that a later element
  // replaced them: 7 and uuid-5 were both entered before "seven" and "uuid again".
  auto n_of = [&](std::string_view key) { return std::string(table.find(key).attribute("n").value()); };
  struct Case {
    const char* key;
    const char* n;
  };
  const Case cases[] = {
      {"100000", "later"},     // first beyond the direct array, later in it
      {"7", "seven"},          {"007", "zero-seven"}, {"99999999999999999999", "huge"},
      {"-3", "minus"},         {"ab", "ab"},          {"uuid-5-0000-0000-000000000000", "uuid again"},
      {"", "empty"},           // an element without a reference finds it, as it always did
  };
  for (const auto& c : cases) EXPECT_EQ(n_of(c.key), c.n) << c.key;
  // An empty key without any text behind it (a reference that was never read).
  EXPECT_EQ(n_of(std::string_view()), "empty");
  // The last identifiers of both loops are found, and the ones just past them are not. "7.0" and
  // "a" show that the text must match in full, not by its numeric value or as the beginning of
  // "ab".
  EXPECT_TRUE(table.find("60000"));
  EXPECT_TRUE(table.find("uuid-1999-0000-0000-000000000000"));
  for (const char* missing : {"60001", "0", "7.0", "uuid-2000-0000-0000-000000000000", "a"})
    EXPECT_FALSE(table.find(missing)) << missing;
}

TEST(ScanSequence, FrameSizeRateAndAspect) {
  struct Case {
    const char* rect;
    const char* ticks;
    std::int64_t w, h;
    const char* aspect;
    Json fps;
  };
  // With a zero origin, width and height are the third and fourth numbers of the rectangle; a
  // missing fourth gives height 0 and the aspect "?". The rate is ticks in a second over ticks in
  // a frame, 254016000000 / 10594584000 = 23.976 after rounding, and a frame length of 0 or of no
  // number gives null. A shape near no named aspect is written as its size, such as 2048x858.
  const Case cases[] = {
      {"0,0,1080,1920", "10594584000", 1080, 1920, "9:16", 23.976},
      {"0,0,1920,1080", "8475667200", 1920, 1080, "16:9", 29.97},
      {"0,0,1440,1080", "0", 1440, 1080, "4:3", nullptr},
      {"0,0,2048,858", "x", 2048, 858, "2048x858", nullptr},
      {"0,0,1000,1727", "10594584000", 1000, 1727, "9:16", 23.976},  // 0.5790: 0.0290 from 9:16
      {"0,0,1000,1680", "10594584000", 1000, 1680, "1000x1680", 23.976},  // 0.5952: 0.0327 off
      {"0,0,1920", "10594584000", 1920, 0, "?", 23.976},
      {"", "10594584000", 0, 0, "?", 23.976},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rect);
    support::SequenceSpec s;
    s.frame_rect = c.rect;
    s.frame_ticks = c.ticks;
    Json seq = scan_all(support::project_xml({s}))[0];
    EXPECT_EQ(seq["width"], c.w);
    EXPECT_EQ(seq["height"], c.h);
    EXPECT_EQ(seq["aspect"], c.aspect);
    EXPECT_EQ(seq["fps"], c.fps);
  }
}

TEST(ScanSequence, ClipsTracksAndTransitions) {
  support::ProjectBuilder b;
  support::SequenceSpec s;
  // The fields are start, end, name, media title, media path, in-point and speed. Speed "1" on
  // this clip must read back as null, since it changes nothing, and "2.5" on the next one as a
  // number.
  support::ClipSpec a{0, 1, "A", "a.mov", "/m/a.mov", 2.5, "1"};
  support::ClipSpec c{1, 3.5, "C", "c.mov", "/m/c.mov", 0, "2.5"};
  s.video = {{{a}, {{0.5, 1.5, "Dip to Black"}}}, {}, {{c}, {}}};
  s.audio = {{{a}, {}}};
  b.sequence(s);
  std::string xml = b.xml();
  // Make the second video track's reference dangle: the third keeps number 3.
  std::size_t second = xml.find("<Track ObjectURef=\"", xml.find("<Track ObjectURef=\"") + 1);
  // Nineteen is the length of the tag text up to and including the opening quote, so id stands on
  // the first character of the reference, and the replacement ends before the closing quote.
  std::size_t id = second + 19;
  xml.replace(id, xml.find('"', id) - id, "missing");
  Json seq = scan_all(xml)[0];
  ASSERT_EQ(seq["video"].size(), 2u);
  Json v0 = seq["video"][0], v1 = seq["video"][1];
  EXPECT_EQ(v0["track"], 1);
  // Tracks are numbered by their place in the reference list, so a reference that leads nowhere
  // still uses up number 2.
  EXPECT_EQ(v1["track"], 3);
  EXPECT_EQ(v0["start"], 0.0);
  EXPECT_EQ(v0["end"], 1.0);
  EXPECT_EQ(v0["dur"], 1.0);
  EXPECT_EQ(v0["in"], 2.5);
  EXPECT_EQ(v0["speed"], nullptr);
  EXPECT_EQ(v1["speed"], 2.5);
  EXPECT_EQ(v1["dur"], 2.5);
  EXPECT_EQ(v0["name"], "A");
  EXPECT_EQ(v0["source"], (Json{{"kind", "media"}, {"title", "a.mov"}, {"path", "/m/a.mov"}}));
  EXPECT_EQ(seq["audio"].size(), 1u);
  ASSERT_EQ(seq["transitions"].size(), 1u);
  EXPECT_EQ(seq["transitions"][0],
            (Json{{"kind", "video"}, {"track", 1}, {"type", "VideoTransitionTrackItem"}, {"start", 0.5},
                  {"end", 1.5}, {"name", "Dip to Black"}}));
  // Audio groups never set the frame size.
  EXPECT_EQ(seq["width"], 1920);
}

TEST(ScanSequence, MissingPartsOfTheGraphLeaveDefaults) {
  // A clip without a SubClip: empty name, unknown source, no in-point.
  auto doc = parse(
      "<r><Sequence ObjectRef=\"9\"/><VideoClipTrackItem ObjectID=\"5\"><ClipTrackItem><TrackItem>"
      "<Start>0</Start><End>254016000000</End></TrackItem></ClipTrackItem></VideoClipTrackItem>"
      "<M ObjectID=\"6\"><ClipTrackItem><SubClip ObjectRef=\"7\"/></ClipTrackItem></M>"
      "<SubClip ObjectID=\"7\"><Clip ObjectRef=\"8\"/></SubClip><VideoClip ObjectID=\"8\"><Clip>"
      "<Source ObjectRef=\"10\"/></Clip></VideoClip><VideoMediaSource ObjectID=\"10\"/></r>");
  // Object 5 has times but no SubClip. Object 6 has a SubClip without a Name, which leads through
  // a Clip to a source without media. The Sequence has no content of its own, and its reference
  // names an object that does not exist.
  auto table = prscan::ObjectTable::build(doc->root);
  Json clip = prscan::read_clip_item(table, table.find("5"));
  EXPECT_EQ(clip["name"], "");
  EXPECT_EQ(clip["source"], (Json{{"kind", "unknown"}, {"title", ""}, {"path", ""}}));
  // Absent and zero are different answers: without a SubClip there is no "in" key at all, while a
  // clip that was reached but gives no in-point has 0.0. The names differ likewise, empty in the
  // first case and null in the second.
  EXPECT_FALSE(clip.contains("in"));
  Json sourced = prscan::read_clip_item(table, table.find("6"));
  EXPECT_EQ(sourced["name"], nullptr);  // a SubClip without a Name text
  // A source without media takes its element's own name as its kind.
  EXPECT_EQ(sourced["source"]["kind"], "VideoMediaSource");
  EXPECT_EQ(sourced["in"], 0.0);
  Json seq = prscan::scan_sequence(table, prscan::child(doc->root, "Sequence"));
  EXPECT_EQ(seq["name"], "(unnamed)");
  EXPECT_EQ(seq["fps"], nullptr);
  EXPECT_EQ(seq["aspect"], "?");
  EXPECT_TRUE(seq["video"].empty());
}

// A project scan bounds its answer by counting what the final cut's clip
// lists will take before it makes them; the count must be what the lists
// take once made, for every shape a ClipItem or TransitionItem can have.
TEST(ScanSequence, ListBytesCountedAreThoseMade) {
  // Forty characters do not fit the inline buffer of the usual std::string implementations, so
  // such a text takes memory of its own.
  const std::string long_text(40, 'x');
  auto clip = [](std::vector<support::ComponentSpec> components, std::string speed = "") {
    return support::ClipSpec{0, 2, "Shot", "shot.mov", "/Volumes/Card/A001/shot.mov", 1.5, speed, std::move(components)};
  };
  struct Case {
    const char* name;
    support::SequenceSpec seq;
    const char* shape;  // a JSON pointer into the SequenceScan that the case must reach
    bool drop_sub_clip = false;
  };
  auto video = [](support::ClipSpec c) {
    support::SequenceSpec s;
    s.video = {{{c}, {}}};
    return s;
  };
  support::ClipSpec untitled = clip({});
  untitled.title = untitled.path = "";
  support::ClipSpec long_named = clip({});
  long_named.name = long_text;
  support::SequenceSpec transitions;
  transitions.video = {{{clip({})}, {{0, 1, "Cross Dissolve"}}}};
  transitions.audio = {{{clip({})}, {{0, 1, "Constant Power " + long_text}}}};
  support::SequenceSpec audio;
  audio.audio = {{{clip({{"AE.ADBE Volume", "Volume", {{"Level", "0.7", "", "0,1,0;254016000000,0.5,0"}}}})}, {}}};
  const Case cases[] = {
      {"plain clip", video(clip({})), "/video/0/source/path"},
      {"long sub-clip name", video(long_named), "/video/0/name"},
      {"no media", video(untitled), "/video/0/source/kind"},
      {"no sub-clip", video(clip({})), "/video/0/source/kind", true},
      {"speed", video(clip({}, "2.5")), "/video/0/speed"},
      {"effects", video(clip({{"AE.ADBE Gaussian Blur 2", "Gaussian Blur", {{"Blurriness", "12"}}}, {"AE.ADBE Glow", ""}})),
       "/video/0/effects/1/match"},
      {"Lumetri settings",
       video(clip({{"AE.ADBE Lumetri", "Lumetri Color",
                    {{"Exposure", "0.5"}, {"Contrast", "10"}, {"Look", long_text + ".cube"}, {"Other", "1"}}}})),
       "/video/0/effects/0/settings/Look"},
      {"empty Lumetri settings", video(clip({{"AE.ADBE Lumetri", "Lumetri Color", {}}})), "/video/0/effects/0/settings"},
      {"audio level", audio, "/audio/0/effects/0/level_keys"},
      {"motion",
       video(clip({{"AE.ADBE Motion", "Motion",
                    {{"Scale", "100", "", "0,100,0;254016000000,120,0"},
                     {"Rotation", "15"},
                     {"Position", "0.5:0.5", "", "0,0.5:0.5,0;254016000000,0.25:0.75,0"}}},
                   {"AE.ADBE Opacity", "Opacity", {{"Opacity", "100", "", "0,100,0;254016000000,0,0"}}}})),
       "/video/0/motion/opacity_keys"},
      {"texts", video(clip({{"AE.ADBE Text", "Title", {{"Source Text", "Grand Opening, this weekend only"}, {"Source Text", "Sale"}}}})),
       "/video/0/text/1"},
      {"a transition of each kind", transitions, "/transitions/1/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string xml = support::project_xml({c.seq});
    if (c.drop_sub_clip) {
      std::size_t at = xml.find("<SubClip ObjectRef=\"");
      ASSERT_NE(at, std::string::npos);
      // Cuts out the clip's whole SubClip reference; the 2 takes in the closing "/>", so the XML
      // stays well formed.
      xml.erase(at, xml.find("/>", at) + 2 - at);
    }
    auto doc = parse(xml);
    auto table = prscan::ObjectTable::build(doc->root);
    Element sequence = prscan::select_path(doc->root, ".//Sequence")[0];
    // Equal counts would prove little if a case missed the branch it is meant for, so the record
    // must first contain the value pointed at. For example, "/video/0/effects/1/match" exists only
    // when both effects of that clip were listed.
    ASSERT_TRUE(prscan::scan_sequence(table, sequence).contains(Json::json_pointer(c.shape)));
    auto bytes = prscan::testing::list_bytes(table, sequence);
    // A field added to the lists without its share in the count makes the two figures differ here.
    EXPECT_EQ(bytes.counted, bytes.made);
  }
}

TEST(Effects, ParamsAndKeyframes) {
  support::ProjectBuilder b;
  // Each parameter is a name, a value, a start keyframe and a keyframe list. An entry of the list
  // begins with its ticks and its value, and ";" ends it. The empty entry in Level's list is
  // skipped, so Level has two keyframes.
  std::string id = b.component({"AE.ADBE Motion", "Motion",
                                {{"Scale", "100", "", ""},
                                 {"Rotation", "0", "", ""},
                                 {"Position", "0.5:0.5", "", ""},
                                 {"Anchor", "1", "", "0,1,5;254016000000,2,5"},
                                 {"Opacity", "x", "0,77,3", ""},
                                 {"Level", "", "", "0,100,5;;254016000000,50,5;"}}});
  auto doc = parse(b.xml());
  auto table = prscan::ObjectTable::build(doc->root);
  Json e = prscan::read_effects(table, table.find(id));
  EXPECT_EQ(e["match"], "AE.ADBE Motion");
  EXPECT_EQ(e["name"], "Motion");
  ASSERT_EQ(e["params"].size(), 6u);
  EXPECT_EQ(e["params"][0], (Json{{"name", "Scale"}, {"value", "100"}, {"keys", 0}, {"last", nullptr}}));
  // The start keyframe's 77 is answered here, not the plain value "x". Level, in the next line,
  // has neither of the two and takes its value from its first keyframe, 100, and its last from the
  // final one, 50.
  EXPECT_EQ(e["params"][4]["value"], "77");  // StartKeyframe's second piece
  EXPECT_EQ(e["params"][5], (Json{{"name", "Level"}, {"value", "100"}, {"keys", 2}, {"last", "50"}}));
  auto digest = prscan::digest_effects({e});
  // Motion goes into the motion digest and is not listed as an effect. Scale is kept even at 100
  // without keyframes, while Rotation 0 and a Position without keyframes are left out, and so is
  // Anchor although it has keyframes.
  EXPECT_TRUE(digest.effects.empty());
  EXPECT_EQ(digest.motion, (Json{{"scale", {{"value", "100"}, {"keys", 0}, {"last", nullptr}}}}));
}

TEST(Effects, DigestOfAClipsChain) {
  auto param = [](std::string name, std::string value, Json keys = 0) {
    return Json{{"name", name}, {"value", value}, {"keys", keys}, {"last", nullptr}};
  };
  std::vector<Json> effects = {
      {{"match", "AE.ADBE Opacity"}, {"name", "Opacity"}, {"params", {param("Opacity", "1", 3), param("Mask", "", 2)}}},
      {{"match", "AE.ADBE Motion"}, {"name", "Motion"},
       {"params", {param("Rotation", "15"), param("Position", "1", 2)}}},
      {{"match", "AE.ADBE Lumetri"}, {"name", "Lumetri Color"},
       {"params", {param("Exposure", "1"), param("Exposure", "2"), param("Other", "3")}}},
      {{"match", "AE.ADBE Lumetri"}, {"name", ""}, {"params", Json::array()}},
      {{"match", "Internal Channel Volume X"}, {"name", "Channel Volume"}, {"params", {param("Text", "Hello there")}}},
      {{"match", "AE.ADBE Volume"}, {"name", "Volume"}, {"params", {param("Level", "0.5", 4), param("Level", "9")}}},
      {{"match", "AE.ADBE Text"}, {"name", "Title"}, {"params", {param("Source Text", "Hi  there, friend!")}}},
  };
  auto d = prscan::digest_effects(effects);
  // The keyframes of all parameters of Opacity are added up, the mask's too: 3 + 2 = 5.
  EXPECT_EQ(d.motion["opacity_keys"], 5);
  EXPECT_TRUE(d.motion.contains("rotation"));
  EXPECT_TRUE(d.motion.contains("position"));
  EXPECT_FALSE(d.motion.contains("scale"));
  // Seven components leave four effects: Opacity and Motion go to the motion digest, and the
  // "Internal Channel Volume X" one is dropped together with its text, so "Hello there" is absent
  // from the texts below.
  ASSERT_EQ(d.effects.size(), 4u);
  // A repeated setting keeps its last value, 2, and Other is not among the settings that are kept.
  // The second Lumetri has no parameters and still gets an empty settings object.
  EXPECT_EQ(d.effects[0], (Json{{"match", "AE.ADBE Lumetri"}, {"name", "Lumetri Color"}, {"settings", {{"Exposure", "2"}}}}));
  EXPECT_EQ(d.effects[1]["settings"], Json::object());
  // Level works the other way round from a Lumetri setting: the first one counts, with its 4
  // keyframes, and the later "9" is ignored.
  EXPECT_EQ(d.effects[2]["level"], "0.5");
  EXPECT_EQ(d.effects[2]["level_keys"], 4);
  EXPECT_EQ(d.text, Json({"Hi  there, friend!"}));
}

TEST(Effects, TitleTexts) {
  auto b64_utf16 = [](std::string_view ascii) {
    crypto::Bytes b;
    // UTF-16 with the low byte first: an ASCII character is its own byte followed by a zero byte.
    for (char c : ascii) b.push_back(std::uint8_t(c)), b.push_back(0);
    return crypto::base64_encode(b);
  };
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> texts;
  };
  std::string many;
  for (int i = 0; i < 14; ++i) many += "w" + std::to_string(100 + i) + "; ";
  // Runs of two characters are dropped and three are enough, and a repeated run is given once. The
  // Devanagari word contains the combining signs U+094D and U+0947 and must not be split at them.
  const Case cases[] = {
      {"plain text", "Big Sale 50% off", {"Big Sale 50% off"}},
      {"base64 of UTF-16", b64_utf16("Grand Opening"), {"Grand Opening"}},
      {"short runs dropped", "ab; cd; efg", {"efg"}},
      {"base64-looking runs dropped", "QUJDREVGR0hJSktM", {}},
      {"no repeats", "Hello; Hello; Hello", {"Hello"}},
      {"Devanagari", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
       {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prscan::title_texts(c.value), c.texts);
  }
  // Fourteen different runs, w100 to w113, are cut to the first twelve, so the last one kept is
  // w111.
  auto twelve = prscan::title_texts(many);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.back(), "w111");
}

TEST(SequenceStats, ShotsCutsAndOverlays) {
  auto clip = [](double start, double end, Json track) {
    return Json{{"start", start}, {"end", end}, {"dur", end - start}, {"track", track}};
  };
  // Without clips the record still has its 25 keys: counts and the duration are 0, while figures
  // that need at least one shot or level are null. Code that reads the record can thus rely on the
  // keys being there.
  Json empty = prscan::sequence_stats(Json{{"video", Json::array()}, {"audio", Json::array()}});
  EXPECT_EQ(empty["duration_s"], 0.0);
  EXPECT_EQ(empty["shots"], 0);
  for (const char* k : {"shot_median_s", "shot_p10_s", "shot_p90_s", "cuts_per_10s", "first_cut_s", "audio_level_db_median"})
    EXPECT_EQ(empty[k], nullptr) << k;
  EXPECT_EQ(empty.size(), 25u);

  // Shots 1, 2, 3, 4 on track 2 (listed out of order), an overlay on track 3,
  // a clip without a track, and one of length 0 that no statistic sees.
  Json seq{{"video", {clip(3, 6, 2), clip(0, 1, 2), clip(6, 10, 2), clip(1, 3, 2), clip(2, 4, 3), clip(20, 20, 2)}},
           {"audio", {clip(0, 20, 1)}}};
  Json s = prscan::sequence_stats(seq);
  // The shots are the clips of track 2, ordered by start, with lengths 1, 2, 3 and 4. The median
  // is the mean of the middle two, 2.5, while the other two percentiles are lengths that occur, 1
  // and 4; interpolating would give values in between.
  EXPECT_EQ(s["shots"], 4);
  EXPECT_EQ(s["shot_median_s"], 2.5);
  EXPECT_EQ(s["shot_p10_s"], 1.0);
  EXPECT_EQ(s["shot_p90_s"], 4.0);
  EXPECT_EQ(s["duration_s"], 20.0);
  // Four shots make three cuts, and the audio clip carries the duration to 20 s although the last
  // shot ends at 10, so 3 / 20 * 10 = 1.5. The first cut is where the first shot ends.
  EXPECT_EQ(s["cuts_per_10s"], 1.5);
  EXPECT_EQ(s["first_cut_s"], 1.0);
  EXPECT_EQ(s["overlay_clips"], 1);
  EXPECT_EQ(s["video_clips"], 5);
  EXPECT_EQ(s["video_tracks_used"], 2);
  EXPECT_EQ(prscan::percentile({}, 0.5), std::nullopt);
}

// A clip on each of very many tracks: counting the tracks used must not
// compare every track with every other.
TEST(SequenceStats, ManyTracksAreCountedInOnePass) {
  // 300,000 squared is 90 billion, so a count that compared tracks in pairs would make this test
  // seem to hang.
  constexpr int kTracks = 300'000;
  Json video = Json::array();
  for (int i = 0; i < kTracks; ++i) video.push_back(Json{{"start", 0.0}, {"end", 1.0}, {"dur", 1.0}, {"track", i + 1}});
  video.push_back(Json{{"start", 0.0}, {"end", 1.0}, {"dur", 1.0}});  // no track: one more
  Json s = prscan::sequence_stats(Json{{"video", video}, {"audio", video}});
  EXPECT_EQ(s["video_tracks_used"], kTracks + 1);
  EXPECT_EQ(s["audio_tracks_used"], kTracks + 1);
  EXPECT_EQ(s["overlay_clips"], kTracks);  // every clip off track 1, the trackless one too
}

TEST(SequenceStats, EffectsLevelsAndRanks) {
  auto vclip = [](Json effects, Json motion, Json text, Json speed) {
    return Json{{"start", 0.0}, {"end", 1.0}, {"dur", 1.0}, {"track", 1}, {"effects", effects},
                {"motion", motion}, {"text", text}, {"speed", speed}};
  };
  auto aclip = [](Json level, Json keys) {
    return Json{{"start", 0.0}, {"end", 1.0}, {"dur", 1.0}, {"track", 1},
                {"effects", {{{"match", "V"}, {"name", "Volume"}, {"level", level}, {"level_keys", keys}}}}};
  };
  Json lum{{"match", "Lumetri"}, {"name", ""}, {"settings", {{"Exposure", "1"}}}};
  Json seq{{"video",
            {vclip({lum, {{"match", "B"}, {"name", "Blur"}}}, {{"scale", {{"keys", 2}}}}, {"a", "b"}, 2.0),
             vclip(Json::array({lum}), {{"position", {{"keys", 1}}}}, Json::array(), 0.0),
             vclip(Json::array(), Json::object(), Json::array(), nullptr)}},
           {"audio", {aclip("1.0", 3), aclip("0.5", 0), aclip("0", 0), aclip("-1", 0), aclip("x", 0)}},
           {"transitions", {{{"kind", "video"}, {"name", "b"}}, {{"kind", "video"}, {"name", "a"}},
                            {{"kind", "video"}, {"name", "b"}}, {{"kind", "video"}, {"name", "c"}},
                            {{"kind", "video"}, {"name", "a"}}, {{"kind", "audio"}, {"name", "x"}}}}};
  Json s = prscan::sequence_stats(seq);
  // Level 1.0 gives 15.0 dB, and 0.5, about 6 dB lower, gives 9.0. Levels of 0, below 0 and "x"
  // have no decibel value and are left out instead of pulling the median down.
  EXPECT_EQ(s["audio_level_db_median"], 12.0);  // median of 15.0 and 9.0
  EXPECT_EQ(s["volume_keyframed"], 1);
  EXPECT_EQ(s["lumetri_clips"], 2);
  EXPECT_EQ(s["lumetri_sample"].size(), 2u);
  // The Lumetri entry has an empty name, so it is listed by its match, while Blur is listed by its
  // name and not as "B".
  EXPECT_EQ(s["video_effects"], ranked({{"Lumetri", 2}, {"Blur", 1}}));
  EXPECT_EQ(s["scale_keyframed"], 1);
  EXPECT_EQ(s["position_keyframed"], 1);
  // Speed 2.0 counts as a change; 0.0 and null do not.
  EXPECT_EQ(s["speed_changed"], 1);
  EXPECT_EQ(s["text_items"], 2);
  // Equal counts keep the order of first appearance: b and a both occur twice and b came first, so
  // ordering ties by name would fail here. The audio transition is counted apart and not ranked.
  EXPECT_EQ(s["transitions"], ranked({{"b", 2}, {"a", 2}, {"c", 1}}));
  EXPECT_EQ(s["audio_transitions"], 1);
  EXPECT_EQ(prscan::rank_names({"b", "a", "b", "c", "a"}, 2), ranked({{"b", 2}, {"a", 2}}));
}

TEST(FinalPick, NamesVersionsShapesAndCounts) {
  // The defaults make two sequences equal in everything but the trait that a case sets: a
  // horizontal frame, one video clip and ten seconds.
  auto seq = [](std::string name, Json w = 1920, Json h = 1080, std::int64_t clips = 1, double len = 10) {
    return Json{{"name", name}, {"width", w}, {"height", h},
                {"stats", {{"video_clips", clips}, {"audio_clips", 0}, {"duration_s", len}}}};
  };
  struct Case {
    const char* name;
    Json sequences;
    Json final_index;
  };
  // Most pairs isolate one rule. Versions compare number by number, so 10 is above 2, and 1.2.1 is
  // above its own beginning 1.2. "Edit_V3" counts as having no version, because the underscore
  // joins the mark to the word. A sequence without video clips is out whatever its name, so an
  // empty "Final" loses to "Edit".
  const Case cases[] = {
      {"versions compare as numbers", {seq("Edit V2"), seq("Edit V10")}, 1},
      {"delivery word outranks a version", {seq("Final"), seq("Edit V9")}, 0},
      {"longer version list wins", {seq("Cut V1.2"), seq("Cut V1.2.1")}, 1},
      {"underscore before v is no boundary", {seq("Edit V3"), seq("Edit_V3")}, 0},
      {"hyphen is a boundary", {seq("Edit_V3"), seq("Edit-V3")}, 1},
      {"largest of several marks", {seq("Cut V4"), seq("Cut V2 from V5")}, 1},
      {"more clips", {seq("A", 1920, 1080, 2), seq("A", 1920, 1080, 3)}, 1},
      {"longer", {seq("A", 1920, 1080, 2, 10), seq("A", 1920, 1080, 2, 11)}, 1},
      {"equal keeps the first", {seq("A"), seq("A")}, 0},
      {"vertical beats horizontal", {seq("A"), seq("A", 1080, 1920)}, 1},
      {"unreadable width counts as smaller", {seq("A"), seq("A", "x", 5)}, 1},
      {"no video clips is never final", {seq("Final", 1920, 1080, 0), seq("Edit")}, 1},
      {"none qualify", {seq("Final", 1920, 1080, 0)}, nullptr},
      {"upper-case delivery word", {seq("Edit"), seq("MASTER")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prscan::pick_final(c.sequences);
    // Index 0 is a real pick, so having no pick is turned into null and not into a number.
    EXPECT_EQ(got ? Json(*got) : Json(nullptr), c.final_index);
  }
}

TEST(ScanProject, GzipAndPlainGiveTheSameScan) {
  support::ScopedTempDir dir;
  support::SequenceSpec a, b;
  a.name = "Rough";
  a.video = {{{support::ClipSpec{}}, {}}};
  b.name = "Final V2";
  b.frame_rect = "0,0,1080,1920";
  b.video = {{{support::ClipSpec{0, 2}, support::ClipSpec{2, 5}}, {}}};
  std::string xml = support::project_xml({a, b});
  dir.write("Acme/plain.prproj", xml);
  dir.write("Acme/packed.prproj", support::gzip(xml));
  auto plain = prscan::scan_project((dir / "Acme/plain.prproj").string());
  auto packed = prscan::scan_project((dir / "Acme/packed.prproj").string());
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  ASSERT_TRUE(packed.ok());
  (*packed)["file"] = "plain.prproj";
  // The line above has evened out the file name, the one value expected to differ, so that the
  // whole records can be compared.
  EXPECT_EQ(*plain, *packed);
  Json& s = *plain;
  EXPECT_EQ(s["file"], "plain.prproj");
  EXPECT_EQ(s["folder"], "Acme");
  EXPECT_EQ(s["project_version"], "40");
  EXPECT_EQ(s["scan_version"], 1);
  EXPECT_EQ(s["final_index"], 1);
  EXPECT_EQ(s["final"]["name"], "Final V2");
  EXPECT_EQ(s["final"]["video"].size(), 2u);
  // The clip and transition lists stand in "final" alone; the summaries, that of the final cut
  // among them, carry statistics instead.
  for (const auto& seq : s["sequences"]) {
    EXPECT_FALSE(seq.contains("video"));
    EXPECT_FALSE(seq.contains("transitions"));
  }
  EXPECT_EQ(s["sequences"][1]["aspect"], "9:16");
  EXPECT_EQ(s["sequences"][1]["stats"]["shots"], 2);
  // Three Media objects plus the three Media references of the clips.
  EXPECT_EQ(s["media_items"], 6);
}

TEST(ScanProject, HostileFilesGiveClearErrors) {
  support::ScopedTempDir dir;
  // A damaged stream leaves the inflating step as raw bytes, so its error is one of XML, not of
  // gzip. In the next file the byte E9 followed by "<" is not valid UTF-8.
  dir.write("damaged.prproj", support::gzip_damaged(std::string(4000, 'x')));
  dir.write("latin1.prproj", "<a>\xE9</a>");
  dir.write("doctype.prproj", "<!DOCTYPE a [<!ENTITY a \"aaaa\">]><a>&a;</a>");
  dir.write("empty.prproj", "");
  dir.write("nosequence.prproj", "<a/>");
  ASSERT_EQ(::mkfifo((dir / "fifo.prproj").c_str(), 0600), 0);
  {
    // One byte over 256 MiB on disk fails before reading (a sparse file).
    int fd = ::open((dir / "huge.prproj").c_str(), O_CREAT | O_WRONLY, 0600);
    // ftruncate sets the length without writing data, so the file takes hardly any disk space and
    // the test stays quick.
    ASSERT_EQ(::ftruncate(fd, off_t(prscan::kDiskCap) + 1), 0);
    ::close(fd);
  }
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"damaged.prproj", "the project is not readable XML"},
      {"latin1.prproj", "the project is not readable XML"},
      {"doctype.prproj", "the project is not readable XML: a document type declaration is not accepted"},
      {"empty.prproj", "the project is not readable XML: No document element found at offset 0"},
      {"fifo.prproj", "the project could not be read: not a regular file"},
      {"huge.prproj", "the project is too large to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = prscan::scan_project((dir / c.file).string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
  }
  // A readable document without a sequence is no error: final_index is null, and the key "final"
  // is left out altogether.
  auto bare = prscan::scan_project((dir / "nosequence.prproj").string());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)["final_index"], nullptr);
  EXPECT_FALSE(bare->contains("final"));
  EXPECT_EQ((*bare)["project_version"], nullptr);
}

TEST(ScanProject, CyclesAndHugeTexts) {
  support::ScopedTempDir dir;
  // References that point back at themselves or each other end nowhere.
  dir.write("cycle.prproj",
            "<r><Sequence ObjectID=\"1\"><Name>Final</Name><TrackGroups><TrackGroup><Second ObjectRef=\"1\"/>"
            "</TrackGroup><TrackGroup><Second ObjectRef=\"2\"/></TrackGroup></TrackGroups></Sequence>"
            "<VideoTrackGroup ObjectID=\"2\"><TrackGroup><Tracks><Track ObjectRef=\"2\"/><Track ObjectRef=\"1\"/>"
            "</Tracks></TrackGroup><ClipTrack><ClipItems><TrackItems><TrackItem ObjectRef=\"2\"/></TrackItems>"
            "</ClipItems></ClipTrack></VideoTrackGroup></r>");
  // (The inflate cap itself is shown on small caps in ReadGzipCapped.)
  std::string huge = "<r><Sequence><Name>" + std::string(20'000'000, 'x') + "</Name></Sequence></r>";
  dir.write("huge.prproj", huge);
  // Sequence 1 names itself as a track group; object 2 names itself as a track and also as a clip
  // item of that track. The scan has to return, with the one sequence and no error.
  auto cycle = prscan::scan_project((dir / "cycle.prproj").string());
  ASSERT_TRUE(cycle.ok()) << cycle.error().text;
  EXPECT_EQ((*cycle)["sequences"].size(), 1u);
  auto h = prscan::scan_project((dir / "huge.prproj").string());
  ASSERT_TRUE(h.ok());
  // The name comes back whole: a long text that occurs once is neither cut nor refused.
  EXPECT_EQ((*h)["sequences"][0]["name"].get<std::string>().size(), 20'000'000u);
}

// References let a few bytes name the same objects again and again; the scan
// meters its work against the document's size and fails as too large instead
// of making millions of clips, while an ordinary large project is read.
TEST(ScanProject, ReferencesThatMultiplyTheWorkAreTooLarge) {
  support::ScopedTempDir dir;
  auto refs = [](const char* element, const char* id, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string("<") + element + " ObjectRef=\"" + id + "\"/>";
    return out;
  };
  // One sequence whose track list names one track n times, whose clip list
  // names one clip item m times; the clip item's parts are `clip` XML.
  auto fan_out = [&](int n, int m, const std::string& clip) {
    // The references lead from S to G to T to C to U, so n track references and m item references
    // stand for n * m clips while adding only n + m short elements: 400 and 400 make 160,000
    // clips.
    return "<PremiereData><Sequence ObjectID=\"S\"><Name>Final</Name><TrackGroups><TrackGroup>"
           "<Second ObjectRef=\"G\"/></TrackGroup></TrackGroups></Sequence>"
           "<VideoTrackGroup ObjectID=\"G\"><TrackGroup><FrameRect>0,0,1920,1080</FrameRect><Tracks>" +
           refs("Track", "T", n) +
           "</Tracks></TrackGroup></VideoTrackGroup><VideoClipTrack ObjectID=\"T\"><ClipTrack><ClipItems>"
           "<TrackItems>" +
           refs("TrackItem", "C", m) +
           "</TrackItems></ClipItems></ClipTrack></VideoClipTrack><VideoClipTrackItem ObjectID=\"C\">"
           "<ClipTrackItem><TrackItem><Start>0</Start><End>254016000000</End></TrackItem>"
           "<SubClip ObjectRef=\"U\"/></ClipTrackItem></VideoClipTrackItem>" +
           clip + "</PremiereData>";
  };
  std::string wide;  // a clip object of many elements, walked once per clip
  for (int i = 0; i < 200'000; ++i) wide += "<x/>";
  struct Case {
    const char* what;
    std::string xml;
  };
  // Each case multiplies something else: the number of clips; the elements visited, 3,000 *
  // 200,000 = 600 million; and the text copied, 300 names of 1 MiB. A limit on the number of clips
  // alone would have to be below 300 to stop the last one, and the ordinary project further down
  // has 20,000.
  const Case cases[] = {
      {"tracks times clips", fan_out(400, 400, "")},
      {"a large clip object named by every clip",
       fan_out(1, 3000, "<SubClip ObjectID=\"U\"><Clip ObjectRef=\"K\"/></SubClip><VideoClip ObjectID=\"K\">" + wide +
                            "</VideoClip>")},
      {"a long name named by every clip",
       fan_out(1, 300, "<SubClip ObjectID=\"U\"><Name>" + std::string(1 << 20, 'n') + "</Name></SubClip>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("p.prproj", support::gzip(c.xml));
    auto r = prscan::scan_project((dir / "p.prproj").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the project is too large to read");
  }

  support::ComponentSpec motion{"AE.ADBE Motion", "Motion", {{"Scale", "100", "", ""}, {"Position", "0.5:0.5", "", ""}}};
  support::ComponentSpec opacity{"AE.ADBE Opacity", "Opacity", {{"Opacity", "100", "", ""}}};
  support::SequenceSpec big;
  big.name = "Final";
  support::TrackSpec track;
  // The counterpart: 10,000 clips of one second, end to end, with two components each. The same
  // track is used for picture and sound, and the scan must still read them all.
  for (int i = 0; i < 10'000; ++i) {
    support::ClipSpec clip{double(i), double(i + 1)};
    clip.components = {motion, opacity};
    track.clips.push_back(clip);
  }
  big.video = {track};
  big.audio = {track};
  dir.write("big.prproj", support::gzip(support::project_xml({big})));
  auto r = prscan::scan_project((dir / "big.prproj").string());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ((*r)["final"]["video"].size(), 10'000u);
  EXPECT_EQ((*r)["final"]["audio"].size(), 10'000u);
}

namespace {

// A project of many sequences that uses every part of the readers: clips on
// two video and two audio tracks, speeds, motion and opacity keyframes,
// Lumetri settings, volume levels, titles (plain and Base64 UTF-16), graphic
// files, transitions on both kinds of track, empty and zero-length clips,
// and names that make the final pick look through versions and words.
std::string many_sequence_project() {
  auto b64_utf16 = [](std::string_view ascii) {
    crypto::Bytes b;
    for (char c : ascii) b.push_back(std::uint8_t(c)), b.push_back(0);
    return crypto::base64_encode(b);
  };
  const char* names[] = {"Edit V2", "Rough", "Edit V10", "Final V1", "Cut V1.2", "Final V3", "Export 9x16",
                         "Final V3", "Scratch", "Master_V2"};
  const char* titles[] = {"shot.mov", "Logo.PNG", "Lower Third.mogrt", "logo.png", "take.MOV", "Title.AI"};
  support::ProjectBuilder b;
  for (int s = 0; s < 30; ++s) {
    support::SequenceSpec seq;
    // The first ten sequences use the plain name and later ones add their number: sequence 5 is
    // "Final V3" and sequence 15 is "Final V3 15".
    seq.name = names[s % 10] + std::string(s >= 10 ? " " + std::to_string(s) : "");
    seq.frame_rect = s % 3 == 0 ? "0,0,1080,1920" : "0,0,1920,1080";
    seq.frame_ticks = s % 2 ? "10594584000" : "8475667200";
    if (s % 9 == 8) {  // a sequence without any clips
      b.sequence(seq);
      continue;
    }
    support::TrackSpec v1, v2, a1, a2;
    // Gives between 6 and 16 clips. Sequence 15, which becomes the final pick, has 6 + 105 % 11 =
    // 12.
    int clips = 6 + (s * 7) % 11;
    double at = 0;
    for (int i = 0; i < clips; ++i) {
      double len = 0.5 + double((s + i * 3) % 5);
      support::ClipSpec c{at, at + len, "Shot " + std::to_string(i), titles[(s + i) % 6],
                          "/Volumes/Card/" + std::to_string(s) + "/" + titles[(s + i) % 6], double(i) / 4};
      // Speed "1" is written out but must count as unchanged. The two conditions first meet at i =
      // 17, which is past the largest clip count, so neither overrides the other.
      if (i % 4 == 1) c.speed = "2.5";
      if (i % 5 == 2) c.speed = "1";
      c.components.push_back({"AE.ADBE Motion", "Motion",
                              {{"Scale", "100", "", i % 3 ? "" : "0,100,0;254016000000,120,0"},
                               {"Position", "0.5:0.5", "", i % 4 ? "" : "0,0.4:0.5,0;254016000000,0.6:0.5,0"},
                               {"Rotation", i % 6 ? "0" : "15"}}});
      c.components.push_back({"AE.ADBE Opacity", "Opacity", {{"Opacity", "100", "", i % 2 ? "" : "0,0,0;9,100,0"}}});
      // Exposure stands twice, so its last value, 0.5, has to win over the first one, which
      // changes from clip to clip.
      if ((s + i) % 3 == 0)
        c.components.push_back({"AE.ADBE Lumetri", "Lumetri Color",
                                {{"Exposure", std::to_string(i % 3)}, {"Contrast", "10"}, {"Look", "Teal"},
                                 {"Exposure", "0.5"}, {"Grain", "4"}}});
      if (i % 5 == 0) c.components.push_back({"AE.ADBE Gaussian Blur 2", "Gaussian Blur", {{"Blurriness", "8"}}});
      if (i % 7 == 3)
        c.components.push_back({"AE.ADBE Text", "",
                                {{"Source Text", i % 2 ? b64_utf16("Grand Opening " + std::to_string(s)) : "Sale 50% off"}}});
      (i % 4 == 3 ? v2 : v1).clips.push_back(c);
      if (i % 6 == 5) v1.clips.push_back({at + len, at + len, "Zero"});  // zero length: no statistic sees it
      // Sound ends 0.25 s after its picture, so the audio decides the duration: in sequence 15, 29
      // s of shots become 29.25 s.
      support::ClipSpec a{at, at + len + 0.25, "Audio " + std::to_string(i), "a.wav", "/Volumes/Card/a.wav"};
      // Where a keyframe list is given, its first value counts and not the plain one: the first
      // clip reads as level 1, although 1.2 is written beside it.
      a.components = {{"AE.ADBE Volume", "Volume", {{"Level", i % 3 ? "0.7" : "1.2", "", i % 4 ? "" : "0,1,0;9,0.5,0"}}},
                      {"Internal Channel Volume Thing", "Channel Volume", {{"Level", "1"}}}};
      (i % 3 == 2 ? a2 : a1).clips.push_back(a);
      at += len;
    }
    v1.transitions.push_back({0.5, 1.5, s % 2 ? "Cross Dissolve" : "Dip to Black"});
    if (s % 4 == 0) v2.transitions.push_back({2, 3, "Push"});
    a1.transitions.push_back({1, 2, "Constant Power"});
    seq.video = {v1, v2};
    seq.audio = s % 5 == 4 ? std::vector<support::TrackSpec>{a1} : std::vector<support::TrackSpec>{a1, a2};
    b.sequence(seq);
  }
  return b.xml();
}

}  // namespace

// The ProjectScan and the Taste record of a many-sequence project, pinned as
// they were before the readers were changed to build clip lists only for the
// final cut: the scan by its SHA-256, the record as text.
TEST(ScanProject, ManySequencesGiveTheRecordsTheyGaveBefore) {
  support::ScopedTempDir dir;
  // The folder's name comes back as the client in the record below.
  dir.write("Acme Promo/many.prproj", support::gzip(many_sequence_project()));
  auto scan = prscan::scan_project((dir / "Acme Promo/many.prproj").string());
  ASSERT_TRUE(scan.ok()) << scan.error().text;
  std::string text = core::compact(*scan);
  auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The digest covers the compact text of the whole scan, so a difference in a value, a key or the
  // form of a number shows, but not where it lies. The checks after it and the record text help to
  // narrow that down.
  EXPECT_EQ(textfmt::to_hex(digest), "4163532cc6b3e90df038240de46aaed8c5fc0fd64e4a7cec4c0e274ff903dab7");
  EXPECT_EQ((*scan)["sequences"].size(), 30u);
  // Sequence 15 wins by several rules in turn: it says Final, its V3 beats V1, its frame is
  // vertical unlike those of 5, 7 and 25, and its 12 clips beat the 8 of the vertical sequence 27.
  EXPECT_EQ((*scan)["final_index"], 15);
  // Twelve clips plus the two of zero length that follow clips 5 and 11. The record below counts
  // 12, because its statistics leave those two out.
  EXPECT_EQ((*scan)["final"]["video"].size(), 14u);
  Json all_on{{"scan_audio", true}, {"scan_text", true}, {"scan_graphics", true}, {"scan_footage", true}};
  auto record = taste::build_scan_record(*scan, all_on, "acme/1");
  ASSERT_TRUE(record.has_value());
  // Some figures can be checked by hand. Nine shots have eight cuts, and 8 / 29.25 * 10 = 2.74. Of
  // twelve levels the lower six are 0.7 (11.9 dB) and the next is 1 (15 dB), so the median is
  // 13.45. "Sale 50% off" comes before "Grand Opening 15" because clip 10 is on the first video
  // track and clip 3 on the second.
  EXPECT_EQ(core::compact(*record),
            R"({"data":{"client":"Acme Promo","reel_type":"voiceover","values":{"aspect":"9:16")"
            R"(,"audio":{"effects":[["Volume",12]],"level_db_median":13.45,"transitions":1)"
            R"(,"volume_keyframed":3},"audio_clips":12,"audio_tracks_used":2,"cuts_per_10s":2.74)"
            R"(,"duration_s":29.25,"first_cut_s":0.5,"graphics":{"files":["Logo.PNG","Lower Third.mogrt")"
            R"(,"Title.AI","logo.png"]},"lumetri_clips":4,"lumetri_sample":[{"Contrast":"10")"
            R"(,"Exposure":"0.5","Look":"Teal"},{"Contrast":"10","Exposure":"0.5","Look":"Teal"})"
            R"(,{"Contrast":"10","Exposure":"0.5","Look":"Teal"}],"overlay_clips":3,"position_keyframed":3)"
            R"(,"scale_keyframed":4,"shot_median_s":2.5,"shot_p10_s":0.5,"shot_p90_s":3.5,"shots":9)"
            R"(,"speed_changed":3,"text":{"items":2,"samples":["Sale 50% off","Grand Opening 15"]})"
            R"(,"transitions":[["Cross Dissolve",1]],"type":"voiceover","video_clips":12)"
            R"(,"video_effects":[["Lumetri Color",4],["Gaussian Blur",3],["AE.ADBE Text",2]])"
            R"(,"video_tracks_used":2}},"kind":"taste_scan","project_id":"acme/1","schema_version":1})");
}

// What a scan answers is bounded by the document's size: a few bytes that
// name one clip again and again, or many sequences of a few bytes each,
// would make an answer many times the document, and are refused as too
// large before their records are made; smaller ones of the same shape are
// read.
TEST(ScanProject, AnswersThatWouldOutgrowTheDocumentAreTooLarge) {
  support::ScopedTempDir dir;
  // One track that names one clip item `times` times; the clip's media file
  // has a path of 4 MiB, which each ClipItem copies.
  auto repeated_clip = [](int times) {
    std::string refs;
    for (int i = 0; i < times; ++i) refs += "<TrackItem ObjectRef=\"C\"/>";
    return "<PremiereData><Sequence><Name>Final</Name><TrackGroups><TrackGroup><Second ObjectRef=\"G\"/>"
           "</TrackGroup></TrackGroups></Sequence><VideoTrackGroup ObjectID=\"G\"><TrackGroup><Tracks>"
           "<Track ObjectRef=\"T\"/></Tracks></TrackGroup></VideoTrackGroup><VideoClipTrack ObjectID=\"T\">"
           "<ClipTrack><ClipItems><TrackItems>" +
           refs +
           "</TrackItems></ClipItems></ClipTrack></VideoClipTrack><VideoClipTrackItem ObjectID=\"C\">"
           "<ClipTrackItem><TrackItem><Start>0</Start><End>254016000000</End></TrackItem><SubClip ObjectRef=\"U\"/>"
           "</ClipTrackItem></VideoClipTrackItem><SubClip ObjectID=\"U\"><Clip ObjectRef=\"K\"/></SubClip>"
           "<VideoClip ObjectID=\"K\"><Clip><Source ObjectRef=\"S\"/></Clip></VideoClip><VideoMediaSource ObjectID=\"S\">"
           "<MediaSource><Media ObjectRef=\"M\"/></MediaSource></VideoMediaSource><Media ObjectID=\"M\"><FilePath>/" +
           std::string(4 << 20, 'p') + "</FilePath></Media></PremiereData>";
  };
  auto empty_sequences = [](int n) {
    std::string x = "<PremiereData>";
    // An element of 11 bytes, for which the scan would have to give a whole summary with its
    // statistics.
    for (int i = 0; i < n; ++i) x += "<Sequence/>";
    return x + "</PremiereData>";
  };
  struct Case {
    const char* what;
    std::string xml;
    bool read;
  };
  // Ten copies of the path would make about 40 MiB from a document of 4 MiB; three copies, about
  // 12 MiB, are still read. The two documents of empty sequences have nearly the same number of
  // bytes per sequence, yet one is refused and one is read, so the limit is not a plain ratio but
  // leaves small documents some room.
  const Case cases[] = {
      {"one clip named ten times", repeated_clip(10), false},
      {"one clip named three times", repeated_clip(3), true},
      {"20,000 empty sequences", empty_sequences(20'000), false},
      {"2,000 empty sequences", empty_sequences(2'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("p.prproj", support::gzip(c.xml));
    // Clears what an earlier case left behind: the second case makes items, and the third must
    // then show 0.
    prscan::testing::take_items_made();
    auto r = prscan::scan_project((dir / "p.prproj").string());
    if (!c.read) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, "the project is too large to read");
      // Zero items show that the refusal comes before any list is begun, not from stopping halfway
      // through one.
      EXPECT_EQ(prscan::testing::take_items_made(), 0u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Empty sequences have no video clips, so none is picked and there is no "final" to look into.
    if ((*r)["final_index"].is_null()) continue;
    ASSERT_EQ((*r)["final"]["video"].size(), 3u);
    // One slash and 4 MiB of letters: the path in the third clip is whole. get_ref gives access to
    // the text without another copy of it.
    EXPECT_EQ((*r)["final"]["video"][2]["source"]["path"].get_ref<const std::string&>().size(), (4u << 20) + 1);
  }
}

// Every sequence is read for its statistics, but only the final cut's clips
// and transitions become items; and the statistics worked out while reading
// are those that the clip lists give.
TEST(ScanProject, OnlyTheFinalCutBecomesItems) {
  support::ScopedTempDir dir;
  std::string xml = many_sequence_project();
  dir.write("Acme/many.prproj", xml);
  prscan::testing::take_items_made();
  auto scan = prscan::scan_project((dir / "Acme/many.prproj").string());
  ASSERT_TRUE(scan.ok()) << scan.error().text;
  const Json& fin = (*scan)["final"];
  // The counter is read here, before the scan_sequence calls below, because those build the clip
  // lists of every sequence and not just of the final cut.
  EXPECT_EQ(prscan::testing::take_items_made(), fin["video"].size() + fin["audio"].size() + fin["transitions"].size());

  auto doc = parse(xml);
  auto table = prscan::ObjectTable::build(doc->root);
  std::size_t clips = 0;
  for (Element s : prscan::select_path(doc->root, ".//Sequence")) {
    Json seq = prscan::scan_sequence(table, s);
    // A rule changed in only one of the two ways of working out the statistics fails here, with
    // the sequence's name. Sequences 8, 17 and 26, which have no clips, are compared too.
    EXPECT_EQ(seq["stats"], prscan::sequence_stats(seq)) << seq["name"];
    clips += seq["video"].size();
  }
  // Guards against empty loops: had the path found no sequences, or the sequences no clips, the
  // comparisons above would have shown little.
  EXPECT_GT(clips, 300u);
  // Each clip's digest is the one digest_effects makes of its components.
  for (Element item : prscan::select_path(doc->root, "VideoClipTrackItem")) {
    Element part = prscan::child(item, "ClipTrackItem");
    // Goes by hand from the clip item to its component chain and then to each component. The
    // chain's order has to be kept, because the digest depends on it where a setting or a level
    // occurs twice.
    Element chain = prscan::resolve_object_ref(table, prscan::first_at(part, "ComponentOwner/Components"));
    std::vector<Json> effects;
    for (Element c : prscan::select_path(chain, "ComponentChain/Components/Component"))
      effects.push_back(prscan::read_effects(table, prscan::resolve_object_ref(table, c)));
    auto digest = prscan::digest_effects(effects);
    Json clip = prscan::read_clip_item(table, item);
    // The three parts are compared one by one, so that a failure names the part of the digest that
    // differs.
    EXPECT_EQ(clip["effects"], digest.effects);
    EXPECT_EQ(clip["motion"], digest.motion);
    EXPECT_EQ(clip["text"], digest.text);
  }
}
