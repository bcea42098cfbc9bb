#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tfidf/tokenizer/char_trigrams.h"
#include "tfidf/vectorizer/term_table.h"
#include "tfidf/vectorizer/trigram_index.h"
#include "tfidf/vectorizer/word_index.h"

namespace tarvo {
namespace {

// Keys of every length from 0 to 40 bytes, many sharing prefixes and
// differing only in the last byte or in length, so that the hash reads its
// head and tail pieces right; checked against std::unordered_map.
TEST(TermTableTest, FindsEveryKeyAndNothingElse) {
  std::mt19937_64 random(7);
  std::unordered_map<std::string, std::uint32_t> expected;
  while (expected.size() < 20000) {
    std::string key(random() % 41, '\0');
    for (char& c : key) c = static_cast<char>('a' + random() % 3);
    expected.emplace(key, static_cast<std::uint32_t>(expected.size() + 1));
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> entries(expected.begin(), expected.end());
  const TermTable table = build_term_table(entries);
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(find_term(table, key), value) << key;
    for (const std::string& probe : {key + "a", key + "d", std::string("d") + key}) {
      if (!expected.count(probe)) {
        EXPECT_EQ(find_term(table, probe), 0u) << probe;
      }
    }
  }
}

// Keys: ASCII and not, keys that are not three well-formed code points, a
// key spelling U+FFFD, and terms whose index breaks a limit.
TEST(TrigramIndexTest, HoldsOnlyWellFormedThreeCharacterKeys) {
  const TrigramIndex index = build_trigram_index(
      {{"abc", 0}, {"\xC3\xA9\xF0\x9F\x98\x80 ", 1}, {"ab", 2}, {"abcd", 3}, {"a\xFF" "b", 4},
       {"a\xEF\xBF\xBD" "b", 5}, {"zzz", 6}, {"yy\xC3\xA9", 9}},
      7);
  const CountSlot unknown = unknown_term_slot(8);
  const CountSlot broken = broken_term_slot(8);
  struct Case {
    std::uint64_t key;
    CountSlot slot;
  };
  for (const Case& c : {Case{pack_trigram('a', 'b', 'c'), 0}, Case{pack_trigram(0xE9, 0x1F600, ' '), 1},
                        Case{pack_trigram('a', 0xFFFD, 'b'), 5}, Case{pack_trigram('z', 'z', 'z'), 6},
                        Case{pack_trigram('a', 'b', 'd'), unknown}, Case{pack_trigram('a', 'c', 'b'), unknown},
                        Case{pack_trigram(0, 0, 0), unknown}, Case{pack_trigram(0xE9, 0x1F600, '!'), unknown},
                        Case{pack_trigram('y', 'y', 0xE9), broken}}) {
    EXPECT_EQ(trigram_slot(index, c.key), c.slot) << std::hex << c.key;
  }
  ASSERT_EQ(index.broken.size(), 1u);
  EXPECT_EQ(index.broken[0].term, "yy\xC3\xA9");
  EXPECT_EQ(index.broken[0].index, 9u);
}

// Three vocabularies (unigrams, bigrams, both) sharing words: every token of
// every member finds its own counter, whichever member holds the word.
TEST(WordIndexTest, SharedMembersKeepTheirOwnCounters) {
  const std::vector<std::pair<std::string, std::uint64_t>> unigrams = {
      {"free", 0}, {"money", 1}, {"free money", 2}, {"now", 3}};
  const std::vector<std::pair<std::string, std::uint64_t>> bigrams = {
      {"free money", 0}, {"money now", 1}, {"free", 2}, {"a b c", 3}, {" now", 4}, {"cash now", 9}};
  const std::vector<std::pair<std::string, std::uint64_t>> both = {
      {"money", 0}, {"money now", 1}, {"cash", 2}};
  const WordVocabulary sources[] = {{&unigrams, TokenMode::WordUnigrams, 4},
                                    {&bigrams, TokenMode::WordBigrams, 6},
                                    {&both, TokenMode::WordUnigramsAndBigrams, 3}};
  const WordIndex index = build_word_index(sources);
  ASSERT_EQ(index.members.size(), 3u);
  EXPECT_EQ(index.members[1].columns, 6u);
  struct Case {
    std::size_t member;
    const char* token;
    CountSlot slot;
  };
  for (const Case& c : {Case{0, "free", 0}, Case{0, "now", 3}, Case{0, "cash", unknown_term_slot(4)},
                        Case{1, "free money", 0}, Case{1, "money now", 1},
                        Case{1, "now free", unknown_term_slot(6)}, Case{1, "cash now", broken_term_slot(6)},
                        Case{2, "money", 0}, Case{2, "cash", 2}, Case{2, "money now", 1},
                        Case{2, "free", unknown_term_slot(3)}, Case{2, "free money", unknown_term_slot(3)}}) {
    EXPECT_EQ(word_token_slot(index, c.member, c.token), c.slot) << c.member << " " << c.token;
  }
}

}  // namespace
}  // namespace tarvo
