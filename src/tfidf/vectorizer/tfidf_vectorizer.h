// TF-IDF vectorizer: a batch of (lowercase) texts to a sparse row matrix with
// one row per text and one column per vocabulary entry.
//
// Each text is tokenized, counted, weighted and normalised on its own, on the
// worker pool; the calling thread then appends the finished rows in text
// order. Tokens are never materialised: a word is hashed once and looked up
// once however many vectorizers count it (word_index.h), a bigram is looked up
// by the ids of its two words, and a character trigram by its code points
// (trigram_index.h). Counts go to a dense per-task tally (column_tally.h).
// The row normalisation sums in ascending column order, so a text's row does
// not depend on the rest of the batch or on scheduling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modelfile/records.h"
#include "tfidf/tokenizer/tokenizer.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

struct WordIndex;     // word_index.h
struct TrigramIndex;  // trigram_index.h
struct ColumnTally;   // column_tally.h: per-task counting scratch

struct TfidfVectorizer {
  // The vocabulary, by token mode: a word-mode vectorizer is one member of a
  // word index, which it may share with the vectorizers built together with
  // it; a trigram vectorizer has an index of its own. Both null: a
  // vectorizer never built, which knows no term.
  std::shared_ptr<const WordIndex> words;
  std::size_t word_member = 0;
  std::shared_ptr<const TrigramIndex> trigrams;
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

// The same for several records at once (models[k] with modes[k]): the
// word-mode vectorizers among them share one word index, so count_text looks
// a word up once for all of them.
std::vector<TfidfVectorizer> make_vectorizers(std::vector<TfidfModel> models,
                                              std::span<const TokenMode> modes);

// Rows in text order. The only error is a vocabulary index at or beyond V or
// the idf length (a broken model) met in one of the texts: the message names
// the vectorizer ("TF-IDF vectorizer"), the term and the limit, and no matrix
// is returned. With several such terms the first in token order of the first
// text that holds one is reported.
Expected<CsrMatrix> transform(const TfidfVectorizer& vectorizer,
                              const std::vector<std::string>& texts);

// The row of one text, for callers that run their own per-text pipeline, in
// two steps. count_text counts one lowercase text for several vectorizers in
// one pass: vectorizers[k] into tallies[k] (scratch of its vocabulary_size
// columns, reused across texts by one thread), its token count (the document
// length) into tokens[k]. Then weigh_row turns one tally into the stored
// columns in ascending order and their weights, into buffers reused across
// texts, and empties the tally. It returns a fault message when the text
// holds a term whose index breaks a limit; the row is then not usable.
struct TfidfRow {
  std::vector<std::size_t> columns;
  std::vector<double> values;
};
void count_text(std::span<const TfidfVectorizer* const> vectorizers, std::string_view lowered,
                std::span<ColumnTally* const> tallies, std::span<std::size_t> tokens);
std::optional<std::string> weigh_row(const TfidfVectorizer& vectorizer, std::string_view lowered,
                                     ColumnTally& tally, std::size_t tokens, TfidfRow& row);

// True when transform reads every term's idf weight within bounds: no
// vocabulary index breaks a limit and the idf array is as long as the index
// was built for. transform then never fails.
bool within_limits(const TfidfVectorizer& vectorizer);

}  // namespace tarvo
