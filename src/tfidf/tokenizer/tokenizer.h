// Tokenizer: the terms one text contributes to a TF-IDF row.
//
// Word matches are maximal runs of at least two Unicode word characters
// (what \b\w{2,}\b finds), taken by the hand-written scanner of
// word_matches.h. Bigrams join adjacent word matches with one space, whatever
// lay between them; character trigrams take every window of three code
// points, white space included (char_trigrams.h). No case folding: the
// ensemble hands over texts that are already lowercase.
//
// for_each_token visits the tokens in order as views, forming bigrams and
// trigrams in one reusable buffer, so it allocates only while that buffer
// grows. The vectorizer's counting goes one step further and drives the
// scanners itself; it walks tokens this way only to name a broken term.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tfidf/tokenizer/char_trigrams.h"
#include "tfidf/tokenizer/word_matches.h"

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

inline bool has_unigrams(TokenMode mode) {
  return mode == TokenMode::WordUnigrams || mode == TokenMode::WordUnigramsAndBigrams;
}

inline bool has_bigrams(TokenMode mode) {
  return mode == TokenMode::WordBigrams || mode == TokenMode::WordUnigramsAndBigrams;
}

// Calls emit(std::string_view token) for every token of `text` in order. A
// view into the reusable buffer is valid only during its call.
template <class Emit>
void for_each_token(const Tokenizer& tokenizer, std::string_view text, Emit&& emit) {
  std::string buffer;
  if (tokenizer.mode == TokenMode::CharTrigrams) {
    for_each_char_trigram(text, [&](std::uint64_t key) {
      buffer.clear();
      append_trigram(buffer, key);
      emit(std::string_view(buffer));
    });
    return;
  }
  if (has_unigrams(tokenizer.mode)) for_each_word_match(text, emit);
  if (has_bigrams(tokenizer.mode)) {
    std::string_view previous;
    bool have_previous = false;
    for_each_word_match(text, [&](std::string_view word) {
      if (have_previous) {
        buffer.assign(previous);
        buffer.push_back(' ');
        buffer.append(word);
        emit(std::string_view(buffer));
      }
      previous = word;
      have_previous = true;
    });
  }
}

}  // namespace tarvo
