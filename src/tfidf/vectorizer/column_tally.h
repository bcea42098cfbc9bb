// The term counts of one text, by column, in scratch reused across texts.
//
// A dense array of V counters makes counting a token one increment, and a
// bitmap of the touched columns hands them back in ascending order without a
// sort. The price is 8 bytes per column per running chunk of texts (a few
// hundred kilobytes for a realistic vocabulary), allocated zeroed once per
// chunk; between texts only the touched counters are cleared again. A text
// that touches few columns of a large vocabulary sorts its short list instead
// of walking the whole bitmap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo {

struct ColumnTally {
  explicit ColumnTally(std::size_t columns)
      : columns(columns), counts(new std::uint64_t[columns]()), seen_bits((columns + 63) / 64) {}

  std::size_t columns;
  std::unique_ptr<std::uint64_t[]> counts;  // zero for every column not in `seen`
  std::vector<std::uint64_t> seen_bits;      // all zero between texts
  std::vector<std::uint32_t> seen;           // touched columns in first-seen order
};

// Counts one occurrence of `column` (below the column count).
inline void tally(ColumnTally& tally, std::uint32_t column) {
  if (tally.counts[column]++ == 0) tally.seen.push_back(column);
}

// Starts fetching the counter of `column`; a lookup result that is no column
// (unknown or broken term) is ignored.
inline void prefetch_count(const ColumnTally& tally, std::uint32_t column) {
  if (column < tally.columns) __builtin_prefetch(&tally.counts[column], 1);
}

// Calls take(column, count) for every touched column in ascending order and
// leaves the tally empty for the next text.
template <class Take>
void drain_in_column_order(ColumnTally& tally, Take&& take) {
  const std::size_t touched = tally.seen.size();
  // A sort costs about touched * log2(touched) steps, the walk one per word.
  if (touched * 16 < tally.seen_bits.size()) {
    std::sort(tally.seen.begin(), tally.seen.end());
    for (std::uint32_t column : tally.seen) {
      take(column, tally.counts[column]);
      tally.counts[column] = 0;
    }
  } else {
    for (std::uint32_t column : tally.seen) tally.seen_bits[column >> 6] |= std::uint64_t{1} << (column & 63);
    for (std::size_t word = 0; word < tally.seen_bits.size(); ++word) {
      for (std::uint64_t bits = tally.seen_bits[word]; bits != 0; bits &= bits - 1) {
        const std::uint32_t column = static_cast<std::uint32_t>(word * 64 + __builtin_ctzll(bits));
        take(column, tally.counts[column]);
        tally.counts[column] = 0;
      }
      tally.seen_bits[word] = 0;
    }
  }
  tally.seen.clear();
}

}  // namespace tarvo
