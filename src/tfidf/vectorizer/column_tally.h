// The term counts of one text, by counter (count_slot.h), in scratch reused
// across texts.
//
// A dense array of V + 2 counters makes counting a token one increment, and
// the list of touched counters grows without a branch: the counter is always
// written to the list's end, and the end moves on only when the count was 0.
// A bitmap of the touched columns, with a bit per bitmap word above it, hands
// them back in ascending order without a sort, in time that grows with the
// touched columns (and V / 4096). The price is 12 bytes per column per
// running task (a few hundred kilobytes for a realistic vocabulary),
// allocated zeroed once per task; between texts only the touched counters
// are cleared again.
#pragma once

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
        touched_bits((columns + 63) / 64),
        touched_words((touched_bits.size() + 63) / 64) {}

  std::size_t columns;
  std::unique_ptr<std::uint64_t[]> counts;  // zero for every counter not touched
  std::unique_ptr<CountSlot[]> touched;     // touched counters in first-touch order
  std::size_t touched_count = 0;
  std::vector<std::uint64_t> touched_bits;   // all zero between texts
  std::vector<std::uint64_t> touched_words;  // the nonzero words of touched_bits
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
  const CountSlot* const touched = tally.touched.get();
  std::uint64_t* const counts = tally.counts.get();
  std::uint64_t* const bits = tally.touched_bits.data();
  std::uint64_t* const words = tally.touched_words.data();
  for (std::size_t i = 0; i < tally.touched_count; ++i) {
    const CountSlot column = touched[i];
    if (column < columns) {
      bits[column >> 6] |= std::uint64_t{1} << (column & 63);
      words[column >> 12] |= std::uint64_t{1} << ((column >> 6) & 63);
    } else {
      counts[column] = 0;
    }
  }
  for (std::size_t w = 0; w < tally.touched_words.size(); ++w) {
    for (std::uint64_t nonzero = words[w]; nonzero != 0; nonzero &= nonzero - 1) {
      const std::size_t word = w * 64 + static_cast<std::size_t>(__builtin_ctzll(nonzero));
      for (std::uint64_t b = bits[word]; b != 0; b &= b - 1) {
        const CountSlot column = static_cast<CountSlot>(word * 64 + __builtin_ctzll(b));
        take(column, counts[column]);
        counts[column] = 0;
      }
      bits[word] = 0;
    }
    words[w] = 0;
  }
  tally.touched_count = 0;
}

// Empties the tally without looking at the counts.
inline void clear_tally(ColumnTally& tally) {
  for (std::size_t i = 0; i < tally.touched_count; ++i) tally.counts[tally.touched[i]] = 0;
  tally.touched_count = 0;
}

}  // namespace tarvo
