/*
 * Builds the probing table in one pass, hashing each key and putting it in the first free slot
 * from its home on.
 */
#include "tfidf/vectorizer/term_table.h"

#include <algorithm>
#include <bit>

namespace tarvo {

namespace {

constexpr std::size_t kMinimumSlots = 16;

TermTable::Slot make_slot(TermTable& table, std::uint64_t hash, std::string_view key,
                          std::uint32_t value) {
  TermTable::Slot slot;
  slot.hash = hash;
  slot.key_length = static_cast<std::uint32_t>(key.size());
  slot.value = value;
  if (key.size() <= kInlineKeyBytes) {
    std::memcpy(slot.key, key.data(), key.size());
  } else {
    // Taken before the append, so it marks where this key starts.
    const std::uint64_t offset = table.key_bytes.size();
    std::memcpy(slot.key, &offset, sizeof offset);
    table.key_bytes.append(key);
  }
  return slot;
}

}  // namespace

TermTable build_term_table(
    const std::vector<std::pair<std::string_view, std::uint32_t>>& entries) {
  TermTable table;
  // At most three quarters full.
  const std::size_t count = entries.size();
  // 100 entries ask for 33 * 4 + 4 = 136 slots and get 256; the free ones end a lookup of an
  // absent term.
  table.slots.resize(std::bit_ceil(std::max(kMinimumSlots, count / 3 * 4 + 4)));
  table.tags.resize(table.slots.size());
  table.mask = table.slots.size() - 1;
  const std::size_t mask = table.mask;
  for (const auto& [key, value] : entries) {
    const std::uint64_t hash = hash_term(key.data(), key.size());
    // Keys are not compared here: a repeated one would take a later slot that no lookup reaches.
    std::size_t i = hash & mask;
    while (table.tags[i] != 0) i = (i + 1) & mask;
    table.tags[i] = term_tag(hash);
    table.slots[i] = make_slot(table, hash, key, value);
  }
  return table;
}

}  // namespace tarvo
