/*
 * Copies each token view that for_each_token hands over into a string of its own.
 */
#include "testing/tfidf/tokenize.h"

namespace tarvo {

std::vector<std::string> tokenize(const Tokenizer& tokenizer, std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(tokenizer, text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

}  // namespace tarvo
