// libFuzzer target for the tokenizer and the TF-IDF transform.
//
// The first byte picks the options: bits 0-1 the norm ("l2", "l1", "L2",
// none), bit 2 sublinear_tf, bit 3 a broken vocabulary (one term's column at
// or beyond the vocabulary size, or an idf array shorter than the columns),
// bit 4 lowercase the text first. The rest is the text, any bytes.
//
// For each of the four token modes: tokenize and for_each_token agree; the
// bigram and combined modes are built from the unigrams as they must be; the
// trigram count follows the code point count; for ASCII text the word
// matches equal the maximal runs of [A-Za-z0-9_] of two or more. Then a small
// vocabulary is made of some of the text's own tokens and the text is
// transformed in a batch with an empty text and itself: the rows must equal a
// row computed here from the tokens, and a broken vocabulary must fail with
// the vectorizer's message exactly when the text holds the broken term.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text/lowercase.h"
#include "text/utf8.h"
#include "tfidf/tokenizer/tokenizer.h"
#include "tfidf/vectorizer/tfidf_vectorizer.h"
#include "testing/tfidf/tokenize.h"

namespace {

using tarvo::TokenMode;
using Tokens = std::vector<std::string>;

struct Options {
  std::string norm;
  bool sublinear = false;
  bool broken = false;
  bool lowercase = false;
};

Options options_of(std::uint8_t byte) {
  static const char* const kNorms[] = {"l2", "l1", "L2", "none"};
  return Options{kNorms[byte & 3], (byte & 4) != 0, (byte & 8) != 0, (byte & 16) != 0};
}

bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Tokens ascii_word_matches(std::string_view text) {
  Tokens out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && ascii_word(text[j])) ++j;
    if (j - i >= 2) out.emplace_back(text.substr(i, j - i));
    i = j > i ? j : i + 1;
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {  // invalid bytes count one each
  std::size_t n = 0;
  for (const char* p = text.data(); p < text.data() + text.size(); ++n) {
    tarvo::utf8::decode(p, text.data() + text.size());
  }
  return n;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Checks the four modes against each other; returns the tokens of each mode.
std::vector<Tokens> check_tokens(std::string_view text) {
  std::vector<Tokens> by_mode;
  for (int m = 0; m < 4; ++m) {
    const tarvo::Tokenizer tokenizer{static_cast<TokenMode>(m)};
    Tokens tokens = tarvo::tokenize(tokenizer, text);
    std::size_t i = 0;
    tarvo::for_each_token(tokenizer, text, [&](std::string_view token) {
      if (i >= tokens.size() || tokens[i++] != token) __builtin_trap();
    });
    if (i != tokens.size()) __builtin_trap();
    by_mode.push_back(std::move(tokens));
  }
  const Tokens& words = by_mode[0];
  Tokens bigrams;
  for (std::size_t k = 1; k < words.size(); ++k) bigrams.push_back(words[k - 1] + " " + words[k]);
  Tokens both = words;
  both.insert(both.end(), bigrams.begin(), bigrams.end());
  if (by_mode[1] != bigrams || by_mode[3] != both) __builtin_trap();
  const std::size_t chars = code_point_count(text);
  if (by_mode[2].size() != (chars >= 3 ? chars - 2 : 0)) __builtin_trap();
  if (is_ascii(text)) {
    if (words != ascii_word_matches(text)) __builtin_trap();
    for (std::size_t k = 0; k < by_mode[2].size(); ++k) {
      if (by_mode[2][k] != text.substr(k, 3)) __builtin_trap();
    }
  }
  return by_mode;
}

// Every third distinct token of the text (at most eight) and two terms of
// its own, columns in order of first appearance. Broken: the last term's
// column is pushed past the vocabulary size, or the idf array is cut short.
tarvo::TfidfModel make_model(const Tokens& tokens, const Options& options, std::string& broken) {
  tarvo::TfidfModel model;
  std::map<std::string, std::uint64_t> seen;
  auto add = [&](const std::string& term) {
    if (seen.count(term)) return;
    seen.emplace(term, model.vocabulary.size());
    model.vocabulary.emplace_back(term, model.vocabulary.size());
  };
  for (std::size_t k = 0; k < tokens.size() && model.vocabulary.size() < 8; k += 3) add(tokens[k]);
  add("free");
  add("money now");
  const std::size_t v = model.vocabulary.size();
  for (std::size_t c = 0; c < v; ++c) model.idf.push_back(c == 1 ? 0.0 : 1.0 + 0.25 * c);
  model.norm = options.norm;
  model.sublinear_tf = options.sublinear;
  if (options.broken) {
    broken = model.vocabulary.front().first;
    if (tokens.size() % 2) {
      model.vocabulary.front().second = v + 2;  // beyond V and the idf length
      model.idf.resize(v + 4, 1.0);             // inside the idf, beyond V
    } else {
      model.idf.resize(v - 1);                  // the last column has no idf
      broken = model.vocabulary.back().first;
    }
  }
  return model;
}

// The row a vectorizer must give: counts in column order, tf x idf, then the
// norm summed in ascending column order.
std::map<std::size_t, double> expected_row(const tarvo::TfidfModel& model, const Tokens& tokens,
                                           const Options& options) {
  std::map<std::string, std::uint64_t> vocabulary(model.vocabulary.begin(), model.vocabulary.end());
  std::map<std::size_t, std::size_t> counts;
  for (const std::string& token : tokens) {
    auto found = vocabulary.find(token);
    if (found != vocabulary.end()) ++counts[found->second];
  }
  std::map<std::size_t, double> row;
  double sum = 0.0;
  for (const auto& [column, k] : counts) {
    const double tf = options.sublinear
                          ? 1.0 + std::log(static_cast<double>(k))
                          : static_cast<double>(k) / static_cast<double>(tokens.size());
    const double w = tf * model.idf[column];
    row[column] = w;
    sum += options.norm == "l1" ? std::fabs(w) : w * w;
  }
  if ((options.norm == "l2" || options.norm == "l1") && sum > 0) {
    const double divisor = options.norm == "l2" ? std::sqrt(sum) : sum;
    for (auto& entry : row) entry.second /= divisor;
  }
  return row;
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, std::fabs(b)); }

void check_row(const tarvo::CsrMatrix& m, std::size_t r, const std::map<std::size_t, double>& row) {
  const std::size_t begin = m.row_ptr[r], end = m.row_ptr[r + 1];
  if (end - begin != row.size()) __builtin_trap();
  auto expected = row.begin();
  for (std::size_t j = begin; j < end; ++j, ++expected) {
    if (m.col_index[j] != expected->first || !near(m.values[j], expected->second)) {
      __builtin_trap();
    }
  }
}

bool holds(const Tokens& tokens, const std::string& term) {
  for (const std::string& token : tokens) {
    if (token == term) return true;
  }
  return false;
}

void check_transform(const std::string& text, const std::vector<Tokens>& by_mode,
                     const Options& options) {
  for (int m = 0; m < 4; ++m) {
    std::string broken;
    tarvo::TfidfModel model = make_model(by_mode[m], options, broken);
    const std::map<std::size_t, double> row =
        options.broken ? std::map<std::size_t, double>{} : expected_row(model, by_mode[m], options);
    const std::size_t v = model.vocabulary.size();
    const tarvo::TfidfVectorizer vectorizer =
        tarvo::make_vectorizer(std::move(model), static_cast<TokenMode>(m));
    const auto matrix = tarvo::transform(vectorizer, {text, std::string(), text});
    if (options.broken) {
      const bool must_fail = holds(by_mode[m], broken);
      if (matrix.ok() == must_fail) __builtin_trap();
      if (!matrix && matrix.error().rfind("TF-IDF vectorizer", 0) != 0) __builtin_trap();
      if (!matrix) continue;
    }
    if (matrix->rows != 3 || matrix->cols != v || matrix->row_ptr.size() != 4) __builtin_trap();
    if (matrix->row_ptr[1] != matrix->row_ptr[2]) __builtin_trap();  // the empty text
    if (!options.broken) {
      check_row(*matrix, 0, row);
      check_row(*matrix, 2, row);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Options options = options_of(data[0]);
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (options.lowercase) text = tarvo::to_lowercase(text);
  const std::vector<Tokens> by_mode = check_tokens(text);
  check_transform(text, by_mode, options);
  return 0;
}
