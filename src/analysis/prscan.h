#pragma once
// prscan: reads Premiere project files (gzip-compressed or plain XML) into
// sequences, clips, transitions, effects and keyframes, works out each
// sequence's style statistics and picks the final cut. The Taste scans and the
// handoff list call it.
//
// Project files come from other editors and other computers, so every byte is
// outside input: only regular files are read (a FIFO or a device cannot hang a
// scan), the file and its inflated form are capped, a document type
// declaration is refused by the scan, entities other than XML's own are never
// expanded, and every walk over the tree is iterative so deep nesting cannot
// overflow the stack. References let a few bytes name the same objects again
// and again, so a scan's work and its answer are both bounded by the
// document's size: a project that would go beyond either is too large. A
// scan reads every sequence for its statistics but makes clip items only for
// the final cut.
//
// Nothing here keeps state between calls; everything runs on the caller's
// thread. A parsed Document is not shared between threads.
#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace prscan {

inline constexpr std::uint64_t kDiskCap = 268'435'456;      // 256 MiB on disk
inline constexpr std::size_t kInflateCap = 1'073'741'824;   // 1 GiB inflated or raw
inline constexpr double kTicksPerSecond = 254016000000.0;
// The work one project scan may do, in units of elements visited, bytes of
// text read out and (some hundreds for each) clips, effects and parameters
// made: this many per byte of the document, plus a base.
inline constexpr std::uint64_t kAllowancePerByte = 16;
inline constexpr std::uint64_t kAllowanceBase = 16ull << 20;
// What one project scan's answer may hold in memory (the sequences' entries
// and the final cut's clip lists, as the JSON values take it): this many
// bytes per byte of the document, plus a base.
inline constexpr std::uint64_t kAnswerPerByte = 2;
inline constexpr std::uint64_t kAnswerBase = 16ull << 20;

inline constexpr std::string_view kTooBig = "too_big";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kNotXml = "not_xml";

inline constexpr std::string_view kTooLargeText = "the project is too large to read";

// --- Bytes -------------------------------------------------------------------

// The whole content of the regular file at `path` (links followed), at most
// `cap` bytes, read by fsutil::read_file (non-blocking and checked with
// fstat, so a FIFO or a device is refused rather than waited on) and told in
// this module's words. Fails with "too_big" (text "the project is too large
// to read") or "unreadable" (text: the system's error text, or "not a
// regular file").
core::Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap = kDiskCap);

// The gzip stream's first member inflated, or a copy of `bytes` when it is not
// a whole, intact gzip stream (no header, damaged data, bad trailer). None when
// the result would be longer than `cap`. Inflating streams into a buffer
// that grows with the output and stops at `cap` + 1 bytes; the trailer's size
// field can make no buffer larger.
std::optional<std::string> read_gzip_capped(std::string_view bytes, std::size_t cap = kInflateCap);

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: the largest output buffer that read_gzip_capped made on
// this thread since the last call (which resets it).
std::size_t take_largest_inflate_buffer();
// Test builds only: the ClipItems and TransitionItems made on this thread
// since the last call (which resets it).
std::size_t take_items_made();
}  // namespace testing
#endif

// --- The document ---------------------------------------------------------------

using Element = pugi::xml_node;

// A parsed document. The tree is parsed in place: names and texts point into
// `text`, which therefore never changes after the parse.
struct Document {
  std::string text;
  pugi::xml_document doc;
  Element root;
};

// Parses valid UTF-8 `text` in place. White-space-only text is kept when it is
// an element's only content; only XML's own entities and character references
// are expanded. A document type declaration is refused unless
// `allow_doctype`; a document without a root element or with more than one
// top-level element is refused. Fails with "not_xml", text: the parser's
// error text.
core::Result<std::unique_ptr<Document>> parse_xml(std::string text, bool allow_doctype);

// The element's name after its namespace prefix.
std::string_view local_name(Element e);

// The text of the element's first child when that child is text (character
// data or CDATA); none otherwise.
std::optional<std::string_view> first_text(Element e);

// The first child element with this local name; an empty element when none.
Element child(Element e, std::string_view name);

// Calls `visit` on every element below `top` (not `top` itself) in document
// order, without recursion; `visit` answers false to stop the walk.
template <typename Visit>
void for_each_descendant(Element top, Visit&& visit) {
  Element n = top.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      if (!visit(n)) return;
      if (Element c = n.first_child()) {
        n = c;
        continue;
      }
    }
    while (true) {
      if (n == top) return;
      if (Element s = n.next_sibling()) {
        n = s;
        break;
      }
      n = n.parent();
    }
  }
}

// Identifier text (ObjectID, else ObjectUID) to element; a later element with
// the same key replaces an earlier one. Borrows the Document's texts.
class ObjectTable {
 public:
  static ObjectTable build(Element root) {
    return build(root, [](Element) {});
  }
  // The same, calling also(element) on every element (the root first) in
  // document order on the way, so that a caller's own look at every element
  // costs no walk of its own.
  template <typename Also>
  static ObjectTable build(Element root, Also&& also);
  Element find(std::string_view key) const;

 private:
  // A large project has over a million objects and a look-up is made for
  // every reference the readers follow, so the table is made for locality.
  // Premiere numbers most objects 1, 2, 3 ... in document order: such
  // identifiers (decimal, no leading zero) index an array directly, which
  // is never longer than twice the number of identifiers seen plus a little,
  // so one huge number cannot make it large. The others (UUIDs, numbers
  // beyond the array) go into an open-addressing hash table, one array and
  // no node per entry, whose keys of up to 8 bytes are held in the slot
  // itself and longer ones are pointers into the document.
  struct Slot {
    std::uint64_t word = 0;  // the key's bytes, or a pointer to them
    std::uint32_t size = 0;
    std::uint32_t tag = 0;                  // the hash's high half
    pugi::xml_node_struct* node = nullptr;  // none: a free slot
  };
  static std::optional<std::size_t> index_of(std::string_view key);
  static std::uint64_t word_of(std::string_view key);
  std::size_t slot_of(std::string_view key, std::uint64_t hash) const;
  void enter(Element e);

  std::vector<pugi::xml_node_struct*> direct_;
  std::size_t entered_ = 0;  // identifiers seen
  std::vector<Slot> slots_;  // a power of two, at most 70% used
  std::size_t used_ = 0;
};

template <typename Also>
ObjectTable ObjectTable::build(Element root, Also&& also) {
  // pugixml's own walk (iterative, like for_each_descendant) goes from node
  // to node inside the library: a third of the calls of a walk from here.
  struct Walker : pugi::xml_tree_walker {
    ObjectTable& t;
    Also& also;
    Walker(ObjectTable& t, Also& also) : t(t), also(also) {}
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      also(Element(n));
      t.enter(n);
      return true;
    }
  };
  ObjectTable t;
  also(root);
  t.enter(root);
  Walker w(t, also);
  root.traverse(w);
  return t;
}

// The element that `e` refers to through its ObjectRef (else ObjectURef)
// attribute; an empty element when it has none or it does not resolve.
Element resolve_object_ref(const ObjectTable& table, Element e);

// The elements reached from `e` by a slash path of local names ("A/B"
// children; a leading ".//" takes every descendant for the first step).
std::vector<Element> select_path(Element e, std::string_view path);
// The first element that select_path reaches; empty when none.
Element first_at(Element e, std::string_view path);
// first_text of the first element that select_path reaches.
std::optional<std::string_view> element_text(Element e, std::string_view path);

// --- Numbers and JSON fields ------------------------------------------------------

// `value` rounded to `decimals` decimals through its correctly rounded text.
double round_decimals(double value, int decimals);
// A decimal number read from the whole of `text` (an optional sign, digits,
// fraction and exponent, or inf/nan); none when it does not read.
std::optional<double> read_decimal(std::string_view text);
// Unicode White_Space trimmed from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text);
// Ticks to seconds, rounded to three decimals; none or unreadable text is 0.0.
double ticks_to_seconds(std::optional<std::string_view> ticks);
// The member's number as a double; 0.0 when it is missing or not a number.
double number_field(const core::Json& value, std::string_view key);
// The member's text; "" when it is missing or not text.
std::string text_field(const core::Json& value, std::string_view key);
// The member itself; null when `value` is no object or lacks it.
const core::Json* member(const core::Json& value, std::string_view key);
// The member as a non-negative whole number; none otherwise.
std::optional<std::uint64_t> unsigned_field(const core::Json& value, std::string_view key);
// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

// --- Effects (Effect, Param, EffectSummary) ---------------------------------------

// One component read into {match, name, params}. Never fails.
core::Json read_effects(const ObjectTable& table, Element component);

struct EffectDigest {
  core::Json effects = core::Json::array();  // EffectSummary list
  core::Json motion = core::Json::object();   // Motion and Opacity findings
  core::Json text = core::Json::array();      // title texts
};
EffectDigest digest_effects(const std::vector<core::Json>& effects);

// The readable runs of a title parameter's value (itself and its Base64
// decoding, each read as UTF-16LE and as UTF-8): at most 12, no repeats.
std::vector<std::string> title_texts(std::string_view value);

// --- Sequences -------------------------------------------------------------------

// One ClipItem (without `track`) from a clip item object. Never fails.
core::Json read_clip_item(const ObjectTable& table, Element item);
// The SequenceScan of one sequence element. Never fails.
core::Json scan_sequence(const ObjectTable& table, Element sequence);
// The shape name of a frame size ("16:9", "2048x858", "?").
std::string aspect_name(std::int64_t width, std::int64_t height);

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: what a project scan counts the sequence's clip lists to
// take in its answer before it makes them, and what they take once made
// (both as members of an object, in the units that bound the answer).
struct ListBytes {
  std::uint64_t counted = 0, made = 0;
};
ListBytes list_bytes(const ObjectTable& table, Element sequence);
}  // namespace testing
#endif

// --- Statistics ----------------------------------------------------------------------

core::Json sequence_stats(const core::Json& sequence);
// The q-th percentile (nearest rank, rounded to two decimals); none when empty.
std::optional<double> percentile(std::vector<double> values, double q);
// [[name, count], ...] most frequent first, ties in first-seen order.
core::Json rank_names(const std::vector<std::string>& names, std::size_t limit);

// --- The project -------------------------------------------------------------------

// The position of the final cut in a list of SequenceScans (or of their
// copies without clips); none when no sequence has video clips.
std::optional<std::size_t> pick_final(const core::Json& sequences);

// The ProjectScan of the project file at `path`. Fails with "too_big" (also
// when the scan's work or its answer would go beyond the document's
// allowance), "unreadable" or "not_xml"; the error's text is the message for
// the user:
// "the project is too large to read", "the project could not be read: ...",
// "the project is not readable XML" or "the project is not readable XML: ...".
core::Result<core::Json> scan_project(const std::string& path);

}  // namespace prscan
