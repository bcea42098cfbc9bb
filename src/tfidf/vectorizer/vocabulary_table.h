// Vocabulary table: term bytes to column, looked up with a view of a token.
//
// Open addressing with linear probing over a power-of-two slot array. Probing
// reads a parallel array of one-byte tags (seven bits of the hash, or 0 for an
// empty slot) that stays in cache where the slots would not: most tokens of a
// text are not in the vocabulary (nearly all bigrams), and their lookups end
// there. Thanks to the tags the slots can be three quarters full. A slot is
// half a cache line and holds keys of up to 16 bytes itself (most words and
// many bigrams), so a hit usually costs one slot read; longer keys live in a
// byte arena. Each slot keeps the full 64-bit hash, so a tag collision is
// settled without comparing key bytes.
//
// For the character trigram mode a second, integer-keyed table maps the three
// code points of a trigram (packed as in char_trigrams.h) to the column, so
// trigrams are looked up without forming their bytes.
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

inline constexpr std::size_t kInlineKeyBytes = 16;

struct BrokenTerm {
  std::string term;
  std::uint64_t index;
};

struct VocabularyTable {
  struct alignas(32) Slot {
    std::uint64_t hash = 0;
    std::uint32_t key_length = 0;
    std::uint32_t result = kUnknownTerm;
    // The key itself when it has at most kInlineKeyBytes bytes, else the
    // key's offset into key_bytes (8 bytes, native order).
    char key[kInlineKeyBytes] = {};
  };
  struct TrigramSlot {
    std::uint64_t key = kNoTrigram;
    std::uint32_t result = kUnknownTerm;
  };

  std::size_t size = 0;        // distinct terms: the column count V
  std::size_t idf_length = 0;  // the other limit a column must stay below
  std::vector<std::uint8_t> tags;  // per slot: 0 empty, else term_tag(hash)
  std::vector<Slot> slots;
  std::string key_bytes;  // keys longer than kInlineKeyBytes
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

// The top seven bits of the hash (the slot index uses the low bits), never 0.
inline std::uint8_t term_tag(std::uint64_t hash) {
  return static_cast<std::uint8_t>((hash >> 57) | 0x80);
}

// Whether the n bytes at a and b are equal, for n <= 16: two overlapping
// loads per side instead of a library call.
inline bool equal_short_bytes(const char* a, const char* b, std::size_t n) {
  using term_hash_detail::load32;
  using term_hash_detail::load64;
  if (n >= 8) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool slot_holds(const VocabularyTable& table, const VocabularyTable::Slot& slot,
                       std::string_view key) {
  if (slot.key_length != key.size()) return false;
  if (key.size() <= kInlineKeyBytes) return equal_short_bytes(slot.key, key.data(), key.size());
  std::uint64_t offset;
  std::memcpy(&offset, slot.key, sizeof offset);
  return std::memcmp(table.key_bytes.data() + offset, key.data(), key.size()) == 0;
}

// Starts fetching the memory a lookup of a token with this hash reads first.
inline void prefetch_term(const VocabularyTable& table, std::uint64_t hash) {
  const std::size_t home = hash & (table.slots.size() - 1);
  __builtin_prefetch(&table.tags[home]);
  __builtin_prefetch(&table.slots[home]);
}

// Looks up a token whose hash_term is already known.
inline std::uint32_t find_hashed_term(const VocabularyTable& table, std::uint64_t hash,
                                      std::string_view token) {
  const std::uint8_t tag = term_tag(hash);
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint8_t here = table.tags[i];
    if (here == 0) return kUnknownTerm;
    if (here == tag && table.slots[i].hash == hash && slot_holds(table, table.slots[i], token)) {
      return table.slots[i].result;
    }
  }
}

inline std::uint32_t find_term(const VocabularyTable& table, std::string_view token) {
  return find_hashed_term(table, hash_term(token.data(), token.size()), token);
}

inline std::size_t trigram_home(std::uint64_t key, unsigned shift) {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift);
}

inline void prefetch_trigram(const VocabularyTable& table, std::uint64_t key) {
  __builtin_prefetch(&table.trigram_slots[trigram_home(key, table.trigram_shift)]);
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
