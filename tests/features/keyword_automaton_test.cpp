#include "features/keyword_automaton.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarvo {
namespace {

KeywordTableCounts naive_counts(std::string_view text) {
  KeywordTableCounts counts{};
  for (std::size_t t = 0; t < kKeywordTableCount; ++t) {
    for (std::string_view keyword : keyword_table(static_cast<KeywordTable>(t))) {
      counts[t] += text.find(keyword) != std::string_view::npos;
    }
  }
  return counts;
}

// Texts glued from keywords, their prefixes and suffixes, and filler, so that
// keywords overlap, nest and break off: the cases an automaton's failure
// links must get right. Long texts take the four-piece scan.
TEST(KeywordAutomaton, AgreesWithPlainSubstringSearch) {
  std::vector<std::string> fragments = {" ", "x", ":", "-", "'", "."};
  for (std::size_t t = 0; t < kKeywordTableCount; ++t) {
    for (std::string_view keyword : keyword_table(static_cast<KeywordTable>(t))) {
      fragments.emplace_back(keyword);
      fragments.emplace_back(keyword.substr(0, keyword.size() / 2 + 1));
      fragments.emplace_back(keyword.substr(keyword.size() / 2));
    }
  }
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t pieces = round % 10 == 0 ? 400 : rng() % 12;
    for (std::size_t i = 0; i < pieces; ++i) text += fragments[rng() % fragments.size()];
    ASSERT_EQ(count_keyword_tables(text), naive_counts(text)) << text;
  }
}

// The longest keyword placed across each boundary between the pieces that
// long texts are split into.
TEST(KeywordAutomaton, FindsKeywordAcrossPieceBoundaries) {
  const std::string keyword = "verify your account";
  for (std::size_t size : {1024u, 1031u, 4099u}) {
    const std::size_t piece = size / 4;
    for (std::size_t boundary : {piece, 2 * piece, 3 * piece}) {
      for (std::size_t start = boundary - keyword.size() - 2; start <= boundary + 2; ++start) {
        std::string text(size, 'x');
        text.replace(start, keyword.size(), keyword);
        EXPECT_EQ(table_count(count_keyword_tables(text), KeywordTable::Phishing), 1u)
            << "size " << size << " start " << start;
      }
    }
  }
}

TEST(KeywordAutomaton, EveryEntryOfEveryTableIsFound) {
  for (std::size_t t = 0; t < kKeywordTableCount; ++t) {
    const auto table = static_cast<KeywordTable>(t);
    for (std::string_view keyword : keyword_table(table)) {
      EXPECT_GE(table_count(count_keyword_tables(keyword), table), 1u) << keyword;
    }
  }
}

}  // namespace
}  // namespace tarvo
