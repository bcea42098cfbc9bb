/*
 * Checks term lookup against a std::unordered_map filled from the same pairs, and trigram lookup
 * against a few hand-picked keys. Both tests build a table from key and column pairs, then query
 * it. Near misses must come back as kUnknownTerm.
 */
#include "tfidf/vectorizer/vocabulary_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tfidf/tokenizer/char_trigrams.h"

namespace tarvo {
namespace {

// Keys of every length from 0 to 40 bytes, many sharing prefixes and
// differing only in the last byte or in length, so that the hash reads its
// head and tail pieces right; checked against std::unordered_map.
TEST(VocabularyTableTest, FindsEveryKeyAndNothingElse) {
  std::mt19937_64 random(7);
  std::vector<std::pair<std::string, std::uint64_t>> vocabulary;
  std::unordered_map<std::string, std::uint64_t> expected;
  // Columns wrap, so entry 15000 gets column 0 again. Short keys repeat too, and the last column
  // given for a key is the one that counts.
  for (std::size_t i = 0; i < 20000; ++i) {
    std::string key(random() % 41, '\0');
    for (char& c : key) c = static_cast<char>('a' + random() % 3);
    vocabulary.emplace_back(key, vocabulary.size() % 15000);
    expected[key] = vocabulary.back().second;
  }
  const VocabularyTable table = build_vocabulary_table(vocabulary, 15000, false);
  ASSERT_EQ(table.size, expected.size());
  for (const auto& [key, column] : expected) {
    const std::uint32_t found = find_term(table, key);
    if (column < table.size) {
      EXPECT_EQ(found, column) << key;
    } else {
      ASSERT_NE(found & kBrokenTerm, 0u) << key;
      EXPECT_EQ(table.broken_terms[found & ~kBrokenTerm].index, column);
    }
    // Keys use only a, b and c, so a probe with d is surely absent; key + "a" may be a real key,
    // hence the count check.
    for (const std::string& probe : {key + "a", key + "d", std::string("d") + key}) {
      if (!expected.count(probe)) {
        EXPECT_EQ(find_term(table, probe), kUnknownTerm) << probe;
      }
    }
  }
}

TEST(VocabularyTableTest, TrigramIndexHoldsOnlyWellFormedThreeCharacterKeys) {
  // Key 1 is seven bytes but three code points. Key 4 holds a byte that is invalid in UTF-8, key 5
  // a properly encoded U+FFFD, and only the latter may answer for 0xFFFD.
  const VocabularyTable table = build_vocabulary_table(
      {{"abc", 0}, {"\xC3\xA9\xF0\x9F\x98\x80 ", 1}, {"ab", 2}, {"abcd", 3}, {"a\xFF" "b", 4},
       {"a\xEF\xBF\xBD" "b", 5}},
      6, true);
  EXPECT_EQ(find_trigram(table, pack_trigram('a', 'b', 'c')), 0u);
  EXPECT_EQ(find_trigram(table, pack_trigram(0xE9, 0x1F600, ' ')), 1u);
  EXPECT_EQ(find_trigram(table, pack_trigram('a', 0xFFFD, 'b')), 5u);
  EXPECT_EQ(find_trigram(table, pack_trigram('a', 'b', 'd')), kUnknownTerm);
  EXPECT_EQ(find_trigram(table, pack_trigram(0, 0, 0)), kUnknownTerm);
}

}  // namespace
}  // namespace tarvo
