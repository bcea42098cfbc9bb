// Character-trigram vocabulary: the three code points of a trigram to the
// counter it goes to (count_slot.h).
//
// Nearly every trigram of real mail is pure ASCII, so those are looked up in
// two levels indexed by the characters themselves: the first two pick a block
// of 128 counters, the third the counter within it. Pairs that begin no
// vocabulary trigram share one block of unknown-term counters, so a lookup is
// two dependent loads with no branch and no comparison. For a vocabulary of
// 30,000 trigrams the blocks take some 3,000 x 512 bytes and stay in the
// second-level cache. Any other trigram (one code point at or above U+0080)
// is looked up by its packed key (char_trigrams.h) in an open-addressing
// table.
//
// Vocabulary keys that are not exactly three well-formed code points can never
// equal a trigram of a text and take no entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tfidf/tokenizer/char_trigrams.h"
#include "tfidf/vectorizer/count_slot.h"

namespace tarvo {

struct TrigramIndex {
  std::size_t columns = 0;     // V: distinct vocabulary keys
  std::size_t idf_length = 0;  // the idf length the counters were checked against
  // ASCII trigrams: block_of[(a << 7) | b] is the offset in `blocks` of the
  // 128 counters of (a, b, 0..127); block 0 holds only unknown_term_slot.
  std::vector<std::uint32_t> block_of;
  std::vector<CountSlot> blocks;
  // Other trigrams, by packed key; kNoTrigramKey marks an empty slot.
  struct Entry {
    std::uint64_t key;
    CountSlot slot;
  };
  std::vector<Entry> others;
  unsigned others_shift = 64;
  std::vector<BrokenTerm> broken;  // sorted by term
};

inline constexpr std::uint64_t kNoTrigramKey = ~std::uint64_t{0};  // never a packed trigram

// Builds the index from the vocabulary in stored order (a repeated key's later
// index replaces the earlier); a term's index must be below both V and
// `idf_length`, or the term counts as broken.
TrigramIndex build_trigram_index(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary,
    std::size_t idf_length);

// The counter of the ASCII trigram (a, b, c), all below 0x80.
inline CountSlot ascii_trigram_slot(const TrigramIndex& index, unsigned a, unsigned b,
                                    unsigned c) {
  return index.blocks[index.block_of[(a << 7) | b] + c];
}

inline std::size_t other_trigram_home(std::uint64_t key, unsigned shift) {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift);
}

// The counter of any packed trigram.
inline CountSlot trigram_slot(const TrigramIndex& index, std::uint64_t key) {
  const auto [a, b, c] = unpack_trigram(key);
  if ((a | b | c) < 0x80) return ascii_trigram_slot(index, a, b, c);
  const std::size_t mask = index.others.size() - 1;
  for (std::size_t i = other_trigram_home(key, index.others_shift);; i = (i + 1) & mask) {
    const TrigramIndex::Entry& entry = index.others[i];
    if (entry.key == key) return entry.slot;
    if (entry.key == kNoTrigramKey) return unknown_term_slot(index.columns);
  }
}

}  // namespace tarvo
