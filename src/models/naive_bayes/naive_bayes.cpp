#include "models/naive_bayes/naive_bayes.h"

#include "models/linear_scoring.h"

namespace tarvo {

// The joint log likelihood of class k is its log prior plus the row's
// entries weighted by the class's feature log probabilities; the softmax of
// those is the posterior. There is no sigmoid shortcut: even a record with a
// single row of feature_log_prob is scored class by class.
Expected<ProbabilityPairs> predict_proba(const NaiveBayesModel& model, const CsrMatrix& matrix) {
  const LinearWeights weights{{"NaiveBayesModel", "feature_log_prob", "class_log_prior"},
                              model.feature_log_prob,
                              model.class_log_prior,
                              model.classes.size()};
  SparseRowScorer scorer(matrix);
  return predict_with_softmax(weights, matrix, scorer);
}

}  // namespace tarvo
