#include "models/svm/linear_svm.h"

#include "models/linear_scoring.h"

namespace tarvo {

namespace {

LinearWeights weights_of(const LinearSVMModel& model) {
  return {{"LinearSVMModel", "coef", "intercept"}, model.coef, model.intercept,
          model.classes.size()};
}

}  // namespace

// The decision value is used as it is, with no calibration: the plain
// logistic function for one weight row, a softmax over the per-class
// decision values otherwise.
Expected<ProbabilityPairs> predict_proba(const LinearSVMModel& model, const CsrMatrix& matrix) {
  SparseRowScorer scorer;
  return predict_matrix(weights_of(model), matrix, scorer, kByWeightRows);
}

Expected<ProbabilityPair> predict_row(const LinearSVMModel& model, RowView row,
                                      std::size_t width) {
  SparseRowScorer scorer;
  return predict_one_row(weights_of(model), row, width, scorer, kByWeightRows);
}

}  // namespace tarvo
