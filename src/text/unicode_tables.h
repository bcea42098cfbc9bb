// The layout of the generated character tables (unicode_tables.cpp).
//
// Every code point maps to one of about a hundred distinct character records
// (its property flags and its lowercase rule) through a two-level table:
// the high bits pick one of a few hundred shared 128-entry blocks, the low
// bits an entry in that block. Flags and lowercase share one lookup, so the
// tables stay near 38 kB and a sigma context check costs no second lookup.
// Smaller blocks would shrink the blocks but grow the first level; 128 is
// the minimum of the sum for the current data.
#pragma once

#include <cstdint>

namespace tarvo::unicode::tables {

struct CharacterRecord {
  // The lowercase form is cp + lowercase_delta, unless expansion_length > 0:
  // then it is the expansion_length code points at
  // kLowercaseExpansions[expansion_start] (e.g. U+0130 -> U+0069 U+0307).
  std::int32_t lowercase_delta;
  std::uint16_t flags;  // PropertyFlag bits
  std::uint8_t expansion_start;
  std::uint8_t expansion_length;
};

inline constexpr int kBlockShift = 7;
inline constexpr char32_t kBlockSize = char32_t{1} << kBlockShift;
inline constexpr char32_t kCodePointLimit = 0x110000;

extern const std::uint8_t kBlockIndex[kCodePointLimit >> kBlockShift];
extern const std::uint8_t kBlocks[][kBlockSize];
// kRecords[0] is the record of unassigned code points: no flags, maps to itself.
extern const CharacterRecord kRecords[];
extern const char32_t kLowercaseExpansions[];

inline const CharacterRecord& record(char32_t cp) {
  if (cp >= kCodePointLimit) return kRecords[0];
  return kRecords[kBlocks[kBlockIndex[cp >> kBlockShift]][cp & (kBlockSize - 1)]];
}

}  // namespace tarvo::unicode::tables
