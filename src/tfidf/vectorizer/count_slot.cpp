#include "tfidf/vectorizer/count_slot.h"

#include <algorithm>
#include <unordered_map>

namespace tarvo {

std::vector<std::pair<std::string_view, std::uint64_t>> distinct_terms(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary) {
  std::vector<std::pair<std::string_view, std::uint64_t>> terms;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(vocabulary.size());
  for (const auto& [key, index] : vocabulary) {
    const auto [at, inserted] = position.try_emplace(key, terms.size());
    if (inserted) {
      terms.emplace_back(key, index);
    } else {
      terms[at->second].second = index;
    }
  }
  return terms;
}

const BrokenTerm* find_broken_term(const std::vector<BrokenTerm>& sorted, std::string_view term) {
  const auto at = std::lower_bound(sorted.begin(), sorted.end(), term,
                                   [](const BrokenTerm& b, std::string_view t) { return b.term < t; });
  return at != sorted.end() && at->term == term ? &*at : nullptr;
}

}  // namespace tarvo
