#include "core/wordmatch.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/textfmt.h"

namespace wordmatch {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kKeptBuffer = 1 << 20;  // entries; larger buffers are freed

// One byte of the scanned text folded as textfmt::ascii_lower folds it, on
// the fly: a line is scanned where it lies, never copied.
inline std::uint8_t fold(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

}  // namespace

core::Result<Matcher> Matcher::build(std::span<const std::string> patterns) {
  try {
    std::size_t total = 0;
    for (const auto& p : patterns) total += p.size();
    if (patterns.size() >= kNone || total >= kNone - 1) {
      return core::fail(kMatcherFailed, "too many words for one matcher");
    }

    // The reversed, folded patterns in sorted order, so that the trie can be
    // built with every new edge appended after its siblings.
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    keys.reserve(patterns.size());
    for (std::uint32_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i].empty()) continue;
      keys.emplace_back(textfmt::ascii_lower(std::string(patterns[i].rbegin(), patterns[i].rend())), i);
    }
    std::sort(keys.begin(), keys.end());

    // Trie with children kept as sibling lists in ascending byte order.
    std::vector<std::uint32_t> last_child{kNone}, next_sibling{kNone}, first_child{kNone};
    std::vector<std::uint8_t> byte_of{0};
    std::vector<std::uint32_t> term{0};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> terminals;  // pattern, node
    terminals.reserve(keys.size());
    for (const auto& [key, index] : keys) {
      std::uint32_t node = 0;
      for (char ch : key) {
        auto b = static_cast<std::uint8_t>(ch);
        std::uint32_t last = last_child[node];
        if (last != kNone && byte_of[last] == b) {
          node = last;
          continue;
        }
        auto fresh = static_cast<std::uint32_t>(byte_of.size());
        byte_of.push_back(b);
        last_child.push_back(kNone);
        first_child.push_back(kNone);
        next_sibling.push_back(kNone);
        term.push_back(0);
        if (last == kNone) {
          first_child[node] = fresh;
        } else {
          next_sibling[last] = fresh;
        }
        last_child[node] = fresh;
        node = fresh;
      }
      if (term[node] == 0) term[node] = index + 1;  // equal keys: the lowest index
      terminals.emplace_back(index, node);
    }
    last_child = {};

    Matcher m;
    const std::size_t n = byte_of.size();
    m.edge_begin_.assign(n + 1, 0);
    for (std::uint32_t s = 0; s < n; ++s) {
      std::uint32_t count = 0;
      for (std::uint32_t c = first_child[s]; c != kNone; c = next_sibling[c]) ++count;
      m.edge_begin_[s + 1] = m.edge_begin_[s] + count;
    }
    m.edge_bytes_.resize(m.edge_begin_[n]);
    m.edge_targets_.resize(m.edge_begin_[n]);
    for (std::uint32_t s = 0; s < n; ++s) {
      std::uint32_t at = m.edge_begin_[s];
      for (std::uint32_t c = first_child[s]; c != kNone; c = next_sibling[c], ++at) {
        m.edge_bytes_[at] = byte_of[c];
        m.edge_targets_[at] = c;
      }
    }
    first_child = {};
    next_sibling = {};
    byte_of = {};

    m.root_.assign(256, kNone);
    for (std::uint32_t e = m.edge_begin_[0]; e < m.edge_begin_[1]; ++e) {
      m.root_[m.edge_bytes_[e]] = m.edge_targets_[e];
    }

    // Failure links and outputs, breadth first so that a state's failure
    // target (always shallower) is done before the state itself.
    m.fail_.assign(n, 0);
    m.out_.assign(n, 0);
    std::vector<std::uint32_t> queue;
    queue.reserve(n);
    queue.push_back(0);
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      std::uint32_t u = queue[qi];
      for (std::uint32_t e = m.edge_begin_[u]; e < m.edge_begin_[u + 1]; ++e) {
        std::uint32_t v = m.edge_targets_[e];
        std::uint8_t b = m.edge_bytes_[e];
        std::uint32_t f = u != 0 ? m.step(m.fail_[u], b) : 0;
        m.fail_[v] = f;
        m.out_[v] = term[v] != 0 ? term[v] : m.out_[f];
        queue.push_back(v);
      }
    }

    m.lengths_.reserve(patterns.size());
    for (const auto& p : patterns) m.lengths_.push_back(static_cast<std::uint32_t>(p.size()));
    // Equal keys come out of the sorted list side by side, by index; each
    // links to the next, starting from the one the state's output names.
    m.terminal_.assign(patterns.size(), kNone);
    m.same_next_.assign(patterns.size(), kNone);
    for (std::size_t k = 0; k < terminals.size(); ++k) {
      m.terminal_[terminals[k].first] = terminals[k].second;
      if (k + 1 < terminals.size() && terminals[k + 1].second == terminals[k].second) {
        m.same_next_[terminals[k].first] = terminals[k + 1].first;
      }
    }
    return m;
  } catch (const std::bad_alloc&) {
    return core::fail(kMatcherFailed, "not enough memory for the word matcher");
  } catch (const std::length_error&) {
    return core::fail(kMatcherFailed, "not enough memory for the word matcher");
  }
}

// The goto function: the child of `state` on `byte`, or kNone.
std::uint32_t Matcher::next_state(std::uint32_t state, std::uint8_t byte) const {
  if (state == 0) return root_[byte];
  std::uint32_t lo = edge_begin_[state], hi = edge_begin_[state + 1];
  if (hi - lo <= 8) {
    for (std::uint32_t e = lo; e < hi; ++e) {
      if (edge_bytes_[e] == byte) return edge_targets_[e];
    }
    return kNone;
  }
  auto first = edge_bytes_.begin() + lo, last = edge_bytes_.begin() + hi;
  auto it = std::lower_bound(first, last, byte);
  if (it == last || *it != byte) return kNone;
  return edge_targets_[lo + static_cast<std::uint32_t>(it - first)];
}

// The automaton's move on `byte` from `state`: its goto edge when it has
// one, else the move from its failure link; the root when not even the
// root has an edge on `byte`.
std::uint32_t Matcher::step(std::uint32_t state, std::uint8_t byte) const {
  while (true) {
    std::uint32_t t = next_state(state, byte);
    if (t != kNone) return t;
    if (state == 0) return 0;
    state = fail_[state];
  }
}

void Matcher::for_each_match(std::string_view text,
                             const std::function<void(const Match&)>& on_match) const {
  const std::size_t n = text.size();
  if (n == 0 || lengths_.empty()) return;
  // longest[i]: 1 + index of the longest pattern that starts at byte i.
  // The buffer is kept per thread (a line is scanned once per word set);
  // taking it out keeps a nested search from sharing it.
  thread_local std::vector<std::uint32_t> spare;
  std::vector<std::uint32_t> longest = std::move(spare);
  longest.assign(n, 0);
  std::uint32_t s = 0;
  for (std::size_t i = n; i-- > 0;) {
    s = step(s, fold(static_cast<std::uint8_t>(text[i])));
    longest[i] = out_[s];
  }
  for (std::size_t i = 0; i < n;) {
    if (longest[i] == 0) {
      ++i;
      continue;
    }
    std::uint32_t p = longest[i] - 1;
    Match m{i, i + lengths_[p], p};
    on_match(m);
    i = m.end;
  }
  if (longest.capacity() <= kKeptBuffer) spare = std::move(longest);
}

void Matcher::for_each_occurring(std::string_view text,
                                 const std::function<void(std::uint32_t)>& on_pattern) const {
  if (text.empty() || lengths_.empty()) return;
  // seen[p] == generation: the pattern p and every pattern of its output
  // chain were reported in this search. The chain of a pattern is always the
  // same, so a walk stops at the first pattern already seen, and each
  // pattern is walked over once per search. Kept per thread and taken out,
  // like the buffer of for_each_match.
  struct Seen {
    std::vector<std::uint32_t> marks;
    std::uint32_t generation = 0;
  };
  thread_local Seen spare;
  Seen seen = std::move(spare);
  if (++seen.generation == 0) {
    seen.marks.assign(seen.marks.size(), 0);
    seen.generation = 1;
  }
  if (seen.marks.size() < lengths_.size()) seen.marks.resize(lengths_.size(), 0);
  std::uint32_t s = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    s = step(s, fold(static_cast<std::uint8_t>(text[i])));
    for (std::uint32_t o = out_[s]; o != 0;) {
      const std::uint32_t p = o - 1;
      if (seen.marks[p] == seen.generation) break;
      seen.marks[p] = seen.generation;
      for (std::uint32_t q = p; q != kNone; q = same_next_[q]) on_pattern(q);
      o = out_[fail_[terminal_[p]]];
    }
  }
  if (seen.marks.size() <= kKeptBuffer) spare = std::move(seen);
}

std::vector<Match> Matcher::find_all(std::string_view text) const {
  std::vector<Match> out;
  for_each_match(text, [&](const Match& m) { out.push_back(m); });
  return out;
}

}  // namespace wordmatch
