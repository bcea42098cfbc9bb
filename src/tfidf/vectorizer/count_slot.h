// What a vocabulary lookup hands the counting loop: a counter of the text's
// tally (column_tally.h).
//
// A vectorizer with V columns counts into V + 2 counters: one per column, one
// that takes every token outside the vocabulary, and one that takes every
// token whose term breaks the model's limits (its index is not below V, or not
// below the idf length). Every lookup thus ends in a plain increment with no
// branch on what was found; a text that fed the broken counter is looked at
// again token by token to name the first such term (the rare path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

using CountSlot = std::uint32_t;

// Counters per column count V: the columns, then the two sinks.
inline constexpr std::size_t kSinkCounters = 2;
inline CountSlot unknown_term_slot(std::size_t columns) { return static_cast<CountSlot>(columns); }
inline CountSlot broken_term_slot(std::size_t columns) {
  return static_cast<CountSlot>(columns + 1);
}

// Column counts whose counters a CountSlot can still address.
inline constexpr std::size_t kMaxColumns = std::numeric_limits<CountSlot>::max() - kSinkCounters;

// A vocabulary term whose stored index breaks a limit, kept for the message.
struct BrokenTerm {
  std::string term;
  std::uint64_t index;
};

// The distinct keys of a vocabulary in first-seen order, each with the index
// of its last occurrence (a repeated key's later index replaces the earlier).
// Their number is V. The views point into `vocabulary`.
std::vector<std::pair<std::string_view, std::uint64_t>> distinct_terms(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary);

// The broken term `term` of a list sorted by term, or null.
const BrokenTerm* find_broken_term(const std::vector<BrokenTerm>& sorted, std::string_view term);

// The counter of a term with stored `index`: its column, or the broken-term
// counter when the index is not below `limit` (the smaller of V and the idf
// length); the term is then added to `broken`.
inline CountSlot term_slot(std::string_view term, std::uint64_t index, std::size_t columns,
                           std::size_t limit, std::vector<BrokenTerm>& broken) {
  if (index < limit) return static_cast<CountSlot>(index);
  broken.push_back({std::string(term), index});
  return broken_term_slot(columns);
}

}  // namespace tarvo
