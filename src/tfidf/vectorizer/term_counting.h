// The counting loops of the vectorizers: one pass over a text per index.
//
// Both loops count every token into a counter with no branch on what the
// lookup found (count_slot.h). Word lookups are made in batches: a word is
// hashed as the scanner finds it and its first probe prefetched, and the
// batch is looked up once full, when that memory has mostly arrived; the
// bigram lookups of the batch then go the same way. This overlaps the cache
// misses of many tokens instead of waiting for each in turn.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "tfidf/vectorizer/column_tally.h"
#include "tfidf/vectorizer/trigram_index.h"
#include "tfidf/vectorizer/word_index.h"

namespace tarvo {

// Counts the tokens of `text` for every member m of `index` whose
// member_tallies[m] is not null; returns the number of word matches k (a
// member's token count is then k, k - 1 or 2k - 1 by its mode).
std::size_t count_words(const WordIndex& index, std::string_view text,
                        std::span<ColumnTally* const> member_tallies);

// The token count of a word-mode member for k word matches.
std::size_t word_token_count(TokenMode mode, std::size_t word_matches);

// Counts the character trigrams of `text`; returns their number.
std::size_t count_trigrams(const TrigramIndex& index, std::string_view text, ColumnTally& tally);

}  // namespace tarvo
