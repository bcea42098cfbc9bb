// The term counts of one text, keyed by column.
//
// A text touches a few hundred columns out of tens of thousands, so the counts
// live in a small open-addressing table (linear probing, at most half full)
// that starts small and doubles as distinct columns arrive, instead of a dense
// array of V counters that would have to be cleared per text.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvo {

struct ColumnCounts {
  struct Slot {
    std::uint32_t column = kEmpty;
    std::uint64_t count = 0;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // above every column

  std::vector<Slot> slots = std::vector<Slot>(64);
  std::size_t distinct = 0;
  unsigned shift = 32 - 6;  // 32 - log2(slots.size())
};

namespace column_counts_detail {

inline std::size_t home(std::uint32_t column, unsigned shift) {
  return static_cast<std::uint32_t>(column * 0x9e3779b1u) >> shift;
}

inline void place(std::vector<ColumnCounts::Slot>& slots, unsigned shift,
                  ColumnCounts::Slot entry) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = home(entry.column, shift);
  while (slots[i].column != ColumnCounts::kEmpty) i = (i + 1) & mask;
  slots[i] = entry;
}

inline void grow(ColumnCounts& counts) {
  std::vector<ColumnCounts::Slot> bigger(counts.slots.size() * 2);
  const unsigned shift = counts.shift - 1;
  for (const ColumnCounts::Slot& slot : counts.slots) {
    if (slot.column != ColumnCounts::kEmpty) place(bigger, shift, slot);
  }
  counts.slots.swap(bigger);
  counts.shift = shift;
}

}  // namespace column_counts_detail

// Adds one occurrence of `column` (a column below ColumnCounts::kEmpty).
inline void add_count(ColumnCounts& counts, std::uint32_t column) {
  using namespace column_counts_detail;
  const std::size_t mask = counts.slots.size() - 1;
  for (std::size_t i = home(column, counts.shift);; i = (i + 1) & mask) {
    ColumnCounts::Slot& slot = counts.slots[i];
    if (slot.column == column) {
      ++slot.count;
      return;
    }
    if (slot.column == ColumnCounts::kEmpty) {
      slot = {column, 1};
      if (++counts.distinct * 2 > counts.slots.size()) grow(counts);
      return;
    }
  }
}

// The (column, count) pairs in ascending column order.
inline std::vector<std::pair<std::uint32_t, std::uint64_t>> sorted_counts(
    const ColumnCounts& counts) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  out.reserve(counts.distinct);
  for (const ColumnCounts::Slot& slot : counts.slots) {
    if (slot.column != ColumnCounts::kEmpty) out.emplace_back(slot.column, slot.count);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvo
