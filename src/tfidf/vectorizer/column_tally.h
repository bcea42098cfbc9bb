// The term counts of one text, by counter (count_slot.h), in scratch reused
// across texts.
//
// A dense array of V + 2 counters makes counting a token one increment, and
// the list of touched counters grows without a branch: the counter is always
// written to the list's end, and the end moves on only when the count was 0.
// A bitmap of the touched columns hands them back in ascending order without
// a sort. The price is 12 bytes per column per running task (a few hundred
// kilobytes for a realistic vocabulary), allocated zeroed once per task;
// between texts only the touched counters are cleared again. A text that
// touches few columns of a large vocabulary sorts its short list instead of
// walking the whole bitmap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tfidf/vectorizer/count_slot.h"

namespace tarvo {

struct ColumnTally {
  explicit ColumnTally(std::size_t columns)
      : columns(columns),
        counts(new std::uint64_t[columns + kSinkCounters]()),
        touched(new CountSlot[columns + kSinkCounters]),
        touched_bits((columns + 63) / 64) {}

  std::size_t columns;
  std::unique_ptr<std::uint64_t[]> counts;  // zero for every counter not touched
  std::unique_ptr<CountSlot[]> touched;     // touched counters in first-touch order
  std::size_t touched_count = 0;
  std::vector<std::uint64_t> touched_bits;  // all zero between texts
};

// A tally being counted into by a loop: its hot fields copied out, so that
// the compiler can keep them in registers (a store to a counter could
// otherwise alias them). close() writes the touched count back.
class TallyCursor {
 public:
  explicit TallyCursor(ColumnTally& tally)
      : tally_(&tally), counts_(tally.counts.get()), touched_(tally.touched.get()),
        touched_count_(tally.touched_count) {}
  TallyCursor() = default;

  // Counts one token into `slot` (a column or a sink).
  void add(CountSlot slot) {
    touched_[touched_count_] = slot;
    touched_count_ += counts_[slot]++ == 0;
  }

  // Starts fetching the counter of `slot` for an add() soon after.
  void prefetch(CountSlot slot) const { __builtin_prefetch(counts_ + slot, 1); }

  void close() { tally_->touched_count = touched_count_; }

 private:
  ColumnTally* tally_ = nullptr;
  std::uint64_t* counts_ = nullptr;
  CountSlot* touched_ = nullptr;
  std::size_t touched_count_ = 0;
};

inline std::uint64_t broken_term_count(const ColumnTally& tally) {
  return tally.counts[broken_term_slot(tally.columns)];
}

// Calls take(column, count) for every touched column in ascending order and
// leaves the tally empty for the next text (sinks included).
template <class Take>
void drain_in_column_order(ColumnTally& tally, Take&& take) {
  const std::size_t columns = tally.columns;
  CountSlot* const touched = tally.touched.get();
  std::uint64_t* const counts = tally.counts.get();
  // A sort costs about n * log2(n) steps, the walk one per 64 columns.
  if (tally.touched_count * 16 < tally.touched_bits.size()) {
    std::sort(touched, touched + tally.touched_count);
    for (std::size_t i = 0; i < tally.touched_count; ++i) {
      const CountSlot column = touched[i];
      if (column < columns) take(column, counts[column]);
      counts[column] = 0;
    }
  } else {
    for (std::size_t i = 0; i < tally.touched_count; ++i) {
      const CountSlot column = touched[i];
      if (column < columns) {
        tally.touched_bits[column >> 6] |= std::uint64_t{1} << (column & 63);
      } else {
        counts[column] = 0;
      }
    }
    for (std::size_t word = 0; word < tally.touched_bits.size(); ++word) {
      for (std::uint64_t bits = tally.touched_bits[word]; bits != 0; bits &= bits - 1) {
        const CountSlot column = static_cast<CountSlot>(word * 64 + __builtin_ctzll(bits));
        take(column, counts[column]);
        counts[column] = 0;
      }
      tally.touched_bits[word] = 0;
    }
  }
  tally.touched_count = 0;
}

// Empties the tally without looking at the counts.
inline void clear_tally(ColumnTally& tally) {
  for (std::size_t i = 0; i < tally.touched_count; ++i) tally.counts[tally.touched[i]] = 0;
  tally.touched_count = 0;
}

}  // namespace tarvo
