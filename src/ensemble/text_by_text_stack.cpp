#include "ensemble/text_by_text_stack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "ensemble/feature_scaling.h"
#include "ensemble/stack_matrices.h"
#include "features/custom_features.h"
#include "text/lowercase.h"
#include "tfidf/tokenizer/word_matches.h"
#include "tfidf/vectorizer/column_tally.h"
#include "util/worker_pool.h"

namespace tarvo {

namespace {

// Scratch of one pool chunk: a tally per vectorizer, and the word matches of
// the current text, found once for the three word slots.
struct Tallies {
  explicit Tallies(const Ensemble& e)
      : slots{ColumnTally(e.slot1.vectorizer.vocabulary_size),
              ColumnTally(e.slot2.vectorizer.vocabulary_size),
              ColumnTally(e.slot3.vectorizer.vocabulary_size),
              ColumnTally(e.slot4.vectorizer.vocabulary_size)} {}
  std::array<ColumnTally, 4> slots;
  std::vector<std::string_view> words;
};

// One pair from a one-row matrix, or nullopt for a failed scoring.
std::optional<ProbabilityPair> only_pair(const Expected<ProbabilityPairs>& pairs) {
  if (!pairs || pairs->size() != 1) return std::nullopt;
  return (*pairs)[0];
}

// One-row matrices of a many-text call: no trace. The linear classifiers
// write nothing anyway; the trees are quiet, so nothing at all is written.
template <class Classifier>
Expected<ProbabilityPairs> score_row(const Classifier& m, const CsrMatrix& x) {
  return predict_proba(m, x);
}
Expected<ProbabilityPairs> score_row(const PreparedXGBoostModel& m, const CsrMatrix& x) {
  return predict_proba(m, x, false);
}

// The base pair of one text: its TF-IDF row with the slot's scaled features
// appended, scored by the slot's classifier.
template <class Classifier>
std::optional<ProbabilityPair> base_pair(const BaseModelSlot<Classifier>& slot,
                                         std::string_view lowered,
                                         const FeatureVector& features, ColumnTally& tally,
                                         const std::vector<std::string_view>* words) {
  const TfidfRow row = transform_text(slot.vectorizer, lowered, tally, words);
  if (row.fault) return std::nullopt;
  CsrMatrix tfidf;
  tfidf.cols = slot.vectorizer.vocabulary_size;
  csr_append_row(tfidf, row.columns.data(), row.values.data(), row.columns.size());
  std::vector<FeatureVector> scaled(1);
  scale_features(slot.scaler, features.data(), scaled[0].data(), kFeatureCount);
  return only_pair(score_row(slot.classifier, append_feature_columns(tfidf, scaled)));
}

// Every pair of text i into `result`; false when a step failed.
bool stack_text(const Ensemble& e, std::string_view text, Tallies& tallies, std::size_t i,
                StackResult& result) {
  const std::string lowered = to_lowercase(text);
  const FeatureVector features = compute_features(text, lowered);
  std::vector<std::string_view>& words = tallies.words;
  words.clear();
  for_each_word_match(lowered, [&](std::string_view word) { words.push_back(word); });
  // The token mode of each slot is fixed (1 words, 2 bigrams, 3 trigrams,
  // 4 both), so slots 1, 2 and 4 count from the shared word matches.
  const std::array<std::optional<ProbabilityPair>, 4> base = {
      base_pair(e.slot1, lowered, features, tallies.slots[0], &words),
      base_pair(e.slot2, lowered, features, tallies.slots[1], &words),
      base_pair(e.slot3, lowered, features, tallies.slots[2], nullptr),
      base_pair(e.slot4, lowered, features, tallies.slots[3], &words)};
  std::array<ProbabilityPair, 4> pairs;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!base[k]) return false;
    pairs[k] = result.base[k][i] = *base[k];
  }
  const Expected<CsrMatrix> meta_matrix = dense_rows_to_matrix({meta_feature_row(pairs, features)});
  if (!meta_matrix) return false;
  const std::optional<ProbabilityPair> meta =
      only_pair(predict_proba(e.meta_classifier, *meta_matrix));
  if (!meta) return false;
  result.meta[i] = *meta;
  return true;
}

}  // namespace

std::optional<StackResult> run_text_by_text(const Ensemble& ensemble,
                                            std::span<const std::string_view> texts) {
  const std::size_t n = texts.size();
  StackResult result;
  for (ProbabilityPairs& pairs : result.base) pairs.resize(n);
  result.meta.resize(n);
  std::atomic<bool> failed{false};
  // Texts are dealt to chunks round-robin, a few chunks per thread, so sizes
  // that drift along the batch spread evenly and idle threads take over work;
  // the tallies are made once per chunk.
  const std::size_t chunks = std::min(n, 4 * (pool_worker_count() + 1));
  // Running out of memory is thrown on to the caller by the pool; a whole
  // run would need more memory still.
  parallel_for(chunks, [&](std::size_t chunk) {
    Tallies tallies(ensemble);
    for (std::size_t i = chunk; i < n && !failed.load(std::memory_order_relaxed); i += chunks) {
      if (!stack_text(ensemble, texts[i], tallies, i, result)) failed = true;
    }
  });
  if (failed) return std::nullopt;
  return result;
}

}  // namespace tarvo
