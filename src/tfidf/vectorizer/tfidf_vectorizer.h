// TF-IDF vectorizer: a batch of (lowercase) texts to a sparse row matrix with
// one row per text and one column per vocabulary entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "modelfile/records.h"
#include "tfidf/tokenizer/tokenizer.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

struct VocabularyTable;  // open-addressing map from term bytes to column

struct TfidfVectorizer {
  std::shared_ptr<const VocabularyTable> vocabulary;
  std::size_t vocabulary_size = 0;  // V: distinct terms, the column count
  std::vector<double> idf;
  std::string norm = "l2";
  bool sublinear_tf = false;
  Tokenizer tokenizer;
};

// Takes the record over; its scaler fields and max_features are not kept.
TfidfVectorizer make_vectorizer(TfidfModel model, TokenMode mode);

// Rows in text order. The only error is a vocabulary index at or beyond V or
// the idf length (a broken model): the message names the vectorizer ("TF-IDF
// vectorizer") and the limit, and no matrix is returned.
Expected<CsrMatrix> transform(const TfidfVectorizer& vectorizer,
                              const std::vector<std::string>& texts);

}  // namespace tarvo
