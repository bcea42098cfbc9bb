// Vocabulary table: term bytes to column, looked up with a view of a token.
//
// Open addressing with linear probing over a power-of-two slot array kept at
// most half full, so a miss ends at an empty slot after a short probe. The
// keys live in one byte arena; each slot keeps the full 64-bit hash, so nearly
// every mismatch is settled without touching key bytes. For the character
// trigram mode a second, integer-keyed table maps the three code points of a
// trigram (packed as in char_trigrams.h) to the column, so trigrams are looked
// up without forming their bytes.
//
// A term whose index breaks the model's limits (not below V, or not below the
// idf length) stays in the table but is marked broken: the vectorizer reports
// it only when a text contains it, and never uses its index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tfidf/vectorizer/term_hash.h"

namespace tarvo {

// What a lookup yields: a column below kBrokenTerm, kBrokenTerm | i for the
// i-th broken term, or kUnknownTerm.
inline constexpr std::uint32_t kUnknownTerm = 0xFFFFFFFFu;
inline constexpr std::uint32_t kBrokenTerm = 0x80000000u;

// Marks an empty trigram slot: packed trigrams never use bit 63.
inline constexpr std::uint64_t kNoTrigram = ~std::uint64_t{0};

struct BrokenTerm {
  std::string term;
  std::uint64_t index;
};

struct VocabularyTable {
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t key_offset = 0;  // into key_bytes
    std::uint32_t key_length = 0;
    std::uint32_t result = kUnknownTerm;  // kUnknownTerm marks an empty slot
  };
  struct TrigramSlot {
    std::uint64_t key = kNoTrigram;
    std::uint32_t result = kUnknownTerm;
  };

  std::size_t size = 0;        // distinct terms: the column count V
  std::size_t idf_length = 0;  // the other limit a column must stay below
  std::vector<Slot> slots;
  std::string key_bytes;
  std::vector<TrigramSlot> trigram_slots;  // holds no key unless built for trigrams
  unsigned trigram_shift = 64;
  std::vector<BrokenTerm> broken_terms;
};

// Builds the table from the vocabulary in stored order (a repeated key's later
// index replaces the earlier one). `idf_length` sets the limit a term's index
// must stay below, together with the number of distinct terms.
VocabularyTable build_vocabulary_table(
    const std::vector<std::pair<std::string, std::uint64_t>>& vocabulary,
    std::size_t idf_length, bool with_trigram_index);

inline std::uint32_t find_term(const VocabularyTable& table, std::string_view token) {
  const std::uint64_t hash = hash_term(token.data(), token.size());
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const VocabularyTable::Slot& slot = table.slots[i];
    if (slot.result == kUnknownTerm) return kUnknownTerm;
    if (slot.hash == hash && slot.key_length == token.size() &&
        std::memcmp(table.key_bytes.data() + slot.key_offset, token.data(), token.size()) == 0) {
      return slot.result;
    }
  }
}

inline std::size_t trigram_home(std::uint64_t key, unsigned shift) {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift);
}

inline std::uint32_t find_trigram(const VocabularyTable& table, std::uint64_t key) {
  const std::size_t mask = table.trigram_slots.size() - 1;
  for (std::size_t i = trigram_home(key, table.trigram_shift);; i = (i + 1) & mask) {
    const VocabularyTable::TrigramSlot& slot = table.trigram_slots[i];
    if (slot.key == key) return slot.result;
    if (slot.key == kNoTrigram) return kUnknownTerm;
  }
}

}  // namespace tarvo
