#include "models/logistic/logistic_regression.h"

#include <algorithm>
#include <string>
#include <vector>

#include "models/linear_scoring.h"

namespace tarvo {
namespace {

constexpr LinearFieldNames kNames{"LogisticRegressionModel", "coef", "intercept"};

// The dense input form, used when the record stores a scaler mean: the row
// is spread over all C columns and, when a scale is stored too, every
// position the two scaler vectors cover is standardised, zeros included. A
// zero scale is not guarded; IEEE division gives +-infinity or NaN. Weight
// positions past C, and row positions past the weight row, are skipped.
//
// An unstored position standardises to the same value in every row, so that
// row is computed once per call and each row starts from a copy of it; only
// the stored entries are divided per row. The values are the same bits as
// standardising the whole row each time.
class DenseRowScorer {
 public:
  DenseRowScorer(const CsrMatrix& matrix, const DoubleArray& mean, const DoubleArray* scale)
      : matrix_(matrix),
        mean_(mean),
        scale_(scale),
        covered_(scale ? std::min({matrix.cols, mean.size(), scale->size()}) : 0) {}

  std::optional<Error> begin_row(std::size_t i) {
    const std::size_t width = matrix_.cols;
    if (standardised_zeros_.size() != width) standardised_zeros_ = standardised_zero_row();
    x_ = standardised_zeros_;  // same size every row: copies without allocating
    const RowView row = row_view(matrix_, i);
    for (std::size_t j = 0; j < row.size; ++j) {
      const std::size_t c = row.cols[j];
      if (c >= width) {
        return make_error(std::string(kNames.model) + ": column " + std::to_string(c) +
                          " is beyond the matrix's " + std::to_string(width) + " columns");
      }
      const double v = row.values[j];
      x_[c] = c < covered_ ? (v - mean_[c]) / (*scale_)[c] : v;
    }
    return std::nullopt;
  }

  Expected<double> score(const LinearWeights& model, std::size_t k, double bias) const {
    if (x_.empty()) return bias;
    if (k >= model.rows.size()) return missing_weight_row_fault(model);
    const DoubleArray& w = model.rows[k];
    const std::size_t used = std::min(x_.size(), w.size());
    double z = bias;
    for (std::size_t j = 0; j < used; ++j) z += x_[j] * w[j];
    return z;
  }

 private:
  std::vector<double> standardised_zero_row() const {
    std::vector<double> zeros(matrix_.cols, 0.0);
    for (std::size_t k = 0; k < covered_; ++k) zeros[k] = (0.0 - mean_[k]) / (*scale_)[k];
    return zeros;
  }

  const CsrMatrix& matrix_;
  const DoubleArray& mean_;
  const DoubleArray* scale_;
  const std::size_t covered_;  // leading positions both scaler vectors reach
  std::vector<double> standardised_zeros_;
  std::vector<double> x_;
};

}  // namespace

// Without a scaler mean the row is scored from its stored entries alone, and
// a stored column past the weight row is a fault; with one, the dense form
// skips such a column instead. The same record and row can therefore fault
// in one form and score in the other.
Expected<ProbabilityPairs> predict_proba(const LogisticRegressionModel& model,
                                         const CsrMatrix& matrix) {
  const LinearWeights weights{kNames, model.coef, model.intercept, model.classes.size()};
  if (!model.scaler_mean) {
    SparseRowScorer scorer(matrix);
    return predict_by_weight_rows(weights, matrix, scorer);
  }
  const DoubleArray* scale = model.scaler_scale ? &*model.scaler_scale : nullptr;
  DenseRowScorer scorer(matrix, *model.scaler_mean, scale);
  return predict_by_weight_rows(weights, matrix, scorer);
}

}  // namespace tarvo
