// Word statistics of the lowercase text L.
//
// Words are the pieces of L between characters with the White_Space
// property; empty pieces are dropped. Words are never materialised: one pass
// tracks where the current word began and whether it holds a lowercase
// character.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvo {

struct WordCounts {
  std::uint64_t words = 0;
  std::uint64_t word_bytes = 0;      // sum of the byte lengths of all words
  std::uint64_t caseless_words = 0;  // words of 2 bytes or more with no lowercase character
};

WordCounts count_words(std::string_view lowered);

}  // namespace tarvo
