// Term table: term bytes to a nonzero 32-bit value, looked up with a view of
// a token.
//
// Open addressing with linear probing over a power-of-two slot array. Probing
// reads a parallel array of one-byte tags (seven bits of the hash, or 0 for an
// empty slot) that stays in cache where the slots would not: many tokens of a
// text are not in the vocabulary, and their lookups end there. Thanks to the
// tags the slots can be three quarters full. A slot is half a cache line and
// holds keys of up to 16 bytes itself (most words), so a hit usually costs one
// slot read; longer keys live in a byte arena. Each slot keeps the full 64-bit
// hash, so a tag collision is settled without comparing key bytes.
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
  std::string key_bytes;  // keys longer than kInlineKeyBytes
};

// Builds the table from distinct keys and their nonzero values.
TermTable build_term_table(const std::vector<std::pair<std::string_view, std::uint32_t>>& entries);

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

inline bool slot_holds(const TermTable& table, const TermTable::Slot& slot, std::string_view key) {
  if (slot.key_length != key.size()) return false;
  if (key.size() <= kInlineKeyBytes) return equal_short_bytes(slot.key, key.data(), key.size());
  std::uint64_t offset;
  std::memcpy(&offset, slot.key, sizeof offset);
  return std::memcmp(table.key_bytes.data() + offset, key.data(), key.size()) == 0;
}

// Starts fetching the memory a lookup of a token with this hash reads first.
inline void prefetch_term(const TermTable& table, std::uint64_t hash) {
  const std::size_t home = hash & (table.slots.size() - 1);
  __builtin_prefetch(&table.tags[home]);
  __builtin_prefetch(&table.slots[home]);
}

// The value of a token whose hash_term is already known, or 0.
inline std::uint32_t find_hashed_term(const TermTable& table, std::uint64_t hash,
                                      std::string_view token) {
  const std::uint8_t tag = term_tag(hash);
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint8_t here = table.tags[i];
    if (here == 0) return 0;
    if (here == tag && table.slots[i].hash == hash && slot_holds(table, table.slots[i], token)) {
      return table.slots[i].value;
    }
  }
}

inline std::uint32_t find_term(const TermTable& table, std::string_view token) {
  return find_hashed_term(table, hash_term(token.data(), token.size()), token);
}

}  // namespace tarvo
