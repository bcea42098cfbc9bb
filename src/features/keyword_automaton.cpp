#include "features/keyword_automaton.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <vector>

namespace tarvo {
namespace {

// A bit per distinct keyword; the tables' size is bounded by kMaxKeywords.
using KeywordSet = std::bitset<kMaxKeywords>;

struct KeywordAutomaton {
  std::array<std::uint8_t, 256> byte_class{};
  std::size_t class_count = 1;
  // next[offset(state) + class] = offset(next state), offset = state * class_count.
  std::vector<std::uint16_t> next;
  // States are numbered so that every state with an output comes last.
  std::size_t first_accepting_offset = 0;
  std::vector<KeywordSet> accepting_output;  // by (offset - first_accepting_offset) / class_count
  std::array<KeywordSet, kKeywordTableCount> table_members{};
  std::size_t longest_keyword = 0;
};

struct Trie {
  std::vector<std::vector<int>> child;  // child[state][class], -1 when absent
  std::vector<KeywordSet> output;

  int add_state(std::size_t class_count) {
    child.emplace_back(class_count, -1);
    output.emplace_back();
    return static_cast<int>(child.size() - 1);
  }
};

std::vector<std::string_view> distinct_keywords(KeywordAutomaton& automaton) {
  std::vector<std::string_view> keywords;
  for (std::size_t t = 0; t < kKeywordTableCount; ++t) {
    for (std::string_view keyword : keyword_table(static_cast<KeywordTable>(t))) {
      auto it = std::find(keywords.begin(), keywords.end(), keyword);
      std::size_t id = static_cast<std::size_t>(it - keywords.begin());
      if (it == keywords.end()) keywords.push_back(keyword);
      automaton.longest_keyword = std::max(automaton.longest_keyword, keyword.size());
      automaton.table_members[t].set(id);
    }
  }
  return keywords;
}

void assign_byte_classes(KeywordAutomaton& automaton,
                         const std::vector<std::string_view>& keywords) {
  for (std::string_view keyword : keywords) {
    for (char c : keyword) {
      auto& cls = automaton.byte_class[static_cast<unsigned char>(c)];
      if (cls == 0) cls = static_cast<std::uint8_t>(automaton.class_count++);
    }
  }
}

Trie build_trie(const KeywordAutomaton& automaton, const std::vector<std::string_view>& keywords) {
  Trie trie;
  trie.add_state(automaton.class_count);
  for (std::size_t id = 0; id < keywords.size(); ++id) {
    int state = 0;
    for (char c : keywords[id]) {
      std::size_t cls = automaton.byte_class[static_cast<unsigned char>(c)];
      if (trie.child[state][cls] < 0) {
        int added = trie.add_state(automaton.class_count);
        trie.child[state][cls] = added;
      }
      state = trie.child[state][cls];
    }
    trie.output[state].set(id);
  }
  return trie;
}

// Turns the trie into a complete transition function (missing edges follow the
// failure links) and merges each state's output with its failure state's.
// Returns the states in breadth-first order.
std::vector<int> complete_transitions(Trie& trie, std::size_t class_count) {
  std::vector<int> fail(trie.child.size(), 0);
  std::vector<int> order{0};
  std::deque<int> queue;
  for (std::size_t c = 0; c < class_count; ++c) {
    int& target = trie.child[0][c];
    if (target < 0) {
      target = 0;
    } else {
      queue.push_back(target);
    }
  }
  while (!queue.empty()) {
    int state = queue.front();
    queue.pop_front();
    order.push_back(state);
    trie.output[state] |= trie.output[fail[state]];
    for (std::size_t c = 0; c < class_count; ++c) {
      int& target = trie.child[state][c];
      int fallback = trie.child[fail[state]][c];
      if (target < 0) {
        target = fallback;
      } else {
        fail[target] = fallback;
        queue.push_back(target);
      }
    }
  }
  return order;
}

KeywordAutomaton build_automaton() {
  KeywordAutomaton automaton;
  std::vector<std::string_view> keywords = distinct_keywords(automaton);
  assign_byte_classes(automaton, keywords);
  Trie trie = build_trie(automaton, keywords);
  const std::size_t classes = automaton.class_count;
  std::vector<int> order = complete_transitions(trie, classes);

  // Renumber: states without output first (the start state is one of them),
  // then the accepting ones, so "has output" is one comparison.
  std::stable_partition(order.begin(), order.end(),
                        [&](int state) { return trie.output[state].none(); });
  std::vector<std::size_t> offset(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) offset[order[i]] = i * classes;
  // The keyword tables are fixed; growing them past 16-bit offsets is a
  // programming error that the first test run reports.
  if (order.size() * classes > 0x10000) std::abort();
  automaton.next.resize(order.size() * classes);
  automaton.first_accepting_offset = automaton.next.size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    int state = order[i];
    for (std::size_t c = 0; c < classes; ++c) {
      automaton.next[i * classes + c] = static_cast<std::uint16_t>(offset[trie.child[state][c]]);
    }
    if (trie.output[state].any()) {
      if (automaton.accepting_output.empty()) automaton.first_accepting_offset = i * classes;
      automaton.accepting_output.push_back(trie.output[state]);
    }
  }
  return automaton;
}

const KeywordAutomaton& keyword_automaton() {
  static const KeywordAutomaton automaton = build_automaton();  // thread-safe one-time build
  return automaton;
}

// Adds the output of an accepting state to `found`.
void record_output(const KeywordAutomaton& automaton, std::size_t state, KeywordSet& found) {
  found |= automaton.accepting_output[(state - automaton.first_accepting_offset) /
                                      automaton.class_count];
}

// Runs the automaton over text[from, to) starting in `state`; returns the end state.
std::size_t scan(const KeywordAutomaton& automaton, const unsigned char* text, std::size_t from,
                 std::size_t to, std::size_t state, KeywordSet& found) {
  const std::uint16_t* next = automaton.next.data();
  const std::uint8_t* byte_class = automaton.byte_class.data();
  const std::size_t first_accepting = automaton.first_accepting_offset;
  for (std::size_t i = from; i < to; ++i) {
    state = next[state + byte_class[text[i]]];
    if (state >= first_accepting) record_output(automaton, state, found);
  }
  return state;
}

// A single scan is one long chain of dependent table loads. Long texts are
// cut into four pieces scanned side by side, so the four chains overlap in the
// processor. Each piece after the first starts longest_keyword - 1 bytes
// early: a keyword that ends in a piece then lies wholly inside its scan.
void scan_four_pieces(const KeywordAutomaton& automaton, const unsigned char* text,
                      std::size_t size, KeywordSet& found) {
  const std::size_t piece = size / 4;
  const std::size_t overlap = automaton.longest_keyword - 1;
  const unsigned char* t0 = text;
  const unsigned char* t1 = text + piece - overlap;
  const unsigned char* t2 = text + 2 * piece - overlap;
  const unsigned char* t3 = text + 3 * piece - overlap;
  const std::uint16_t* next = automaton.next.data();
  const std::uint8_t* byte_class = automaton.byte_class.data();
  const std::size_t first_accepting = automaton.first_accepting_offset;
  std::size_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  // All four step together over the length of the first (shortest) piece.
  for (std::size_t i = 0; i < piece; ++i) {
    s0 = next[s0 + byte_class[t0[i]]];
    s1 = next[s1 + byte_class[t1[i]]];
    s2 = next[s2 + byte_class[t2[i]]];
    s3 = next[s3 + byte_class[t3[i]]];
    if (std::max(std::max(s0, s1), std::max(s2, s3)) >= first_accepting) {
      for (std::size_t state : {s0, s1, s2, s3}) {
        if (state >= first_accepting) record_output(automaton, state, found);
      }
    }
  }
  // Pieces 1 and 2 have `overlap` bytes left, piece 3 runs to the end.
  scan(automaton, t1, piece, piece + overlap, s1, found);
  scan(automaton, t2, piece, piece + overlap, s2, found);
  scan(automaton, t3, piece, static_cast<std::size_t>(text + size - t3), s3, found);
}

constexpr std::size_t kMinSizeForPieces = 1024;

}  // namespace

KeywordTableCounts count_keyword_tables(std::string_view lowered) {
  const KeywordAutomaton& automaton = keyword_automaton();
  const auto* text = reinterpret_cast<const unsigned char*>(lowered.data());
  KeywordSet found;
  if (lowered.size() < kMinSizeForPieces) {
    scan(automaton, text, 0, lowered.size(), 0, found);
  } else {
    scan_four_pieces(automaton, text, lowered.size(), found);
  }
  KeywordTableCounts counts{};
  for (std::size_t t = 0; t < kKeywordTableCount; ++t) {
    counts[t] = static_cast<std::uint32_t>((found & automaton.table_members[t]).count());
  }
  return counts;
}

}  // namespace tarvo
