// Tokenizer: the terms one text contributes to a TF-IDF row.
//
// Word matches are maximal runs of at least two Unicode word characters
// (regex \b\w{2,}\b), found by a hand-written scanner over UTF-8. Bigrams
// join adjacent word matches with one space; character trigrams take every
// window of three code points, white space included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

enum class TokenMode : std::uint8_t {
  WordUnigrams = 0,
  WordBigrams = 1,
  CharTrigrams = 2,
  WordUnigramsAndBigrams = 3,
};

struct Tokenizer {
  TokenMode mode = TokenMode::WordUnigrams;
};

// The tokens of `text` in order, as owned strings (the reference form; the
// vectorizer uses for_each_token to avoid allocating per token).
std::vector<std::string> tokenize(const Tokenizer& tokenizer, std::string_view text);

}  // namespace tarvo
