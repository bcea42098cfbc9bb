// Word-mode vocabularies (word unigrams, word bigrams, or both) of one or
// several vectorizers, looked up together: a word of a text is hashed and
// looked up once, whichever and however many vectorizers count it.
//
// Every word that a vocabulary key is made of gets a word id: the unigram
// keys, and the two words of each bigram key. A word's id leads to its
// counter in each vectorizer that counts unigrams (a row of `unigram_slots`,
// one lane per such vectorizer). A bigram token is two adjacent word matches,
// so a bigram is looked up by the pair of its words' ids in an integer table,
// without forming its bytes; a pair leads to its counter in each vectorizer
// that counts bigrams. Id 0 stands for every word that is in no key, and
// bigram id 0 for every pair that is no bigram key: their rows hold the
// unknown-term counters, so the counting loop never branches on a miss.
//
// A key can only match a token of its own shape: unigram tokens hold no
// space, bigram tokens exactly one. Keys of any other shape take no entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tfidf/tokenizer/tokenizer.h"
#include "tfidf/vectorizer/count_slot.h"
#include "tfidf/vectorizer/term_table.h"

namespace tarvo {

inline constexpr std::size_t kNoLane = ~std::size_t{0};

// Vectorizers one word index may serve: the counting loop keeps a cursor per
// member in a fixed array.
inline constexpr std::size_t kMaxWordMembers = 8;

struct WordVocabulary {
  const std::vector<std::pair<std::string, std::uint64_t>>* vocabulary;
  TokenMode mode;  // a word mode
  std::size_t idf_length;
};

struct WordIndex {
  struct Member {
    TokenMode mode = TokenMode::WordUnigrams;
    std::size_t columns = 0;     // V: distinct vocabulary keys
    std::size_t idf_length = 0;  // the idf length the counters were checked against
    std::size_t unigram_lane = kNoLane;
    std::size_t bigram_lane = kNoLane;
    std::vector<BrokenTerm> broken;  // sorted by term
  };
  std::vector<Member> members;  // in the order given to build_word_index

  TermTable words;  // word -> id (>= 1)
  std::size_t unigram_lanes = 0;
  std::vector<CountSlot> unigram_slots;  // [id * unigram_lanes + lane]

  // Pair of word ids (first << 32 | second) -> bigram id (>= 1), by open
  // addressing with a one-byte tag per entry (0: empty): most pairs of a text
  // are no bigram key, and their lookups end in the small tag array.
  struct Pair {
    std::uint64_t key;
    std::uint32_t bigram;
  };
  std::vector<std::uint8_t> pair_tags;
  std::vector<Pair> pairs;
  std::size_t pairs_mask = 0;  // pairs.size() - 1
  unsigned pairs_shift = 64;
  std::size_t bigram_lanes = 0;
  std::vector<CountSlot> bigram_slots;  // [bigram id * bigram_lanes + lane]
};

// One member per vocabulary, in the given order; at most kMaxWordMembers.
WordIndex build_word_index(std::span<const WordVocabulary> vocabularies);

inline std::uint64_t word_pair_key(std::uint32_t first, std::uint32_t second) {
  return (std::uint64_t{first} << 32) | second;
}

inline std::uint64_t word_pair_hash(std::uint64_t key) { return key * 0x9e3779b97f4a7c15ull; }

// The entry a pair's probe starts at (the hash's top bits) and its tag (the
// next seven bits, made nonzero).
inline std::size_t word_pair_home(std::uint64_t hash, unsigned shift) {
  return static_cast<std::size_t>(hash >> shift);
}
inline std::uint8_t word_pair_tag(std::uint64_t hash, unsigned shift) {
  return static_cast<std::uint8_t>(((hash >> (shift - 7)) & 0x7F) | 0x80);
}

inline void prefetch_word_pair(const WordIndex& index, std::uint64_t key) {
  const std::size_t home = word_pair_home(word_pair_hash(key), index.pairs_shift);
  __builtin_prefetch(&index.pair_tags[home]);
  __builtin_prefetch(&index.pairs[home]);
}

// The bigram id of two word ids, or 0.
inline std::uint32_t find_word_pair(const WordIndex& index, std::uint64_t key) {
  const std::uint64_t hash = word_pair_hash(key);
  const std::uint8_t tag = word_pair_tag(hash, index.pairs_shift);
  const std::uint8_t* const tags = index.pair_tags.data();
  const WordIndex::Pair* const pairs = index.pairs.data();
  for (std::size_t i = word_pair_home(hash, index.pairs_shift);; i = (i + 1) & index.pairs_mask) {
    const std::uint8_t here = tags[i];
    if (here == 0) return 0;
    if (here == tag && pairs[i].key == key) return pairs[i].bigram;
  }
}

// The counter of one token (a word, or two words one space apart) of
// `member`, looked up from its bytes: the plain path, for naming a broken
// term.
CountSlot word_token_slot(const WordIndex& index, std::size_t member, std::string_view token);

}  // namespace tarvo
