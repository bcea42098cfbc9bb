// Placeholder until the tokenizer lands.
#include "tfidf/tokenizer/tokenizer.h"
namespace tarvo {
std::vector<std::string> tokenize(const Tokenizer&, std::string_view) { return {}; }
}  // namespace tarvo
