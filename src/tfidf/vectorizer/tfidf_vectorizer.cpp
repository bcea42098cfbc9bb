#include "tfidf/vectorizer/tfidf_vectorizer.h"

#include <cmath>
#include <string_view>

#include "tfidf/vectorizer/column_counts.h"
#include "tfidf/vectorizer/vocabulary_table.h"
#include "util/worker_pool.h"

namespace tarvo {

namespace {

// Counts of one text and its document length (every token, known or not).
// A broken term is remembered, not counted; unigram faults are kept apart
// from bigram faults because in the combined mode all unigrams come first in
// token order although both are found in one pass.
struct TextCounts {
  ColumnCounts counts;
  std::size_t tokens = 0;
  std::uint32_t unigram_fault = kUnknownTerm;
  std::uint32_t bigram_fault = kUnknownTerm;
};

inline void count_token(TextCounts& text, std::uint32_t result, std::uint32_t& first_fault) {
  ++text.tokens;
  if (result < kBrokenTerm) {
    add_count(text.counts, result);
  } else if (result != kUnknownTerm && first_fault == kUnknownTerm) {
    first_fault = result;
  }
}

void count_words(const VocabularyTable& table, TokenMode mode, std::string_view text,
                 TextCounts& out) {
  const bool unigrams = has_unigrams(mode);
  const bool bigrams = has_bigrams(mode);
  std::string bigram;
  std::string_view previous;
  bool have_previous = false;
  for_each_word_match(text, [&](std::string_view word) {
    if (unigrams) count_token(out, find_term(table, word), out.unigram_fault);
    if (bigrams && have_previous) {
      bigram.assign(previous);
      bigram.push_back(' ');
      bigram.append(word);
      count_token(out, find_term(table, bigram), out.bigram_fault);
    }
    previous = word;
    have_previous = true;
  });
}

TextCounts count_text(const TfidfVectorizer& vectorizer, std::string_view text) {
  TextCounts out;
  const VocabularyTable& table = *vectorizer.vocabulary;
  if (vectorizer.tokenizer.mode == TokenMode::CharTrigrams) {
    for_each_char_trigram(text, [&](std::uint64_t key) {
      count_token(out, find_trigram(table, key), out.unigram_fault);
    });
  } else {
    count_words(table, vectorizer.tokenizer.mode, text, out);
  }
  return out;
}

// Divides the row by its l2 or l1 norm, summed in ascending column order;
// a zero or NaN sum leaves the row as it is, and so does any other norm name.
void normalise(std::vector<double>& values, const std::string& norm) {
  double sum = 0.0;
  if (norm == "l2") {
    for (double v : values) sum += v * v;
    if (!(sum > 0.0)) return;
    const double length = std::sqrt(sum);
    for (double& v : values) v /= length;
  } else if (norm == "l1") {
    for (double v : values) sum += std::fabs(v);
    if (!(sum > 0.0)) return;
    for (double& v : values) v /= sum;
  }
}

struct TextRow {
  std::vector<std::size_t> columns;
  std::vector<double> values;
  std::uint32_t fault = kUnknownTerm;  // the broken term that stops the call
};

TextRow vectorize_text(const TfidfVectorizer& vectorizer, std::string_view text) {
  TextCounts counted = count_text(vectorizer, text);
  TextRow row;
  row.fault = counted.unigram_fault != kUnknownTerm ? counted.unigram_fault : counted.bigram_fault;
  if (row.fault != kUnknownTerm) return row;
  const auto pairs = sorted_counts(counted.counts);
  row.columns.reserve(pairs.size());
  row.values.reserve(pairs.size());
  const double length = static_cast<double>(counted.tokens);
  for (const auto& [column, count] : pairs) {
    const double k = static_cast<double>(count);
    const double tf = vectorizer.sublinear_tf ? 1.0 + std::log(k) : k / length;
    row.columns.push_back(column);
    row.values.push_back(tf * vectorizer.idf[column]);
  }
  normalise(row.values, vectorizer.norm);
  return row;
}

std::string broken_term_message(const VocabularyTable& table, std::uint32_t fault) {
  const BrokenTerm& broken = table.broken_terms[fault & ~kBrokenTerm];
  std::string message = "TF-IDF vectorizer: vocabulary index " + std::to_string(broken.index) +
                        " of term '" + broken.term + "' is not below the ";
  if (broken.index >= table.idf_length) {
    message += "idf length " + std::to_string(table.idf_length);
  } else {
    message += "vocabulary size " + std::to_string(table.size);
  }
  return message;
}

}  // namespace

TfidfVectorizer make_vectorizer(TfidfModel model, TokenMode mode) {
  TfidfVectorizer vectorizer;
  vectorizer.vocabulary = std::make_shared<const VocabularyTable>(build_vocabulary_table(
      model.vocabulary, model.idf.size(), mode == TokenMode::CharTrigrams));
  vectorizer.vocabulary_size = vectorizer.vocabulary->size;
  vectorizer.idf = std::move(model.idf);
  vectorizer.norm = std::move(model.norm);
  vectorizer.sublinear_tf = model.sublinear_tf;
  vectorizer.tokenizer = Tokenizer{mode};
  return vectorizer;
}

Expected<CsrMatrix> transform(const TfidfVectorizer& vectorizer,
                              const std::vector<std::string>& texts) {
  CsrMatrix matrix;
  if (!vectorizer.vocabulary) {  // a vectorizer never built: no terms, empty rows
    for (std::size_t i = 0; i < texts.size(); ++i) csr_append_row(matrix, nullptr, nullptr, 0);
    return matrix;
  }
  const VocabularyTable& table = *vectorizer.vocabulary;
  // The table hands out only columns below the idf length it was built with;
  // an idf array shortened afterwards must still not be read past its end.
  if (vectorizer.idf.size() < table.idf_length) {
    return make_error("TF-IDF vectorizer: the idf length " + std::to_string(vectorizer.idf.size()) +
                      " is below the " + std::to_string(table.idf_length) +
                      " its vocabulary was built for");
  }

  std::vector<TextRow> rows(texts.size());
  parallel_for(texts.size(), [&](std::size_t i) { rows[i] = vectorize_text(vectorizer, texts[i]); });

  std::size_t stored = 0;
  for (const TextRow& row : rows) {
    if (row.fault != kUnknownTerm) return make_error(broken_term_message(table, row.fault));
    stored += row.columns.size();
  }
  matrix.cols = table.size;
  matrix.row_ptr.reserve(rows.size() + 1);
  matrix.col_index.reserve(stored);
  matrix.values.reserve(stored);
  for (const TextRow& row : rows) {
    csr_append_row(matrix, row.columns.data(), row.values.data(), row.columns.size());
  }
  return matrix;
}

}  // namespace tarvo
