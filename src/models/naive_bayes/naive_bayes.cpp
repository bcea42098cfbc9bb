#include "models/naive_bayes/naive_bayes.h"

#include "models/linear_scoring.h"

namespace tarvo {

namespace {

LinearWeights weights_of(const NaiveBayesModel& model) {
  return {{"NaiveBayesModel", "feature_log_prob", "class_log_prior"},
          model.feature_log_prob,
          model.class_log_prior,
          model.classes.size()};
}

}  // namespace

// The joint log likelihood of class k is its log prior plus the row's
// entries weighted by the class's feature log probabilities; the softmax of
// those is the posterior. There is no sigmoid shortcut: even a record with a
// single row of feature_log_prob is scored class by class.
Expected<ProbabilityPairs> predict_proba(const NaiveBayesModel& model, const CsrMatrix& matrix) {
  SparseRowScorer scorer;
  return predict_matrix(weights_of(model), matrix, scorer, kBySoftmax);
}

Expected<ProbabilityPair> predict_row(const NaiveBayesModel& model, RowView row,
                                      std::size_t width) {
  SparseRowScorer scorer;
  return predict_one_row(weights_of(model), row, width, scorer, kBySoftmax);
}

}  // namespace tarvo
