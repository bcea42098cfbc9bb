// The tokens of a text as owned strings: the tests' reference form of
// for_each_token, easy to compare and to print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tfidf/tokenizer/tokenizer.h"

namespace tarvo {

// The tokens of `text` in order, as owned strings.
std::vector<std::string> tokenize(const Tokenizer& tokenizer, std::string_view text);

}  // namespace tarvo
