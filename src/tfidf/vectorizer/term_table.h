// Term table: term bytes to a nonzero 32-bit value, looked up with a view of
// a token.
//
// Open addressing with linear probing over a power-of-two slot array. Probing
// reads a parallel array of one-byte tags (seven bits of the hash, or 0 for an
// empty slot) that stays in cache where the slots would not: many tokens of a
// text are not in the vocabulary, and their lookups end there. Thanks to the
// tags the slots can be three quarters full. A slot is half a cache line and
// holds keys of up to 16 bytes itself (most words), zero-padded, so a hit
// usually costs one slot read and two word compares; longer keys live in a
// byte arena, and their slots' full 64-bit hash settles a tag collision
// without comparing key bytes.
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

inline constexpr std::size_t kInlineKeyBytes = 16;

struct TermTable {
  struct alignas(32) Slot {
    std::uint64_t hash = 0;
    std::uint32_t key_length = 0;
    std::uint32_t value = 0;
    // The key itself when it has at most kInlineKeyBytes bytes, else the
    // key's offset into key_bytes (8 bytes, native order).
    char key[kInlineKeyBytes] = {};
  };

  std::vector<std::uint8_t> tags;  // per slot: 0 empty, else term_tag(hash)
  std::vector<Slot> slots;
  std::size_t mask = 0;  // slots.size() - 1
  std::string key_bytes;  // keys longer than kInlineKeyBytes
};

// Builds the table from distinct keys and their nonzero values.
TermTable build_term_table(const std::vector<std::pair<std::string_view, std::uint32_t>>& entries);

// The top seven bits of the hash (the slot index uses the low bits), never 0.
inline std::uint8_t term_tag(std::uint64_t hash) {
  return static_cast<std::uint8_t>((hash >> 57) | 0x80);
}

// Starts fetching the memory a lookup of a token with this hash reads first.
inline void prefetch_term(const TermTable& table, std::uint64_t hash) {
  const std::size_t home = hash & table.mask;
  __builtin_prefetch(&table.tags[home]);
  __builtin_prefetch(&table.slots[home]);
}

// The value of a term of at most kShortTermBytes bytes, given zero-padded
// with its hash_short_term, or 0. Inline keys are stored zero-padded too, so
// a key compares as two words.
inline std::uint32_t find_short_term(const TermTable& table, std::uint64_t hash, ShortTerm key,
                                     std::size_t n) {
  using term_hash_detail::load64;
  const std::uint8_t tag = term_tag(hash);
  const std::uint8_t* const tags = table.tags.data();
  const TermTable::Slot* const slots = table.slots.data();
  for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
    const std::uint8_t here = tags[i];
    if (here == 0) return 0;
    const TermTable::Slot& slot = slots[i];
    if (here == tag && slot.key_length == n && load64(slot.key) == key.lo &&
        load64(slot.key + 8) == key.hi) {
      return slot.value;
    }
  }
}

// The value of a token whose hash_term is already known, or 0.
inline std::uint32_t find_hashed_term(const TermTable& table, std::uint64_t hash,
                                      std::string_view token) {
  if (token.size() <= kShortTermBytes) {
    return find_short_term(table, hash, short_term(token.data(), token.size(), token.size()),
                           token.size());
  }
  const std::uint8_t tag = term_tag(hash);
  for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
    const std::uint8_t here = table.tags[i];
    if (here == 0) return 0;
    const TermTable::Slot& slot = table.slots[i];
    if (here != tag || slot.hash != hash || slot.key_length != token.size()) continue;
    std::uint64_t offset;
    std::memcpy(&offset, slot.key, sizeof offset);
    if (std::memcmp(table.key_bytes.data() + offset, token.data(), token.size()) == 0) {
      return slot.value;
    }
  }
}

inline std::uint32_t find_term(const TermTable& table, std::string_view token) {
  return find_hashed_term(table, hash_term(token.data(), token.size()), token);
}

}  // namespace tarvo
