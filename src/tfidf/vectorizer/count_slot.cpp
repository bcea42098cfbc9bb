/*
 * Collapses repeated vocabulary keys through an intern table and finds broken terms by binary
 * search.
 */
#include "tfidf/vectorizer/count_slot.h"

#include <algorithm>

#include "tfidf/vectorizer/intern_table.h"
#include "tfidf/vectorizer/term_hash.h"

namespace tarvo {

std::vector<std::pair<std::string_view, std::uint64_t>> distinct_terms(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary) {
  std::vector<std::pair<std::string_view, std::uint64_t>> terms;
  terms.reserve(vocabulary.size());
  InternTable<std::string_view, TermHash> positions(vocabulary.size());
  for (const auto& [key, index] : vocabulary) {
    // An id is also the key's position in terms, as both grow only on a new key: a:0, b:1, a:5
    // ends as a:5, b:1.
    const auto [position, added] = positions.intern(key);
    if (added) {
      terms.emplace_back(key, index);
    } else {
      terms[position].second = index;
    }
  }
  return terms;
}

const BrokenTerm* find_broken_term(const std::vector<BrokenTerm>& sorted, std::string_view term) {
  const auto at = std::lower_bound(sorted.begin(), sorted.end(), term,
                                   [](const BrokenTerm& b, std::string_view t) { return b.term < t; });
  // lower_bound may stop at a greater term, so equality is checked too.
  return at != sorted.end() && at->term == term ? &*at : nullptr;
}

}  // namespace tarvo
