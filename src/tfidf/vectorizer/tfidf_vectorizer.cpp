#include "tfidf/vectorizer/tfidf_vectorizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "tfidf/vectorizer/column_tally.h"
#include "tfidf/vectorizer/vocabulary_table.h"
#include "util/worker_pool.h"

namespace tarvo {

namespace {

// Counting state of one text: the tally (scratch shared by the texts of a
// chunk) and the document length, which counts every token, known or not. A
// broken term is remembered, not counted; unigram faults are kept apart from
// bigram faults because in the combined mode all unigrams come first in token
// order although both are found in one pass.
struct TextCounter {
  ColumnTally& tally;
  std::size_t tokens = 0;
  std::uint32_t unigram_fault = kUnknownTerm;
  std::uint32_t bigram_fault = kUnknownTerm;
};

inline void count_token(TextCounter& text, std::uint32_t result, std::uint32_t& first_fault) {
  ++text.tokens;
  if (result < kBrokenTerm) {
    tally(text.tally, result);
  } else if (result != kUnknownTerm && first_fault == kUnknownTerm) {
    first_fault = result;
  }
}

// Lookups are made in batches: a token is hashed as the scanner finds it and
// the probe's first tag and slot are prefetched, and the batch is looked up
// once full, when that memory has mostly arrived. A vocabulary does not fit
// in the nearer caches, so this overlaps the misses of many tokens instead of
// waiting for each in turn.
constexpr std::size_t kLookupBatch = 64;

class WordLookups {
 public:
  WordLookups(const VocabularyTable& table, std::string_view text, TextCounter& out)
      : table_(table), text_(text), out_(out) {}

  // A token that is a slice of the text: a word, or two words one space apart.
  void add_in_text(std::string_view token, bool bigram) { add(token, false, bigram); }

  // A bigram whose words are apart by more than one space: formed in the
  // spill buffer, which lives until the batch is flushed.
  void add_bigram(std::string_view first, std::string_view second) {
    const std::size_t start = spill_.size();
    spill_.append(first);
    spill_.push_back(' ');
    spill_.append(second);
    add(std::string_view(spill_.data() + start, spill_.size() - start), true, true);
  }

  void flush() {
    std::uint32_t results[kLookupBatch];
    for (std::size_t i = 0; i < count_; ++i) {
      const Pending& p = pending_[i];
      const char* base = p.spilled ? spill_.data() : text_.data();
      results[i] = find_hashed_term(table_, p.hash, {base + p.position, p.size});
      prefetch_count(out_.tally, results[i]);
    }
    for (std::size_t i = 0; i < count_; ++i) {
      count_token(out_, results[i], pending_[i].bigram ? out_.bigram_fault : out_.unigram_fault);
    }
    count_ = 0;
    spill_.clear();
  }

 private:
  struct Pending {
    std::uint64_t hash;
    std::size_t position;  // in the text, or in the spill buffer (which may move)
    std::size_t size;
    bool spilled;
    bool bigram;
  };

  void add(std::string_view token, bool spilled, bool bigram) {
    const char* base = spilled ? spill_.data() : text_.data();
    const std::uint64_t hash = hash_term(token.data(), token.size());
    prefetch_term(table_, hash);
    pending_[count_++] = {hash, static_cast<std::size_t>(token.data() - base), token.size(),
                          spilled, bigram};
    if (count_ == kLookupBatch) flush();
  }

  const VocabularyTable& table_;
  std::string_view text_;
  TextCounter& out_;
  Pending pending_[kLookupBatch];
  std::size_t count_ = 0;
  std::string spill_;  // bigrams whose words are not one space apart
};

// Word modes. `words` are the word matches of `text` in order when a caller
// has found them already (so several vectorizers share one scan), or null.
void count_words(const VocabularyTable& table, TokenMode mode, std::string_view text,
                 const std::vector<std::string_view>* words, TextCounter& out) {
  const bool unigrams = has_unigrams(mode);
  const bool bigrams = has_bigrams(mode);
  WordLookups lookups(table, text, out);
  std::string_view previous;
  bool have_previous = false;
  const auto count_word = [&](std::string_view word) {
    if (unigrams) lookups.add_in_text(word, false);
    if (bigrams && have_previous) {
      // Words one space apart already spell their bigram in the text.
      const char* const gap = previous.data() + previous.size();
      if (gap + 1 == word.data() && *gap == ' ') {
        lookups.add_in_text(std::string_view(previous.data(), previous.size() + 1 + word.size()),
                            true);
      } else {
        lookups.add_bigram(previous, word);
      }
    }
    previous = word;
    have_previous = true;
  };
  if (words != nullptr) {
    for (std::string_view word : *words) count_word(word);
  } else {
    for_each_word_match(text, count_word);
  }
  lookups.flush();
}

void count_trigrams(const VocabularyTable& table, std::string_view text, TextCounter& out) {
  std::uint64_t keys[kLookupBatch];
  std::size_t count = 0;
  const auto flush = [&] {
    std::uint32_t results[kLookupBatch];
    for (std::size_t i = 0; i < count; ++i) {
      results[i] = find_trigram(table, keys[i]);
      prefetch_count(out.tally, results[i]);
    }
    for (std::size_t i = 0; i < count; ++i) count_token(out, results[i], out.unigram_fault);
    count = 0;
  };
  for_each_char_trigram(text, [&](std::uint64_t key) {
    prefetch_trigram(table, key);
    keys[count++] = key;
    if (count == kLookupBatch) flush();
  });
  flush();
}

void count_text(const TfidfVectorizer& vectorizer, std::string_view text,
                const std::vector<std::string_view>* words, TextCounter& out) {
  const VocabularyTable& table = *vectorizer.vocabulary;
  if (vectorizer.tokenizer.mode == TokenMode::CharTrigrams) {
    count_trigrams(table, text, out);
  } else {
    count_words(table, vectorizer.tokenizer.mode, text, words, out);
  }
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

// 1 + ln k. Nearly every term of a text is counted a few times at most, so
// the small counts come from a table filled with the same expression when the
// library is loaded (before any thread could be inside its initialisation).
const std::array<double, 64> kSmallCountTf = [] {
  std::array<double, 64> table{};
  for (std::size_t k = 1; k < table.size(); ++k) {
    table[k] = 1.0 + std::log(static_cast<double>(k));
  }
  return table;
}();

double sublinear_tf(std::uint64_t count) {
  if (count < kSmallCountTf.size()) return kSmallCountTf[count];
  return 1.0 + std::log(static_cast<double>(count));
}

struct TextRow {
  std::vector<std::size_t> columns;
  std::vector<double> values;
  std::uint32_t fault = kUnknownTerm;  // the broken term that stops the call
};

TextRow vectorize_text(const TfidfVectorizer& vectorizer, std::string_view text,
                       const std::vector<std::string_view>* words, ColumnTally& tally) {
  TextCounter counter{tally};
  count_text(vectorizer, text, words, counter);
  TextRow row;
  row.fault = counter.unigram_fault != kUnknownTerm ? counter.unigram_fault : counter.bigram_fault;
  row.columns.reserve(tally.seen.size());
  row.values.reserve(tally.seen.size());
  const double length = static_cast<double>(counter.tokens);
  drain_in_column_order(tally, [&](std::uint32_t column, std::uint64_t count) {
    const double k = static_cast<double>(count);
    const double tf = vectorizer.sublinear_tf ? sublinear_tf(count) : k / length;
    row.columns.push_back(column);
    row.values.push_back(tf * vectorizer.idf[column]);
  });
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

// Texts are dealt to chunks round-robin, so sizes that drift along the batch
// spread evenly; a few chunks per thread let idle threads take over work.
std::size_t chunk_count(std::size_t texts) {
  return std::min(texts, 4 * (pool_worker_count() + 1));
}

// The idf array must cover every column the table hands out.
std::optional<std::string> idf_length_fault(const TfidfVectorizer& vectorizer) {
  const VocabularyTable& table = *vectorizer.vocabulary;
  if (vectorizer.idf.size() >= table.idf_length) return std::nullopt;
  return "TF-IDF vectorizer: the idf length " + std::to_string(vectorizer.idf.size()) +
         " is below the " + std::to_string(table.idf_length) + " its vocabulary was built for";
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
  if (auto fault = idf_length_fault(vectorizer)) return make_error(std::move(*fault));

  std::vector<TextRow> rows(texts.size());
  const std::size_t chunks = chunk_count(texts.size());
  parallel_for(chunks, [&](std::size_t chunk) {
    ColumnTally tally(table.size);
    for (std::size_t i = chunk; i < texts.size(); i += chunks) {
      rows[i] = vectorize_text(vectorizer, texts[i], nullptr, tally);
    }
  });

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

TfidfRow transform_text(const TfidfVectorizer& vectorizer, std::string_view lowered,
                        ColumnTally& tally, const std::vector<std::string_view>* words) {
  TfidfRow result;
  if (!vectorizer.vocabulary) return result;  // a vectorizer never built: no terms
  if (auto fault = idf_length_fault(vectorizer)) {
    result.fault = std::move(fault);
    return result;
  }
  TextRow row = vectorize_text(vectorizer, lowered, words, tally);
  if (row.fault != kUnknownTerm) {
    result.fault = broken_term_message(*vectorizer.vocabulary, row.fault);
    return result;
  }
  result.columns = std::move(row.columns);
  result.values = std::move(row.values);
  return result;
}

bool within_limits(const TfidfVectorizer& vectorizer) {
  return !vectorizer.vocabulary ||
         (vectorizer.vocabulary->broken_terms.empty() && !idf_length_fault(vectorizer));
}

}  // namespace tarvo
