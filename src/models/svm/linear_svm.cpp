#include "models/svm/linear_svm.h"

#include "models/linear_scoring.h"

namespace tarvo {

// The decision value is used as it is, with no calibration: the plain
// logistic function for one weight row, a softmax over the per-class
// decision values otherwise.
Expected<ProbabilityPairs> predict_proba(const LinearSVMModel& model, const CsrMatrix& matrix) {
  const LinearWeights weights{
      {"LinearSVMModel", "coef", "intercept"}, model.coef, model.intercept, model.classes.size()};
  SparseRowScorer scorer(matrix);
  return predict_by_weight_rows(weights, matrix, scorer);
}

}  // namespace tarvo
