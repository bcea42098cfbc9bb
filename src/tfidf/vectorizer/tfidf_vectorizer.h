// TF-IDF vectorizer: a batch of (lowercase) texts to a sparse row matrix with
// one row per text and one column per vocabulary entry.
//
// Each text is tokenized, counted, weighted and normalised on its own, on the
// worker pool; the calling thread then appends the finished rows in text
// order. Tokens are never materialised: word matches and most bigrams are
// views into the text, other bigrams are formed in a reusable buffer and
// trigrams are looked up as packed integers, so the per-token cost is a scan,
// a hash and a probe, with the probes' cache misses overlapped in batches.
// Counts go to a dense per-chunk tally (8 bytes per column per running chunk).
// The row normalisation sums in ascending column order, so a text's row does
// not depend on the rest of the batch or on scheduling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modelfile/records.h"
#include "tfidf/tokenizer/tokenizer.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

struct VocabularyTable;  // open-addressing map from term bytes to column
struct ColumnTally;      // per-thread counting scratch (column_tally.h)

struct TfidfVectorizer {
  std::shared_ptr<const VocabularyTable> vocabulary;
  std::size_t vocabulary_size = 0;  // V: distinct terms, the column count
  std::vector<double> idf;
  std::string norm = "l2";
  bool sublinear_tf = false;
  Tokenizer tokenizer;
};

// Takes the record over; its scaler fields and max_features are not kept.
// Does not fail: a vocabulary index that breaks a limit is reported by
// transform when a text contains that term.
TfidfVectorizer make_vectorizer(TfidfModel model, TokenMode mode);

// Rows in text order. The only error is a vocabulary index at or beyond V or
// the idf length (a broken model) met in one of the texts: the message names
// the vectorizer ("TF-IDF vectorizer"), the term and the limit, and no matrix
// is returned. With several such terms the first in token order of the first
// text that holds one is reported.
Expected<CsrMatrix> transform(const TfidfVectorizer& vectorizer,
                              const std::vector<std::string>& texts);

// The row transform gives one lowercase text, for callers that run their own
// per-text pipeline: the stored columns in ascending order and their weights.
// `fault` is set when the text holds a term whose index breaks a limit; the
// row is then not usable. `tally` is scratch of vectorizer.vocabulary_size
// columns, reused across texts by one thread. In the word modes `words` may
// hold the word matches of `lowered` (for_each_word_match, in order), found
// once for several vectorizers; null means the text is scanned here.
struct TfidfRow {
  std::vector<std::size_t> columns;
  std::vector<double> values;
  std::optional<std::string> fault;
};
TfidfRow transform_text(const TfidfVectorizer& vectorizer, std::string_view lowered,
                        ColumnTally& tally,
                        const std::vector<std::string_view>* words = nullptr);

// True when transform reads every term's idf weight within bounds: no
// vocabulary index breaks a limit and the idf array is as long as the table
// was built for. transform then never fails.
bool within_limits(const TfidfVectorizer& vectorizer);

}  // namespace tarvo
