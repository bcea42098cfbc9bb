// Presence of every keyword of every keyword table in one pass over a text.
//
// The distinct keywords of all tables are compiled, once per process, into an
// Aho-Corasick automaton laid out as a dense DFA over byte classes: bytes that
// occur in no keyword share one class, which always leads back to the start.
// A scan then costs two table loads per byte whatever the number of keywords.
// The trade is memory: one 16-bit entry per state and class (under 50 kB),
// and state offsets are stored pre-multiplied so no index arithmetic sits on
// the per-byte dependency chain.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "features/keyword_tables.h"

namespace tarvo {

// For every table, how many of its entries occur in the text (each entry
// counts once, however often it occurs).
using KeywordTableCounts = std::array<std::uint32_t, kKeywordTableCount>;

KeywordTableCounts count_keyword_tables(std::string_view lowered);

inline std::uint32_t table_count(const KeywordTableCounts& counts, KeywordTable table) {
  return counts[static_cast<std::size_t>(table)];
}

}  // namespace tarvo
