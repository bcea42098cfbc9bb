#include "ensemble/fault_probe.h"

#include <vector>

#include "ensemble/feature_scaling.h"
#include "features/custom_features.h"
#include "tfidf/vectorizer/vocabulary_table.h"

namespace tarvo {

namespace {

// One row storing every column below `width`: a linear classifier faults on
// some row of that width exactly when it faults on this one, since each of
// its limits is broken by a stored column, by any row at all, or (a missing
// weight row) by a row with stored entries.
CsrMatrix full_row(std::size_t width) {
  CsrMatrix matrix;
  matrix.cols = width;
  std::vector<std::size_t> cols(width);
  for (std::size_t c = 0; c < width; ++c) cols[c] = c;
  const std::vector<double> values(width, 1.0);
  csr_append_row(matrix, cols.data(), values.data(), width);
  return matrix;
}

template <class Classifier>
bool scores_full_row(const Classifier& classifier, std::size_t width) {
  const auto pairs = predict_proba(classifier, full_row(width));
  return pairs && pairs->size() == 1;
}

bool vectorizer_within_limits(const TfidfVectorizer& vectorizer) {
  return !vectorizer.vocabulary || vectorizer.vocabulary->broken_terms.empty();
}

template <class Classifier>
bool slot_inputs_within_limits(const BaseModelSlot<Classifier>& slot) {
  return vectorizer_within_limits(slot.vectorizer) &&
         !scaler_limit_fault(slot.scaler, kFeatureCount);
}

template <class Classifier>
bool linear_slot_never_faults(const BaseModelSlot<Classifier>& slot) {
  return slot_inputs_within_limits(slot) &&
         scores_full_row(slot.classifier, slot.vectorizer.vocabulary_size + kFeatureCount);
}

}  // namespace

bool never_faults(const Ensemble& ensemble) {
  constexpr std::size_t kMetaWidth = 8 + kFeatureCount;
  return linear_slot_never_faults(ensemble.slot1) && linear_slot_never_faults(ensemble.slot2) &&
         linear_slot_never_faults(ensemble.slot3) && slot_inputs_within_limits(ensemble.slot4) &&
         scores_full_row(ensemble.meta_classifier, kMetaWidth);
}

}  // namespace tarvo
